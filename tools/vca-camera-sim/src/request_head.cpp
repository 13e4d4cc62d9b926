/*
 * Finds the blank line that ends a request head, splits the request line at its spaces and walks
 * the header lines, keeping the few that matter to the camera. It holds no state between calls:
 * while the head is unfinished the caller gets an incomplete outcome and passes the longer bytes
 * in again. Fields are copied into strings, so a parsed head does not depend on the receive
 * buffer.
 */
#include "request_head.h"

#include "text.h"

#include <algorithm>

namespace vca_sim::detail {
namespace {

ParsedRequestHead refuse(int status, std::string error)
{
    ParsedRequestHead parsed;
    parsed.outcome = ParsedRequestHead::Outcome::refused;
    parsed.errorStatus = status;
    parsed.error = std::move(error);
    return parsed;
}

} // namespace

ParsedRequestHead parseRequestHead(std::string_view received)
{
    constexpr std::string_view kEnd = "\r\n\r\n";
    // A head of exactly 16384 bytes still fits; one whose blank line ends a byte later is not
    // found here.
    const std::string_view window = received.substr(0, kMaxRequestHead);
    const auto end = window.find(kEnd);
    if (end == std::string_view::npos)
    {
        // With the window full, more bytes cannot complete the head, so waiting would never end.
        if (received.size() >= kMaxRequestHead)
            return refuse(431, "request head over " + std::to_string(kMaxRequestHead) + " bytes");
        return {};
    }

    // The request line, then header lines; the head ends with the first line's CR LF kept
    // so that every line below ends in CR LF.
    std::string_view rest = received.substr(0, end + 2);
    const auto lineEnd = rest.find("\r\n");
    const std::string_view requestLine = rest.substr(0, lineEnd);
    // For "GET / HTTP/1.1" and a blank line, `end` and `lineEnd` are both 14 and `rest` is 16
    // long, so nothing is left and the header loop does not run.
    rest.remove_prefix(lineEnd + 2);

    const auto sp1 = requestLine.find(' ');
    // Splitting at the first and last space keeps inner spaces in the target: "GET /a b HTTP/1.1"
    // gives "/a b".
    const auto sp2 = requestLine.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1)
        return refuse(400, "bad request line");

    ParsedRequestHead parsed;
    parsed.outcome = ParsedRequestHead::Outcome::complete;
    parsed.size = end + kEnd.size();
    RequestHead& head = parsed.head;
    head.method = requestLine.substr(0, sp1);
    head.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    head.version = requestLine.substr(sp2 + 1);

    std::string_view connection;
    bool hasBody = false;
    while (!rest.empty())
    {
        const auto lineLength = rest.find("\r\n");
        const std::string_view line = rest.substr(0, lineLength);
        rest.remove_prefix(lineLength + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trim(line.substr(colon + 1), " \t\r");
        if (equalsNoCase(name, "Authorization"))
            head.authorization = value;
        else if (equalsNoCase(name, "Connection"))
            connection = value;
        else if ((equalsNoCase(name, "Content-Length") && value != "0")
            || equalsNoCase(name, "Transfer-Encoding"))
            hasBody = true;
    }
    // The CGI takes no request bodies; without reading one the connection cannot go on.
    if (hasBody)
        return refuse(400, "request bodies are not accepted");
    head.keepAlive = head.version == "HTTP/1.1" ? !equalsNoCase(connection, "close")
                                                : equalsNoCase(connection, "keep-alive");
    return parsed;
}

} // namespace vca_sim::detail
