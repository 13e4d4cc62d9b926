#include <vek/mediaserver_plugins/metadata/vca/notification_stream.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include <vek/mediaserver_plugins/metadata/vca/log.h>
#include <vek/mediaserver_plugins/metadata/vca/notification_message.h>

namespace vek::mediaserver_plugins::metadata::vca {

namespace {

// Numbers the receive passes of all managers; 64 bits cannot wrap in a server's lifetime.
std::atomic<std::int64_t> s_iterationId{0};

} // namespace

void walkReceiveBuffer(
    QByteArray* receiveBuffer, const MessageAtHandler& treatMessage, std::string_view logContext)
{
    // Hides the namespace's empty context from the statements below.
    const auto vcaLogContext = [logContext] { return logContext; };
    QByteArray& buffer = *receiveBuffer;
    const std::int64_t iterationId = ++s_iterationId;
    VCA_LOG("\n\n\nBuffer processing started. Iteration id = ", static_cast<long long>(iterationId),
        " buffer size = ", buffer.size(), "\n");
    if (buffer.isEmpty())
        VCA_LOG("Connection broken\n");

    // The handler changes no size: the bytes not yet walked are [offset, size).
    const int size = buffer.size();
    char* const data = size > 0 ? buffer.data() : nullptr;
    int offset = 0;
    while (offset < size)
    {
        const int remaining = size - offset;
        char* const message = data + offset;
        const HeaderCheck header = checkMessageHeader(message, remaining);
        if (header.state == HeaderState::incompleteHeader)
        {
            VCA_LOG("Message header is not complete", ", buffer size = ", remaining);
            break;
        }
        if (header.state == HeaderState::wrongPreamble)
        {
            VCA_LOG("Corrupted message. Wrong preamble, preamble = ",
                textUpToZero(message, static_cast<int>(kMessagePreamble.size())),
                ", buffer size = ", remaining);
            offset = size;
            break;
        }
        if (header.state == HeaderState::wrongSize)
        {
            VCA_LOG("Corrupted message. Wrong message size, message size = ", header.messageSize,
                ", buffer size = ", remaining);
            offset = size;
            break;
        }
        if (header.state == HeaderState::incompleteMessage)
        {
            VCA_LOG("Message is not complete, message size = ", header.messageSize,
                ", buffer size = ", remaining);
            break;
        }
        const int messageSize = static_cast<int>(header.messageSize);
        VCA_LOG("Message ready, size = ", messageSize, " buffer size = ", remaining);
        treatMessage(message, messageSize);
        offset += messageSize;
        VCA_LOG("Message treated, size = ", messageSize, " buffer size = ", size - offset, "\n");
    }
    // Once per pass: what is left, at most one incomplete message, goes to the front.
    removeFront(&buffer, offset);

    VCA_LOG("Buffer processing finished. Iteration id = ", static_cast<long long>(iterationId),
        " buffer size = ", buffer.size());
}

void processReceiveBuffer(
    QByteArray* receiveBuffer, const MessageHandler& treatMessage, std::string_view logContext)
{
    QByteArray& buffer = *receiveBuffer;
    // This form's handler finds its message at the front: the bytes before it are consumed.
    walkReceiveBuffer(
        receiveBuffer,
        [&buffer, &treatMessage](char* message, int messageSize)
        {
            char* const front = buffer.data();
            if (message != front)
                std::memmove(front, message, static_cast<std::size_t>(messageSize));
            treatMessage(messageSize);
        },
        logContext);
}

} // namespace vek::mediaserver_plugins::metadata::vca
