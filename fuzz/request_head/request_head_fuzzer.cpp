// The simulated camera's request-head parser over whatever a client sends: the outcome of the
// whole input, and the same outcome when the bytes arrive in two reads (the head is parsed
// again over everything received, as the connection does).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "request_head.h"

namespace {

using vca_sim::detail::kMaxRequestHead;
using vca_sim::detail::ParsedRequestHead;
using vca_sim::detail::parseRequestHead;
using Outcome = ParsedRequestHead::Outcome;

void check(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "request_head: %s\n", what);
        std::abort();
    }
}

bool sameHead(const ParsedRequestHead& a, const ParsedRequestHead& b)
{
    return a.outcome == b.outcome && a.size == b.size && a.errorStatus == b.errorStatus
        && a.head.method == b.head.method && a.head.target == b.head.target
        && a.head.version == b.head.version && a.head.authorization == b.head.authorization
        && a.head.keepAlive == b.head.keepAlive;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view received(reinterpret_cast<const char*>(data), size);
    const ParsedRequestHead parsed = parseRequestHead(received);
    const std::size_t blankLine = received.substr(0, kMaxRequestHead).find("\r\n\r\n");
    switch (parsed.outcome)
    {
        case Outcome::incomplete:
            check(blankLine == std::string_view::npos && size < kMaxRequestHead,
                "incomplete, yet a whole head");
            break;
        case Outcome::complete:
        {
            check(parsed.size == blankLine + 4, "head does not end at the first blank line");
            check(parsed.size <= kMaxRequestHead, "head over the bound");
            check(parsed.head.method.find(' ') == std::string::npos
                    && parsed.head.version.find(' ') == std::string::npos
                    && parsed.head.method.find("\r\n") == std::string::npos
                    && parsed.head.target.find("\r\n") == std::string::npos,
                "request line parts with a blank or a line end");
            // Bytes behind the head (a next request) do not change it.
            check(sameHead(parseRequestHead(received.substr(0, parsed.size)), parsed),
                "the bytes behind the head changed it");
            break;
        }
        case Outcome::refused:
            check(parsed.errorStatus >= 400 && parsed.errorStatus <= 599 && !parsed.error.empty(),
                "refused without an error status and text");
            break;
    }
    // Any prefix that is already complete gives the same head as the whole input.
    const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
    const ParsedRequestHead early = parseRequestHead(received.substr(0, split));
    if (early.outcome == Outcome::complete)
        check(sameHead(early, parsed), "a complete prefix parses differently from the whole input");
    if (early.outcome == Outcome::refused)
        check(parsed.outcome == Outcome::refused, "a refused prefix is accepted once more bytes arrive");
    return 0;
}
