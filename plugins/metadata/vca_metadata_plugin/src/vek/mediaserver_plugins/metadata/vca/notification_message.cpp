#include <vek/mediaserver_plugins/metadata/vca/notification_message.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vek::mediaserver_plugins::metadata::vca {

namespace {

// "\n" key "=" for each key, made once.
const std::array<QByteArray, kFieldKeys.size()> kFieldSearchTexts = []()
{
    std::array<QByteArray, kFieldKeys.size()> texts;
    for (std::size_t i = 0; i < kFieldKeys.size(); ++i)
    {
        texts[i] =
            QByteArray("\n") + QByteArray(kFieldKeys[i].data(), static_cast<int>(kFieldKeys[i].size())) + "=";
    }
    return texts;
}();

// Where a value lies in the message; empty for a key not found.
struct ValueSpan
{
    std::size_t start = 0;
    std::size_t length = 0;
};

// Whether `text` holds `searchText` at `position`; inline, as the texts are a few bytes long and
// a call of memcmp for each would cost more than the comparison.
bool holdsAt(std::string_view text, std::size_t position, std::string_view searchText)
{
    if (position > text.size() || text.size() - position < searchText.size())
        return false;
    const char* const at = text.data() + position;
    for (std::size_t i = 0; i < searchText.size(); ++i)
    {
        if (at[i] != searchText[i])
            return false;
    }
    return true;
}

// The values of the first `count` keys of kFieldKeys, by the forward search. Zero bytes do
// not matter to it: no search text holds a zero byte or a '_'.
std::array<ValueSpan, kFieldKeys.size()> findValues(std::string_view text, std::size_t count)
{
    std::array<ValueSpan, kFieldKeys.size()> spans;
    std::size_t cursor = 0;
    for (std::size_t i = 0; i < count; ++i)
    {
        const std::string_view searchText(
            kFieldSearchTexts[i].constData(), static_cast<std::size_t>(kFieldSearchTexts[i].size()));
        // Keys usually follow each other line by line: the next one starts where the last
        // value ended, and only otherwise is the rest searched.
        const std::size_t found = holdsAt(text, cursor, searchText) ? cursor : text.find(searchText, cursor);
        if (found == std::string_view::npos)
            continue;
        const std::size_t valueStart = found + searchText.size();
        std::size_t valueEnd = text.find('\n', valueStart);
        if (valueEnd == std::string_view::npos)
            valueEnd = text.size();
        spans[i] = {valueStart, valueEnd - valueStart};
        cursor = valueEnd;
    }
    return spans;
}

} // namespace

long readMessageSize(const char* header)
{
    // A copy that ends with the field, so that digits running on into the body are not read.
    char field[kMessageSizeFieldLength + 1];
    std::memcpy(field, header + kMessageSizeOffset, kMessageSizeFieldLength);
    field[kMessageSizeFieldLength] = '\0';
    return std::strtol(field, nullptr, 10);
}

HeaderCheck checkMessageHeader(const char* data, int size)
{
    if (size < kMessageHeaderSize)
        return {HeaderState::incompleteHeader, 0};
    if (std::string_view(data, kMessagePreamble.size()) != kMessagePreamble)
        return {HeaderState::wrongPreamble, 0};
    const long messageSize = readMessageSize(data);
    if (messageSize <= 0 || messageSize > kReceiveBufferCapacity)
        return {HeaderState::wrongSize, messageSize};
    if (messageSize > size)
        return {HeaderState::incompleteMessage, messageSize};
    return {HeaderState::ready, messageSize};
}

NotificationFields parseNotificationMessage(char* message, int size)
{
    NotificationFields fields;
    if (size <= 0)
        return fields;
    std::replace(message, message + size - 1, '\0', '_');

    const auto spans = findValues(std::string_view(message, static_cast<std::size_t>(size)), fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i)
        fields[i] = QByteArray(message + spans[i].start, static_cast<int>(spans[i].length));
    return fields;
}

std::string_view readNotificationType(char* message, int size)
{
    if (size <= 0)
        return {};
    const auto messageLength = static_cast<std::size_t>(size);
    const ValueSpan span =
        findValues(std::string_view(message, messageLength), kTypeFieldIndex + 1)[kTypeFieldIndex];
    char* const value = message + span.start;
    // The message's last byte stays as it is: a zero byte there ends the type.
    const bool holdsLastByte = span.length > 0 && span.start + span.length == messageLength;
    const std::size_t rewritten = holdsLastByte ? span.length - 1 : span.length;
    std::replace(value, value + rewritten, '\0', '_');
    const bool endsWithZero = holdsLastByte && value[rewritten] == '\0';
    return {value, endsWithZero ? rewritten : span.length};
}

QByteArray textUpToZero(const char* data, int size)
{
    const auto* end = static_cast<const char*>(std::memchr(data, '\0', static_cast<std::size_t>(size)));
    return QByteArray(data, end ? static_cast<int>(end - data) : size);
}

void removeFront(QByteArray* buffer, int count)
{
    const int remaining = buffer->size() - std::min(count, buffer->size());
    if (remaining > 0)
    {
        char* data = buffer->data();
        std::memmove(data, data + (buffer->size() - remaining), static_cast<std::size_t>(remaining));
    }
    // With reserved capacity, shrinking the size keeps the allocation (clear() would free it).
    buffer->resize(remaining);
}

} // namespace vek::mediaserver_plugins::metadata::vca
