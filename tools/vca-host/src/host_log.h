#pragma once

// Where the lines of vca-host's own logging library go: a file, or standard error (above the
// live table while one is drawn). The plugin writes to the file named by VEK_LOG_FILE itself
// with its own copy of the library; vca-host reads the plugin's lines back from the file
// (vca_host/plugin_log.h); when they are to be shown on standard error, the plugin writes to a
// private file and vca-host echoes its lines here.

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include <vek/utils/log.h>

namespace vca_host {

class LiveTable;

class HostLog: public vek::utils::log::Sink
{
public:
    HostLog(); //< Installs itself as the sink, writing to standard error.
    ~HostLog() override; //< Restores the library's own sink.
    HostLog(const HostLog&) = delete;
    HostLog& operator=(const HostLog&) = delete;

    // Appends to `path` from now on ("-": standard error); false when it cannot be opened.
    // `echoed`: the file is read back and its lines shown on standard error through echo().
    bool open(const std::string& path, bool echoed = false);
    // Whether the lines are shown on standard error.
    bool toStandardError() const;
    void setLiveTable(LiveTable* table);

    void write(const vek::utils::log::Record& record) override;
    // One line read back from the file (without its line feed), shown on standard error.
    void echo(std::string_view line);

private:
    mutable std::mutex m_mutex;
    std::FILE* m_file = nullptr; //< Null: standard error.
    bool m_echoed = false;
    LiveTable* m_table = nullptr;
};

} // namespace vca_host
