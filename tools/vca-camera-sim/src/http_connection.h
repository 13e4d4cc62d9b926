#pragma once

// One HTTP connection of the parameter CGI: keep-alive, one request at a time. Lives on its
// camera's I/O thread.

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <memory>
#include <string>

#include "request_head.h"

namespace vca_sim::detail {

struct CameraCore;

class HttpConnection: public std::enable_shared_from_this<HttpConnection>
{
public:
    HttpConnection(std::shared_ptr<CameraCore> core, asio::ip::tcp::socket socket);

    void start() { readHead(); }
    void close();

private:
    void readHead();
    void readMore();
    void onReceived();
    void handle(const RequestHead& head);
    void answer(int status, const std::string& body, bool stallInBody, bool keepAlive);
    void waitForPeerClose();
    std::string head(int status, std::size_t length, const std::string& extraHeaders, bool keepAlive) const;
    void respond(int status, const std::string& body, const std::string& extraHeaders, bool keepAlive);
    void armDeadline();
    void cancelDeadline();

    std::shared_ptr<CameraCore> m_core;
    asio::ip::tcp::socket m_socket;
    asio::steady_timer m_timer;
    std::string m_received; //< Bytes read and not consumed yet; at most kMaxRequestHead.
    std::array<char, 2048> m_chunk{};
    std::string m_peer;
    std::string m_out;
    unsigned m_deadlineGeneration = 0;
    bool m_closed = false;
};

} // namespace vca_sim::detail
