#pragma once

// Where the plugin's log goes in vca-host: a file, or standard error (above the live table
// while one is drawn). It also lets a host thread learn the last line that the plugin wrote
// on that thread, which is how a failed start's reason is told: the plugin logs the failing
// step on the thread that called startFetchingMetadata. The lines reach this sink only when
// the plugin writes through the same logging library as vca-host.

#include <atomic>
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
    bool open(const std::string& path);
    bool toStandardError() const;
    void setLiveTable(LiveTable* table);

    // Told of every line that is about an object (a camera), on the thread that writes it.
    class Observer
    {
    public:
        virtual ~Observer() = default;
        virtual void onLine(std::string_view context, std::string_view line) = 0;
    };
    void setObserver(Observer* observer); //< Null: none. Borrowed until replaced.

    void write(const vek::utils::log::Record& record) override;

    // While it lives on a thread, the lines the plugin writes on that thread are noted.
    class ThreadLines
    {
    public:
        ThreadLines();
        ~ThreadLines();
        ThreadLines(const ThreadLines&) = delete;
        ThreadLines& operator=(const ThreadLines&) = delete;

        const std::string& last() const { return m_last; }
        // The context of the last line that had one: the object the plugin writes about.
        const std::string& context() const { return m_context; }

    private:
        friend class HostLog;
        std::string m_last;
        std::string m_context;
        ThreadLines* m_previous;
    };

private:
    mutable std::mutex m_mutex;
    std::FILE* m_file = nullptr; //< Null: standard error.
    LiveTable* m_table = nullptr;
    std::atomic<Observer*> m_observer{nullptr};
};

} // namespace vca_host
