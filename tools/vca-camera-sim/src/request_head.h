#pragma once

// The head of an HTTP request as the simulated camera reads it: bytes in, the parsed head or
// the answer that refuses it out. Pure and bounded, so that it can be tested and fuzzed alone.

#include <cstddef>
#include <string>
#include <string_view>

namespace vca_sim::detail {

// The longest head accepted, its blank line included.
constexpr std::size_t kMaxRequestHead = 16 * 1024;

struct RequestHead
{
    std::string method;
    std::string target; //< As sent, e.g. "/nvc-cgi/admin/param.fcgi?action=list&group=x"
    std::string version; //< As sent, e.g. "HTTP/1.1"
    std::string authorization; //< The last Authorization header's value, trimmed.
    bool keepAlive = false; //< HTTP/1.1 unless "Connection: close"; else only "keep-alive".
};

struct ParsedRequestHead
{
    enum class Outcome
    {
        incomplete, //< No blank line yet; read more and parse all bytes again.
        complete,
        refused, //< Answer `errorStatus` with `error` and close the connection.
    };
    Outcome outcome = Outcome::incomplete;
    std::size_t size = 0; //< Bytes of a complete head, its blank line included.
    RequestHead head; //< Set when complete.
    int errorStatus = 0;
    std::string error; //< What is wrong, for the answer body and the log.
};

// Parses the head at the start of `received` (the bytes of one connection not consumed yet;
// bytes after the head, such as a next request, are left alone). A head is lines ended by
// CR LF up to an empty line; at most kMaxRequestHead bytes are looked at.
ParsedRequestHead parseRequestHead(std::string_view received);

} // namespace vca_sim::detail
