// The readers of notification messages, in memory: header checks, field parsing with its
// forward-moving cursor, and byte removal that keeps the receive buffer's one allocation.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <vek/mediaserver_plugins/metadata/vca/notification_message.h>

namespace vek::mediaserver_plugins::metadata::vca {
namespace {

// Pads the digits with zero bytes to the fixed width of the size field, so a header is 28 bytes
// long: 8 of preamble and 20 of size. Text longer than 20 characters would be cut; the 20-digit
// cases below fill the field exactly and leave no zero byte to end the number.
std::string header(const std::string& sizeText)
{
    std::string field = sizeText;
    field.resize(kMessageSizeFieldLength, '\0');
    return std::string(kMessagePreamble) + field;
}

TEST(NotificationMessageTest, HeaderCheck)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        HeaderState state;
        // Expected declared size. Zero means that the exact value is not compared, only, for
        // wrongSize, that it lies outside the accepted range.
        long size;
    };
    // The 28 header bytes and 12 body bytes make up exactly the declared 40, so taking one byte
    // away gives incompleteMessage, and a second copy behind it changes nothing.
    const std::string full = header("40") + std::string(12, 'x');
    // Length is judged before content: 27 wrong bytes are still an incomplete header, and a 28th
    // would make them a wrong preamble. A declared 10 is ready because the 28 bytes present
    // already cover it, and "3 0" gives 3 because the number ends at the blank.
    const Case cases[] = {
        {"27 bytes, even without preamble", std::string(27, 'X'), HeaderState::incompleteHeader, 0},
        {"wrong preamble", "DOOFTEX" + full.substr(7), HeaderState::wrongPreamble, 0},
        {"zero byte of the preamble missing", "DOOFTENX" + full.substr(8), HeaderState::wrongPreamble, 0},
        {"complete", full, HeaderState::ready, 40},
        {"more than one message", full + full, HeaderState::ready, 40},
        {"one byte short", full.substr(0, 39), HeaderState::incompleteMessage, 40},
        {"size 0", header("0"), HeaderState::wrongSize, 0},
        {"negative", header("-5"), HeaderState::wrongSize, -5},
        {"no digits", header("abc"), HeaderState::wrongSize, 0},
        {"blanks and a sign, as strtol reads", header("  +30") + "xx", HeaderState::ready, 30},
        {"digits end at the first other byte", header("30x9") + "xx", HeaderState::ready, 30},
        {"below the header size is a message", header("10"), HeaderState::ready, 10},
        {"largest accepted", header("4096"), HeaderState::incompleteMessage, 4096},
        {"over the capacity", header("4097"), HeaderState::wrongSize, 4097},
        {"five digits", header("10000"), HeaderState::wrongSize, 10000},
        {"a leading zero", header("040") + std::string(12, 'x'), HeaderState::ready, 40},
        {"digits end at a blank", header("3 0") + "xx", HeaderState::ready, 3},
        // 20 digits: the number stops at the field's end, not in the body's digits behind it.
        {"size field full of digits", header("00000000000000000030") + "99", HeaderState::ready, 30},
        {"far too large", header("99999999999999999999"), HeaderState::wrongSize, 0},
    };
    for (const Case& c: cases)
    {
        const HeaderCheck check = checkMessageHeader(c.bytes.data(), static_cast<int>(c.bytes.size()));
        EXPECT_EQ(check.state, c.state) << c.name;
        // Twenty nines do not fit in a long, so that case demands no particular number, only one
        // that is not positive or is above the buffer capacity.
        if (c.size != 0)
        {
            EXPECT_EQ(check.messageSize, c.size) << c.name;
        }
        else if (c.state == HeaderState::wrongSize)
        {
            EXPECT_TRUE(check.messageSize <= 0 || check.messageSize > kReceiveBufferCapacity) << c.name;
        }
    }
}

TEST(NotificationMessageTest, FieldsAreFoundByForwardSearch)
{
    struct Case
    {
        const char* name;
        std::string body;
        std::string type; //< Value of "type", as parsed (before cutting at a zero byte).
        std::string ip;
    };
    // The parser looks for a line feed, the key and "=" from where the previous find ended, so a
    // type standing before ip is already behind the cursor. In the zero-byte case \000 is written
    // with three octal digits to keep the following 2 a character of its own; the explicit lengths
    // 17 and 14 keep the zero bytes in the strings.
    const Case cases[] = {
        {"usual order", "\nip=1.2.3.4\nunitname=cam\ntype=md\ninfo=x\n", "md", "1.2.3.4"},
        {"last value runs to the end", "\nip=1\ntype=vca", "vca", "1"},
        {"type before ip is not found", "\ntype=md\nip=1\n", "", "1"},
        {"key must follow a line feed", "\nip=1 type=md\n", "", "1 type=md"},
        {"key must be followed by =", "\nip=1\ntypes=md\ntype =fd\n", "", "1"},
        {"carriage return stays in the value", "\nip=1\ntype=md\r\n", "md\r", "1"},
        {"empty value", "\nip=\ntype=\n", "", ""},
        {"zero inside a value reads as _", std::string("\nip=1\0002\ntype=m\0d\n", 17), "m_d", "1_2"},
        {"zero as the last byte is kept", std::string("\nip=1\ntype=md\0", 14), std::string("md\0", 3), "1"},
        {"first occurrence wins", "\nip=1\ntype=md\ntype=fd\n", "md", "1"},
    };
    for (const Case& c: cases)
    {
        std::string bytes = header(std::to_string(kMessageHeaderSize + c.body.size())) + c.body;
        // Each reader gets its own bytes, because parsing overwrites zero bytes in the buffer it
        // is given and would otherwise change the input of the other reader.
        std::string inPlace = bytes;
        const std::string_view type = readNotificationType(inPlace.data(), static_cast<int>(inPlace.size()));
        // The two readers differ on a final zero byte: for "md\0" the parsed field keeps all three
        // bytes, while the type reader returns "md". Cutting the expected value here lets one
        // table serve both.
        EXPECT_EQ(type, textUpToZero(QByteArray::fromStdString(c.type)).toStdString()) << c.name;
        const NotificationFields fields =
            parseNotificationMessage(bytes.data(), static_cast<int>(bytes.size()));
        EXPECT_EQ(fields[kTypeFieldIndex].toStdString(), c.type) << c.name;
        EXPECT_EQ(fields[0].toStdString(), c.ip) << c.name;
        // The header's zero bytes were rewritten in place.
        EXPECT_EQ(bytes.substr(0, 8), "DOOFTEN_") << c.name;
    }
}

TEST(NotificationMessageTest, ParsingStaysWithinTheMessage)
{
    // A second message behind the first must not lend it fields.
    std::string bytes = header("34") + "\nip=1\n" + header("50") + "\ntype=md\n";
    const NotificationFields fields = parseNotificationMessage(bytes.data(), 34);
    EXPECT_TRUE(fields[kTypeFieldIndex].isEmpty());
    EXPECT_TRUE(readNotificationType(bytes.data(), 34).empty());
    EXPECT_EQ(bytes[34 + 7], '\0') << "bytes behind the message were changed";
}

TEST(NotificationMessageTest, TextUpToZero)
{
    // The length is passed explicitly, since a QByteArray built from the bare literal would
    // already end at the zero byte.
    EXPECT_EQ(textUpToZero(QByteArray("md\0x", 4)), QByteArray("md"));
    EXPECT_EQ(textUpToZero(QByteArray("md")), QByteArray("md"));
    EXPECT_EQ(textUpToZero(QByteArray("\0md", 3)), QByteArray());
}

TEST(NotificationMessageTest, RemoveFrontKeepsTheOneAllocation)
{
    QByteArray buffer;
    buffer.reserve(kReceiveBufferCapacity);
    // The later checks compare against this exact capacity, so the test stops here if reserve gave
    // a different one.
    ASSERT_EQ(buffer.capacity(), kReceiveBufferCapacity);
    const char* data = buffer.constData();

    buffer.append(QByteArray(kReceiveBufferCapacity, 'a'));
    // Marks the first byte that must survive: after 100 bytes are removed, "next" has to stand at
    // the front with the remaining "a" bytes behind it.
    std::memcpy(buffer.data() + 100, "next", 4);
    removeFront(&buffer, 100);
    EXPECT_EQ(buffer.size(), kReceiveBufferCapacity - 100);
    EXPECT_TRUE(buffer.startsWith("nexta"));

    // Removing everything must empty the array but keep its storage, or the refill below would
    // land in a new allocation.
    removeFront(&buffer, buffer.size());
    EXPECT_TRUE(buffer.isEmpty());

    // Refilled to the brim after removals, it still has not moved or grown.
    buffer.append(QByteArray(kReceiveBufferCapacity, 'b'));
    removeFront(&buffer, 1);
    EXPECT_EQ(buffer.capacity(), kReceiveBufferCapacity);
    EXPECT_EQ(buffer.constData(), data);
}

} // namespace
} // namespace vek::mediaserver_plugins::metadata::vca
