#pragma once

// A synchronous HTTP/1.1 client: every call blocks the calling thread, each wait bounded.

#include <cstdint>
#include <memory>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QUrl>

namespace vek_http {

class Response
{
public:
    int statusCode = 0;
    QByteArray statusLine; //< e.g. "HTTP/1.1 200 OK"
    QByteArray headers; //< The raw header lines of the final response.
};

// The login schemes the client may answer a challenge with.
enum class AuthScheme : unsigned
{
    basic = 1,
    digest = 2,
};
using AuthSchemes = unsigned; //< Bits of AuthScheme.
inline constexpr AuthSchemes kAnyAuthScheme =
    static_cast<AuthSchemes>(AuthScheme::basic) | static_cast<AuthSchemes>(AuthScheme::digest);

// Why the last exchange gave no complete answer.
enum class TransferError
{
    none, //< No failure: the answer, or the exchange so far, is whole.
    invalidUrl, //< No host, or a scheme other than plain http: nothing was sent.
    unresolved, //< The host name did not resolve.
    unreachable, //< The connection was refused or failed.
    timedOut, //< The head, a wait for body data or the exchange's total bound ran out.
    broken, //< The connection closed or broke, or the peer's bytes are not an HTTP answer.
};

class HttpClient
{
public:
    HttpClient();
    ~HttpClient();

    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Bound on the wait for the response head (status line and headers), default 12000 ms;
    // the exchange's total bound ends the wait earlier when it is shorter.
    void setResponseReadTimeoutMs(std::uint32_t milliseconds);
    // Bound on each wait for body data, default 5000 ms.
    void setMessageBodyReadTimeoutMs(std::uint32_t milliseconds);
    // Bound on the whole exchange from the request on, default 30000 ms: connecting, the
    // login round, a silent retry of a dead kept-alive connection, the head and every wait
    // for body data together. A peer that drips its answer cannot hold the caller longer.
    void setExchangeTimeoutMs(std::uint32_t milliseconds);

    // Credentials for the server's Basic or Digest challenge (Digest preferred); never sent
    // before a challenge, never logged.
    void setUserName(const QString& userName);
    void setUserPassword(const QString& password);
    // The schemes a challenge may be answered with, from the next request on; default both.
    void setAuthSchemes(AuthSchemes schemes);

    // Sends a GET and waits for the final response head. True when a response arrived, of any
    // status; false on no connection, a time-out, a broken answer or a URL without a host or
    // with a scheme other than http (transferError says which). Ends the previous
    // exchange; a connection to the same server is reused.
    bool doGet(const QUrl& url);

    // The response of the last doGet, or null.
    const Response* response() const;

    // True once the body has been read completely or can no longer be read (end, time-out,
    // closed connection), and when there is no response.
    bool eof() const;

    // True once the whole body has arrived and the transfer ended without error; false while
    // it runs, and after a time-out, a closed connection or a broken transfer, so that a cut
    // body is not taken for the whole answer.
    bool bodyComplete() const;

    // Waits up to the body time-out for body data and returns what arrived (may be empty).
    QByteArray fetchMessageBodyBuffer();

    // Why the last exchange failed or was cut, so far; none while it runs well.
    TransferError transferError() const;

    // The schemes that the 401 answers of the last exchange offered, answered or not.
    AuthSchemes offeredAuthSchemes() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace vek_http
