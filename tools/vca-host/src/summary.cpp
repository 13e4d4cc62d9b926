/*
 * Renders the outcome of one run twice from the same Summary: summaryJson as an object for
 * programs, summaryLines as sentences for people. Neither changes its argument nor keeps state
 * between calls, so their order does not matter. Figures that are not known are left out by both,
 * told by a marker in the structure: a negative time, or no camera in the log. Zero counts such as
 * notServed stay in the JSON but drop out of the sentences.
 */
#include "summary.h"

#include <cmath>
#include <cstdio>

#include <QtCore/QJsonArray>

#include "output.h"

namespace vca_host {

namespace {

QJsonObject failureJson(const SummaryFailure& failure)
{
    QJsonObject object{{"camera", QString::fromStdString(failure.camera)},
        {"result", QString::fromStdString(failure.result)},
        {"reason", QString::fromStdString(failure.reason)}};
    if (!failure.name.empty())
        object.insert("name", QString::fromStdString(failure.name));
    // Tests whether an error is held, not its value: a held 0 is still written, and a missing key
    // means that no error was returned.
    if (failure.error)
        object.insert("error", *failure.error);
    return object;
}

std::string failureLine(const SummaryFailure& failure)
{
    return "  " + failure.camera + (failure.name.empty() ? "" : " (" + failure.name + ")") + ": "
        + failure.result + (failure.error ? " (" + errorText(*failure.error) + ")" : "") + ": "
        + failure.reason;
}

} // namespace

std::string fixed(double value, int decimals)
{
    char text[32];
    // The buffer bounds the result to 31 characters; a longer number is cut, not written past the
    // end.
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

QJsonObject summaryJson(const Summary& s)
{
    QJsonArray failures;
    for (const SummaryFailure& failure: s.failures)
        failures.append(failureJson(failure));
    const CameraStats& total = s.total;
    // The casts pick one QJsonValue constructor: where std::int64_t is long, it matches neither
    // int nor qint64 exactly and the call would be ambiguous. Times are rounded to three decimals:
    // 12.34567 becomes 12346 / 1000 = 12.346.
    QJsonObject summary{
        {"kind", "summary"},
        {"cameras", s.cameras},
        {"started", s.started},
        {"failed", s.failed},
        {"notServed", s.notServed},
        {"unfinished", s.unfinished},
        {"notAttempted", s.notAttempted},
        {"startsRunningAtEnd", s.unfinished > 0},
        {"failures", failures},
        {"packets", static_cast<qint64>(total.packets)},
        {"startedPackets", static_cast<qint64>(total.startedPackets)},
        {"stoppedPackets", static_cast<qint64>(total.stoppedPackets)},
        {"stopsOnTime", static_cast<qint64>(total.stopsOnTime)},
        {"stopsEarly", static_cast<qint64>(total.stopsEarly)},
        {"stopsLate", static_cast<qint64>(total.stopsLate)},
        {"stopsUnmatched", static_cast<qint64>(total.stopsUnmatched)},
        {"stopToleranceMs", static_cast<qint64>(kStopTolerance.count())},
        {"largestStopErrorMs", std::round(total.largestStopErrorMs * 1000.0) / 1000.0},
        {"seconds", std::round(s.seconds * 1000.0) / 1000.0},
    };
    // The key is there only for a manifest-only run, so that its absence differs from 0 described.
    if (s.manifestOnly)
        summary.insert("described", s.described);
    summary.insert("restarts", static_cast<qint64>(s.restarts));
    summary.insert("packetsAfterStop", static_cast<qint64>(total.packetsAfterStop));
    summary.insert("eventsEndedByStop", static_cast<qint64>(total.eventsEndedByStop));
    summary.insert("eventsLeftRunning", static_cast<qint64>(total.eventsLeftRunning));
    addRunFigures(summary, s.figures);
    QJsonArray perCamera;
    // Names are inserted only when set, and log figures only when known: a reader must not take a
    // missing "messages" for 0. Entries sharing an address repeat the same figures, so adding them
    // up over the array counts them more than once: two entries sharing 5 messages show 5 each.
    for (const CameraFigures& camera: s.perCamera)
    {
        QJsonObject object{{"camera", QString::fromStdString(camera.camera)},
            {"state", QString::fromStdString(camera.state)},
            {"packets", static_cast<qint64>(camera.packets)}};
        if (!camera.name.empty())
            object.insert("name", QString::fromStdString(camera.name));
        // From the plugin's log: of every entry at the address together when it is shared.
        if (camera.connection.known)
        {
            object.insert("connections", static_cast<qint64>(camera.connection.connections));
            object.insert("reconnects", static_cast<qint64>(camera.connection.reconnects));
            object.insert("messages", static_cast<qint64>(camera.connection.messages));
            if (camera.connection.sharedBy > 1)
                object.insert("addressSharedBy", camera.connection.sharedBy);
        }
        perCamera.append(object);
    }
    summary.insert("perCamera", perCamera);
    // Inserted even when empty, unlike the sentence in summaryLines, so that readers can rely on
    // the key.
    QJsonArray stillRunning;
    for (const std::string& event: s.stillRunning)
        stillRunning.append(QString::fromStdString(event));
    summary.insert("eventsRunningAtEnd", stillRunning);
    if (s.camerasInLog > 0)
    {
        summary.insert("camerasInLog", s.camerasInLog);
        summary.insert("sharedAddresses", s.sharedAddresses);
        summary.insert("connected", s.connected);
        summary.insert("reconnects", static_cast<qint64>(s.reconnects));
        summary.insert("messages", static_cast<qint64>(s.messages));
        summary.insert("logLinesLost", static_cast<qint64>(s.logLinesLost));
    }
    // 0 is a valid time here; only a negative value means that there is none.
    if (s.lastStartAttemptedMs >= 0)
        summary.insert("lastStartAttemptedMs", static_cast<qint64>(s.lastStartAttemptedMs));
    if (s.longestStartMs >= 0)
    {
        summary.insert("longestStartMs", static_cast<qint64>(s.longestStartMs));
        summary.insert("longestStartCamera", QString::fromStdString(s.longestStartCamera));
    }
    return summary;
}

// Gives the lines in a fixed order, without line feeds. The opening, packet, restart and run
// figure lines are always there; the others depend on the data.
std::vector<std::string> summaryLines(const Summary& s)
{
    std::vector<std::string> lines;
    const CameraStats& total = s.total;
    std::string line =
        "Summary: " + std::to_string(s.cameras) + " cameras in " + fixed(s.seconds, 1) + " s: ";
    // A manifest-only run counts cameras described in place of cameras started. With 4 cameras, 3
    // started, 1 failed and 12.34 s the line becomes "Summary: 4 cameras in 12.3 s: 3 started, 1
    // failed."
    line +=
        s.manifestOnly ? std::to_string(s.described) + " described" : std::to_string(s.started) + " started";
    line += ", " + std::to_string(s.failed) + " failed";
    if (s.notServed)
        line += ", " + std::to_string(s.notServed) + " not served";
    if (s.unfinished)
        line += ", " + std::to_string(s.unfinished) + " still starting";
    if (s.notAttempted)
        line += ", " + std::to_string(s.notAttempted) + " not attempted";
    lines.push_back(line + ".");
    if (s.unfinished > 0)
        lines.push_back("Starts still running at the end: " + std::to_string(s.unfinished)
            + " (a start cannot be interrupted: vca-host ended without waiting for them).");
    for (const SummaryFailure& failure: s.failures)
        lines.push_back(failureLine(failure));
    // Unmatched stops are left out of the total, as they have no error to judge: 8 on time, 1
    // early, 1 late and 2 unmatched give "8 of 10". Only the JSON reports the unmatched ones.
    const std::int64_t stops = total.stopsOnTime + total.stopsEarly + total.stopsLate;
    lines.push_back("Packets: " + std::to_string(total.packets) + " (" + std::to_string(total.startedPackets)
        + " started, " + std::to_string(total.stoppedPackets) + " stopped); stops on time (3000 ms ± "
        + std::to_string(kStopTolerance.count()) + " ms): " + std::to_string(total.stopsOnTime) + " of "
        + std::to_string(stops) + ", " + std::to_string(total.stopsEarly) + " early, "
        + std::to_string(total.stopsLate) + " late; largest error " + fixed(total.largestStopErrorMs, 1)
        + " ms.");
    lines.push_back("Restarts: " + std::to_string(s.restarts)
        + "; packets after a stop: " + std::to_string(total.packetsAfterStop)
        + "; events ended by a stop: " + std::to_string(total.eventsEndedByStop)
        + ", left running past their stop: " + std::to_string(total.eventsLeftRunning) + ".");
    if (!s.stillRunning.empty())
    {
        std::string running;
        // The separator goes before each event but the first: "a" and "b" give "a; b".
        for (const std::string& event: s.stillRunning)
            running += (running.empty() ? "" : "; ") + event;
        lines.push_back("Still running when their camera was stopped (ended by the stop, without a stopped "
                        "packet): "
            + running + ".");
    }
    lines.push_back(runFiguresLine(s.figures));
    if (s.camerasInLog > 0)
    {
        // The sentence is built from optional clauses, and exactly one branch of the last
        // condition supplies its full stop. A clause added after that one would follow the full
        // stop.
        lines.push_back("From the plugin's log (" + std::to_string(s.camerasInLog)
            + " cameras): " + std::to_string(s.connected) + " connected, " + std::to_string(s.reconnects)
            + " reconnections scheduled, " + std::to_string(s.messages) + " notification messages"
            + (s.sharedAddresses > 0 ? "; " + std::to_string(s.sharedAddresses)
                        + " addresses are shared by several entries, whose lines the log cannot tell apart: "
                          "their cameras count as connected as many at a time as connections were open"
                                     : std::string())
            + (s.logLinesLost > 0 ? "; at least that many, as the log lost " + std::to_string(s.logLinesLost)
                        + " lines (beyond the logging library's rate bound, or too long to read back)."
                                  : "."));
    }
    // "Every" is claimed only when no camera was left unattempted. The std::string in the middle
    // is needed because two character pointers cannot be added.
    if (s.lastStartAttemptedMs >= 0)
        lines.push_back((s.notAttempted > 0 ? "Starts attempted" : "Every start attempted")
            + std::string(" within ") + std::to_string(s.lastStartAttemptedMs) + " ms of the run's start.");
    // The camera's name is read only under this guard, as in summaryJson; without a returned start
    // it has no meaning.
    if (s.longestStartMs >= 0)
        lines.push_back(
            "Longest start: " + std::to_string(s.longestStartMs) + " ms (" + s.longestStartCamera + ").");
    return lines;
}

} // namespace vca_host
