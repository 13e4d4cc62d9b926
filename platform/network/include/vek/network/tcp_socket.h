#pragma once

#include <cstddef>
#include <memory>

#include <QtCore/QByteArray>

#include <vek/network/aio/basic_pollable.h>
#include <vek/network/socket_address.h>

namespace vek::network {

// An asynchronous TCP client socket. Every operation after construction is called on the
// socket's thread (bind it first); completions run there. Destroying the socket on its
// thread cancels its operations, and their completions never run.
class TCPSocket: public aio::BasicPollable
{
public:
    // `addressFamily` 2 (AF_INET): IPv4.
    explicit TCPSocket(int addressFamily = 2);
    ~TCPSocket() override;

    // Every operation is asynchronous: true for non-blocking, false (not offered) for blocking.
    bool setNonBlockingMode(bool value);
    // 0 means no time-out. A read that gets no data for the receive time-out completes with
    // an error; so does a connect that does not finish within the send time-out.
    bool setRecvTimeout(unsigned int milliseconds);
    bool setSendTimeout(unsigned int milliseconds);

    // Completes with 0 when connected, with a nonzero system error code otherwise. A host
    // name is resolved without blocking the socket's thread.
    void connectAsync(const SocketAddress& address, utils::MoveOnlyFunc<void(int errorCode)> handler);

    // Appends at most the free capacity of `buffer` (capacity() - size(); never reallocates)
    // and completes with 0 and the byte count, 0 bytes when the peer closed the connection;
    // or with a nonzero error code (a failure, or no data within the receive time-out).
    // `buffer` must stay alive until the completion or the socket's destruction.
    void readSomeAsync(
        QByteArray* buffer, utils::MoveOnlyFunc<void(int errorCode, std::size_t bytesRead)> handler);

    void cancelIoSync(); //< Socket's thread: cancels the outstanding connect and read.

protected:
    void stopWhileInAioThread() override;

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

} // namespace vek::network
