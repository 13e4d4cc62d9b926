#pragma once

// One connection of the notification server: written, never read (what the peer sends is
// drained). Lives on its camera's I/O thread.

#include <asio/ip/tcp.hpp>

#include <array>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>

namespace vca_sim::detail {

struct CameraCore;
struct WriteTicket;

class NotificationConnection: public std::enable_shared_from_this<NotificationConnection>
{
public:
    // A peer that reads nothing is dropped once this much waits to be written to it.
    static constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;

    NotificationConnection(std::shared_ptr<CameraCore> core, asio::ip::tcp::socket socket);

    const std::string& peer() const { return m_peer; }

    void start();
    // Queues bytes after those already queued; `ticket` (may be null) counts the write.
    void send(const std::string& bytes, const std::shared_ptr<WriteTicket>& ticket);
    void closeAfterWrites();
    void close(bool reset); //< reset: abortive close (RST); else FIN after shutdown.

private:
    struct Pending
    {
        std::string bytes;
        std::shared_ptr<WriteTicket> ticket;
    };

    void drain();
    void writeNext();

    std::shared_ptr<CameraCore> m_core;
    asio::ip::tcp::socket m_socket;
    std::string m_peer;
    std::array<char, 1024> m_drainBuffer{};
    std::deque<Pending> m_queue;
    std::size_t m_queuedBytes = 0;
    bool m_writing = false;
    bool m_closeAfterWrites = false;
    bool m_closed = false;
};

} // namespace vca_sim::detail
