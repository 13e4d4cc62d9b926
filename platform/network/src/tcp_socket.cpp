#include <vek/network/tcp_socket.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include <sys/socket.h>

#include "aio_thread.h"

namespace vek::network {

using aio::PollableState;
using aio::UserHandler;

namespace {

// The errno-style code of a failure; never 0 for a failure.
int toErrorCode(const std::error_code& error)
{
    if (!error)
        return 0;
    // Asio reports system errors in a category of its own, not std::system_category().
    if (error.category() == asio::system_category() || error.category() == std::system_category()
        || error.category() == std::generic_category())
    {
        return error.value() != 0 ? error.value() : EIO;
    }
    if (error.category() == asio::error::get_netdb_category()
        || error.category() == asio::error::get_addrinfo_category())
    {
        return EHOSTUNREACH; //< The name could not be resolved.
    }
    return EIO;
}

std::string portText(std::uint16_t port)
{
    char text[8];
    std::snprintf(text, sizeof text, "%u", static_cast<unsigned int>(port));
    return text;
}

} // namespace

// Shared with the socket's pending completions, which hold it rather than the socket: a
// completion checks `alive` and its operation's id, so a cancelled one never reaches a handler.
// The receive deadline is the socket's entry in its thread's deadline list: a read links it, a
// completion unlinks it, and no timer of the socket's own is armed or cancelled per read.
struct VEK_NETWORK_LOCAL TCPSocket::Impl: std::enable_shared_from_this<TCPSocket::Impl>, aio::DeadlineEntry
{
    using ConnectHandler = aio::UserHandler<void(int)>;
    using ReadHandler = aio::UserHandler<void(int, std::size_t)>;

    Impl(std::shared_ptr<PollableState> pollableState, int family):
        state(std::move(pollableState)),
        addressFamily(family)
    {
        expire = &Impl::onReadDeadline;
    }

    ~Impl()
    {
        // Unlinked by every way a read ends and by close(); this only guards the list.
        if (linked && deadlineList)
            deadlineList->remove(this);
    }

    static void onReadDeadline(aio::DeadlineEntry* entry);

    asio::io_context& context() { return state->aioThread()->context(); }

    // Asio objects are made on the socket's thread at first use, after any rebinding.
    template<class T>
    T& onThread(std::optional<T>& object)
    {
        if (!object || &object->get_executor().context() != &context())
            object.emplace(context());
        return *object;
    }

    bool isAlive() const { return state->alive.load(std::memory_order_acquire); }

    void connect(const SocketAddress& address, ConnectHandler handler);
    void read(QByteArray* buffer, ReadHandler handler);

    void finishConnect(std::uint64_t id, int errorCode);
    void finishRead(std::uint64_t id, int errorCode, std::size_t bytesRead);
    void failConnectLater(std::uint64_t id, int errorCode);
    void failReadLater(std::uint64_t id, int errorCode);

    void cancelConnect()
    {
        ++connectId;
        if (resolver)
            resolver->cancel();
        if (connectDeadline)
            connectDeadline->cancel();
        [[maybe_unused]] auto cancelled = std::exchange(connectHandler, nullptr);
    }

    void unlinkReadDeadline()
    {
        if (deadlineList)
            deadlineList->remove(this);
    }

    void cancelRead()
    {
        ++readId;
        immediateBuffer = nullptr;
        unlinkReadDeadline();
        [[maybe_unused]] auto cancelled = std::exchange(readHandler, nullptr);
    }

    void cancelIo()
    {
        const bool connecting = static_cast<bool>(connectHandler);
        cancelConnect();
        cancelRead();
        if (!socket)
            return;
        std::error_code ignored;
        if (connecting)
            socket->close(ignored); //< A half-made connection is of no use to anybody.
        else
            socket->cancel(ignored);
    }

    void close()
    {
        cancelIo();
        if (socket)
        {
            std::error_code ignored;
            socket->close(ignored);
        }
    }

    std::shared_ptr<PollableState> state;
    const int addressFamily;
    std::atomic<unsigned int> recvTimeoutMs{0};
    std::atomic<unsigned int> sendTimeoutMs{0};

    // Touched on the socket's thread only.
    std::optional<asio::ip::tcp::socket> socket;
    std::optional<asio::ip::tcp::resolver> resolver;
    std::optional<asio::steady_timer> connectDeadline;
    // The list the read deadline is linked into: that of the thread the read started on.
    aio::DeadlineList* deadlineList = nullptr;
    std::uint64_t connectId = 0;
    std::uint64_t readId = 0;
    ConnectHandler connectHandler;
    ReadHandler readHandler;

    // A read started by a read handler right after a read that filled all the space it was
    // given is tried at once, without waiting: the bytes are most likely there already, and
    // going through Asio would cost a poll of the thread's descriptors for each read. Such
    // reads complete in finishRead's loop, not inside the handler, and at most
    // kImmediateReadsMax of them follow each other before the socket waits its turn again.
    static constexpr unsigned char kImmediateReadsMax = 8;
    // The read taken at once, waiting for its completion; null when none is (a new read or a
    // cancel forgets it, as the bytes of a cancelled read through Asio are never reported).
    QByteArray* immediateBuffer = nullptr;
    int immediateSize = 0; //< The buffer's size before that read.
    int immediateBytes = 0; //< 0: the peer closed the connection.
    bool inReadHandler = false;
    bool lastReadFilled = false;
    unsigned char immediateReads = 0;

    bool tryImmediateRead(QByteArray* buffer, char* data, int size, int freeBytes);
};

void TCPSocket::Impl::connect(const SocketAddress& address, ConnectHandler handler)
{
    // A new connect replaces whatever the socket was doing.
    cancelIo();
    auto& tcp = onThread(socket);
    if (tcp.is_open())
    {
        std::error_code ignored;
        tcp.close(ignored);
    }
    const auto id = ++connectId;
    connectHandler = std::move(handler);

    if (addressFamily != AF_INET)
        return failConnectLater(id, EAFNOSUPPORT);
    const std::string& host = address.address().toString();
    if (host.empty())
        return failConnectLater(id, EDESTADDRREQ); //< The resolver would take it as localhost.

    if (const unsigned int timeout = sendTimeoutMs.load(std::memory_order_relaxed); timeout > 0)
    {
        auto& deadline = onThread(connectDeadline);
        deadline.expires_after(std::chrono::milliseconds(timeout));
        deadline.async_wait(
            [self = shared_from_this(), id](const std::error_code& error)
            {
                if (error || !self->isAlive() || id != self->connectId)
                    return;
                self->finishConnect(id, ETIMEDOUT);
            });
    }

    auto onConnected = [self = shared_from_this(), id](const std::error_code& error, auto&&...)
    {
        if (!self->isAlive() || id != self->connectId)
            return;
        self->finishConnect(id, toErrorCode(error));
    };

    std::error_code notNumeric;
    const auto ip = asio::ip::make_address_v4(host, notNumeric);
    if (!notNumeric)
    {
        tcp.async_connect(asio::ip::tcp::endpoint(ip, address.port()), std::move(onConnected));
        return;
    }

    // A host name: the resolver works on a thread of its own, never on this one.
    onThread(resolver).async_resolve(asio::ip::tcp::v4(), host, portText(address.port()),
        asio::ip::resolver_base::numeric_service,
        [self = shared_from_this(), id, onConnected = std::move(onConnected)](
            const std::error_code& error, asio::ip::tcp::resolver::results_type endpoints) mutable
        {
            if (!self->isAlive() || id != self->connectId)
                return;
            if (error)
                return self->finishConnect(id, toErrorCode(error));
            asio::async_connect(*self->socket, endpoints, std::move(onConnected));
        });
}

void TCPSocket::Impl::finishConnect(std::uint64_t id, int errorCode)
{
    if (id != connectId)
        return;
    ++connectId;
    if (connectDeadline)
        connectDeadline->cancel();
    if (errorCode != 0)
    {
        if (resolver)
            resolver->cancel();
        std::error_code ignored;
        if (socket)
            socket->close(ignored); //< Also cancels a connect cut short by the deadline.
    }
    auto handler = std::exchange(connectHandler, nullptr);
    // The handler may destroy the socket; nothing of it is touched afterwards.
    if (handler)
        handler(errorCode);
}

void TCPSocket::Impl::failConnectLater(std::uint64_t id, int errorCode)
{
    asio::post(context(),
        [self = shared_from_this(), id, errorCode]
        {
            if (self->isAlive())
                self->finishConnect(id, errorCode);
        });
}

void TCPSocket::Impl::read(QByteArray* buffer, ReadHandler handler)
{
    cancelRead();
    const auto id = ++readId;
    readHandler = std::move(handler);

    if (!buffer)
        return failReadLater(id, EINVAL);
    if (!socket || !socket->is_open())
        return failReadLater(id, ENOTCONN);
    // data() first: a shared buffer detaches there, and the free capacity is the detached one's.
    char* const data = buffer->data();
    const auto size = buffer->size();
    const auto freeBytes = buffer->capacity() - size;
    if (freeBytes <= 0)
        return failReadLater(id, ENOBUFS);

    if (tryImmediateRead(buffer, data, size, freeBytes))
        return;

    if (const unsigned int timeout = recvTimeoutMs.load(std::memory_order_relaxed); timeout > 0)
    {
        deadlineList = &state->aioThread()->readDeadlines();
        deadlineList->arm(this, Clock::now() + std::chrono::milliseconds(timeout));
    }

    socket->async_read_some(asio::buffer(data + size, static_cast<std::size_t>(freeBytes)),
        [self = shared_from_this(), id, buffer, size, freeBytes](const std::error_code& error, std::size_t n)
        {
            if (!self->isAlive() || id != self->readId)
                return;
            self->immediateReads = 0;
            if (error == asio::error::eof)
                return self->finishRead(id, 0, 0);
            if (error)
                return self->finishRead(id, toErrorCode(error), 0);
            buffer->resize(size + static_cast<int>(n)); //< Within capacity: no reallocation.
            self->lastReadFilled = n == static_cast<std::size_t>(freeBytes);
            self->finishRead(id, 0, n);
        });
}

bool TCPSocket::Impl::tryImmediateRead(QByteArray* buffer, char* data, int size, int freeBytes)
{
    if (!inReadHandler || !lastReadFilled || immediateReads >= kImmediateReadsMax)
        return false;
    const ssize_t n =
        ::recv(socket->native_handle(), data + size, static_cast<std::size_t>(freeBytes), MSG_DONTWAIT);
    // Nothing there yet, or a failure: Asio waits for the bytes, or reports the failure.
    if (n < 0)
        return false;
    ++immediateReads;
    lastReadFilled = n == freeBytes;
    // The buffer's size changes only when the read completes, as it does for a read through
    // Asio, so that a read cancelled meanwhile leaves the buffer as it was.
    immediateBuffer = buffer;
    immediateSize = size;
    immediateBytes = static_cast<int>(n);
    return true;
}

void TCPSocket::Impl::finishRead(std::uint64_t id, int errorCode, std::size_t bytesRead)
{
    if (id != readId)
        return;
    // Every caller holds a reference to this object, so it outlives the handler even when the
    // handler destroys the socket.
    for (;;)
    {
        ++readId;
        unlinkReadDeadline();
        auto handler = std::exchange(readHandler, nullptr);
        if (!handler)
            return;
        // The handler may destroy the socket or start the next read.
        inReadHandler = true;
        handler(errorCode, bytesRead);
        inReadHandler = false;
        QByteArray* const buffer = std::exchange(immediateBuffer, nullptr);
        if (!buffer || !isAlive())
            return;
        errorCode = 0;
        bytesRead = static_cast<std::size_t>(immediateBytes);
        buffer->resize(immediateSize + immediateBytes);
    }
}

void TCPSocket::Impl::onReadDeadline(aio::DeadlineEntry* entry)
{
    // Kept alive through the handler, which may destroy the socket.
    const auto self = static_cast<Impl*>(entry)->shared_from_this();
    if (!self->isAlive())
        return;
    std::error_code ignored;
    if (self->socket)
        self->socket->cancel(ignored); //< Its aborted completion finds a newer readId.
    self->finishRead(self->readId, ETIMEDOUT, 0);
}

void TCPSocket::Impl::failReadLater(std::uint64_t id, int errorCode)
{
    asio::post(context(),
        [self = shared_from_this(), id, errorCode]
        {
            if (self->isAlive())
                self->finishRead(id, errorCode, 0);
        });
}

//-------------------------------------------------------------------------------------------

TCPSocket::TCPSocket(int addressFamily):
    m_impl(new Impl(binding(), addressFamily))
{
}

TCPSocket::~TCPSocket()
{
    const auto& state = binding();
    state->alive.store(false, std::memory_order_release);
    // Stopped already when on another thread, by contract; the descriptor is closed on its
    // own thread, and none of the socket's handlers runs there any more once this returns.
    aio::finishPollable(
        state, [impl = m_impl] { impl->close(); }, /*always*/ true);
}

bool TCPSocket::setNonBlockingMode(bool value)
{
    // Every operation is asynchronous already: there is nothing to switch, and a blocking mode
    // is not offered.
    return value;
}

bool TCPSocket::setRecvTimeout(unsigned int milliseconds)
{
    m_impl->recvTimeoutMs.store(milliseconds, std::memory_order_relaxed);
    return true;
}

bool TCPSocket::setSendTimeout(unsigned int milliseconds)
{
    m_impl->sendTimeoutMs.store(milliseconds, std::memory_order_relaxed);
    return true;
}

void TCPSocket::connectAsync(const SocketAddress& address, utils::MoveOnlyFunc<void(int errorCode)> handler)
{
    aio::runInOwnThread(binding(),
        [impl = m_impl, address, handler = Impl::ConnectHandler(binding(), std::move(handler))]() mutable
        { impl->connect(address, std::move(handler)); });
}

void TCPSocket::readSomeAsync(
    QByteArray* buffer, utils::MoveOnlyFunc<void(int errorCode, std::size_t bytesRead)> handler)
{
    // On the socket's thread, as every read after the first is (from the completion of the
    // one before), the read starts at once: no task is made for it.
    if (binding()->inOwnThread())
    {
        m_impl->read(buffer, Impl::ReadHandler(binding(), std::move(handler)));
        return;
    }
    aio::runInOwnThread(binding(),
        [impl = m_impl, buffer, handler = Impl::ReadHandler(binding(), std::move(handler))]() mutable
        { impl->read(buffer, std::move(handler)); });
}

void TCPSocket::cancelIoSync()
{
    aio::runInOwnThreadAndWait(binding(), [impl = m_impl] { impl->cancelIo(); });
}

void TCPSocket::stopWhileInAioThread()
{
    m_impl->cancelIo();
}

} // namespace vek::network
