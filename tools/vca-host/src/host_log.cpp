#include "host_log.h"

#include "live_table.h"

namespace vca_host {

namespace {

thread_local HostLog::ThreadLines* t_lines = nullptr;

} // namespace

HostLog::ThreadLines::ThreadLines():
    m_previous(t_lines)
{
    t_lines = this;
}

HostLog::ThreadLines::~ThreadLines()
{
    t_lines = m_previous;
}

HostLog::HostLog()
{
    vek::utils::log::setSink(this);
}

HostLog::~HostLog()
{
    vek::utils::log::setSink(nullptr);
    if (m_file)
        std::fclose(m_file);
}

bool HostLog::open(const std::string& path)
{
    std::FILE* file = nullptr;
    if (path != "-")
    {
        file = std::fopen(path.c_str(), "ae");
        if (!file)
            return false;
    }
    std::lock_guard lock(m_mutex);
    if (m_file)
        std::fclose(m_file);
    m_file = file;
    return true;
}

bool HostLog::toStandardError() const
{
    std::lock_guard lock(m_mutex);
    return m_file == nullptr;
}

void HostLog::setLiveTable(LiveTable* table)
{
    std::lock_guard lock(m_mutex);
    m_table = table;
}

void HostLog::setObserver(Observer* observer)
{
    m_observer.store(observer);
}

void HostLog::write(const vek::utils::log::Record& record)
{
    if (t_lines)
    {
        t_lines->m_last.assign(record.line);
        if (!record.context.empty())
            t_lines->m_context.assign(record.context);
    }
    if (Observer* observer = m_observer.load(); observer && !record.context.empty())
        observer->onLine(record.context, record.line);
    const std::string_view formatted = record.formatted;

    std::lock_guard lock(m_mutex);
    if (!m_file && m_table)
    {
        std::string_view text = formatted;
        if (text.ends_with('\n'))
            text.remove_suffix(1);
        m_table->above(stderr, std::string(text));
        return;
    }
    std::FILE* stream = m_file ? m_file : stderr;
    std::fwrite(formatted.data(), 1, formatted.size(), stream);
    std::fflush(stream);
}

} // namespace vca_host
