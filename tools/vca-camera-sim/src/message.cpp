/*
 * Builds a notification message in two layers: messageBody() renders the fields as key=value text,
 * and frameMessage() puts a 28-byte header in front of a finished body.
 */
#include "message.h"

#include <cstdio>
#include <ctime>

#include "vca_sim/simulated_camera.h"

namespace vca_sim {

std::string frameMessage(const std::string& body)
{
    constexpr std::size_t kHeaderSize = 28;
    // The explicit length keeps the NUL as the eighth byte; without it the string would end after
    // seven.
    std::string message("DOOFTEN\0", 8);
    // The size includes the header and is decimal text: a 100-byte body gives "128", padded with
    // NULs to 20 bytes below.
    std::string size = std::to_string(kHeaderSize + body.size());
    size.resize(20, '\0');
    message += size;
    message += body;
    return message;
}

namespace detail {

std::string messageBody(const MessageFields& fields)
{
    using namespace std::chrono;
    const std::time_t seconds = system_clock::to_time_t(fields.time);
    std::tm local{};
    localtime_r(&seconds, &local);
    char datetime[32];
    std::strftime(datetime, sizeof datetime, "%Y-%m-%d %H:%M:%S", &local);
    const auto usec = duration_cast<microseconds>(fields.time.time_since_epoch()).count();

    std::string body;
    auto line = [&body](const char* key, const std::string& value)
    {
        body += '\n';
        body += key;
        body += '=';
        body += value;
    };
    line("ip", fields.ip);
    line("unitname", fields.unitName);
    line("datetime", datetime);
    line("dts", std::to_string(usec));
    line("type", fields.type);
    line("info", fields.info);
    line("id", std::to_string(fields.ruleNumber));
    line("rulesname", fields.ruleName);
    line("rulesdts", std::to_string(usec));
    return body;
}

} // namespace detail
} // namespace vca_sim
