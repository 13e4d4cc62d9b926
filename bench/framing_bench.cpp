// Cost of cutting the notification stream into messages and reading their fields, as the
// manager does on its I/O thread for every read: header check, in-place parse, removal.

#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include <vek/mediaserver_plugins/metadata/vca/notification_message.h>

namespace {

using namespace vek::mediaserver_plugins::metadata::vca;

std::string frame(const std::string& body)
{
    const std::size_t size = kMessageHeaderSize + body.size();
    std::string message(kMessageHeaderSize, '\0');
    std::memcpy(message.data(), kMessagePreamble.data(), kMessagePreamble.size());
    const std::string sizeText = std::to_string(size);
    std::memcpy(message.data() + kMessageSizeOffset, sizeText.data(), sizeText.size());
    return message + body;
}

// A realistic event message of a camera (about 200 bytes).
std::string eventMessage()
{
    return frame("\nip=192.168.1.20\nunitname=VCA-CAM-01\ndatetime=2026-12-22 17:40:00"
                 "\ndts=1766425200123456\ntype=md\ninfo=Motion detected in zone 1\nid=1"
                 "\nrulesname=Motion Hall\nrulesdts=1766425200123000");
}

// One receive pass over a buffer holding `messages` complete messages.
void framePass(benchmark::State& state)
{
    const int messages = static_cast<int>(state.range(0));
    const std::string one = eventMessage();
    std::string stream;
    for (int i = 0; i < messages; ++i)
        stream += one;

    QByteArray buffer;
    buffer.reserve(kReceiveBufferCapacity);
    std::size_t fieldBytes = 0;
    for (auto _: state)
    {
        buffer.resize(0);
        buffer.append(stream.data(), static_cast<int>(stream.size()));
        while (!buffer.isEmpty())
        {
            const HeaderCheck header = checkMessageHeader(buffer.constData(), buffer.size());
            if (header.state != HeaderState::ready)
                break;
            const int size = static_cast<int>(header.messageSize);
            const NotificationFields fields = parseNotificationMessage(buffer.data(), size);
            fieldBytes += static_cast<std::size_t>(fields[kTypeFieldIndex].size());
            removeFront(&buffer, size);
        }
    }
    benchmark::DoNotOptimize(fieldBytes);
    state.SetItemsProcessed(state.iterations() * messages);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(framePass)->Arg(1)->Arg(8)->Arg(20);

} // namespace

BENCHMARK_MAIN();
