// The receive pass in memory: reads of any size cut into the same messages, corrupt headers
// drop the buffer, and the pass's log lines come in their order with their texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <vek/mediaserver_plugins/metadata/vca/log.h>
#include <vek/mediaserver_plugins/metadata/vca/notification_message.h>
#include <vek/mediaserver_plugins/metadata/vca/notification_stream.h>
#include <vek/utils/log.h>

namespace vek::mediaserver_plugins::metadata::vca {
namespace {

// A declaredSize of 0 stands for the real length, so this helper cannot declare a size of zero;
// the cases that need one overwrite the digits at offset 8, right behind the preamble.
std::string frame(const std::string& body, std::size_t declaredSize = 0)
{
    std::string sizeText = std::to_string(declaredSize ? declaredSize : kMessageHeaderSize + body.size());
    sizeText.resize(kMessageSizeFieldLength, '\0');
    return std::string(kMessagePreamble) + sizeText + body;
}

// Appends reads as the socket does, never beyond the free capacity (a longer read arrives as
// several), with a pass after each; records every message handed over and checks the buffer's
// bound and allocation after every pass.
struct Feed
{
    QByteArray buffer;
    std::vector<std::string> messages;
    // Handed to each pass as the context of its log lines; it stays empty except in the log test.
    std::string logContext;

    Feed() { buffer.reserve(kReceiveBufferCapacity); }

    // The loop body runs at least once, so an empty read still makes a pass. It also ends on a
    // failed check: if a pass left the buffer full, the next length would be 0 and the loop would
    // never advance.
    void read(std::string_view bytes)
    {
        do
        {
            const auto length = std::min<std::size_t>(
                bytes.size(), static_cast<std::size_t>(buffer.capacity() - buffer.size()));
            pass(bytes.substr(0, length));
            bytes.remove_prefix(length);
        } while (!bytes.empty() && !::testing::Test::HasFailure());
    }

    void pass(std::string_view bytes)
    {
        // Taken before the append, so that a reallocation by the append is noticed as well as one
        // by the pass.
        const char* const data = buffer.constData();
        buffer.append(bytes.data(), static_cast<int>(bytes.size()));
        processReceiveBuffer(
            &buffer,
            [this](int messageSize)
            {
                // A failed ASSERT leaves only this lambda, not the pass; it keeps the copy below
                // from reading beyond the buffer.
                ASSERT_LE(messageSize, buffer.size());
                // During the callback the message lies at the front of the buffer. It is copied
                // because the pass removes those bytes afterwards.
                messages.emplace_back(buffer.constData(), static_cast<std::size_t>(messageSize));
            },
            logContext);
        ASSERT_LT(buffer.size(), kReceiveBufferCapacity) << "a byte stays free for the next read";
        ASSERT_EQ(buffer.capacity(), kReceiveBufferCapacity);
        ASSERT_EQ(buffer.constData(), data) << "the buffer was reallocated";
    }
};

TEST(NotificationStreamTest, ReadsOfAnySizeGiveTheSameMessages)
{
    const std::string md = frame("\nip=1\ntype=md\n");
    const std::string heartbeat = frame("\ntype=heartbeat");
    // Fills the buffer to its last byte, the one case where the free space drops to zero before
    // the pass empties it again.
    const std::string largest = frame(std::string(kReceiveBufferCapacity - kMessageHeaderSize, 'x'));
    struct Case
    {
        const char* name;
        std::string stream;
        std::vector<std::string> messages;
    };
    // In the last case the first 10 bytes go out as a message and 18 zero bytes remain. They are
    // dropped as a wrong preamble once 28 bytes are there, which is at stream offset 38 or later.
    // The good message starts at offset 28, so it loses its preamble at every split and is never
    // delivered.
    const Case cases[] = {
        {"two messages", md + heartbeat, {md, heartbeat}},
        {"largest message", largest + md, {largest, md}},
        {"declared size below the header", frame("", 10) + md, {frame("", 10).substr(0, 10)}},
    };
    for (const Case& c: cases)
    {
        // Split in two at every byte, and the tail again into reads of 7 bytes.
        for (std::size_t split = 1; split < c.stream.size(); ++split)
        {
            Feed feed;
            feed.read(std::string_view(c.stream).substr(0, split));
            for (std::size_t at = split; at < c.stream.size(); at += 7)
                feed.read(std::string_view(c.stream).substr(at, 7));
            EXPECT_EQ(feed.messages, c.messages) << c.name << ", split at " << split;
            // One broken split is enough; the largest message alone would otherwise repeat the
            // failure for thousands of splits.
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

TEST(NotificationStreamTest, WhatStaysInTheBuffer)
{
    const std::string md = frame("\ntype=md\n");
    struct Case
    {
        const char* name;
        std::string read;
        std::size_t messages;
        std::string kept;
    };
    // A message here is 28 + 9 = 37 bytes, so the first read holds 84 bytes and leaves 10. Bytes
    // stay only while a header or message may still be completed; a corrupt header empties the
    // whole buffer. The replaced digits begin at offset 8, and their explicit lengths carry the
    // zero byte that ends the number.
    const Case cases[] = {
        {"third message's first 10 bytes wait", md + md + md.substr(0, 10), 2, md.substr(0, 10)},
        {"27 bytes without preamble wait", std::string(27, 'X'), 0, std::string(27, 'X')},
        {"28 bytes without preamble are dropped", std::string(28, 'X'), 0, ""},
        {"preamble after a good message is dropped", md + std::string(40, 'X'), 1, ""},
        {"size 4097 drops the buffer", frame("", 4097), 0, ""},
        {"size 0 drops the buffer", frame("", 0).replace(8, 2, "0\0", 2), 0, ""},
        {"negative size drops the buffer", frame("").replace(8, 3, "-5\0", 3), 0, ""},
        {"incomplete message waits", md.substr(0, md.size() - 1), 0, md.substr(0, md.size() - 1)},
    };
    for (const Case& c: cases)
    {
        Feed feed;
        feed.read(c.read);
        EXPECT_EQ(feed.messages.size(), c.messages) << c.name;
        EXPECT_EQ(feed.buffer.toStdString(), c.kept) << c.name;
    }
}

class LineRecorder: public vek::utils::log::Sink
{
public:
    void write(const vek::utils::log::Record& record) override
    {
        // The sink is set for the whole process, so lines with other tags are left out to keep the
        // count and the indexes below exact.
        if (record.tag != kLogTag)
            return;
        lines.emplace_back(record.line);
        contexts.emplace_back(record.context);
    }
    // Filled together with contexts, so equal indexes belong to the same log line.
    std::vector<std::string> lines;
    std::vector<std::string> contexts;
};

TEST(NotificationStreamTest, LogLinesOfAPass)
{
    LineRecorder recorder;
    // The sink is a plain pointer to a local object and must be reset before the recorder goes out
    // of scope. Nothing between here and the reset may return from the test; the ASSERTs inside
    // Feed leave only their own functions.
    vek::utils::log::setSink(&recorder);
    const int previousLevel = vek::utils::log::maxLevel();
    vek::utils::log::setMaxLevel(kLogLevel);

    const std::string md = frame("\ntype=md\n"); // 37 bytes
    Feed feed;
    feed.logContext = "192.0.2.7:80";
    feed.read(md + md.substr(0, 10));
    feed.read(md.substr(10, 20));
    feed.read(md.substr(30) + std::string(28, 'Y'));
    feed.read("");

    vek::utils::log::setMaxLevel(previousLevel);
    vek::utils::log::setSink(nullptr);

    // Lines without the source file's prefix; the iteration ids run on from earlier passes.
    std::vector<std::string> texts;
    for (const std::string& line: recorder.lines)
        texts.push_back(line.substr(line.find(": ") + 2));
    // Must stop the test on a mismatch, because the checks below index up to 15.
    ASSERT_EQ(texts.size(), 16U);
    for (const std::string& context: recorder.contexts)
        EXPECT_EQ(context, "192.0.2.7:80") << "every line of the pass is about the manager's camera";
    const auto opening = [](const std::string& text) { return text.substr(0, text.find(" Iteration")); };
    // Opening and closing lines carry a changing iteration id in the middle, so their start and
    // their end are compared separately.
    const auto sizeOf = [](const std::string& text) { return text.substr(text.find(" buffer size")); };
    const std::vector<std::string> passOpenings = {texts[0], texts[5], texts[8], texts[13]};
    for (const std::string& text: passOpenings)
        EXPECT_EQ(opening(text), "\n\n\nBuffer processing started.");
    for (const std::string& text: {texts[4], texts[7], texts[12], texts[15]})
        EXPECT_EQ(opening(text), "Buffer processing finished.");
    EXPECT_EQ(sizeOf(texts[0]), " buffer size = 47\n");
    EXPECT_EQ(texts[1], "Message ready, size = 37 buffer size = 47");
    EXPECT_EQ(texts[2], "Message treated, size = 37 buffer size = 10\n");
    EXPECT_EQ(texts[3], "Message header is not complete, buffer size = 10");
    EXPECT_EQ(sizeOf(texts[4]), " buffer size = 10");
    EXPECT_EQ(texts[6], "Message is not complete, message size = 37, buffer size = 30");
    EXPECT_EQ(texts[9], "Message ready, size = 37 buffer size = 65");
    EXPECT_EQ(texts[10], "Message treated, size = 37 buffer size = 28\n");
    EXPECT_EQ(texts[11], "Corrupted message. Wrong preamble, preamble = YYYYYYYY, buffer size = 28");
    EXPECT_EQ(sizeOf(texts[12]), " buffer size = 0");
    EXPECT_EQ(sizeOf(texts[13]), " buffer size = 0\n");
    // This line comes from a pass that starts with an empty buffer. The third pass also ended
    // empty, after dropping its bytes, but did not log it.
    EXPECT_EQ(texts[14], "Connection broken\n");

    // Each pass has its own id, one more than the one before.
    const auto idOf = [](const std::string& text) { return std::stoll(text.substr(text.find("id = ") + 5)); };
    // Only differences are compared, since the first id depends on how many passes ran earlier in
    // the process.
    for (std::size_t pass = 0; pass < passOpenings.size(); ++pass)
        EXPECT_EQ(idOf(passOpenings[pass]), idOf(texts[0]) + static_cast<long long>(pass));
    EXPECT_EQ(idOf(texts[15]), idOf(texts[13])) << "a pass closes with its own id";
}

} // namespace
} // namespace vek::mediaserver_plugins::metadata::vca
