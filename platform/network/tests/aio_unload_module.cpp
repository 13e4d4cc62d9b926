// A module that uses the I/O threads the way a plugin does, for the unload probe: it leaves
// cancelled completions and queued work behind when it is closed.

#include <chrono>
#include <future>
#include <memory>

#include <QtCore/QByteArray>

#include <vek/network/aio/timer.h>
#include <vek/network/tcp_socket.h>

using namespace vek::network;

namespace {

std::unique_ptr<aio::Timer> g_timer;
std::unique_ptr<TCPSocket> g_socket;
QByteArray g_buffer;

} // namespace

extern "C" __attribute__((visibility("default"))) void aioModuleStart(unsigned short port)
{
    g_timer = std::make_unique<aio::Timer>();
    g_timer->start(std::chrono::hours(1), [] {});
    g_buffer.reserve(64);

    std::promise<void> connected;
    g_timer->post(
        [&connected, port]
        {
            g_socket = std::make_unique<TCPSocket>();
            g_socket->bindToAioThread(g_timer->getAioThread());
            g_socket->setRecvTimeout(3'600'000);
            g_socket->connectAsync(SocketAddress(HostAddress::localhost, port),
                [&connected](int)
                {
                    g_socket->readSomeAsync(&g_buffer, [](int, std::size_t) {});
                    connected.set_value();
                });
        });
    connected.get_future().wait();
}

// Stops the way a plugin's manager does: the socket goes on the I/O thread, the timer on this.
extern "C" __attribute__((visibility("default"))) void aioModuleStop()
{
    std::promise<void> stopped;
    g_timer->pleaseStop(
        [&stopped]
        {
            g_socket.reset();
            stopped.set_value();
        });
    stopped.get_future().wait();
    g_timer.reset();
}
