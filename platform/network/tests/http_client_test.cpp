/*
 * Checks an HTTP client built on curl against servers on loopback. TestServer, made with httplib,
 * answers well-formed requests, checks logins and records what arrived, so tests can count round
 * trips and see which credentials went out. RawServer hands a test the bare connection, for
 * stalls, cut answers and malformed heads. A typical test calls doGet, looks at the response head,
 * drains the body with readWholeBody, and then checks eof, bodyComplete and transferError. Timing
 * tests set the bound under test short and the others long, so the elapsed time shows which one
 * ended the exchange.
 */
#include <vek_http/http_client.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include <vca_test/wait_for.h>

#include <QtCore/QCryptographicHash>

#include <vek/network/socket_globals.h>

#include <vca_test/loopback_port.h>
#include <vca_test/loopback_server.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vca_test::LoopbackPort;
using vek_http::HttpClient;
using vek_http::TransferError;

// Keeps the network library set up for the whole program, as a camera controller does.
class NetworkEnvironment: public ::testing::Environment
{
public:
    void SetUp() override { vek::network::SocketGlobals::init(0, {}); }
    void TearDown() override { vek::network::SocketGlobals::deinit(); }
};

// Registered while statics are initialised, which is before RUN_ALL_TESTS as googletest requires.
// Googletest owns the object and deletes it; the pointer exists only to give the call a place.
[[maybe_unused]] ::testing::Environment* const kNetworkEnvironment =
    ::testing::AddGlobalTestEnvironment(new NetworkEnvironment);

// Gathers the body as a camera controller does; a generous bound keeps a fault from hanging.
QByteArray readWholeBody(HttpClient& client, std::vector<qsizetype>* pieceSizes = nullptr)
{
    // Looked at between fetches: it ends an endless run of empty pieces, but does not interrupt a
    // fetch that blocks.
    const auto deadline = Clock::now() + 60s;
    QByteArray body;
    while (!client.eof() && Clock::now() < deadline)
    {
        const QByteArray piece = client.fetchMessageBodyBuffer();
        // Empty pieces are recorded too, so the number of sizes is the number of fetches.
        if (pieceSizes)
            pieceSizes->push_back(piece.size());
        body += piece;
    }
    return body;
}

std::chrono::milliseconds elapsedSince(Clock::time_point start)
{
    // The cast drops fractions: 599.9 ms becomes 599, so a lower bound of 600 ms is not met by
    // rounding.
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

constexpr char kUser[] = "operator";
// A colon and a non-ASCII letter: the credentials must travel as UTF-8, split only by the client.
const QString kPassword = QString::fromUtf8("p\xC3\xA4ss:w0rd");
// The realm, nonce and opaque value go into the challenge and are compared again in isValidDigest,
// so both sides must use these constants.
constexpr char kRealm[] = "camera";
constexpr char kNonce[] = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
constexpr char kOpaque[] = "5ccc069c403ebaf9f0171e9517f40e41";
// The two bodies differ, so a test can tell from the body alone whether a login was accepted.
constexpr char kGranted[] = "granted";
constexpr char kDenied[] = "denied";

// Lower-case hex, the form in which Digest puts hashes into further hashes and into the header.
QByteArray md5Hex(const QByteArray& text)
{
    return QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex();
}

// The parameters of a Digest authorization header: key=value or key="value", comma-separated.
std::map<std::string, std::string> parseDigestParameters(std::string_view text)
{
    // For example, realm="camera", nc=00000001 gives two entries, realm with camera and nc with
    // 00000001. A key that comes twice keeps its last value.
    std::map<std::string, std::string> parameters;
    size_t position = 0;
    while (position < text.size())
    {
        while (position < text.size() && (text[position] == ' ' || text[position] == ','))
            ++position;
        // Text without a further equals sign holds no more parameters, so the scan stops with what
        // it has.
        const size_t equals = text.find('=', position);
        if (equals == std::string_view::npos)
            break;
        const std::string key(text.substr(position, equals - position));
        position = equals + 1;
        std::string value;
        if (position < text.size() && text[position] == '"')
        {
            for (++position; position < text.size() && text[position] != '"'; ++position)
            {
                // A backslash makes the next character literal: the quoted text a\"b yields a"b,
                // and the inner quote does not end the value.
                if (text[position] == '\\' && position + 1 < text.size())
                    ++position;
                value += text[position];
            }
            // Steps over the closing quote. If the quote was missing, position goes past the end,
            // and the loop condition then stops the scan.
            ++position;
        }
        else
        {
            // For the last parameter find returns npos, and the minimum turns that into the end of
            // the text.
            const size_t comma = std::min(text.find(',', position), text.size());
            value = std::string(text.substr(position, comma - position));
            position = comma;
        }
        parameters[key] = value;
    }
    return parameters;
}

// RFC 7616 with MD5 and qop=auth, as a camera checks it.
bool isValidDigest(const httplib::Request& request, const QString& password)
{
    const std::string header = request.get_header_value("Authorization");
    // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
    // test. An absent header reads as an empty string and fails here.
    if (header.rfind("Digest ", 0) != 0)
        return false;
    // Seven is the length of "Digest " with its space. The map is not const because operator[]
    // inserts an empty string for a missing parameter, which then fails the comparisons below.
    auto p = parseDigestParameters(std::string_view(header).substr(7));
    // The uri is compared with the full request target, query included: a client that signed
    // "/digest" for "/digest?a=1&b=x" is refused.
    if (p["username"] != kUser || p["realm"] != kRealm || p["nonce"] != kNonce || p["opaque"] != kOpaque
        || p["qop"] != "auth" || p["uri"] != request.target)
    {
        return false;
    }
    // Hashes user, realm and password joined by colons, the password as UTF-8. A client using
    // another encoding gets a different hash for its non-ASCII letter.
    const QByteArray ha1 = md5Hex(QByteArray(kUser) + ':' + kRealm + ':' + password.toUtf8());
    // The method is fixed because the routes that call this are registered for GET only.
    const QByteArray ha2 = md5Hex("GET:" + QByteArray::fromStdString(p["uri"]));
    // The nonce count and client nonce are the client's own and merely enter the hash. Whether the
    // count grows is left to the tests, which read it from the recorded header.
    const QByteArray expected =
        md5Hex(ha1 + ':' + kNonce + ':' + p["nc"].c_str() + ':' + p["cnonce"].c_str() + ":auth:" + ha2);
    return expected == QByteArray::fromStdString(p["response"]);
}

bool isValidBasic(const httplib::Request& request, const QString& password)
{
    // Compares the encoded form as a whole. The colon inside the password does no harm, as the
    // user name ends at the first colon.
    const QByteArray expected = "Basic " + (QByteArray(kUser) + ':' + password.toUtf8()).toBase64();
    return request.get_header_value("Authorization") == expected.toStdString();
}

struct RecordedRequest
{
    std::string path;
    std::string authorization;
    // The client's end of the connection: equal ports in successive requests show that one
    // connection carried them.
    int remotePort = -1;
};

constexpr qsizetype kLargeBodySize = 8 * 1024 * 1024;

std::string makeLargeBody()
{
    std::string body(kLargeBodySize, '\0');
    // The pattern repeats every 23 bytes, which does not divide a power of two. Losing a 64 KiB
    // piece, for instance, shifts the letters after it by 65536 % 23 = 9, so misplaced data shows
    // as well as missing data.
    for (qsizetype i = 0; i < kLargeBodySize; ++i)
        body[i] = static_cast<char>('a' + i % 23);
    return body;
}

// An HTTP server on loopback with an ephemeral port, recording every request it receives.
class TestServer
{
public:
    static constexpr const char* kPieces[] = {"first,", "second,", "third,", "last"};

    // Routes are set up first, then the port is bound, then the thread starts, so no request can
    // meet a half-filled route table.
    TestServer()
    {
        // Runs before a route is looked up, so requests that end in 404 are recorded as well.
        // Returning Unhandled lets normal routing go on.
        m_server.set_pre_routing_handler(
            [this](const httplib::Request& request, httplib::Response&)
            {
                // httplib serves connections on worker threads while the test thread copies the
                // list through requests().
                const std::lock_guard lock(m_mutex);
                m_requests.push_back(
                    {request.path, request.get_header_value("Authorization"), request.remote_port});
                return httplib::Server::HandlerResponse::Unhandled;
            });
        m_server.Get("/ok",
            [](const httplib::Request&, httplib::Response& response)
            { response.set_content("hello", "text/plain"); });
        m_server.Get("/pieces",
            [](const httplib::Request&, httplib::Response& response)
            {
                response.set_chunked_content_provider("text/plain",
                    [](size_t offset, httplib::DataSink& sink)
                    {
                        // The provider is called repeatedly with the number of body bytes sent so
                        // far. Offsets 0, 6, 13 and 19 select the four pieces in turn; at 23 the
                        // index is 4 and the body is finished.
                        const size_t index = offset == 0 ? 0 : pieceIndexAfter(offset);
                        if (index < std::size(kPieces))
                            sink.write(kPieces[index], std::strlen(kPieces[index]));
                        else
                            sink.done();
                        // False would tell httplib to abandon the response, so the final call
                        // returns true as well, after done().
                        return true;
                    });
            });
        m_server.Get("/status/500",
            [](const httplib::Request&, httplib::Response& response)
            {
                response.status = 500;
                response.set_content("failure", "text/plain");
            });
        // Points at a path that is itself recorded, so a client that followed the redirect would
        // leave a trace in requests().
        m_server.Get("/redirect",
            [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/ok"); });
        m_server.Get("/basic",
            [this](const httplib::Request& request, httplib::Response& response)
            { answer(request, response, isValidBasic(request, kPassword), {"Basic"}); });
        m_server.Get("/digest",
            [this](const httplib::Request& request, httplib::Response& response)
            { answer(request, response, isValidDigest(request, kPassword), {"Digest"}); });
        m_server.Get("/both",
            [this](const httplib::Request& request, httplib::Response& response) {
                // Basic is offered first, so a client that simply took the first challenge would
                // fail here.
                answer(request, response, isValidDigest(request, kPassword), {"Basic", "Digest"});
            });
        // Digest whose nonces serve one request each (nonce count 1): a second use is
        // challenged with a fresh nonce.
        m_server.Get("/one-time-nonce",
            [this](const httplib::Request& request, httplib::Response& response)
            {
                const std::string header = request.get_header_value("Authorization");
                // The minimum guards the request without credentials: substr throws when the start
                // lies beyond the end, and an empty header has length 0.
                auto p = parseDigestParameters(
                    std::string_view(header).substr(std::min<size_t>(7, header.size())));
                // The counter names the one nonce now valid. It starts as n1, and a granted
                // request moves it to n2, so the same nonce is refused the next time.
                const std::string current = "n" + std::to_string(m_nonceNumber.load());
                if (header.rfind("Digest ", 0) == 0 && p["nonce"] == current && p["nc"] == "00000001"
                    && p["uri"] == request.target)
                {
                    ++m_nonceNumber;
                    response.set_content(kGranted, "text/plain");
                    return;
                }
                response.status = 401;
                // Built after the check above, so a client with a used nonce learns the current
                // one from this very refusal.
                response.set_header("WWW-Authenticate",
                    std::string("Digest realm=\"") + kRealm + "\", qop=\"auth\", nonce=\"" + "n"
                        + std::to_string(m_nonceNumber.load()) + "\", algorithm=MD5");
                response.set_content(kDenied, "text/plain");
            });
        // Basic until switchToDigest(), Digest alone afterwards.
        m_server.Get("/switching",
            [this](const httplib::Request& request, httplib::Response& response)
            {
                if (m_digestNow)
                    answer(request, response, isValidDigest(request, kPassword), {"Digest"});
                else
                    answer(request, response, isValidBasic(request, kPassword), {"Basic"});
            });
        m_server.Get("/large",
            [this](const httplib::Request&, httplib::Response& response)
            { response.set_content(m_largeBody, "application/octet-stream"); });

        // Binding here, before the thread starts, makes the port known to url() as soon as the
        // constructor returns. A failed bind gives a negative port, which isRunning() reports.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // A server that does not come up within 20 s leaves the flag false. The constructor itself
        // does not fail, so tests assert isRunning() first.
        m_running = vca_test::waitFor([this] { return m_server.is_running(); }, 20s);
    }

    // stop() makes the listening call return so that join can finish. Destroying a thread that is
    // still joinable would end the program.
    ~TestServer()
    {
        m_server.stop();
        m_thread.join();
    }

    bool isRunning() const { return m_running && m_port > 0; }
    // Called from the test thread while server threads read the flag, hence the atomic.
    void switchToDigest() { m_digestNow = true; }
    const std::string& largeBody() const { return m_largeBody; }

    QUrl url(const QString& path) const
    {
        // The path may carry a query, as in "/digest?a=1&b=x"; QUrl splits it off when it parses
        // the whole text.
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path));
    }

    // Returns a copy, so a test can index and iterate while further requests are being recorded.
    std::vector<RecordedRequest> requests() const
    {
        const std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    // Maps a byte count to the next piece: 13 is "first," plus "second,", so the answer is 2.
    // Offset 0 matches no sum and is handled by the caller; a count inside a piece gives the end
    // index, which finishes the body.
    static size_t pieceIndexAfter(size_t offset)
    {
        size_t sent = 0;
        for (size_t i = 0; i < std::size(kPieces); ++i)
        {
            sent += std::strlen(kPieces[i]);
            if (sent == offset)
                return i + 1;
        }
        return std::size(kPieces);
    }

    static void answer(const httplib::Request&, httplib::Response& response, bool authorized,
        const std::vector<std::string>& schemes)
    {
        if (authorized)
        {
            response.set_content(kGranted, "text/plain");
            return;
        }
        response.status = 401;
        // set_header adds a line and does not replace an earlier one, so two schemes produce two
        // WWW-Authenticate headers in the order given.
        for (const std::string& scheme: schemes)
        {
            if (scheme == "Basic")
            {
                response.set_header("WWW-Authenticate", std::string("Basic realm=\"") + kRealm + "\"");
            }
            else
            {
                response.set_header("WWW-Authenticate",
                    std::string("Digest realm=\"") + kRealm + "\", qop=\"auth\", nonce=\"" + kNonce
                        + "\", opaque=\"" + kOpaque + "\", algorithm=MD5");
            }
        }
        // A body on every challenge: the client must not mix it into the final response.
        response.set_content(kDenied, "text/plain");
    }

    httplib::Server m_server;
    // Built once per server and kept as a member, so a test can compare what it fetched with the
    // same bytes.
    std::string m_largeBody = makeLargeBody();
    int m_port = -1;
    bool m_running = false;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<RecordedRequest> m_requests;
    // These two atomics change while server threads are running; the recorded requests have the
    // mutex instead.
    std::atomic<bool> m_digestNow{false};
    std::atomic<int> m_nonceNumber{1};
};

// A loopback server with byte control: each accepted connection is handed to the session on
// the server's thread, one at a time; the connection closes when the session returns.
class RawServer: public vca_test::LoopbackServer
{
public:
    using Session = std::function<void(RawServer& server, int connection)>;

    // RawServer adds no state to the server: its sessions may take the server as one.
    explicit RawServer(Session session):
        LoopbackServer([session = std::move(session)](LoopbackServer& server, int connection)
            { session(static_cast<RawServer&>(server), connection); })
    {
    }

    QUrl url(const QString& path) const { return QUrl(QString::fromStdString(httpBase()) + path); }
    // Hides the base method, which returns the head's text. Sessions only need to know whether a
    // head arrived, and an empty result means it did not.
    bool readRequestHead(int fd) const { return !LoopbackServer::readRequestHead(fd).empty(); }
};

class HttpClientTest: public ::testing::Test
{
protected:
    // A fatal failure in SetUp makes googletest skip the test body, so the tests need not check
    // the server again.
    void SetUp() override { ASSERT_TRUE(server.isRunning()); }

    // Declared before the client and therefore destroyed after it: the client is gone before the
    // server stops.
    TestServer server;
    HttpClient client;
};

TEST_F(HttpClientTest, OkResponseWithBodyGatheredInPieces)
{
    ASSERT_TRUE(client.doGet(server.url("/pieces")));
    ASSERT_NE(client.response(), nullptr);
    EXPECT_EQ(client.response()->statusCode, 200);
    EXPECT_EQ(client.response()->statusLine, "HTTP/1.1 200 OK");
    EXPECT_TRUE(client.response()->headers.contains("Transfer-Encoding: chunked\r\n"))
        << client.response()->headers.constData();
    // The status line is reported in its own field and must not be repeated among the headers.
    EXPECT_FALSE(client.response()->headers.contains("HTTP/1.1"));

    EXPECT_EQ(readWholeBody(client), "first,second,third,last");
    EXPECT_TRUE(client.eof());
    // Fetching beyond the end must stay harmless and give an empty piece.
    EXPECT_TRUE(client.fetchMessageBodyBuffer().isEmpty());
}

TEST_F(HttpClientTest, ErrorStatusesAreReportedAsResponses)
{
    struct Case
    {
        const char* path;
        int status;
        const char* reason;
    };
    const Case cases[] = {
        {"/missing", 404, "no such resource"},
        {"/status/500", 500, "server failure, with a body"},
        {"/redirect", 302, "a redirect is reported, never followed"},
    };
    for (const Case& c: cases)
    {
        // An HTTP error status still makes doGet succeed: true means that an answer arrived, and
        // its code is for the caller to judge.
        ASSERT_TRUE(client.doGet(server.url(c.path))) << c.reason;
        ASSERT_NE(client.response(), nullptr) << c.reason;
        EXPECT_EQ(client.response()->statusCode, c.status) << c.reason;
        EXPECT_TRUE(
            client.response()->statusLine.startsWith("HTTP/1.1 " + QByteArray::number(c.status) + ' '))
            << c.reason << ": " << client.response()->statusLine.constData();
        // The other answers' bodies are deliberately not drained, so the next doGet on the same
        // client starts without that.
        if (c.status == 500)
        {
            EXPECT_EQ(readWholeBody(client), "failure") << c.reason;
        }
    }
    // /ok is not among the paths asked for, so seeing it here could only come from following the
    // redirect.
    for (const RecordedRequest& request: server.requests())
        EXPECT_NE(request.path, "/ok") << "the redirect was followed";
}

TEST_F(HttpClientTest, AnswersChallengesAndReportsTheFinalResponse)
{
    using vek_http::AuthScheme;
    using vek_http::AuthSchemes;
    // The schemes are combined as bit flags, so an enumerator must first be turned into the mask
    // type before it can be or-ed or compared.
    const auto bit = [](AuthScheme scheme) { return static_cast<AuthSchemes>(scheme); };
    const AuthSchemes basic = bit(AuthScheme::basic);
    const AuthSchemes digest = bit(AuthScheme::digest);
    struct Case
    {
        const char* path;
        bool rightPassword;
        AuthSchemes allowed;
        int status;
        const char* scheme; //< Scheme of the answered request; null: the challenge is not answered.
        // What the server asked for, whatever the client was allowed to answer: with only digest
        // allowed, "/basic" still reports basic here.
        AuthSchemes offered;
        const char* reason;
    };
    const Case cases[] = {
        {"/basic", true, vek_http::kAnyAuthScheme, 200, "Basic ", basic, "basic challenge answered"},
        {"/basic", false, vek_http::kAnyAuthScheme, 401, "Basic ", basic,
            "basic with a wrong password refused"},
        {"/digest", true, vek_http::kAnyAuthScheme, 200, "Digest ", digest, "digest challenge answered"},
        {"/digest", false, vek_http::kAnyAuthScheme, 401, "Digest ", digest,
            "digest with a wrong password refused"},
        {"/both", true, vek_http::kAnyAuthScheme, 200, "Digest ", basic | digest,
            "digest preferred when basic is offered too"},
        {"/basic", true, digest, 401, nullptr, basic, "basic challenge not answered when only digest may be"},
        {"/digest", true, digest, 200, "Digest ", digest, "digest alone allowed"},
        {"/basic", true, basic, 200, "Basic ", basic, "basic alone allowed, still only when asked"},
        {"/digest", true, 0, 401, nullptr, digest, "no scheme allowed"},
    };
    for (const Case& c: cases)
    {
        // A fresh client goes with the fresh server, so nothing learnt from one case's login can
        // change the number of requests in the next.
        TestServer caseServer; //< A fresh request record for every case.
        ASSERT_TRUE(caseServer.isRunning());
        HttpClient caseClient;
        caseClient.setUserName(kUser);
        caseClient.setUserPassword(c.rightPassword ? kPassword : QStringLiteral("wrong"));
        caseClient.setAuthSchemes(c.allowed);

        ASSERT_TRUE(caseClient.doGet(caseServer.url(c.path))) << c.reason;
        ASSERT_NE(caseClient.response(), nullptr) << c.reason;
        EXPECT_EQ(caseClient.response()->statusCode, c.status) << c.reason;
        // Checked for granted logins too: the offer from the challenge must survive the 200 that
        // follows it.
        EXPECT_EQ(caseClient.offeredAuthSchemes(), c.offered) << c.reason;
        // Only the final response's body: the challenge's own body must not leak into it.
        EXPECT_EQ(readWholeBody(caseClient), c.status == 200 ? kGranted : kDenied) << c.reason;
        EXPECT_EQ(caseClient.transferError(), vek_http::TransferError::none) << c.reason;

        const std::vector<RecordedRequest> requests = caseServer.requests();
        // An answered challenge takes two requests, the bare one and the one with credentials; an
        // unanswered one takes a single request. A wrong password also stops at two, so it is not
        // tried again.
        ASSERT_EQ(requests.size(), c.scheme ? 2u : 1u) << c.reason;
        EXPECT_EQ(requests[0].authorization, "") << c.reason << ": credentials before a challenge";
        if (c.scheme)
        {
            EXPECT_EQ(requests[1].authorization.rfind(c.scheme, 0), 0u)
                << c.reason << ": answered with " << requests[1].authorization;
        }
    }
}

TEST_F(HttpClientTest, CredentialsApplyToTheNextRequest)
{
    client.setUserName(kUser);
    client.setUserPassword(QStringLiteral("wrong"));
    ASSERT_TRUE(client.doGet(server.url("/digest")));
    EXPECT_EQ(client.response()->statusCode, 401);

    // Only the password is replaced; the user name set earlier stays in force for the next
    // request.
    client.setUserPassword(kPassword);
    ASSERT_TRUE(client.doGet(server.url("/digest")));
    EXPECT_EQ(client.response()->statusCode, 200);
    EXPECT_EQ(readWholeBody(client), kGranted);

    // Without credentials the challenge is the final response, at once.
    client.setUserName({});
    client.setUserPassword({});
    // Counted here because the requests before it include challenge rounds; the check below is on
    // the growth alone.
    const size_t before = server.requests().size();
    ASSERT_TRUE(client.doGet(server.url("/digest")));
    EXPECT_EQ(client.response()->statusCode, 401);
    EXPECT_EQ(readWholeBody(client), kDenied);
    // Exactly one more request: with no credentials to send, the client must not repeat the
    // request after the 401.
    EXPECT_EQ(server.requests().size(), before + 1);
}

TEST_F(HttpClientTest, SendsNoCredentialsWithoutAChallenge)
{
    // Credentials are set, yet the server does not ask for them, so the single recorded request
    // must carry none.
    client.setUserName(kUser);
    client.setUserPassword(kPassword);
    ASSERT_TRUE(client.doGet(server.url("/ok")));
    EXPECT_EQ(readWholeBody(client), "hello");

    const std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].authorization, "");
}

// What one client learnt of a server's login serves its next requests: Basic goes with the
// first request once the server asked for Basic alone, never to another server, never when
// only Digest may be answered, and a server that changed to Digest is answered all the same.
TEST_F(HttpClientTest, BasicGoesAtOnceToTheServerThatAskedForIt)
{
    TestServer other;
    ASSERT_TRUE(other.isRunning());
    client.setUserName(kUser);
    client.setUserPassword(kPassword);
    // Does one complete, successful exchange. The body is drained so that the next request follows
    // a finished one, and a missing response counts as status 0 instead of being dereferenced.
    const auto get = [this](TestServer& at, const char* path)
    {
        EXPECT_TRUE(client.doGet(at.url(QString::fromLatin1(path)))) << path;
        EXPECT_EQ(client.response() ? client.response()->statusCode : 0, 200) << path;
        readWholeBody(client);
    };
    get(server, "/basic"); //< Challenged: two requests.
    get(server, "/basic");
    get(server, "/switching");
    get(other, "/basic"); //< Another server: challenged again.
    std::vector<RecordedRequest> requests = server.requests();
    // Two requests for the challenged first get, then one each for the next two: 2 + 1 + 1 = 4. A
    // login that was not remembered would give more.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].authorization, "") << "Basic sent before any challenge";
    EXPECT_EQ(requests[1].authorization.rfind("Basic ", 0), 0u);
    EXPECT_EQ(requests[2].authorization.rfind("Basic ", 0), 0u) << "the second request was challenged again";
    EXPECT_EQ(requests[3].authorization.rfind("Basic ", 0), 0u);
    // The other server needs its own challenge, hence two requests, the first of them bare.
    ASSERT_EQ(other.requests().size(), 2u);
    EXPECT_EQ(other.requests()[0].authorization, "") << "the password went to a server that never asked";

    // The server now asks for Digest: the request is answered anyway, and Basic is not sent
    // at once any more.
    server.switchToDigest();
    get(server, "/switching");
    get(server, "/switching");
    requests = server.requests();
    // Four requests so far, at least two for the get that meets the change to Digest, and at least
    // one for the last: 4 + 2 + 1 = 7.
    ASSERT_GE(requests.size(), 7u);
    // Starts at 5 because request 4 may still carry Basic: the client learns of the change only
    // from the refusal of that request.
    for (std::size_t i = 5; i < requests.size(); ++i)
    {
        EXPECT_NE(requests[i].authorization.rfind("Basic ", 0), 0u)
            << "request " << i << " sent Basic after the server asked for Digest";
    }
    EXPECT_EQ(requests.back().authorization.rfind("Digest ", 0), 0u);

    // Learnt again, then only Digest allowed: no Basic goes out unasked.
    get(other, "/basic");
    // The client has just learnt that this server takes Basic, which makes it the case where a
    // remembered login could slip past the new restriction.
    client.setAuthSchemes(static_cast<vek_http::AuthSchemes>(vek_http::AuthScheme::digest));
    ASSERT_TRUE(client.doGet(other.url("/basic")));
    EXPECT_EQ(client.response()->statusCode, 401);
    EXPECT_EQ(other.requests().back().authorization, "") << "Basic sent while only Digest was allowed";
}

// After one challenge the client answers the server's Digest at once, with a growing nonce
// count; when the server refuses that (its nonce has gone stale), the request is challenged
// and answered as a first one would be.
TEST_F(HttpClientTest, DigestGoesAtOnceOnceTheServerAcceptedIt)
{
    client.setUserName(kUser);
    client.setUserPassword(kPassword);
    // The middle path has a query: an answer sent at once must be computed for the new target,
    // since the server compares it with the uri.
    for (const char* path: {"/digest", "/digest?a=1&b=x", "/digest"})
    {
        ASSERT_TRUE(client.doGet(server.url(QString::fromLatin1(path)))) << path;
        EXPECT_EQ(client.response()->statusCode, 200) << path;
        EXPECT_EQ(readWholeBody(client), kGranted) << path;
    }
    std::vector<RecordedRequest> requests = server.requests();
    // A challenge and its answer for the first get, then a single request for each of the other
    // two: 2 + 1 + 1 = 4.
    ASSERT_EQ(requests.size(), 4u) << "requests after the first were challenged again";
    EXPECT_EQ(requests[0].authorization, "");
    std::vector<std::string> counts;
    for (std::size_t i = 1; i < requests.size(); ++i)
    {
        EXPECT_EQ(requests[i].authorization.rfind("Digest ", 0), 0u) << "request " << i;
        counts.push_back(parseDigestParameters(std::string_view(requests[i].authorization).substr(7))["nc"]);
    }
    // The same nonce is used three times, so its count must go up by one each time, written as
    // eight digits.
    EXPECT_EQ(counts, (std::vector<std::string>{"00000001", "00000002", "00000003"}));

    // Both gets begin with a nonce the server no longer takes. The first is granted on n1 and the
    // second on n2, as each grant uses up a nonce.
    for (int i = 0; i < 2; ++i)
    {
        ASSERT_TRUE(client.doGet(server.url("/one-time-nonce"))) << i;
        EXPECT_EQ(client.response()->statusCode, 200) << "get " << i << ": a stale nonce was not renewed";
        EXPECT_EQ(readWholeBody(client), kGranted);
    }
    // Each get: sent at once with the server's last nonce, refused, challenged, answered.
    requests = server.requests();
    EXPECT_EQ(requests.size(), 4u + 3u + 3u);

    // A wrong password is not tried twice.
    HttpClient wrong;
    wrong.setUserName(kUser);
    wrong.setUserPassword("guess");
    ASSERT_TRUE(wrong.doGet(server.url("/digest")));
    EXPECT_EQ(wrong.response()->statusCode, 401);
    ASSERT_TRUE(wrong.doGet(server.url("/digest")));
    EXPECT_EQ(wrong.response()->statusCode, 401);
    // Each of the two gets costs a bare request and one refused answer, which adds 4. Credentials
    // that failed must not be kept and sent at once the next time.
    EXPECT_EQ(server.requests().size(), 4u + 3u + 3u + 4u);
}

TEST_F(HttpClientTest, ReusesTheConnectionBetweenRequests)
{
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_TRUE(client.doGet(server.url("/ok"))) << "request " << i;
        EXPECT_EQ(readWholeBody(client), "hello") << "request " << i;
    }
    const std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // Reuse shows in the port: a new connection would normally come from a different one.
    EXPECT_EQ(requests[1].remotePort, requests[0].remotePort);
    EXPECT_EQ(requests[2].remotePort, requests[0].remotePort);
}

TEST_F(HttpClientTest, LargeBodyIsHeldBackAndFetchedPieceByPiece)
{
    ASSERT_TRUE(client.doGet(server.url("/large")));
    std::vector<qsizetype> pieceSizes;
    const QByteArray body = readWholeBody(client, &pieceSizes);

    ASSERT_EQ(body.size(), kLargeBodySize);
    // Compared inside EXPECT_TRUE, so a mismatch does not print two bodies of 8 MiB.
    EXPECT_TRUE(body == QByteArray::fromStdString(server.largeBody()));
    // The client holds at most its bound plus one delivery of curl (16 KiB) unfetched.
    constexpr qsizetype kMaxPiece = 64 * 1024 + 16 * 1024;
    for (size_t i = 0; i < pieceSizes.size(); ++i)
        ASSERT_LE(pieceSizes[i], kMaxPiece) << "piece " << i;
    // Pieces of at most 80 KiB mean at least 8388608 / 81920 = 102 fetches. Far fewer would mean
    // the body had been gathered in memory beforehand.
    EXPECT_GE(pieceSizes.size(), static_cast<size_t>(kLargeBodySize / kMaxPiece));
}

TEST_F(HttpClientTest, NewRequestEndsAnUnfinishedBody)
{
    ASSERT_TRUE(client.doGet(server.url("/large")));
    ASSERT_FALSE(client.fetchMessageBodyBuffer().isEmpty());
    // The body is much larger than what the client may hold, so after one fetch most of it is
    // still to come.
    ASSERT_FALSE(client.eof());

    ASSERT_TRUE(client.doGet(server.url("/ok")));
    EXPECT_EQ(client.response()->statusCode, 200);
    // Nothing left over from the abandoned body may appear in front of the new one.
    EXPECT_EQ(readWholeBody(client), "hello");
}

TEST(HttpClientFailureTest, RefusesUrlsItMustNotFetch)
{
    HttpClient client;
    EXPECT_EQ(client.response(), nullptr);
    EXPECT_TRUE(client.eof()) << "before any request";

    // Really listens, so that a client which went ahead and connected would succeed in doing so
    // and be noticed by takePendingConnection().
    const LoopbackPort listener(/*listening*/ true);
    ASSERT_NE(listener.port(), 0);
    const QString port = QString::number(listener.port());
    struct Case
    {
        QString url;
        const char* reason;
    };
    const Case cases[] = {
        {"/nvc-cgi/admin/param.fcgi?action=list", "no host"},
        {"http:///ok", "empty host"},
        {"file:///etc/passwd", "a local file"},
        {"ftp://127.0.0.1:" + port + "/ok", "not http"},
        {"https://127.0.0.1:" + port + "/ok", "not plain http"},
        {"gopher://127.0.0.1:" + port + "/ok", "not http"},
    };
    client.setResponseReadTimeoutMs(300); //< Short, should a connection be made after all.
    for (const Case& c: cases)
    {
        // One client goes through the cases in turn, so each refusal must also leave it in a state
        // where the next one is reported correctly.
        EXPECT_FALSE(client.doGet(QUrl(c.url, QUrl::TolerantMode))) << c.reason;
        EXPECT_EQ(client.transferError(), vek_http::TransferError::invalidUrl) << c.reason;
        EXPECT_EQ(client.response(), nullptr) << c.reason;
        EXPECT_TRUE(client.eof()) << c.reason;
        EXPECT_TRUE(client.fetchMessageBodyBuffer().isEmpty()) << c.reason;
        EXPECT_FALSE(listener.takePendingConnection())
            << c.reason << ": connected to " << c.url.toStdString();
    }
}

TEST_F(HttpClientTest, GoesStraightToTheServerWhateverTheEnvironmentNamesAsProxy)
{
    // Listens without answering: a connection made to it waits to be found by the check below.
    const LoopbackPort proxy(/*listening*/ true);
    ASSERT_NE(proxy.port(), 0);
    const QByteArray proxyUrl = "http://127.0.0.1:" + QByteArray::number(proxy.port());
    ::setenv("http_proxy", proxyUrl.constData(), 1);
    client.setUserName(kUser);
    client.setUserPassword(kPassword);
    // The result is kept and checked later, so the variable is removed before a check can leave
    // the test and affect the tests that follow.
    const bool answered = client.doGet(server.url("/basic"));
    ::unsetenv("http_proxy");

    EXPECT_TRUE(answered);
    EXPECT_FALSE(proxy.takePendingConnection()) << "the request went to the proxy";
    // The bare request and the one with credentials both reached the server itself, so the login
    // round did not go through the proxy either.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpClientFailureTest, RefusedConnectionGivesNoResponse)
{
    const LoopbackPort notListening(/*listening*/ false); //< Connecting to it is refused.
    ASSERT_NE(notListening.port(), 0);

    HttpClient client;
    EXPECT_FALSE(client.doGet(QUrl(QStringLiteral("http://127.0.0.1:%1/ok").arg(notListening.port()))));
    // A refused connection is told apart from a time-out and from a broken answer, which have
    // error values of their own.
    EXPECT_EQ(client.transferError(), vek_http::TransferError::unreachable);
    EXPECT_EQ(client.response(), nullptr);
    EXPECT_TRUE(client.eof());
}

TEST(HttpClientFailureTest, StalledHeadEndsTheRequestAtItsBound)
{
    RawServer server(
        [](RawServer& self, int connection)
        {
            // Takes the request and then stays silent with the connection open, so only the
            // client's own bound can end the wait.
            if (self.readRequestHead(connection))
                self.holdOpen(connection);
        });
    ASSERT_TRUE(server.isRunning());

    HttpClient client;
    client.setResponseReadTimeoutMs(600);
    client.setMessageBodyReadTimeoutMs(50); //< Must not bound the wait for the head.
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(client.doGet(server.url("/stalled")));
    const std::chrono::milliseconds elapsed = elapsedSince(start);

    // The 600 ms bound must be used in full; ending after 50 ms would mean that the body's bound
    // had been applied to the head.
    EXPECT_GE(elapsed, 600ms);
    EXPECT_LT(elapsed, 10s) << "the default 12 s bound was used";
    EXPECT_EQ(client.transferError(), vek_http::TransferError::timedOut);
    EXPECT_EQ(client.response(), nullptr);
    EXPECT_TRUE(client.eof());
    // Running out of time must not make the client try again on a second connection.
    EXPECT_EQ(server.acceptedConnections(), 1);
}

TEST(HttpClientFailureTest, StalledBodyEndsInEofWithWhatArrived)
{
    struct Case
    {
        std::string bodySent;
        const char* reason;
    };
    const Case cases[] = {
        {"partial", "part of the body, then silence"},
        {"", "head only, then silence"},
    };
    for (const Case& c: cases)
    {
        RawServer server(
            [&c](RawServer& self, int connection)
            {
                if (!self.readRequestHead(connection))
                    return;
                // Promises 1000 bytes and sends seven or none, so the body cannot be complete in
                // either case.
                RawServer::writeAll(
                    connection, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + c.bodySent);
                self.holdOpen(connection);
            });
        ASSERT_TRUE(server.isRunning()) << c.reason;

        HttpClient client;
        client.setResponseReadTimeoutMs(60000); //< Must not bound the wait for body data.
        client.setMessageBodyReadTimeoutMs(300);
        ASSERT_TRUE(client.doGet(server.url("/stalled"))) << c.reason;
        EXPECT_EQ(client.response()->statusCode, 200) << c.reason;

        // Started after doGet has returned, so that only the wait for the body is measured.
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(readWholeBody(client).toStdString(), c.bodySent) << c.reason;
        const std::chrono::milliseconds elapsed = elapsedSince(start);
        EXPECT_GE(elapsed, 300ms) << c.reason;
        EXPECT_LT(elapsed, 10s) << c.reason;
        EXPECT_TRUE(client.eof()) << c.reason;
        // eof alone does not mean success: it is also true for a body that was cut short, and
        // bodyComplete is what tells the two apart.
        EXPECT_FALSE(client.bodyComplete()) << c.reason;
        EXPECT_EQ(client.transferError(), vek_http::TransferError::timedOut) << c.reason;
    }
}

TEST(HttpClientFailureTest, BodyBoundAppliesToEachWaitNotToTheWholeBody)
{
    constexpr int kPieceCount = 8;
    // Eight gaps of 150 ms make 1200 ms, more than the 1000 ms bound set below, so a bound on the
    // whole body would cut it off.
    constexpr auto kGap = 150ms; //< Together longer than the body bound, each far shorter.
    RawServer server(
        [&](RawServer& self, int connection)
        {
            if (!self.readRequestHead(connection))
                return;
            // Each piece is six bytes, "piece" and one digit, so eight make 48. More than ten
            // pieces would need two digits and break the count.
            RawServer::writeAll(connection,
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kPieceCount * 6) + "\r\n\r\n");
            for (int i = 0; i < kPieceCount; ++i)
            {
                if (!self.pause(kGap) || !RawServer::writeAll(connection, "piece" + std::to_string(i)))
                    return;
            }
            // Keeps the connection open after the last byte, so the client must recognise the end
            // of the body by its length and not by a close.
            self.holdOpen(connection);
        });
    ASSERT_TRUE(server.isRunning());

    HttpClient client;
    client.setMessageBodyReadTimeoutMs(1000);
    ASSERT_TRUE(client.doGet(server.url("/drip")));
    EXPECT_FALSE(client.bodyComplete()) << "nothing of the body has been read yet";
    EXPECT_EQ(readWholeBody(client), "piece0piece1piece2piece3piece4piece5piece6piece7");
    EXPECT_TRUE(client.bodyComplete());
}

// Each wait for body data is far longer than the gaps of a dripped body: only the exchange's
// total bound ends it.
TEST(HttpClientFailureTest, DrippedAnswerEndsAtTheExchangeBound)
{
    struct Case
    {
        bool dripHead; //< else the head comes whole and the body drips
        const char* reason;
    };
    const Case cases[] = {
        {false, "body dripped a byte at a time"},
        {true, "head dripped a byte at a time"},
    };
    for (const Case& c: cases)
    {
        std::string dripped;
        if (c.dripHead)
        {
            // A valid status line and a hundred header lines, without the empty line that ends a
            // head. That is 1207 bytes, about two minutes at one byte per 100 ms.
            dripped = "HTTP/1.1 200 OK\r\n";
            for (int i = 0; i < 100; ++i)
                dripped += "X-Drip: " + std::to_string(i) + "\r\n";
        }
        else
        {
            // At one byte per 100 ms this lasts for hours, so the body cannot finish before the
            // bound.
            dripped = std::string(100000, 'x');
        }
        std::atomic<int> sent = 0;
        RawServer server(
            [&](RawServer& self, int connection)
            {
                if (!self.readRequestHead(connection)
                    || (!c.dripHead
                        && !RawServer::writeAll(
                            connection, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")))
                {
                    return;
                }
                for (const char& byte: dripped)
                {
                    // The view refers to a byte of dripped, which is declared before the server
                    // and so outlives the session that reads it.
                    if (!self.pause(100ms) || !RawServer::writeAll(connection, std::string_view(&byte, 1)))
                        return;
                    ++sent;
                }
            });
        ASSERT_TRUE(server.isRunning()) << c.reason;

        HttpClient client;
        // Both waits for data get 60 s, far above the 20 s limit checked below, so only the 1500
        // ms total can end the exchange in time.
        client.setResponseReadTimeoutMs(60000);
        client.setMessageBodyReadTimeoutMs(60000);
        client.setExchangeTimeoutMs(1500);
        const Clock::time_point start = Clock::now();
        // When the head itself drips, no response is expected and there is no body to read; the
        // checks below hold for both cases.
        if (client.doGet(server.url("/drip")))
            readWholeBody(client);
        const std::chrono::milliseconds elapsed = elapsedSince(start);

        EXPECT_GE(elapsed, 1500ms) << c.reason;
        EXPECT_LT(elapsed, 20s) << c.reason << ": the waits for data bounded the exchange";
        EXPECT_TRUE(client.eof()) << c.reason;
        EXPECT_FALSE(client.bodyComplete()) << c.reason;
        EXPECT_EQ(client.transferError(), vek_http::TransferError::timedOut) << c.reason;
        // About fifteen bytes fit into 1500 ms; asking for five leaves room for a slow machine and
        // still shows that data was flowing when the bound struck.
        EXPECT_GE(sent.load(), 5) << c.reason;
        // The server must not have run out of bytes, or the exchange could have ended for that
        // reason and not because of the bound.
        EXPECT_LT(sent.load(), static_cast<int>(dripped.size())) << c.reason << ": the answer ended first";
    }
}

// curl retries a request on a new connection when the kept-alive one closes unanswered; the
// wait for the head runs from the request, not from the retry.
TEST(HttpClientFailureTest, SilentRetryCountsAgainstTheSameHeadBound)
{
    std::atomic<int> sessions = 0;
    RawServer server(
        [&](RawServer& self, int connection)
        {
            // The counter runs over connections: 0 is the first, which answers once, and higher
            // values are the retries.
            if (sessions++ > 0)
            {
                if (self.readRequestHead(connection))
                    self.holdOpen(connection); //< The retry gets no answer.
                return;
            }
            if (!self.readRequestHead(connection)
                || !RawServer::writeAll(connection, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))
            {
                return;
            }
            // The second request on the kept-alive connection: closed unanswered after a while.
            if (self.readRequestHead(connection))
                self.pause(1500ms);
        });
    ASSERT_TRUE(server.isRunning());

    HttpClient client;
    ASSERT_TRUE(client.doGet(server.url("/first")));
    EXPECT_EQ(readWholeBody(client), "ok");

    // Shortened only now, so the first exchange runs under the default. The old connection closes
    // at about 1500 ms, which leaves the retry roughly 1000 ms.
    client.setResponseReadTimeoutMs(2500);
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(client.doGet(server.url("/second")));
    const std::chrono::milliseconds elapsed = elapsedSince(start);

    EXPECT_EQ(server.acceptedConnections(), 2) << "curl did not retry on a new connection";
    // Together with the upper limit below, this puts the end between 2500 and 3800 ms, clear of
    // the 4000 ms that a restarted bound would take.
    EXPECT_GE(elapsed, 2500ms);
    // A bound restarted by the retry would end at 1500 + 2500 ms.
    EXPECT_LT(elapsed, 3800ms) << "the retry got a wait of its own";
    EXPECT_EQ(client.transferError(), vek_http::TransferError::timedOut);
}

TEST(HttpClientFailureTest, BrokenAnswersAreToldApartFromTimeOuts)
{
    struct Case
    {
        std::string answer; //< Then the connection closes.
        // Whether doGet succeeds: it does once a complete head has arrived, even if the body after
        // it turns out to be broken.
        bool answered;
        const char* reason;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", true, "body cut by a close"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nhalf\r\n", true,
            "chunked body cut by a close"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", true, "chunk size not a number"},
        {"NOT HTTP AT ALL\r\n\r\n", false, "no status line"},
        {"HTTP/1.1 200 OK\r\nContent-Le", false, "head cut by a close"},
        {"", false, "closed without a byte"},
    };
    for (const Case& c: cases)
    {
        RawServer server(
            [&c](RawServer& self, int connection)
            {
                // The session returns right after writing, which closes the connection; that close
                // is what cuts the answers short. The empty answer closes without sending a byte.
                if (self.readRequestHead(connection))
                    RawServer::writeAll(connection, c.answer);
            });
        ASSERT_TRUE(server.isRunning()) << c.reason;

        HttpClient client;
        EXPECT_EQ(client.doGet(server.url("/broken")), c.answered) << c.reason;
        if (c.answered)
            readWholeBody(client);
        EXPECT_TRUE(client.eof()) << c.reason;
        EXPECT_FALSE(client.bodyComplete()) << c.reason;
        // The server closed and did not stall, so the error must be broken even where the missing
        // data looks like that of a time-out.
        EXPECT_EQ(client.transferError(), vek_http::TransferError::broken) << c.reason;
    }
}

TEST(HttpClientFailureTest, OfferedSchemesAreTheChallengesOfEachHeader)
{
    using vek_http::AuthScheme;
    const auto basic = static_cast<vek_http::AuthSchemes>(AuthScheme::basic);
    const auto digest = static_cast<vek_http::AuthSchemes>(AuthScheme::digest);
    struct Case
    {
        // Inserted whole between the status line and Content-Length, so every line in it must
        // bring its own line end.
        std::string headers;
        vek_http::AuthSchemes offered;
        const char* reason;
    };
    // The quoted cases show that a name counts only where a challenge starts: a realm that
    // mentions Digest adds nothing to a Basic offer.
    const Case cases[] = {
        {"WWW-Authenticate: Basic realm=\"cam\"\r\n", basic, "basic"},
        {"www-authenticate: DIGEST realm=\"cam\", nonce=\"1\"\r\n", digest, "names in any case"},
        {"WWW-Authenticate: Basic realm=\"Digest, here\"\r\n", basic, "a scheme name inside a quoted value"},
        {"WWW-Authenticate: Digest realm=\"a\\\", Basic\", nonce=\"1\"\r\n", digest, "an escaped quote"},
        {"WWW-Authenticate: Digest realm=\"a\", nonce=\"1\", Basic realm=\"a\"\r\n", basic | digest,
            "two challenges in one header"},
        {"WWW-Authenticate: Basic realm=\"a\"\r\nWWW-Authenticate: Digest realm=\"a\"\r\n", basic | digest,
            "two headers"},
        {"WWW-Authenticate: Negotiate\r\nX-Note: Basic Digest\r\n", 0, "no scheme of ours; other headers"},
        {"WWW-Authenticate: Basicx realm=\"a\"\r\n", 0, "a longer name"},
    };
    for (const Case& c: cases)
    {
        RawServer server(
            [&c](RawServer& self, int connection)
            {
                if (self.readRequestHead(connection))
                {
                    // A length of zero ends the answer with its head, so the exchange does not
                    // have to wait for the connection to close.
                    RawServer::writeAll(connection,
                        "HTTP/1.1 401 Unauthorized\r\n" + c.headers + "Content-Length: 0\r\n\r\n");
                }
            });
        ASSERT_TRUE(server.isRunning()) << c.reason;

        HttpClient client; //< No credentials: the challenge is the final answer.
        ASSERT_TRUE(client.doGet(server.url("/login"))) << c.reason;
        EXPECT_EQ(client.response()->statusCode, 401) << c.reason;
        EXPECT_EQ(client.offeredAuthSchemes(), c.offered) << c.reason;
    }
}

TEST(HttpClientFailureTest, RetriesSilentlyWhenTheServerDroppedAnIdleConnection)
{
    // Answers one request per connection, then closes without saying so.
    RawServer server(
        [](RawServer& self, int connection)
        {
            if (self.readRequestHead(connection))
                RawServer::writeAll(connection, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        });
    ASSERT_TRUE(server.isRunning());

    HttpClient client;
    for (int i = 0; i < 2; ++i)
    {
        ASSERT_TRUE(client.doGet(server.url("/once"))) << "request " << i;
        EXPECT_EQ(client.response()->statusCode, 200) << "request " << i;
        EXPECT_EQ(readWholeBody(client), "ok") << "request " << i;
    }
    // Two successful gets over two connections: the second could not use the old one and was
    // served on a new one, with no failure shown to the caller.
    EXPECT_EQ(server.acceptedConnections(), 2);
}

// libcurl 7.88 reads freed memory when an answer whose first header line is folded follows an
// answer with headers on the same easy handle; each exchange must survive whatever went before.
TEST(HttpClientFailureTest, FoldedFirstHeaderLineAfterAnAnswerWithHeadersIsSurvived)
{
    const std::string kWithHeaders =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";
    const std::string kChallenge =
        std::string("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"") + kRealm
        + "\", qop=\"auth\", nonce=\"" + kNonce + "\"\r\nContent-Length: 0\r\n\r\n";
    // The first line after the status line begins with a space, which marks a continuation, but
    // there is no header before it to continue.
    const std::string kFolded = "HTTP/1.1 200 OK\r\n :\r\n\r\n";
    struct Case
    {
        std::string firstAnswer;
        bool firstIsItsOwnExchange; //< else curl answers the challenge within the exchange
        // When false, the server closes after every answer, so the folded one must arrive on a new
        // connection.
        bool sameConnection;
        const char* reason;
    };
    const Case cases[] = {
        {kWithHeaders, true, true, "after an answer on the kept-alive connection"},
        {kWithHeaders, true, false, "after an answer on another connection"},
        {kChallenge, false, true, "after a challenge of the same exchange"},
    };
    for (const Case& c: cases)
    {
        std::atomic<int> served = 0;
        RawServer server(
            [&](RawServer& self, int connection)
            {
                while (self.readRequestHead(connection))
                {
                    // Counts requests over all connections of this server, so the folded answer is
                    // the second one whether or not the connection was kept.
                    const int index = served++;
                    const std::string& answer = index == 0 ? c.firstAnswer
                        : index == 1                       ? kFolded
                                                           : kWithHeaders;
                    // The folded answer has no length: the connection ends it.
                    if (!RawServer::writeAll(connection, answer) || index == 1 || !c.sameConnection)
                        return;
                }
            });
        ASSERT_TRUE(server.isRunning()) << c.reason;

        HttpClient client;
        client.setUserName(kUser);
        client.setUserPassword(kPassword);
        client.setMessageBodyReadTimeoutMs(300);
        // In the challenge case this get is left out: the next one takes both the challenge and
        // the folded answer within a single exchange.
        if (c.firstIsItsOwnExchange)
        {
            ASSERT_TRUE(client.doGet(server.url("/headers"))) << c.reason;
            EXPECT_EQ(readWholeBody(client), "ok") << c.reason;
        }
        // Whatever curl makes of the folded answer, the exchange ends ...
        if (client.doGet(server.url("/folded")))
            readWholeBody(client);
        EXPECT_TRUE(client.eof()) << c.reason;
        // One answer before the folded one and the folded one itself. Any other number would mean
        // that the intended sequence did not take place.
        EXPECT_EQ(served.load(), 2) << c.reason;

        // ... and the client stays usable.
        ASSERT_TRUE(client.doGet(server.url("/after"))) << c.reason;
        EXPECT_EQ(readWholeBody(client), "ok") << c.reason;
        EXPECT_TRUE(client.bodyComplete()) << c.reason;
    }
}

// The login round went well and the request with credentials did not: the exchange reports how
// the retry failed, never the challenge's 401 as the camera's answer.
TEST(HttpClientFailureTest, FailedRetryAfterAChallengeIsReportedAsThatFailure)
{
    // Well formed and with a length of zero, so the login round itself succeeds and the connection
    // can carry the retry.
    const std::string kChallenge =
        std::string("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"") + kRealm
        + "\", qop=\"auth\", nonce=\"" + kNonce + "\"\r\nContent-Length: 0\r\n\r\n";
    enum class Retry
    {
        closed,
        reset,
        garbage,
        silent,
    };
    struct Case
    {
        Retry retry;
        TransferError error;
        const char* reason;
    };
    const Case cases[] = {
        {Retry::closed, TransferError::broken, "closed without an answer"},
        {Retry::reset, TransferError::broken, "reset"},
        {Retry::garbage, TransferError::broken, "bytes that are no HTTP answer"},
        {Retry::silent, TransferError::timedOut, "no answer in time"},
    };
    for (const Case& c: cases)
    {
        std::atomic<int> served = 0;
        RawServer server(
            [&](RawServer& self, int connection)
            {
                while (self.readRequestHead(connection))
                {
                    // Only the first request to the server is challenged. The count spans
                    // connections, so a retry that arrives on a new one also gets the failure of
                    // its case.
                    if (served++ == 0)
                    {
                        if (!RawServer::writeAll(connection, kChallenge))
                            return;
                        continue;
                    }
                    switch (c.retry)
                    {
                        case Retry::closed: return;
                        case Retry::reset:
                        {
                            // Lingering switched on with a time of zero makes the close send a
                            // reset, dropping the connection instead of ending it in order.
                            const linger abortive{1, 0};
                            ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
                            return;
                        }
                        case Retry::garbage:
                            RawServer::writeAll(connection, "\x01\x02 not http at all\r\n\r\n");
                            return;
                        // Returns once the hold ends, so the loop does not go on to read another
                        // request from this connection.
                        case Retry::silent: self.holdOpen(connection); return;
                    }
                }
            });
        ASSERT_TRUE(server.isRunning()) << c.reason;

        HttpClient client;
        client.setUserName(kUser);
        client.setUserPassword(kPassword);
        // Bounds the silent case; the other three fail as soon as the connection closes or the
        // bytes prove to be no answer.
        client.setResponseReadTimeoutMs(1000);
        EXPECT_FALSE(client.doGet(server.url("/retry"))) << c.reason;
        // The 401 did arrive, but it must not be left behind as the response of an exchange that
        // failed afterwards.
        EXPECT_EQ(client.response(), nullptr) << c.reason;
        EXPECT_EQ(client.transferError(), c.error) << c.reason;
        // A lower limit, not an exact count, because curl may repeat a request whose connection
        // closed without an answer.
        EXPECT_GE(served.load(), 2) << c.reason << ": the challenge was not answered";
    }
}

TEST(SocketGlobalsTest, NestedCallsFromManyThreadsKeepTheLibraryUsable)
{
    // Eight threads make 1600 balanced pairs of calls while the global environment holds its own
    // init. A count that lost an update could shut the library down underneath the requests below.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
    {
        threads.emplace_back(
            []
            {
                for (int i = 0; i < 200; ++i)
                {
                    vek::network::SocketGlobals::init(0, {});
                    vek::network::SocketGlobals::deinit();
                }
            });
    }
    for (std::thread& thread: threads)
        thread.join();

    // The exchange comes after the threads are joined, so it shows the state that their calls left
    // behind.
    TestServer server;
    ASSERT_TRUE(server.isRunning());
    HttpClient client;
    ASSERT_TRUE(client.doGet(server.url("/ok")));
    EXPECT_EQ(readWholeBody(client), "hello");
}

} // namespace
