#pragma once

// The camera's notification messages: a 28-byte header ("DOOFTEN", a zero byte, the total
// size as decimal text) and key=value lines. The readers work in place on the receive buffer.

#include <array>
#include <string_view>

#include <QtCore/QByteArray>

namespace vek::mediaserver_plugins::metadata::vca {

inline constexpr int kMessageHeaderSize = 28;
inline constexpr int kMessageSizeOffset = 8;
inline constexpr int kMessageSizeFieldLength = kMessageHeaderSize - kMessageSizeOffset;
// The capacity of the receive buffer, and so the largest message accepted.
inline constexpr int kReceiveBufferCapacity = 4096;
inline constexpr std::string_view kMessagePreamble{"DOOFTEN\0", 8};

enum class HeaderState
{
    incompleteHeader, //< Fewer than 28 bytes.
    wrongPreamble,
    wrongSize, //< Not positive, or over the buffer's capacity.
    incompleteMessage, //< Fewer bytes than the message size.
    ready,
};

struct HeaderCheck
{
    HeaderState state = HeaderState::incompleteHeader;
    long messageSize = 0; //< As read, once the preamble is right.
};

// Examines the message that starts at `data` (`size` bytes present).
HeaderCheck checkMessageHeader(const char* data, int size);

// The size field read like strtol with base 10 within its 20 bytes; 0 when it has no digits.
long readMessageSize(const char* header);

// The keys in search order. A key found moves the search start past its value, so a key that
// comes before an earlier-found key's value is not found.
inline constexpr std::array<std::string_view, 9> kFieldKeys = {
    "ip", "unitname", "datetime", "dts", "type", "info", "id", "rulesname", "rulesdts"};
inline constexpr int kTypeFieldIndex = 4;

// Values in the order of kFieldKeys; empty for keys not found.
using NotificationFields = std::array<QByteArray, kFieldKeys.size()>;

// Rewrites the zero bytes of all but the last byte as '_' (in place, so the header reads as
// text), then reads the fields of the `size` bytes at `message`.
NotificationFields parseNotificationMessage(char* message, int size);

// What the manager uses of a message: textUpToZero of parseNotificationMessage's "type", read
// in place without copying. Rewrites the zero bytes of that value alone, as the full parse
// would; the view points into `message`.
std::string_view readNotificationType(char* message, int size);

// The bytes up to the first zero byte, or all of them.
QByteArray textUpToZero(const char* data, int size);
inline QByteArray textUpToZero(const QByteArray& bytes)
{
    return textUpToZero(bytes.constData(), bytes.size());
}

// Drops the first `count` bytes, moving the rest to the front; the allocation is kept, so
// the buffer neither shrinks nor moves.
void removeFront(QByteArray* buffer, int count);

} // namespace vek::mediaserver_plugins::metadata::vca
