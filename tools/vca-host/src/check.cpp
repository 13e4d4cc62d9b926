/*
 * Tries out one camera step by step and prints what each step found, ending with a verdict and an
 * exit status. runCheck connects to the camera's web server, runs the plugin's own CameraSetup,
 * then connects to the notification port and waits for one whole message. Each step needs the one
 * before it, so a failure that blocks the rest ends the run with its verdict. The run can change
 * the camera, since the setup may switch on rule notifications and set the heartbeat; those
 * changes are collected and printed. The text goes out through Report, which escapes it for the
 * terminal or for JSON.
 */
#include "check.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QtCore/QUrl>

#include <vek/mediaserver_plugins/metadata/vca/notification_message.h>
#include <vek/vca/camera_setup.h>

namespace vca_host {

namespace {

namespace framing = vek::mediaserver_plugins::metadata::vca;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Applies to each address tried, not to the whole call: a name with two addresses that do not
// answer takes up to 10 s. The name lookup comes on top of that.
constexpr auto kConnectTimeout = 5s;
// A heartbeat interval and a margin: a healthy camera has sent one by then.
constexpr auto kStreamWait =
    std::chrono::duration_cast<std::chrono::seconds>(vek::vca::kHeartbeatInterval) + 2s;
// A step whose answers took longer than this holds up the server's start noticeably.
constexpr auto kSlowStep = 2s;
// Counts bytes of input. An escaped byte prints as four characters, so the shown text can reach
// 128 characters.
constexpr std::size_t kShownBytes = 32;

// Uses the steady clock, so setting the system time during the check does not distort the figure.
// Fractions of a millisecond are cut off.
long long millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// One decimal is kept: 2340 ms gives "2.3 s".
std::string secondsText(long long milliseconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(milliseconds) / 1000.0);
    return text;
}

// The code point of the UTF-8 sequence at `at`, and its length; length 0 when it is not
// well-formed UTF-8 (broken, overlong, a surrogate or past U+10FFFF).
std::pair<char32_t, std::size_t> decodeUtf8(std::string_view text, std::size_t at)
{
    // char may be signed; without the cast a byte such as 0xC3 would be negative and the shifts
    // and comparisons below would fail.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at);
    if (first < 0x80)
        return {first, 1};
    // The leading bits 110, 1110 and 11110 announce 2, 3 and 4 bytes. A continuation byte (0x80 to
    // 0xBF) or a byte from 0xF8 up cannot start a sequence and gives 0.
    const std::size_t length = (first >> 5) == 0x6 ? 2
        : (first >> 4) == 0xE                      ? 3
        : (first >> 3) == 0x1E                     ? 4
                                                   : 0;
    // A sequence cut off by the end of the text is rejected here, before the loop would read past
    // the end.
    if (length == 0 || at + length > text.size())
        return {0, 0};
    // The mask drops the length bits of the first byte, and each further byte adds six bits. For
    // C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 gives 0xE9.
    char32_t code = first & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i)
    {
        if ((byte(at + i) & 0xC0) != 0x80)
            return {0, 0};
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    // The smallest code that needs each length, indexed by the length. C0 AF decodes to 0x2F,
    // which is below 0x80 and fits in one byte, so it is refused as overlong.
    constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
        return {0, 0};
    return {code, length};
}

// Control characters (C0, DEL, C1) and the bidirectional-text controls that reorder what a
// terminal shows: never printed as they are.
bool mustBeEscaped(char32_t code)
{
    // Line feed, carriage return and tab are below 0x20 too, so text from a camera cannot start a
    // new line in the output.
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || (code >= 0x202A && code <= 0x202E)
        || (code >= 0x2066 && code <= 0x2069);
}

std::string hex(unsigned value, int digits)
{
    // `digits` is the least width, filled with zeros: 0xA with 2 digits gives "0A". A larger value
    // is not cut, and the buffer has room for the 8 digits of a 32-bit value.
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

} // namespace

// Well-formed text passes unchanged, including letters outside ASCII; only broken bytes and the
// characters of mustBeEscaped are replaced. An escape byte 0x1B prints as the four characters
// \x1B, so the terminal does not act on it.
std::string escapeForTerminal(std::string_view text)
{
    std::string escaped;
    for (std::size_t at = 0; at < text.size();)
    {
        const auto [code, length] = decodeUtf8(text, at);
        if (length == 0)
        {
            escaped += "\\x" + hex(static_cast<unsigned char>(text[at]), 2);
            // Moves on by a single byte, so a valid character right after a broken byte is still
            // recognised.
            ++at;
            continue;
        }
        if (mustBeEscaped(code))
            escaped += code < 0x100 ? "\\x" + hex(code, 2) : "\\u" + hex(code, 4);
        else
            escaped.append(text.substr(at, length));
        at += length;
    }
    return escaped;
}

// The result includes the surrounding quotes, so callers put it into their JSON as it is; adding
// quotes in a format string would double them.
std::string escapeForJson(std::string_view text)
{
    std::string escaped = "\"";
    for (std::size_t at = 0; at < text.size();)
    {
        // Uses the same decoder as escapeForTerminal, but a broken byte becomes the replacement
        // character, because JSON text cannot carry a raw byte. Three broken bytes in a row give
        // three of them.
        const auto [code, length] = decodeUtf8(text, at);
        if (length == 0)
        {
            escaped += "\\uFFFD"; //< Not UTF-8: the replacement character.
            ++at;
            continue;
        }
        // The quote and the backslash would otherwise end the string or start an escape. The other
        // characters JSON forbids raw, those below 0x20, fall under mustBeEscaped, whose largest
        // code is 0x2069, so four digits are enough.
        if (code == '"')
            escaped += "\\\"";
        else if (code == '\\')
            escaped += "\\\\";
        else if (mustBeEscaped(code))
            escaped += "\\u" + hex(code, 4);
        else
            escaped.append(text.substr(at, length));
        at += length;
    }
    return escaped + "\"";
}

namespace {

// One line per step; with --json one object per step and a closing verdict.
class Report
{
public:
    explicit Report(const Output& output):
        m_output(output)
    {
    }

    // The arguments serve both forms of output: a step "web server" with the detail "up" prints as
    // "check: web server: ok (up)", or as an object with the two in separate fields. The duration
    // appears only in the JSON.
    void pass(const std::string& step, const std::string& detail, long long ms = 0)
    {
        print(step, true, "", detail, ms, step + ": ok" + (detail.empty() ? "" : " (" + detail + ")"));
    }
    // Only prints. The caller decides whether the run goes on, and must still ask for the verdict.
    void fail(const std::string& step, const std::string& cause, long long ms = 0)
    {
        print(step, false, cause, "", ms, step + ": FAILED: " + cause);
    }
    // Passed, with something to know (a slow camera).
    void warn(const std::string& step, const std::string& cause, long long ms = 0)
    {
        // In the JSON a warning has ok true and a cause, while a plain pass has an empty cause.
        print(step, true, cause, "", ms, step + ": WARNING: " + cause);
    }
    // Neither passed nor failed: what could not be known.
    void note(const std::string& step, const std::string& text)
    {
        // In the JSON a note has ok false like a failure, but its text is in the detail and the
        // cause is empty.
        print(step, false, "", text, 0, step + ": " + text);
    }
    // Prints the closing line and turns the result into the exit status, 0 when the camera gives
    // events and 1 otherwise, so runCheck can return it directly.
    int verdict(bool givesEvents, const std::string& text)
    {
        if (m_output.json())
        {
            std::printf("{\"kind\":\"verdict\",\"ok\":%s,\"verdict\":%s}\n", givesEvents ? "true" : "false",
                escapeForJson(text).c_str());
        }
        else
        {
            std::printf("check: verdict: %s\n", escapeForTerminal(text).c_str());
        }
        std::fflush(stdout);
        return givesEvents ? 0 : 1;
    }

private:
    void print(const std::string& step, bool ok, const std::string& cause, const std::string& detail,
        long long ms, const std::string& line)
    {
        // The texts are escaped here, so callers pass them raw; escaping earlier would double the
        // backslashes in the JSON. The terminal form escapes the finished line, which keeps each
        // step on one line.
        if (m_output.json())
        {
            std::printf("{\"kind\":\"check\",\"step\":%s,\"ok\":%s,\"cause\":%s,\"detail\":%s,\"ms\":%lld}\n",
                escapeForJson(step).c_str(), ok ? "true" : "false", escapeForJson(cause).c_str(),
                escapeForJson(detail).c_str(), ms);
        }
        else
        {
            std::printf("check: %s\n", escapeForTerminal(line).c_str());
        }
        // Shows each step as soon as it is done, even through a pipe, where stdout is buffered and
        // later steps can take seconds.
        std::fflush(stdout);
    }

    // A reference, so the Output must outlive the report.
    const Output& m_output;
};

// Owns a file descriptor and closes it at the end of the scope, whichever way the scope is left.
// It cannot be copied, as two owners would close the same number twice, and the second close could
// hit a descriptor opened in between.
class Descriptor
{
public:
    explicit Descriptor(int fd):
        m_fd(fd)
    {
    }
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    // Hands the descriptor to the caller, who must close it; the -1 left behind makes the
    // destructor do nothing.
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// A plain result that does not close its descriptor: whoever receives an fd of 0 or more has to
// close it.
struct Connection
{
    int fd = -1; //< Connected, blocking; -1 when none.
    std::string failure; //< Why none: what happened, with the system's text.
    // False only when the name lookup failed. runCheck uses it to choose between advice about the
    // name and advice about the address and network.
    bool resolved = true;
    int error = 0;
};

// A TCP connection to host:port within kConnectTimeout, of the address family given (0: any).
Connection connectTo(const std::string& host, std::uint16_t port, int family)
{
    Connection result;
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    const std::string service = std::to_string(port);
    // getaddrinfo reports through its own codes and not through errno, hence gai_strerror. No list
    // is allocated on failure, so returning without freeaddrinfo is right.
    if (const int code = getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses); code != 0)
    {
        result.resolved = false;
        result.failure = "the name " + host + " did not resolve (" + gai_strerror(code) + ")";
        return result;
    }
    // Remains the answer when no socket can be created for any of the addresses.
    result.failure = "no address";
    // The addresses are tried in the order of the lookup until one connects. When none does, the
    // text describes the last one that was tried.
    for (addrinfo* address = addresses; address; address = address->ai_next)
    {
        // Non-blocking, so that connect returns at once and poll can limit the wait; a blocking
        // connect could hold the check for as long as the system's own timeout.
        Descriptor fd(::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (fd.get() < 0)
            continue;
        int error = 0;
        if (::connect(fd.get(), address->ai_addr, address->ai_addrlen) != 0)
        {
            error = errno;
            if (error == EINPROGRESS)
            {
                pollfd entry{fd.get(), POLLOUT, 0};
                const int ready =
                    ::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kConnectTimeout).count()));
                // Stands when poll runs out of time. When the socket does become ready, its own
                // result below replaces this value.
                error = ETIMEDOUT;
                if (ready == 1)
                {
                    // POLLOUT only says that the attempt has ended, not how. SO_ERROR gives 0 for
                    // a connection, or the reason for the failure, such as ECONNREFUSED.
                    socklen_t length = sizeof(error);
                    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
                }
            }
        }
        if (error == 0)
        {
            // Back to blocking mode, which the fd of a Connection promises its user.
            const int flags = ::fcntl(fd.get(), F_GETFL);
            ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
            // Must be released before the break, or the Descriptor would close the connection that
            // is being returned.
            result.fd = fd.release();
            result.failure.clear();
            break;
        }
        result.error = error;
        if (error == ECONNREFUSED)
            result.failure = "the connection was refused (" + std::string(std::strerror(error)) + ")";
        else if (error == EHOSTUNREACH || error == ENETUNREACH)
            result.failure = "there is no route to it (" + std::string(std::strerror(error)) + ")";
        else if (error == ETIMEDOUT)
            result.failure = "the connection timed out after " + std::to_string(kConnectTimeout.count())
                + " s (" + std::strerror(error) + ")";
        else
            result.failure = std::string("the connection failed (") + std::strerror(error) + ")";
    }
    // Reached after a success as well as after the last failure, since the loop leaves by break
    // and not by return.
    freeaddrinfo(addresses);
    return result;
}

// The first bytes of a stream, for a person to see.
std::string shownBytes(const std::string& bytes)
{
    // Printable ASCII stays and other bytes become \x and two digits. The backslash is written as
    // \x5C, so an escape cannot be confused with text the camera sent. Of 40 bytes the first 32
    // are shown, followed by "...".
    std::string shown;
    for (std::size_t i = 0; i < bytes.size() && i < kShownBytes; ++i)
    {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        shown += byte >= 0x20 && byte < 0x7F && byte != '\\' ? std::string(1, static_cast<char>(byte))
                                                             : "\\x" + hex(byte, 2);
    }
    return "\"" + shown + "\"" + (bytes.size() > kShownBytes ? "..." : "");
}

struct StreamVerdict
{
    // True once a whole message has arrived, a heartbeat included. The text is then the detail of
    // the passed step; otherwise it is the cause of the failure.
    bool givesEvents = false;
    std::string text;
    long long ms = 0;
};

// Reads the notification stream as the plugin does, until the first whole message, a fault
// or kStreamWait.
StreamVerdict readStream(int fd, const std::string& where)
{
    // The deadline is fixed once for the whole wait, so a camera that sends a few bytes now and
    // then cannot prolong it.
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + kStreamWait;
    std::string received;
    StreamVerdict verdict;
    for (;;)
    {
        // Rounded up, so the last fraction of a millisecond still gets a poll of 1 ms instead of
        // ending the wait early. Once the deadline has passed, poll is skipped and the result
        // counts as a timeout.
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd entry{fd, POLLIN, 0};
        const int ready = remaining > 0 ? ::poll(&entry, 1, static_cast<int>(remaining)) : 0;
        verdict.ms = millisecondsSince(start);
        // Silence and an incomplete message point to different causes, so they get different
        // texts; the second shows the first bytes received.
        if (ready == 0)
        {
            verdict.text = received.empty()
                ? where + " accepted the connection, then sent nothing for "
                    + std::to_string(kStreamWait.count())
                    + " s, not even its heartbeat: check the camera's TCP notification and health heartbeat "
                      "settings (Event.Rule.health), or restart the camera"
                : where + " sent " + std::to_string(received.size()) + " bytes and no whole message within "
                    + std::to_string(kStreamWait.count()) + " s: first bytes " + shownBytes(received);
            return verdict;
        }
        // A signal interrupted the wait. The next round computes the remaining time afresh, so the
        // deadline holds.
        if (ready < 0 && errno == EINTR)
            continue;
        char chunk[4096];
        // A failed poll is given the same -1 as a failed recv, so one branch below reports both.
        const ssize_t count = ready < 0 ? -1 : ::recv(fd, chunk, sizeof chunk, 0);
        verdict.ms = millisecondsSince(start);
        // Zero bytes means that the camera closed the connection in an orderly way; a reset
        // arrives as an error instead.
        if (count == 0)
        {
            verdict.text = where + " closed the connection after " + secondsText(verdict.ms)
                + (received.empty() ? " without a message" : " within a message")
                + ": check the camera's TCP notification server";
            return verdict;
        }
        if (count < 0)
        {
            // Copied first, because building the text below can change errno.
            const int error = errno;
            verdict.text = (error == ECONNRESET ? where + " reset the connection after "
                                                : where + " broke the connection after ")
                + secondsText(verdict.ms) + " (" + std::strerror(error)
                + "): check the camera's TCP notification server and its connection limit";
            return verdict;
        }
        // TCP may split a message anywhere, so the bytes are collected and the header is checked
        // again from the first byte after every read.
        received.append(chunk, static_cast<std::size_t>(count));
        const framing::HeaderCheck header =
            framing::checkMessageHeader(received.data(), static_cast<int>(received.size()));
        switch (header.state)
        {
            // This continue belongs to the outer loop and reads more, whereas the break of the
            // ready case leaves only the switch and goes on to the message type.
            case framing::HeaderState::incompleteHeader:
            case framing::HeaderState::incompleteMessage: continue;
            case framing::HeaderState::wrongPreamble:
                verdict.text = where
                    + " sends bytes that are not framed messages (no \"DOOFTEN\" header): first bytes "
                    + shownBytes(received) + "; check that the port is the camera's TCP notification port";
                return verdict;
            case framing::HeaderState::wrongSize:
                // Two different faults share this state. A size above the buffer's capacity is
                // reported as a message too large to receive; any other wrong size is taken as a
                // sign that the bytes are not framed messages at all.
                verdict.text = header.messageSize > framing::kReceiveBufferCapacity
                    ? where + " sent a message that declares " + std::to_string(header.messageSize)
                        + " bytes, over the bound of " + std::to_string(framing::kReceiveBufferCapacity)
                        + ": check the camera's rule names and notification texts"
                    : where + " sends bytes that are not framed messages (size field "
                        + std::to_string(header.messageSize) + "): first bytes " + shownBytes(received);
                return verdict;
            case framing::HeaderState::ready: break;
        }
        // Bounded by the size of the message and not by what was received, as the same read may
        // already hold the start of the next message.
        const std::string type(
            framing::readNotificationType(received.data(), static_cast<int>(header.messageSize)));
        verdict.givesEvents = true;
        verdict.text = type == "heartbeat"
            ? "first heartbeat in " + secondsText(verdict.ms)
            : "first message (type \"" + type + "\") in " + secondsText(verdict.ms);
        return verdict;
    }
}

// The port of the camera's web server that the CGI address names.
std::uint16_t webServerPort(const QString& cgiAddress)
{
    // The address has no scheme, and QUrl needs one to tell the host from the port. With host:8080
    // the result is 8080; without a port it is 80.
    const QUrl url(QStringLiteral("http://") + cgiAddress);
    return static_cast<std::uint16_t>(url.port(80));
}

} // namespace

// Every way out goes through Report::verdict, so the output ends with exactly one verdict and the
// status matches it. A new early return has to do the same.
int runCheck(const Options& options, const Output& output)
{
    Report report(output);
    const QUrl url(QString::fromStdString(options.url), QUrl::TolerantMode);
    const vek::vca::CameraAddress address(url);
    if (!url.isValid() || !address.hasHost())
    {
        report.fail("camera URL", "\"" + options.url + "\" has no host; give e.g. http://192.168.1.20");
        return report.verdict(false, "no camera to check");
    }
    const std::string host = address.notificationHost().toStdString();
    const std::string cgi = "http://" + address.cgiAddress().toStdString();
    report.pass("camera URL", cgi);

    // The web server first: a name that does not resolve, a refused port and a network that
    // cannot reach the camera are told apart here, with the system's own words.
    {
        const Clock::time_point start = Clock::now();
        // Any address family will do here. This connection only shows that the port accepts one:
        // nothing is sent, and it is closed at once.
        const Connection web = connectTo(host, webServerPort(address.cgiAddress()), AF_UNSPEC);
        if (web.fd < 0)
        {
            report.fail("web server",
                "the camera's web server at " + cgi + " cannot be reached: " + web.failure
                    + (web.resolved ? ": check the address and port, that the camera is on, and the network"
                                    : ": check the camera's host name and the name service"),
                millisecondsSince(start));
            return report.verdict(
                false, "the plugin's start fails: the camera's web server cannot be reached");
        }
        ::close(web.fd);
        report.pass("web server", cgi + " accepts connections", millisecondsSince(start));
    }

    // The plugin's own sequence, step by step.
    vek::vca::CameraSetup setup(
        address, QString::fromStdString(options.user), QString::fromStdString(options.password));
    // The listener below fills these by reference while setup.run() works, and they are read after
    // it returns, so they have to outlive the run.
    std::vector<std::string> changes;
    std::vector<std::string> slowSteps;
    std::string failedStep;
    bool ruleNotifying = false; //< An enabled rule notifies without a refused switch.
    setup.setListener(
        [&](const vek::vca::SetupStepResult& result)
        {
            using vek::vca::SetupStep;
            // Switching can happen for several rules, so the rule's number is added to keep the
            // printed steps apart.
            std::string step = vek::vca::setupStepName(result.step);
            if (result.step == SetupStep::switchNotification)
                step += " of rule " + std::to_string(result.rule);
            const long long ms = result.elapsed.count();
            // Comes before the check of the result, so a step that was slow and then failed is
            // listed too.
            if (result.elapsed >= kSlowStep)
                slowSteps.push_back(step + " took " + secondsText(ms));
            if (!result.ok)
            {
                std::string cause = vek::vca::setupFailureCause(result, address);
                // Removes the leading label, since Report writes its own "FAILED: ". It cuts seven
                // characters without looking at them, so it depends on setupFailureCause beginning
                // its text with exactly that prefix.
                cause.erase(0, std::string_view("Cause: ").size());
                if (result.step == SetupStep::switchNotification)
                    cause = "TCP notification of rule " + std::to_string(result.rule)
                        + " is off and could not be switched on, so the rule gives no events: " + cause;
                report.fail(step, cause, ms);
                // A refused switch concerns one rule, so it is printed as a failure but not
                // remembered as the step that stops the start. The name kept here goes into the
                // verdict when the setup fails.
                if (result.step != SetupStep::switchNotification)
                    failedStep = step;
                // Not the camera's answer: what it would have said is not known.
                if (!result.failedQuery.isEmpty() && result.step == SetupStep::readRules)
                    report.note("rules", "unknown (the CGI could not be read)");
                if (!result.failedQuery.isEmpty() && result.step == SetupStep::requireEnabledRule)
                    report.note("enabled rules", "unknown (the CGI could not be read)");
                return;
            }
            std::string detail;
            switch (result.step)
            {
                // Builds a list such as: 1 "Gate" enabled, notifying, 2 "Yard" disabled. One
                // enabled rule with its notification on is enough to set ruleNotifying; a disabled
                // rule does not count, whatever its notification setting.
                case SetupStep::readRules:
                    for (const auto& [number, rule]: setup.rules())
                    {
                        detail += (detail.empty() ? "" : ", ") + std::to_string(number) + " \""
                            + rule.name.toStdString() + "\"" + (rule.enabled ? " enabled" : " disabled")
                            + (rule.enabled && rule.tcpNotificationEnabled ? ", notifying" : "");
                        ruleNotifying = ruleNotifying || (rule.enabled && rule.tcpNotificationEnabled);
                    }
                    break;
                case SetupStep::switchNotification:
                    detail = "switched on";
                    // Recorded only after the step succeeded, so a refused switch does not show up
                    // as a change to the camera.
                    changes.push_back(
                        "TCP notification of rule " + std::to_string(result.rule) + " switched on");
                    ruleNotifying = true;
                    break;
                case SetupStep::requireEnabledRule: break;
                case SetupStep::setHeartbeat:
                    detail = "every " + std::to_string(vek::vca::kHeartbeatInterval.count()) + " s";
                    changes.push_back("health heartbeat set to every "
                        + std::to_string(vek::vca::kHeartbeatInterval.count()) + " s on TCP notification");
                    break;
                case SetupStep::readNotificationPort:
                    detail = std::to_string(setup.notificationPort());
                    break;
            }
            // Shared by all the successful steps. requireEnabledRule leaves the detail empty and
            // prints a bare "ok".
            report.pass(step, detail, ms);
        });
    // The listener must be set before this call, as it prints the steps and fills the lists used
    // below.
    const bool configured = setup.run();
    // Slow steps are gathered into one warning after the run. They do not affect the verdict,
    // because a slow camera can still give events.
    if (!slowSteps.empty())
    {
        std::string list;
        for (const std::string& slow: slowSteps)
            list += (list.empty() ? "" : "; ") + slow;
        report.warn("CGI answer time",
            "the camera's CGI is slow (" + list
                + "): the server's start waits for it; check the camera's load and "
                  "the network");
    }
    // Printed before the result of the setup is looked at, so that changes made ahead of a failing
    // step are reported as well.
    std::string changed;
    for (const std::string& change: changes)
        changed += (changed.empty() ? "" : "; ") + change;
    report.pass("changed on the camera", changed.empty() ? "nothing" : changed);
    if (!configured)
        return report.verdict(false, "the plugin's start fails at the step \"" + failedStep + "\"");

    // Read only after a successful setup, since a setup that failed may not have got as far as the
    // port.
    const std::uint16_t port = setup.notificationPort();
    const std::string notification = host + ":" + std::to_string(port);
    const Clock::time_point start = Clock::now();
    // IPv4 only, unlike the web server step. A camera whose name has only an IPv6 address can pass
    // there and fail here.
    const Connection stream = connectTo(host, port, AF_INET);
    if (stream.fd < 0)
    {
        report.fail("notification connection",
            "the camera's notification port " + notification + " cannot be connected to: " + stream.failure
                + ": check the camera's TCP notification server and any firewall in between",
            millisecondsSince(start));
        return report.verdict(
            false, "the plugin starts, but cannot connect to the camera's notification port");
    }
    report.pass("notification connection", notification + " accepts connections", millisecondsSince(start));

    // Takes over the connection and closes it on each return below. stream.fd stays usable for
    // reading but must not be closed separately.
    const Descriptor streamFd(stream.fd);
    const StreamVerdict seen = readStream(stream.fd, "the camera's notification server at " + notification);
    if (!seen.givesEvents)
    {
        report.fail("notification stream", seen.text, seen.ms);
        return report.verdict(false, "the plugin starts and connects, but the camera gives it no events");
    }
    report.pass("notification stream", seen.text, seen.ms);
    // A heartbeat proves the stream but not the rules. If the only enabled rule refused its
    // switch, heartbeats still arrive and the stream step passes, yet the verdict is negative and
    // the status is 1.
    if (!ruleNotifying)
        return report.verdict(false, "the camera notifies, but no enabled rule has its TCP notification on");
    return report.verdict(true, "the camera gives events (" + seen.text + ")");
}

} // namespace vca_host
