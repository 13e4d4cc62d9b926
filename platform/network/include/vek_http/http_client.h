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

class HttpClient
{
public:
    HttpClient();
    ~HttpClient();

    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Bound on the wait for the response head (status line and headers), default 12000 ms.
    void setResponseReadTimeoutMs(std::uint32_t milliseconds);
    // Bound on each wait for body data, default 5000 ms.
    void setMessageBodyReadTimeoutMs(std::uint32_t milliseconds);

    // Credentials for the server's Basic or Digest challenge (Digest preferred); never sent
    // before a challenge, never logged.
    void setUserName(const QString& userName);
    void setUserPassword(const QString& password);

    // Sends a GET and waits for the final response head. True when a response arrived, of any
    // status; false on no connection, a time-out or a URL without a host. Ends the previous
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

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace vek_http
