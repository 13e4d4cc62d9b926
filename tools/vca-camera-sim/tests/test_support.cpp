/*
 * Fetches pages with libcurl and reads the notification stream from a loopback socket, with time
 * limits so that a silent server cannot hang a test. A NotifyClient must connect before it reads.
 * Its message reading and its wait for the end are both built on the exact-size read, which leaves
 * the reason for a failure in m_lastError.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <curl/curl.h>

namespace vca_sim::test {
namespace {

// Serves for body and headers alike. libcurl takes any return value other than the number of bytes
// given as an error and ends the transfer.
size_t append(char* data, size_t size, size_t count, void* target)
{
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

} // namespace

HttpResult httpGet(const std::string& url, const HttpOptions& options)
{
    HttpResult result;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for time-outs, which would affect the whole test process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.timeoutMs);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
    if (options.authMask != 0)
    {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, options.authMask);
        curl_easy_setopt(curl, CURLOPT_USERNAME, options.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, options.password.c_str());
    }
    result.curlCode = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    curl_easy_cleanup(curl);
    return result;
}

std::optional<std::string> field(const std::string& message, const std::string& key)
{
    // The line feed in front keeps `id` from matching the end of `uid=`.
    const auto at = message.find("\n" + key + "=", 28);
    if (at == std::string::npos)
        return std::nullopt;
    // Skips the line feed and the equals sign around the key.
    const auto start = at + key.size() + 2;
    const auto end = message.find('\n', start);
    return message.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

NotifyClient::~NotifyClient()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

int NotifyClient::connect(std::uint16_t port)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        // Saved first, because close() may change errno.
        m_lastError = errno;
        ::close(m_fd);
        m_fd = -1;
        return m_lastError;
    }
    return 0;
}

std::optional<std::string> NotifyClient::read(std::size_t size, std::chrono::milliseconds timeout)
{
    // Covers all the pieces together, not each one.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string out;
    while (out.size() < size)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{m_fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        {
            m_lastError = ETIMEDOUT;
            return std::nullopt;
        }
        char chunk[4096];
        // Never takes more than was asked for, so the next message stays in the socket.
        const ssize_t n = ::recv(m_fd, chunk, std::min(sizeof chunk, size - out.size()), 0);
        if (n <= 0)
        {
            m_lastError = n == 0 ? 0 : errno;
            return std::nullopt;
        }
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
}

std::optional<std::string> NotifyClient::readMessage(std::chrono::milliseconds timeout)
{
    auto header = read(28, timeout);
    if (!header)
        return std::nullopt;
    // The decimal number at offset 8 counts the header too: 100 means 72 more bytes. Below 28
    // there is no body to read.
    const long size = std::strtol(header->c_str() + 8, nullptr, 10);
    if (size < 28)
        return header;
    auto body = read(static_cast<std::size_t>(size) - 28, timeout);
    if (!body)
        return std::nullopt;
    return *header + *body;
}

int NotifyClient::waitForEnd(std::chrono::milliseconds timeout)
{
    if (read(1, timeout))
        return -1;
    // An orderly end left 0 here, a reset its errno.
    return m_lastError == ETIMEDOUT ? -1 : m_lastError;
}

} // namespace vca_sim::test
