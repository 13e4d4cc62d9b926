// The receive pass that hands messages over where they lie: for every stream, split into two
// reads at every byte, it gives the same messages, leaves the same bytes in the buffer and
// keeps its allocation, as the pass that moves each message to the front does; and the type
// is found as the search in key order finds it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <vek/mediaserver_plugins/metadata/vca/notification_message.h>
#include <vek/mediaserver_plugins/metadata/vca/notification_stream.h>

namespace vek::mediaserver_plugins::metadata::vca {
namespace {

// Pads the size with zero bytes to the field's width. A declaredSize of 0 means the true length;
// other values make a header that does not match its body.
std::string framed(const std::string& body, std::size_t declaredSize = 0)
{
    std::string sizeText = std::to_string(declaredSize ? declaredSize : kMessageHeaderSize + body.size());
    sizeText.resize(kMessageSizeFieldLength, '\0');
    return std::string(kMessagePreamble) + sizeText + body;
}

struct Outcome
{
    std::vector<std::string> messages;
    std::vector<std::string> types; //< As the in-place reader finds them.
    // Bytes still in the buffer after the last pass, waiting for more input or empty after a drop.
    std::string left;
};

// Feeds `stream` as reads cut at `cuts` (each within the buffer's free capacity).
template<class Pass>
Outcome feed(const std::string& stream, const std::vector<std::size_t>& cuts, Pass pass)
{
    Outcome outcome;
    QByteArray buffer;
    buffer.reserve(kReceiveBufferCapacity);
    const char* const allocation = buffer.constData();
    std::size_t from = 0;
    // The end of the stream is added as the last cut, so an empty list means one single read. Cuts
    // must ascend and stay within the stream, because the length of a read is the unsigned
    // difference of two neighbours.
    std::vector<std::size_t> ends = cuts;
    ends.push_back(stream.size());
    for (const std::size_t end: ends)
    {
        buffer.append(stream.data() + from, static_cast<int>(end - from));
        from = end;
        pass(buffer, outcome);
        EXPECT_EQ(buffer.constData(), allocation) << "the buffer was reallocated";
        EXPECT_LT(buffer.size(), kReceiveBufferCapacity);
    }
    outcome.left.assign(buffer.constData(), static_cast<std::size_t>(buffer.size()));
    return outcome;
}

Outcome walked(const std::string& stream, const std::vector<std::size_t>& cuts)
{
    return feed(stream, cuts,
        [](QByteArray& buffer, Outcome& outcome)
        {
            // Start and size are noted before the walk, so the bounds checks in the callback refer
            // to the bytes as they were read.
            const char* const begin = buffer.constData();
            const int size = buffer.size();
            walkReceiveBuffer(&buffer,
                [&](char* message, int messageSize)
                {
                    EXPECT_GE(message, begin);
                    EXPECT_LE(message + messageSize, begin + size) << "a message beyond the bytes read";
                    // The message is copied before its type is read, because the type reader takes
                    // a writable pointer and turns zero bytes inside a value into "_". Both
                    // results are stored as strings of their own, since the buffer is reused by
                    // the next read.
                    outcome.messages.emplace_back(message, static_cast<std::size_t>(messageSize));
                    outcome.types.emplace_back(readNotificationType(message, messageSize));
                });
        });
}

Outcome movedToFront(const std::string& stream, const std::vector<std::size_t>& cuts)
{
    return feed(stream, cuts,
        [](QByteArray& buffer, Outcome& outcome)
        {
            // Serves as the reference: here the current message is at the front of the buffer
            // whenever the callback runs, so the callback needs only the size.
            processReceiveBuffer(&buffer,
                [&](int messageSize)
                {
                    outcome.messages.emplace_back(buffer.constData(), static_cast<std::size_t>(messageSize));
                    outcome.types.emplace_back(readNotificationType(buffer.data(), messageSize));
                });
        });
}

TEST(ReceiveWalkTest, SplitAtEveryByteItMatchesThePassThatMovesMessages)
{
    const std::string md = framed("\nip=10.0.0.1\nunitname=cam\ndatetime=x\ndts=1\ntype=md\ninfo=i\n");
    const std::string vca = framed("\ntype=vca\n");
    const std::string heartbeat = framed("\ntype=heartbeat");
    struct Case
    {
        const char* name;
        std::string stream;
        std::size_t expectedMessages;
    };
    // The third case holds two type keys; the walk only has to agree with the reference on which
    // one counts. In the fourth, 30 of 38 bytes of the second message are present, so they stay.
    const Case cases[] = {
        {"three messages", md + vca + heartbeat, 3},
        {"keys out of order: type found by the search", framed("\ntype=fd\nip=1\n") + md, 2},
        {"a type key inside another value", framed("\nip=x\ntype=y\ntype=md\n"), 1},
        {"an incomplete message stays", md + vca.substr(0, 30), 1},
        {"an incomplete header stays", md + vca.substr(0, 5), 1},
        {"a wrong preamble after a message drops the rest", md + "XOOFTEN" + vca, 1}, // corrupt
        {"a size over 4096 drops the rest", md + framed("", 4097) + vca, 1}, // size over 4096
        {"a size below the header: ten bytes, then no preamble", framed("", 10) + md, 1},
    };
    for (const Case& c: cases)
    {
        const Outcome whole = walked(c.stream, {});
        // The count is checked only for a single read, as a cut can change it. With the size of
        // 4097, a cut at byte 86 + 28 = 114 lets the first pass drop just the bad header, and the
        // message behind it then arrives as a good one.
        EXPECT_EQ(whole.messages.size(), c.expectedMessages) << c.name;
        for (std::size_t cut = 1; cut < c.stream.size(); ++cut)
        {
            const Outcome split = walked(c.stream, {cut});
            // Cut at the same byte, so that effects of the cut itself show up in both passes and
            // only a real difference between them fails.
            const Outcome reference = movedToFront(c.stream, {cut});
            ASSERT_EQ(split.messages, reference.messages) << c.name << ", cut at " << cut;
            ASSERT_EQ(split.types, reference.types) << c.name << ", cut at " << cut;
            ASSERT_EQ(split.left, reference.left) << c.name << ", cut at " << cut;
        }
    }
}

TEST(ReceiveWalkTest, TypeIsReadWhereverTheKeysStand)
{
    struct Case
    {
        const char* reason;
        std::string body;
        std::string type;
    };
    // A key that is absent must leave the search position where it was: "type alone" is found
    // although the keys before it are missing. Only a key that is found moves the search on, which
    // is why type before ip gives an empty result.
    const Case cases[] = {
        {"keys in order", "\nip=1\nunitname=u\ndatetime=d\ndts=2\ntype=md\ninfo=x\n", "md"},
        {"type alone", "\ntype=vca\n", "vca"},
        {"type after an unknown key", "\nfoo=1\ntype=fd\n", "fd"},
        {"type before the ip is not found: the search goes on after the ip", "\ntype=md\nip=1\n", ""},
        {"no type", "\nip=1\n", ""},
        {"type at the very end", "\ntype=heartbeat", "heartbeat"},
    };
    for (const Case& c: cases)
    {
        // Held in a variable that can be written to, as the reader takes a non-const pointer; it
        // also outlives the view that is compared below.
        std::string message = framed(c.body);
        EXPECT_EQ(readNotificationType(message.data(), static_cast<int>(message.size())), c.type) << c.reason;
    }
}

} // namespace
} // namespace vek::mediaserver_plugins::metadata::vca
