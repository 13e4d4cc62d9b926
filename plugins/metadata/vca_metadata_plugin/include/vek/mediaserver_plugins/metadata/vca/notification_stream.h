#pragma once

// The receive pass over the notification stream: after each successful read it cuts the
// complete messages off the front of the receive buffer, keeps an incomplete one for later
// reads and drops the whole buffer on a corrupt header. It writes the pass's log lines.

#include <functional>
#include <string_view>

#include <QtCore/QByteArray>

namespace vek::mediaserver_plugins::metadata::vca {

// Called for each complete message, which occupies the first `messageSize` bytes of the
// receive buffer. It may rewrite those bytes in place but must not change the buffer's size:
// the pass removes the message once the handler returns.
using MessageHandler = std::function<void(int messageSize)>;

// One pass after a read that appended bytes to `receiveBuffer` (whose capacity is
// kReceiveBufferCapacity): numbers the pass with the process-wide iteration id and hands every
// complete message to `treatMessage`, in order. Afterwards the buffer is empty, shorter than a
// header, or holds the beginning of one message of at most kReceiveBufferCapacity bytes; its
// allocation is unchanged. The pass's log lines are about `logContext` (the manager's camera).
void processReceiveBuffer(
    QByteArray* receiveBuffer, const MessageHandler& treatMessage, std::string_view logContext = {});

// Called for each complete message with its place in the receive buffer; it may rewrite the
// message's bytes in place, and nothing else of the buffer.
using MessageAtHandler = std::function<void(char* message, int messageSize)>;

// The same pass without moving a message: the messages are handed over where they lie and the
// rest is moved to the front once, at the end of the pass. The buffer afterwards, the log
// lines and the order of the calls are those of the form above.
void walkReceiveBuffer(
    QByteArray* receiveBuffer, const MessageAtHandler& treatMessage, std::string_view logContext = {});

} // namespace vek::mediaserver_plugins::metadata::vca
