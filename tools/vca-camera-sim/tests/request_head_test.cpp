// The CGI's request-head parser on its own: a table of heads, each also fed split at every
// byte position as reads may split it, so that no outcome depends on where a read ends.

#include <gtest/gtest.h>

#include <string>

#include "request_head.h"

namespace vca_sim::detail {
namespace {

using Outcome = ParsedRequestHead::Outcome;

// One row of the table. The fields from `method` on have defaults, so a row can end after the last
// one that matters; the rows are filled by position, so a new field belongs at the end.
struct Case
{
    const char* why;
    std::string bytes;
    // Also decides which of the fields below expectCase() compares.
    Outcome outcome;
    // complete: the head's fields; refused: errorStatus and a part of the error.
    std::string method = {};
    std::string target = {};
    std::string version = {};
    std::string authorization = {};
    bool keepAlive = false;
    std::size_t size = 0; //< 0: all of `bytes`.
    int errorStatus = 0;
    std::string error = {};
};

// The target must come out of the parser exactly as it went in, with its query and its asterisk.
const std::string kQuery = "/nvc-cgi/admin/param.fcgi?action=list&group=eventprofile.P*.name";

std::vector<Case> cases()
{
    // A request line with its own CR LF but no blank line: rows add header lines and the closing
    // CR LF themselves.
    const std::string get = "GET " + kQuery + " HTTP/1.1\r\n";
    // Some rows depend on exact lengths. The value with a zero byte gives its length of 10,
    // because a plain literal would end at the zero. For the limit, "X: " and the two final CR LF
    // make 7 bytes, so filling up with kMaxRequestHead - get.size() - 7 gives exactly 16384, still
    // accepted, and one more gives 16385, refused. The pipelined row expects get.size() + 2, so
    // the second request is not counted as part of the first.
    return {
        {"plain HTTP/1.1 request", get + "Host: 127.0.0.1\r\n\r\n", Outcome::complete, "GET", kQuery,
            "HTTP/1.1", "", true},
        {"no header lines at all", get + "\r\n", Outcome::complete, "GET", kQuery, "HTTP/1.1", "", true},
        {"credentials trimmed of blanks and tabs",
            get + "authorization: \t Digest username=\"admin\", nc=00000001 \t\r\n\r\n", Outcome::complete,
            "GET", kQuery, "HTTP/1.1", "Digest username=\"admin\", nc=00000001", true},
        {"the last Authorization wins", get + "Authorization: Basic a\r\nAuthorization: Basic b\r\n\r\n",
            Outcome::complete, "GET", kQuery, "HTTP/1.1", "Basic b", true},
        {"HTTP/1.1 closed by the client", get + "Connection: close\r\n\r\n", Outcome::complete, "GET", kQuery,
            "HTTP/1.1", "", false},
        {"connection names in any case", get + "CONNECTION: Close\r\n\r\n", Outcome::complete, "GET", kQuery,
            "HTTP/1.1", "", false},
        {"HTTP/1.0 closes by default", "GET / HTTP/1.0\r\n\r\n", Outcome::complete, "GET", "/", "HTTP/1.0",
            "", false},
        {"HTTP/1.0 asking to stay", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", Outcome::complete,
            "GET", "/", "HTTP/1.0", "", true},
        {"a line without a colon is ignored", get + "no colon here\r\nHost: x\r\n\r\n", Outcome::complete,
            "GET", kQuery, "HTTP/1.1", "", true},
        {"a zero length is no body", get + "Content-Length: 0\r\n\r\n", Outcome::complete, "GET", kQuery,
            "HTTP/1.1", "", true},
        {"a target with a blank in it", "GET /a b HTTP/1.1\r\n\r\n", Outcome::complete, "GET", "/a b",
            "HTTP/1.1", "", true},
        {"a pipelined second request stays", get + "\r\n" + get + "\r\n", Outcome::complete, "GET", kQuery,
            "HTTP/1.1", "", true, get.size() + 2},
        {"other methods are parsed (the CGI answers 405)", "POST /x HTTP/1.1\r\n\r\n", Outcome::complete,
            "POST", "/x", "HTTP/1.1", "", true},
        {"zero bytes in a header value", get + std::string("X: a\0b\r\n\r\n", 10), Outcome::complete, "GET",
            kQuery, "HTTP/1.1", "", true},
        // Bad cases.
        {"request line of one word", "GET\r\n\r\n", Outcome::refused, {}, {}, {}, {}, false, 0, 400,
            "bad request line"},
        {"request line of two words", "GET /\r\nHost: x\r\n\r\n", Outcome::refused, {}, {}, {}, {}, false, 0,
            400, "bad request line"},
        {"an empty line first", "\r\nGET / HTTP/1.1\r\n\r\n", Outcome::refused, {}, {}, {}, {}, false, 0, 400,
            "bad request line"},
        {"a body announced by its length", get + "Content-Length: 5\r\n\r\nhello", Outcome::refused, {}, {},
            {}, {}, false, 0, 400, "bodies"},
        {"a chunked body", get + "Transfer-Encoding: chunked\r\n\r\n", Outcome::refused, {}, {}, {}, {},
            false, 0, 400, "bodies"},
        {"no blank line within 16 KiB", get + "X: " + std::string(kMaxRequestHead, 'a'), Outcome::refused, {},
            {}, {}, {}, false, 0, 431, "16384"},
        {"a blank line just beyond 16 KiB",
            get + "X: " + std::string(kMaxRequestHead - get.size() - 6, 'a') + "\r\n\r\n", Outcome::refused,
            {}, {}, {}, {}, false, 0, 431, "16384"},
        {"a head of exactly 16 KiB",
            get + "X: " + std::string(kMaxRequestHead - get.size() - 7, 'a') + "\r\n\r\n", Outcome::complete,
            "GET", kQuery, "HTTP/1.1", "", true},
    };
}

// `how` tells in the message which way of feeding failed. The ASSERT leaves only this function, so
// a caller that loops has to ask HasFatalFailure().
void expectCase(const Case& c, const ParsedRequestHead& parsed, const std::string& how)
{
    ASSERT_EQ(parsed.outcome, c.outcome) << c.why << how << ": " << parsed.error;
    if (c.outcome == Outcome::complete)
    {
        EXPECT_EQ(parsed.head.method, c.method) << c.why << how;
        EXPECT_EQ(parsed.head.target, c.target) << c.why << how;
        EXPECT_EQ(parsed.head.version, c.version) << c.why << how;
        EXPECT_EQ(parsed.head.authorization, c.authorization) << c.why << how;
        EXPECT_EQ(parsed.head.keepAlive, c.keepAlive) << c.why << how;
        // The size is what the parser used up, which tells a caller where the next request begins.
        EXPECT_EQ(parsed.size, c.size ? c.size : c.bytes.size()) << c.why << how;
    }
    else
    {
        EXPECT_EQ(parsed.errorStatus, c.errorStatus) << c.why << how;
        EXPECT_NE(parsed.error.find(c.error), std::string::npos) << c.why << how << ": " << parsed.error;
    }
}

// Feeds each head in one piece; the split test relies on the same rows and the same checks.
TEST(RequestHead, Table)
{
    for (const auto& c: cases())
        expectCase(c, parseRequestHead(c.bytes), "");
}

// As the connection reads: the bytes so far are parsed after every read, and reading goes on
// while the outcome is incomplete.
TEST(RequestHead, SplitAtEveryByte)
{
    for (const auto& c: cases())
    {
        // The outcome is known once the blank line is in, or once 16 KiB are without one.
        const auto blankLine = c.bytes.find("\r\n\r\n");
        // The smallest number of bytes at which the outcome may be known. For "GET\r\n\r\n" the
        // blank line is found at 3, so it is 7: even a bad request line is refused only with the
        // head whole. Without a blank line, npos is the largest value and the limit of 16384 wins.
        const std::size_t decidableFrom =
            std::min(blankLine == std::string::npos ? blankLine : blankLine + 4, kMaxRequestHead);
        // Runs from no bytes up to all of them, so the last split must always be decided at once.
        for (std::size_t split = 0; split <= c.bytes.size(); ++split)
        {
            const std::string how = " (split at " + std::to_string(split) + ")";
            ParsedRequestHead parsed = parseRequestHead(c.bytes.substr(0, split));
            // Stands for the second read: the parser is given the whole buffer again, not just the
            // new bytes.
            if (parsed.outcome == Outcome::incomplete)
            {
                ASSERT_LT(split, decidableFrom) << c.why << how << ": still incomplete with the head whole";
                parsed = parseRequestHead(c.bytes);
            }
            else
            {
                // Together with the check above this pins the deciding byte exactly, neither later
                // nor earlier.
                ASSERT_GE(split, decidableFrom) << c.why << how << ": decided before the head was whole";
            }
            expectCase(c, parsed, how);
            // Stops at the first mismatch; otherwise a broken long row could report it for
            // thousands of splits.
            if (HasFatalFailure())
                return;
        }
    }
}

// Heads that could be mistaken for finished ones, and the limit from both sides: 16383 bytes
// without a blank line may still go on, 16384 may not.
TEST(RequestHead, IncompleteUntilTheBlankLine)
{
    const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
    EXPECT_EQ(parseRequestHead("").outcome, Outcome::incomplete);
    EXPECT_EQ(parseRequestHead(head).outcome, Outcome::incomplete) << "one CR LF ends a line, not the head";
    EXPECT_EQ(parseRequestHead(head + "\r").outcome, Outcome::incomplete);
    EXPECT_EQ(parseRequestHead(head + "\n\n").outcome, Outcome::incomplete) << "bare line feeds end nothing";
    EXPECT_EQ(parseRequestHead(std::string(kMaxRequestHead - 1, 'a')).outcome, Outcome::incomplete);
    EXPECT_EQ(parseRequestHead(std::string(kMaxRequestHead, 'a')).outcome, Outcome::refused);
}

} // namespace
} // namespace vca_sim::detail
