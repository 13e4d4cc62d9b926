#include <vek/mediaserver_plugins/metadata/vca/notification_stream.h>

#include <atomic>
#include <cstdint>

#include <vek/mediaserver_plugins/metadata/vca/log.h>
#include <vek/mediaserver_plugins/metadata/vca/notification_message.h>

namespace vek::mediaserver_plugins::metadata::vca {

namespace {

// Numbers the receive passes of all managers; 64 bits cannot wrap in a server's lifetime.
std::atomic<std::int64_t> s_iterationId{0};

} // namespace

void processReceiveBuffer(
    QByteArray* receiveBuffer, const MessageHandler& treatMessage, std::string_view logContext)
{
    // Hides the namespace's empty context from the statements below.
    const auto vcaLogContext = [logContext] { return logContext; };
    QByteArray& buffer = *receiveBuffer;
    const std::int64_t iterationId = ++s_iterationId;
    VCA_LOG("\n\n\nBuffer processing started. Iteration id = ", static_cast<long long>(iterationId),
        " buffer size = ", buffer.size(), "\n");
    if (buffer.isEmpty())
        VCA_LOG("Connection broken\n");

    while (!buffer.isEmpty())
    {
        const HeaderCheck header = checkMessageHeader(buffer.constData(), buffer.size());
        if (header.state == HeaderState::incompleteHeader)
        {
            VCA_LOG("Message header is not complete", ", buffer size = ", buffer.size());
            break;
        }
        if (header.state == HeaderState::wrongPreamble)
        {
            VCA_LOG("Corrupted message. Wrong preamble, preamble = ",
                textUpToZero(buffer.constData(), static_cast<int>(kMessagePreamble.size())),
                ", buffer size = ", buffer.size());
            removeFront(&buffer, buffer.size());
            break;
        }
        if (header.state == HeaderState::wrongSize)
        {
            VCA_LOG("Corrupted message. Wrong message size, message size = ", header.messageSize,
                ", buffer size = ", buffer.size());
            removeFront(&buffer, buffer.size());
            break;
        }
        if (header.state == HeaderState::incompleteMessage)
        {
            VCA_LOG("Message is not complete, message size = ", header.messageSize,
                ", buffer size = ", buffer.size());
            break;
        }
        const int messageSize = static_cast<int>(header.messageSize);
        VCA_LOG("Message ready, size = ", messageSize, " buffer size = ", buffer.size());
        treatMessage(messageSize);
        removeFront(&buffer, messageSize);
        VCA_LOG("Message treated, size = ", messageSize, " buffer size = ", buffer.size(), "\n");
    }

    VCA_LOG("Buffer processing finished. Iteration id = ", static_cast<long long>(iterationId),
        " buffer size = ", buffer.size());
}

} // namespace vek::mediaserver_plugins::metadata::vca
