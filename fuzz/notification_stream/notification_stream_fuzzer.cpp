// The notification stream as a camera sends it: the input's first two bytes seed the sizes of
// the reads, the rest is the byte stream. Each read appends at most the buffer's free
// capacity, as the socket does, and is followed by the real receive pass with the manager's
// message reading, called as the manager calls them. After every pass the buffer keeps its
// one allocation and its bound.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <QtCore/QByteArray>

#include <vek/mediaserver_plugins/metadata/vca/notification_message.h>
#include <vek/mediaserver_plugins/metadata/vca/notification_stream.h>

#include "null_log_sink.h"

namespace {

using namespace vek::mediaserver_plugins::metadata::vca;

void check(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "notification_stream: %s\n", what);
        std::abort();
    }
}

// Read sizes: mostly short, as a camera's messages arrive, sometimes up to the free capacity.
class ReadSizes
{
public:
    explicit ReadSizes(std::uint32_t seed):
        m_state(seed * 2654435761U + 1U)
    {
    }

    std::size_t next(std::size_t freeCapacity)
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 17;
        m_state ^= m_state << 5;
        const std::size_t limit = (m_state & 0x7) == 0 ? freeCapacity : 64;
        return 1 + (m_state >> 8) % limit;
    }

private:
    std::uint32_t m_state;
};

// What the manager does with a message handed over: its type read in place at the message,
// inside the receive buffer. Checks that the message is one the header check accepted (its
// header present, though the size it declares may be shorter) and that reading it touches
// nothing behind it; the full parse of a copy gives the same type.
void treatMessage(QByteArray& buffer, char* message, int messageSize)
{
    check(messageSize > 0 && messageSize <= kReceiveBufferCapacity, "message size out of bounds");
    const char* const begin = buffer.constData();
    const char* const end = begin + buffer.size();
    check(message >= begin && message + std::max(messageSize, kMessageHeaderSize) <= end,
        "message or its header outside the buffer");
    check(std::string_view(message, kMessagePreamble.size()) == kMessagePreamble, "message without preamble");
    check(readMessageSize(message) == messageSize, "message size differs from its header");
    char sizeField[kMessageSizeFieldLength + 1] = {};
    std::memcpy(sizeField, message + kMessageSizeOffset, kMessageSizeFieldLength);
    check(std::strtol(sizeField, nullptr, 10) == messageSize, "message size read unlike strtol");

    const auto behindOffset = static_cast<int>(message - begin) + messageSize;
    const QByteArray behind = buffer.mid(behindOffset);
    QByteArray copy(message, messageSize);
    const NotificationFields fields = parseNotificationMessage(copy.data(), messageSize);
    for (const QByteArray& value: fields)
        check(value.size() < messageSize, "field value longer than its message");
    const std::string_view typeInPlace = readNotificationType(message, messageSize);
    const QByteArray type = textUpToZero(fields[kTypeFieldIndex]);
    check(!type.contains('\n') && !type.contains('\0'), "type with a line feed or a zero byte");
    check(typeInPlace == std::string_view(type.constData(), static_cast<std::size_t>(type.size())),
        "type read in place differs from the parsed one");
    check(typeInPlace.empty()
            || (typeInPlace.data() >= message
                && typeInPlace.data() + typeInPlace.size() <= message + messageSize),
        "type read in place lies outside its message");
    check(buffer.mid(behindOffset) == behind, "reading the type changed the bytes behind the message");
}

void checkBetweenReads(const QByteArray& buffer, const char* allocation)
{
    check(buffer.constData() == allocation, "receive buffer reallocated");
    check(buffer.capacity() == kReceiveBufferCapacity, "receive buffer capacity changed");
    check(buffer.size() < kReceiveBufferCapacity, "no free byte left for the next read");
    if (buffer.size() >= kMessageHeaderSize)
    {
        // One incomplete message with a valid header.
        const HeaderCheck header = checkMessageHeader(buffer.constData(), buffer.size());
        check(header.state == HeaderState::incompleteMessage, "a complete or corrupt message left behind");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool logging = (vca_fuzz::composeLogLinesWithoutWriting(), true);
    (void) logging;
    if (size < 2)
        return 0;
    ReadSizes reads(static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8);
    const auto* stream = reinterpret_cast<const char*>(data + 2);
    std::size_t remaining = size - 2;

    QByteArray buffer;
    buffer.reserve(kReceiveBufferCapacity);
    const char* const allocation = buffer.constData();
    while (remaining > 0)
    {
        const auto freeCapacity = static_cast<std::size_t>(buffer.capacity() - buffer.size());
        const std::size_t length = std::min(reads.next(freeCapacity), remaining);
        buffer.append(stream, static_cast<int>(length));
        stream += length;
        remaining -= length;
        walkReceiveBuffer(
            &buffer,
            [&buffer](char* message, int messageSize) { treatMessage(buffer, message, messageSize); },
            "192.0.2.1:80");
        checkBetweenReads(buffer, allocation);
    }
    return 0;
}
