#pragma once

// Clients for the simulator's tests: libcurl for the CGI (as the plugin uses it) and a plain
// blocking socket for the notification stream.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vca_sim::test {

struct HttpResult
{
    int curlCode = 0; //< CURLcode of the transfer.
    long status = 0;
    std::string body;
    std::string headers;
};

struct HttpOptions
{
    std::string user;
    std::string password;
    unsigned long authMask = 0; //< CURLAUTH_* bits; 0: no credentials.
    long timeoutMs = 10000;
};

HttpResult httpGet(const std::string& url, const HttpOptions& options = {});

// The value of `key` in a notification message, found where a receiver finds it: after a
// line feed, behind the 28-byte header.
std::optional<std::string> field(const std::string& message, const std::string& key);

// A blocking client of the notification server; every read waits at most its time-out.
class NotifyClient
{
public:
    NotifyClient() = default;
    ~NotifyClient();
    NotifyClient(const NotifyClient&) = delete;
    NotifyClient& operator=(const NotifyClient&) = delete;

    // Returns 0 on success, otherwise errno of the connect.
    int connect(std::uint16_t port);
    // Exactly `size` bytes, or nullopt on time-out, end or error (lastError() tells which).
    std::optional<std::string> read(
        std::size_t size, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // One notification message (header and body).
    std::optional<std::string> readMessage(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for the end of the stream: 0 for an orderly end, errno for a reset, -1 on time-out or data.
    int waitForEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    int lastError() const { return m_lastError; }

private:
    int m_fd = -1;
    int m_lastError = 0;
};

} // namespace vca_sim::test
