/*
 * Writes queued byte strings to one TCP peer, one asynchronous write at a time, while a parallel
 * read loop discards input and notices when the peer goes away. send() starts the write chain if
 * it is idle, and writeNext() continues it from each completion until the queue is empty. The
 * paths that end the connection meet in close(), which acts only once. The handlers hold a
 * shared_ptr to the object, so a shared_ptr must own it before start() is called.
 */
#include "notification_connection.h"

#include "camera_core.h"

namespace vca_sim::detail {

using asio::ip::tcp;

NotificationConnection::NotificationConnection(std::shared_ptr<CameraCore> core, tcp::socket socket):
    m_core(std::move(core)),
    m_socket(std::move(socket)),
    m_peer(endpointText(m_socket))
{
    asio::error_code ec;
    m_socket.set_option(tcp::no_delay(true), ec);
}

void NotificationConnection::start()
{
    drain();
}

void NotificationConnection::send(const std::string& bytes, const std::shared_ptr<WriteTicket>& ticket)
{
    if (m_closed || m_closeAfterWrites)
        return;
    // The write in flight counts too, and a single message above the limit closes even an idle
    // connection.
    if (m_queuedBytes + bytes.size() > kMaxQueuedBytes)
    {
        m_core->log("notification connection from " + m_peer + ": the peer reads nothing, "
            + std::to_string(m_queuedBytes) + " bytes wait for it; closing it");
        close(true);
        return;
    }
    // Counted only after the checks above, so a refused message leaves the ticket untouched.
    if (ticket)
        ticket->add();
    m_queue.push_back({bytes, ticket});
    m_queuedBytes += bytes.size();
    if (!m_writing)
        writeNext();
}

void NotificationConnection::closeAfterWrites()
{
    m_closeAfterWrites = true;
    if (!m_writing)
        close(false);
}

void NotificationConnection::close(bool reset)
{
    if (m_closed)
        return;
    m_closed = true;
    asio::error_code ec;
    if (reset)
        m_socket.set_option(asio::socket_base::linger(true, 0), ec);
    else
        m_socket.shutdown(tcp::socket::shutdown_both, ec);
    m_socket.close(ec);
    // Waiting senders are released now; the write in flight keeps its buffer until its
    // completion runs.
    for (auto& pending: m_queue)
    {
        if (pending.ticket)
            pending.ticket->finish();
        pending.ticket.reset();
    }
    m_queue.resize(m_writing && !m_queue.empty() ? 1 : 0);
    m_core->notifyClosed(shared_from_this());
}

void NotificationConnection::drain()
{
    m_socket.async_read_some(asio::buffer(m_drainBuffer),
        [self = shared_from_this()](const asio::error_code& ec, std::size_t)
        {
            if (self->m_closed)
                return;
            if (ec)
            {
                self->close(false);
                return;
            }
            self->drain();
        });
}

void NotificationConnection::writeNext()
{
    if (m_queue.empty())
    {
        m_writing = false;
        if (m_closeAfterWrites)
            close(false);
        return;
    }
    m_writing = true;
    asio::async_write(m_socket, asio::buffer(m_queue.front().bytes),
        [self = shared_from_this()](const asio::error_code& ec, std::size_t)
        {
            auto& front = self->m_queue.front();
            // The ticket is null if close() ran during the write and already finished it, so it is
            // not finished twice.
            if (front.ticket)
                front.ticket->finish();
            self->m_queuedBytes -= std::min(self->m_queuedBytes, front.bytes.size());
            self->m_queue.pop_front();
            // Cleared before close(), which would otherwise keep a queue entry for a completion
            // that has already run.
            self->m_writing = false;
            if (self->m_closed)
                return;
            if (ec)
            {
                self->close(false);
                return;
            }
            self->writeNext();
        });
}

} // namespace vca_sim::detail
