#include <vek/mediaserver_plugins/metadata/vca/notification_message.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace vek::mediaserver_plugins::metadata::vca {

namespace {

// "\n" key "=" for each key.
constexpr std::array<std::string_view, kFieldKeys.size()> kFieldSearchTexts = {"\nip=", "\nunitname=",
    "\ndatetime=", "\ndts=", "\ntype=", "\ninfo=", "\nid=", "\nrulesname=", "\nrulesdts="};

constexpr bool searchTextsMatchKeys()
{
    for (std::size_t i = 0; i < kFieldKeys.size(); ++i)
    {
        const std::string_view text = kFieldSearchTexts[i];
        if (text.size() != kFieldKeys[i].size() + 2 || text.front() != '\n' || text.back() != '='
            || text.substr(1, kFieldKeys[i].size()) != kFieldKeys[i])
        {
            return false;
        }
    }
    return true;
}
static_assert(searchTextsMatchKeys());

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

// text.find(searchText, from) for a search text that begins with a line feed: only the line
// feeds, found with memchr, are candidates.
std::size_t findAtLineFeed(std::string_view text, std::size_t from, std::string_view searchText)
{
    while (from < text.size())
    {
        const auto* const lineFeed =
            static_cast<const char*>(std::memchr(text.data() + from, '\n', text.size() - from));
        if (!lineFeed)
            return std::string_view::npos;
        const auto position = static_cast<std::size_t>(lineFeed - text.data());
        if (holdsAt(text, position, searchText))
            return position;
        from = position + 1;
    }
    return std::string_view::npos;
}

// holdsAt for the search text of key `I`, whose length the compiler knows: the comparison is a
// few word loads, not a loop.
template<std::size_t I>
bool holdsKeyAt(std::string_view text, std::size_t position)
{
    constexpr std::string_view searchText = kFieldSearchTexts[I];
    return position <= text.size() && text.size() - position >= searchText.size()
        && std::memcmp(text.data() + position, searchText.data(), searchText.size()) == 0;
}

// The value of key `I` searched from `*cursor`; when found, `found(I, span)` is called and the
// cursor moves to the value's end.
template<std::size_t I, class Found>
void findValue(std::string_view text, std::size_t* cursor, const Found& found)
{
    // Keys usually follow each other line by line: the next one starts where the last value
    // ended, and only otherwise is the rest searched.
    const std::size_t at =
        holdsKeyAt<I>(text, *cursor) ? *cursor : findAtLineFeed(text, *cursor, kFieldSearchTexts[I]);
    if (at == std::string_view::npos)
        return;
    const std::size_t valueStart = at + kFieldSearchTexts[I].size();
    const auto* const lineFeed = valueStart < text.size()
        ? static_cast<const char*>(std::memchr(text.data() + valueStart, '\n', text.size() - valueStart))
        : nullptr;
    const std::size_t valueEnd = lineFeed ? static_cast<std::size_t>(lineFeed - text.data()) : text.size();
    found(I, ValueSpan{valueStart, valueEnd - valueStart});
    *cursor = valueEnd;
}

// Calls `found(i, span)` for each key of kFieldKeys numbered in `keys` that the forward search
// finds, in key order. Zero bytes do not matter to it: no search text holds a zero byte or a '_'.
template<class Found, std::size_t... I>
void forEachValue(std::string_view text, const Found& found, std::index_sequence<I...> /*keys*/)
{
    static_assert(sizeof...(I) <= kFieldKeys.size());
    std::size_t cursor = 0;
    (findValue<I>(text, &cursor, found), ...);
}

} // namespace

long readMessageSize(const char* header)
{
    const char* const field = header + kMessageSizeOffset;
    // The usual field: one to four digits, the first not 0, then a byte that is not a digit.
    // Read here; anything else (signs, spaces, long runs of digits) goes to strtol.
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    if (field[0] >= '1' && field[0] <= '9')
    {
        long value = field[0] - '0';
        for (int i = 1; i < 5; ++i)
        {
            if (!isDigit(field[i]))
                return value;
            value = value * 10 + (field[i] - '0');
        }
    }
    // A copy that ends with the field, so that digits running on into the body are not read.
    char copy[kMessageSizeFieldLength + 1];
    std::memcpy(copy, field, kMessageSizeFieldLength);
    copy[kMessageSizeFieldLength] = '\0';
    return std::strtol(copy, nullptr, 10);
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

    // A key not found reads as an empty, not a null, text.
    fields.fill(QByteArray(message, 0));
    forEachValue(
        std::string_view(message, static_cast<std::size_t>(size)),
        [&fields, message](std::size_t i, ValueSpan span)
        { fields[i] = QByteArray(message + span.start, static_cast<int>(span.length)); },
        std::make_index_sequence<kFieldKeys.size()>{});
    return fields;
}

std::string_view readNotificationType(char* message, int size)
{
    if (size <= 0)
        return {};
    const auto messageLength = static_cast<std::size_t>(size);
    ValueSpan span;
    forEachValue(
        std::string_view(message, messageLength),
        [&span](std::size_t i, ValueSpan found)
        {
            if (i == kTypeFieldIndex)
                span = found;
        },
        std::make_index_sequence<kTypeFieldIndex + 1>{});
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
