#pragma once

// The end of a run of several cameras: one structure, rendered as one JSON object or as lines
// for people.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QJsonObject>

#include "camera_handler.h"
#include "log_figures.h"
#include "process_figures.h"

namespace vca_host {

struct SummaryFailure
{
    std::string camera; //< Its url without user information.
    std::string name;
    std::string result; //< failed, notServed, unfinished, notAttempted.
    std::optional<int> error; //< The start's error, when it returned.
    std::string reason;
};

// One entry of the cameras file: its own packets; its log figures, which are of all the entries
// at its address together when several share it.
struct CameraFigures
{
    std::string camera;
    std::string name;
    std::string state;
    std::int64_t packets = 0;
    ConnectionStats connection;
};

struct Summary
{
    int cameras = 0;
    bool manifestOnly = false;
    int started = 0;
    int failed = 0;
    int notServed = 0;
    int unfinished = 0;
    int notAttempted = 0;
    int described = 0;
    std::vector<SummaryFailure> failures;
    CameraStats total;
    std::int64_t restarts = 0;
    double seconds = 0.0;
    RunFigures figures;

    // From the plugin's log, for the cameras whose lines reached vca-host (none: not known).
    int camerasInLog = 0;
    int connected = 0;
    std::int64_t reconnects = 0;
    std::int64_t messages = 0;
    std::int64_t logLinesLost = 0;
    int sharedAddresses = 0; //< Addresses of several cameras: their log figures are lower bounds.

    std::vector<CameraFigures> perCamera; //< In the order of the cameras file.
    std::vector<std::string> stillRunning; //< "camera: event" still running at the end.

    std::int64_t longestStartMs = -1; //< Below 0: no start returned.
    std::int64_t lastStartAttemptedMs = -1; //< After the run began, the last first start began.
    std::string longestStartCamera;
};

QJsonObject summaryJson(const Summary& summary);
std::vector<std::string> summaryLines(const Summary& summary);

// `value` with `decimals` digits after the point.
std::string fixed(double value, int decimals);

} // namespace vca_host
