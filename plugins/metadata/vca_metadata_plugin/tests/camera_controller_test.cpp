// The camera controller against a simulated camera on loopback: the exact queries it sends,
// the rule tables it builds, and what it reports and keeps when the camera or network fails.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vca_sim/simulated_camera.h>
#include <vek/vca/camera_controller.h>

#include <vca_test/loopback_port.h>

namespace vek::vca {
namespace {

using namespace std::chrono_literals;
using vca_sim::AuthScheme;
using vca_sim::QueryFault;
using vca_sim::SimulatedCamera;

// These texts do two jobs: they name the request a fault applies to, and they are the exact query
// a test expects to find recorded. A change in order, case or punctuation therefore breaks both
// uses at once. Listing queries spell "Tcp" with a capital, while the single-rule queries further
// down spell it "tcp".
constexpr char kNamesQuery[] = "action=list&group=eventprofile.P*.name";
constexpr char kDescriptionsQuery[] = "action=list&group=eventprofile.P*.description";
constexpr char kStateQuery[] = "action=list&group=eventprofile.P*.enable";
constexpr char kTcpStateQuery[] = "action=list&group=eventprofile.P*.Notification.Tcp.enable";
constexpr char kCombinedQuery[] = "action=list&group=eventprofile.P*.name,eventprofile.P*.description,"
                                  "eventprofile.P*.enable,eventprofile.P*.Notification.Tcp.enable";
constexpr char kPortQuery[] = "action=list&group=Event.Notify.tcp.listenport";
// Meets both conditions of isGroupNotFoundAnswer: it starts with '#' and contains the not-found
// text. The tests send it through bodyFault, so it has to be recognised by its body and not by an
// error status. The group named at its end plays no part, which is why the same text also serves
// the other queries.
constexpr char kGroupNotFound[] = "#404 not found group parameter: eventprofile.P*.name\r\n";
// 1048576 bytes. The exchange test sends a body of exactly this size, which must be accepted, and
// one of 1048577 bytes, which must be refused.
constexpr qsizetype kBodyCap = 1024 * 1024;

// Passes the size explicitly, so a zero byte inside the data does not end the copy early.
std::string bytes(const QByteArray& data)
{
    return std::string(data.constData(), static_cast<std::size_t>(data.size()));
}

// One rule per blank-separated item, "key:ruleNumber:name:description:enabled:tcp".
std::string describe(const std::map<int, SupportedRule>& rules)
{
    // The map iterates in ascending key order, so the text does not depend on the order in which
    // the camera listed its rules.
    std::string text;
    for (const auto& [key, rule]: rules)
    {
        // The blank goes before every item but the first, so an empty table gives an empty string.
        // Cases that expect an emptied table rely on that.
        if (!text.empty())
            text += ' ';
        // Key and ruleNumber are both written because they can differ: an entry that
        // setTcpServerEnabled makes for rule 3 reads "3:0:::0:0". Empty texts leave their colons
        // standing, so rule 4 named "Pier" without a description reads "4:4:Pier::0:0".
        text += std::to_string(key) + ':' + std::to_string(rule.ruleNumber) + ':' + bytes(rule.name) + ':'
            + bytes(rule.description) + ':' + (rule.enabled ? '1' : '0') + ':'
            + (rule.tcpNotificationEnabled ? '1' : '0');
    }
    return text;
}

// Comparing the whole list, not just looking for one query, also catches requests that are
// surplus, missing or out of order.
std::vector<std::string> queries(const SimulatedCamera& camera)
{
    std::vector<std::string> sent;
    for (const vca_sim::CgiRequest& request: camera.requests())
        sent.push_back(request.query);
    return sent;
}

QString hostOf(const SimulatedCamera& camera)
{
    return QString::fromStdString(camera.httpHostPort());
}

// An empty body argument leaves fault.body untouched, so this helper cannot ask for an explicitly
// empty body. That takes bodyFault with "".
QueryFault statusFault(std::string query, int status, std::string body = {})
{
    QueryFault fault;
    fault.query = std::move(query);
    fault.status = status;
    if (!body.empty())
        fault.body = std::move(body);
    return fault;
}

// Sets the body even when it is empty, and leaves the status at the default of QueryFault. The
// exchange cases built this way expect status 200.
QueryFault bodyFault(std::string query, std::string body)
{
    QueryFault fault;
    fault.query = std::move(query);
    fault.body = std::move(body);
    return fault;
}

// The answer is given whole, status line and headers included, so it can be malformed on purpose:
// a wrong Content-Length, no HTTP at all, or an empty string for a connection closed without an
// answer.
QueryFault rawFault(std::string query, std::string answer)
{
    QueryFault fault;
    fault.query = std::move(query);
    fault.rawAnswer = std::move(answer);
    return fault;
}

// A rule of the simulated camera.
vca_sim::Rule simRule(int number, std::string name, std::string description = {}, bool enabled = false,
    bool tcpNotification = false)
{
    vca_sim::Rule rule;
    rule.number = number;
    rule.name = std::move(name);
    rule.description = std::move(description);
    rule.enabled = enabled;
    rule.tcpNotification = tcpNotification;
    return rule;
}

// The two rules have opposite switches, so a reader that mixed up "enable" and the notification
// switch, or rule 0 and rule 2, would produce a different table. The gap at number 1 tells rule
// numbers apart from positions in the list.
const std::vector<vca_sim::Rule> kInitialRules = {
    simRule(0, "Door", "Front", true, false),
    simRule(2, "Hall", "Back", false, true),
};
// The describe() text of kInitialRules. The two must change together, since prefillThenChangeRules
// asserts that reading the rules yields this table. Cases also use it as the expected result when
// a failed read has to keep what was there.
constexpr char kInitialTable[] = "0:0:Door:Front:1:0 2:2:Hall:Back:0:1";

vca_sim::CameraConfig configWithRules(std::vector<vca_sim::Rule> rules)
{
    vca_sim::CameraConfig config;
    config.rules = std::move(rules);
    return config;
}

// GoogleTest builds a new fixture for each test, so no rules, faults or controller state pass from
// one test to the next. Inside a test, loops over cases have to reset the camera and controller
// themselves. The controller is declared after the camera and is therefore destroyed before it.
class CameraControllerTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        // A fatal failure here keeps GoogleTest from running the test body, so no test works
        // against a camera that did not start. The address is taken only after the start.
        ASSERT_TRUE(camera.start(&error)) << error;
        controller.setIp(hostOf(camera));
    }

    // Fills the controller's table from the initial rules, then changes the camera's rules so
    // that a later read that keeps the old table is told apart from one that replaces it.
    void prefillThenChangeRules(std::vector<vca_sim::Rule> changed)
    {
        // This read sends the same four queries that cases put faults on. Faults of an earlier
        // case must be cleared before the call, and those of the current case added after it, or
        // the prefill itself would meet them.
        ASSERT_TRUE(controller.readSupportedRules2());
        ASSERT_EQ(describe(controller.supportedRules()), kInitialTable);
        camera.setRules(std::move(changed));
        // Comes last, so that the four prefill queries are gone and the caller's comparison with
        // queries(camera) sees just the read under test.
        camera.clearRequests();
    }

    SimulatedCamera camera{configWithRules(kInitialRules)};
    CameraController controller;
};

TEST_F(CameraControllerTest, CompletedExchangeGathersTheBodyFromTheCgiPath)
{
    const CameraController::CgiResult result = controller.sendCgiRequest(kNamesQuery);

    EXPECT_TRUE(result.completed);
    // The body arrives with its CR LF line ends intact; sendCgiRequest hands over raw bytes, and
    // cutting them into lines is left to splitCgiResponseLines.
    EXPECT_EQ(bytes(result.body), "eventprofile.P0.name=Door\r\neventprofile.P2.name=Hall\r\n");
    const std::vector<vca_sim::CgiRequest> requests = camera.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/nvc-cgi/admin/param.fcgi");
    EXPECT_EQ(requests[0].query, kNamesQuery);
}

TEST_F(CameraControllerTest, OnlyStatus200CompletesAnExchange)
{
    struct Case
    {
        const char* reason;
        QueryFault fault;
        bool completed;
        // Empty for each case that does not complete, even where the camera did send a body, as
        // with 401 and 500. A caller can therefore not mistake error text for parameters.
        std::string body;
        CgiFailure failure;
        // Tells how far the exchange came. It stays 200 when the head was good but the body was
        // too large or cut short, and is 0 when no usable HTTP head was read.
        int status;
    };
    // The cut answer announces 40 bytes and delivers the 5 of "Event", so the close comes 35 bytes
    // early and must not pass for a normal end. Status 204 is in the list because completion means
    // exactly 200, not any success code.
    const std::vector<Case> cases = {
        {"refused login with a body", statusFault(kPortQuery, 401, "#401 unauthorized\r\n"), false, "",
            CgiFailure::status, 401},
        {"no such page", statusFault(kPortQuery, 404), false, "", CgiFailure::status, 404},
        {"server error with a body", statusFault(kPortQuery, 500, "#500 internal\r\n"), false, "",
            CgiFailure::status, 500},
        {"redirect", statusFault(kPortQuery, 302), false, "", CgiFailure::status, 302},
        {"another success code", statusFault(kPortQuery, 204), false, "", CgiFailure::status, 204},
        {"body of exactly the cap", bodyFault(kPortQuery, std::string(kBodyCap, 'x')), true,
            std::string(kBodyCap, 'x'), CgiFailure::none, 200},
        {"body one byte over the cap", bodyFault(kPortQuery, std::string(kBodyCap + 1, 'x')), false, "",
            CgiFailure::bodyTooLarge, 200},
        {"empty 200 answer", bodyFault(kPortQuery, ""), true, "", CgiFailure::none, 200},
        {"body cut by a close", rawFault(kPortQuery, "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\nEvent"),
            false, "", CgiFailure::cutShort, 200},
        {"not an HTTP answer", rawFault(kPortQuery, "#200 OK\r\n"), false, "", CgiFailure::notHttp, 0},
        {"closed without an answer", rawFault(kPortQuery, ""), false, "", CgiFailure::notHttp, 0},
        // The folded line after the answers with headers before it (libcurl 7.88 read freed
        // memory here).
        {"first header line folded", rawFault(kPortQuery, "HTTP/1.1 200 OK\r\n :\r\n\r\n"), false, "",
            CgiFailure::notHttp, 0},
    };
    for (const Case& c: cases)
    {
        // All cases use kPortQuery, so the fault of the previous case has to go before the next
        // one is added.
        camera.clearQueryFaults();
        camera.addQueryFault(c.fault);
        const CameraController::CgiResult result = controller.sendCgiRequest(kPortQuery);
        EXPECT_EQ(result.completed, c.completed) << c.reason;
        EXPECT_EQ(bytes(result.body), c.body) << c.reason;
        EXPECT_EQ(result.outcome.failure, c.failure) << c.reason;
        EXPECT_EQ(result.outcome.status, c.status) << c.reason;
        // The outcome is available twice, in the returned result and from the controller. Methods
        // such as readTcpServerPort return just a bool, so for them lastCgiOutcome is how a test
        // learns the reason.
        EXPECT_EQ(controller.lastCgiOutcome().failure, c.failure) << c.reason;
    }

    // Whatever went before, the same controller still completes a plain exchange.
    camera.clearQueryFaults();
    EXPECT_TRUE(controller.sendCgiRequest(kPortQuery).completed);
}

TEST_F(CameraControllerTest, RefusedConnectionAndMissingHostFailEveryCommand)
{
    // Not a stopped camera's port: another test running at the same time could take that.
    const vca_test::LoopbackPort refusing(/*listening*/ false);
    ASSERT_NE(refusing.port(), 0);
    CameraController refused(QStringLiteral("127.0.0.1:%1").arg(refusing.port()));
    CameraController noHost; // the URL is the query alone
    // Goes over pointers, so that the calls act on the two controllers themselves and not on
    // copies. noHost is used again after the loop.
    for (CameraController* c: {&refused, &noHost})
    {
        const std::string which = c == &refused ? "refused" : "no host";
        EXPECT_FALSE(c->sendCgiRequest(kPortQuery).completed) << which;
        // Both controllers fail every command, but for different reasons: one has an address where
        // the connection is refused, the other has no address to connect to.
        EXPECT_EQ(
            c->lastCgiOutcome().failure, c == &refused ? CgiFailure::unreachable : CgiFailure::noAddress)
            << which;
        EXPECT_FALSE(c->readSupportedRules()) << which;
        EXPECT_FALSE(c->readSupportedRules2()) << which;
        EXPECT_FALSE(c->readSupportedRulesState()) << which;
        EXPECT_FALSE(c->readTcpServerEnabled(0)) << which;
        EXPECT_FALSE(c->readTcpServerPort()) << which;
        // 13 s is a valid interval, so the false result comes from the failed exchange and not
        // from the range check.
        EXPECT_FALSE(c->setHeartbeat({.interval = 13s, .enabled = true})) << which;
        EXPECT_EQ(c->tcpServerPort(), 0) << which;
        // Also covers readTcpServerEnabled(0) above: a failed read must not leave an entry for
        // rule 0 behind.
        EXPECT_TRUE(c->supportedRules().empty()) << which;
    }

    // An address set later is enough. The failures before it leave nothing in the controller that
    // blocks the next exchange.
    noHost.setIp(hostOf(camera));
    EXPECT_TRUE(noHost.readTcpServerPort());
    EXPECT_EQ(noHost.tcpServerPort(), camera.notificationPort());
}

TEST_F(CameraControllerTest, SetReadTimeoutBoundsTheWaitForTheHead)
{
    QueryFault slowHead;
    slowHead.query = kPortQuery;
    // Chosen to lie between the time-outs under test: longer than the 1 s set at the end, shorter
    // than the default. The fault is added once and applies to all three exchanges.
    slowHead.headDelay = 3s;
    camera.addQueryFault(slowHead);

    // The default head time-out outlasts the delay ...
    EXPECT_TRUE(controller.sendCgiRequest(kPortQuery).completed);

    // ... so does one whose milliseconds overflow 32 bits (it must not wrap to 704 ms) ...
    controller.setReadTimeout(4294968s);
    // 4294968 s are 4294968000 ms, and 2^32 is 4294967296, which leaves 704. A wrapped time-out of
    // 704 ms would end before the 3 s delay, so this exchange would fail.
    EXPECT_TRUE(controller.sendCgiRequest(kPortQuery).completed);

    // ... a shorter one set on the controller does not.
    controller.setReadTimeout(1s);
    const CameraController::CgiResult result = controller.sendCgiRequest(kPortQuery);
    EXPECT_FALSE(result.completed);
    EXPECT_TRUE(result.body.isEmpty());
    EXPECT_EQ(result.outcome.failure, CgiFailure::timedOut);
}

TEST_F(CameraControllerTest, StalledBodyEndsAfterTheBodyTimeoutNotTheHeadTimeout)
{
    // Fetched before the stall is set up. It shows that the camera has something to send for this
    // query, without which an empty body later on would prove nothing.
    const std::string fullAnswer = bytes(controller.sendCgiRequest(kNamesQuery).body);
    QueryFault stall;
    stall.query = kNamesQuery;
    stall.stallInBody = true;
    camera.addQueryFault(stall);

    // A 30 s head time-out must not stretch the 5 s wait for body data.
    controller.setReadTimeout(30s);
    const auto start = std::chrono::steady_clock::now();
    const CameraController::CgiResult result = controller.sendCgiRequest(kNamesQuery);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    // Lies between the two time-outs: well above 5 s to leave room for a slow machine, and below
    // 30 s, so that a wait governed by the head time-out fails the check.
    EXPECT_LT(elapsed, 25s);
    ASSERT_FALSE(fullAnswer.empty());
    // Part of the answer is no answer: taking it would drop the rules behind the cut.
    EXPECT_FALSE(result.completed);
    EXPECT_TRUE(result.body.isEmpty()) << "body: " << bytes(result.body);
    // A stall in the body is reported with the same value as a late head; the outcome does not
    // tell the two apart.
    EXPECT_EQ(result.outcome.failure, CgiFailure::timedOut);

    // The stalled connection is given up; the next exchange gets an answer.
    EXPECT_TRUE(controller.readTcpServerPort());
}

TEST(CameraControllerAuthTest, CredentialsAnswerBasicAndDigestChallenges)
{
    struct Case
    {
        const char* reason;
        AuthScheme scheme;
        bool withCredentials;
        QString password;
        bool completed;
    };
    const std::vector<Case> cases = {
        {"basic, right password", AuthScheme::basic, true, "s3cret", true},
        {"digest, right password", AuthScheme::digest, true, "s3cret", true},
        {"basic, wrong password", AuthScheme::basic, true, "guess", false},
        {"digest, wrong password", AuthScheme::digest, true, "guess", false},
        {"digest, no credentials", AuthScheme::digest, false, "", false},
        {"no login asked, credentials unused", AuthScheme::none, true, "anything", true},
    };
    for (const Case& c: cases)
    {
        // Each case gets its own camera and controller, so a login that succeeded in one case
        // cannot help the next.
        vca_sim::CameraConfig config;
        config.auth = c.scheme;
        config.user = "admin";
        config.password = "s3cret";
        SimulatedCamera camera(config);
        ASSERT_TRUE(camera.start()) << c.reason;

        // The one-argument constructor leaves the controller without credentials, which is a
        // different case from giving it a wrong password.
        CameraController controller = c.withCredentials
            ? CameraController(hostOf(camera), "admin", c.password)
            : CameraController(hostOf(camera));
        EXPECT_EQ(controller.readTcpServerPort(), c.completed) << c.reason;
        // After a refused login the port must still be 0, its value in a controller that has read
        // none.
        EXPECT_EQ(controller.tcpServerPort(), c.completed ? camera.notificationPort() : 0) << c.reason;
    }
}

// Whoever answers on the camera's address after the camera asked for Digest gets no Basic
// answer, that is no password, from controllers that share the camera's login history.
TEST(CameraControllerAuthTest, BasicIsNeverAnsweredOnceTheCameraAskedForDigest)
{
    vca_sim::CameraConfig config;
    config.user = "admin";
    config.password = "s3cret";
    struct Case
    {
        const char* reason;
        AuthScheme first;
        bool firstSucceeds;
        bool basicAnswered; //< by the later Basic camera on the same address
    };
    const std::vector<Case> cases = {
        {"only ever Basic", AuthScheme::basic, true, true},
        {"no login asked before", AuthScheme::none, true, true},
        {"Digest before", AuthScheme::digest, true, false},
        {"Digest before, its login refused", AuthScheme::digest, false, false},
    };
    for (const Case& c: cases)
    {
        // Declared before the history, whose callback holds a reference to it, so that the counter
        // is destroyed after the history.
        int refusals = 0;
        const auto history = std::make_shared<LoginHistory>([&refusals] { ++refusals; });

        config.auth = c.first;
        config.httpPort = 0;
        auto camera = std::make_unique<SimulatedCamera>(config);
        ASSERT_TRUE(camera->start()) << c.reason;
        const QString address = hostOf(*camera);
        {
            // The block ends this controller before the second one is made. What the later one
            // knows about the camera can then have come only through the shared history.
            CameraController first(address, "admin", c.firstSucceeds ? "s3cret" : "guess");
            first.setLoginHistory(history);
            EXPECT_EQ(first.readTcpServerPort(), c.firstSucceeds) << c.reason;
        }
        // The challenge alone counts, not a successful login: the case with the wrong password
        // must also leave digestSeen() true.
        EXPECT_EQ(history->digestSeen(), c.first == AuthScheme::digest) << c.reason;

        // Another server takes the address and asks for Basic. (The camera changes its login
        // rather than giving up its port, which another process could take meanwhile.)
        camera->setAuth(AuthScheme::basic);
        // Drops the requests of the first controller, so that the counts below belong to the later
        // one alone.
        camera->clearRequests();
        const SimulatedCamera& basic = *camera;
        CameraController later(address, "admin", "s3cret");
        later.setLoginHistory(history);
        // Two reads show that the decision lasts. When Basic is refused, each read sends one
        // request without a login and calls the callback once, giving 2 requests and 2 refusals.
        // When it is answered, the requests are one challenged and two authorized, 3 in all.
        for (int i = 0; i < 2; ++i)
        {
            EXPECT_EQ(later.readTcpServerPort(), c.basicAnswered) << c.reason;
            EXPECT_EQ(
                later.lastCgiOutcome().failure, c.basicAnswered ? CgiFailure::none : CgiFailure::basicRefused)
                << c.reason;
        }
        const std::vector<vca_sim::CgiRequest> requests = basic.requests();
        const auto authorized = std::count_if(requests.begin(), requests.end(),
            [](const vca_sim::CgiRequest& request) { return request.authorized; });
        EXPECT_EQ(authorized, c.basicAnswered ? 2 : 0) << c.reason << ": the Basic login got the password";
        // Answered: the first query is challenged, the second carries Basic at once.
        EXPECT_EQ(requests.size(), c.basicAnswered ? 3U : 2U) << c.reason;
        EXPECT_EQ(refusals, c.basicAnswered ? 0 : 2) << c.reason;
    }
}

TEST(CameraControllerAuthTest, AControllerAloneKeepsItsOwnLoginHistory)
{
    vca_sim::CameraConfig config;
    config.auth = AuthScheme::digest;
    config.user = "admin";
    config.password = "s3cret";
    // Held by pointer so that it can be destroyed in mid-test and its port passed on to a second
    // camera.
    auto camera = std::make_unique<SimulatedCamera>(config);
    ASSERT_TRUE(camera->start());
    CameraController controller(hostOf(*camera), "admin", "s3cret");
    // Must succeed, because this exchange is what puts the Digest challenge into the controller's
    // own history. No history is set from outside in this test.
    ASSERT_TRUE(controller.readTcpServerPort());

    config.auth = AuthScheme::basic;
    // The port has to be read before reset() destroys the camera, and reset() has to come before
    // the new camera starts, since both use the same port.
    config.httpPort = camera->httpPort();
    camera.reset();
    SimulatedCamera basic(config);
    ASSERT_TRUE(basic.start());
    CameraController copy = controller; //< Copies share it.
    EXPECT_FALSE(copy.readTcpServerPort());
    // Asked of the original although the copy did the reading, so the last outcome is shared
    // between them as well as the history.
    EXPECT_EQ(controller.lastCgiOutcome().failure, CgiFailure::basicRefused);
    // The status shows that the new server was reached and asked for a login; it was the
    // controller that declined to answer.
    EXPECT_EQ(controller.lastCgiOutcome().status, 401);
    for (const vca_sim::CgiRequest& request: basic.requests())
        EXPECT_FALSE(request.authorized) << request.query;
}

TEST(CameraControllerAuthTest, CredentialsSetLaterOnACopyServeTheOriginal)
{
    vca_sim::CameraConfig config;
    config.auth = AuthScheme::digest;
    config.user = "admin";
    config.password = "s3cret";
    SimulatedCamera camera(config);
    ASSERT_TRUE(camera.start());

    CameraController original(hostOf(camera));
    // Has to fail first. Otherwise the success below would not show that the credentials given to
    // the copy made the difference.
    EXPECT_FALSE(original.readTcpServerPort());

    CameraController copy = original;
    copy.setUserPassword("admin", "s3cret");
    EXPECT_TRUE(original.readTcpServerPort());
    EXPECT_TRUE(original.user().isEmpty()) << "only the copy's own text changes";
}

TEST_F(CameraControllerTest, SetIpOnACopyRedirectsTheOriginalAndKeepsState)
{
    SimulatedCamera other{configWithRules({simRule(7, "Elsewhere")})};
    ASSERT_TRUE(other.start());
    ASSERT_TRUE(controller.readSupportedRules2());
    ASSERT_TRUE(controller.readTcpServerPort());
    const std::uint16_t port = controller.tcpServerPort();
    // Empties the record, so that any request found here later must have been sent after the
    // address changed.
    camera.clearRequests();

    CameraController copy = controller;
    copy.setIp(hostOf(other)); // an address with a port, used verbatim
    EXPECT_TRUE(controller.sendCgiRequest(kNamesQuery).completed);

    EXPECT_TRUE(camera.requests().empty());
    EXPECT_EQ(queries(other), std::vector<std::string>{kNamesQuery});
    // The original now talks to the other camera while its own address text still names the first
    // one. The connection is shared by copies; the address text, the rule table and the port are
    // held by each object.
    EXPECT_EQ(controller.ip(), hostOf(camera));
    EXPECT_EQ(copy.ip(), hostOf(other));
    // The request that went to the other camera was a bare sendCgiRequest, which does not touch
    // the table, so rule 7 does not show up here.
    EXPECT_EQ(describe(controller.supportedRules()), kInitialTable);
    EXPECT_EQ(controller.tcpServerPort(), port);
    EXPECT_TRUE(copy.supportedRules().size() == 2 && copy.tcpServerPort() == port)
        << "a copy starts with the original's table and port";
}

TEST_F(CameraControllerTest, ReadSupportedRules2SendsFourQueriesAndSkipsFailedOnes)
{
    // In the order of sending. Expected lists are cut from the front of this one, so reordering
    // the queries in the controller means reordering them here.
    const std::vector<std::string> allFour = {kNamesQuery, kDescriptionsQuery, kStateQuery, kTcpStateQuery};
    QueryFault slowHead;
    slowHead.query = kStateQuery;
    slowHead.headDelay = 3s;

    struct Case
    {
        const char* reason;
        std::vector<QueryFault> faults;
        bool result;
        std::string table;
        // A failed query does not stop the sequence, so those cases still expect 4. A
        // no-such-group answer ends it at once: at the descriptions, the second query, just 2 are
        // sent and the table is emptied.
        std::size_t queriesSent;
    };
    // The read builds a new table and does not patch the old one. When the enable query times out,
    // Gate reads 0 although the camera has it on, and no old value is carried over. When the names
    // fail, the other answers still describe rules 1 and 4, but unnamed, so none is left and the
    // old table stays.
    const std::vector<Case> cases = {
        {"all answered", {}, true, "1:1:Gate:Side:1:1 4:4:Pier::0:0", 4},
        {"description 404: empty descriptions", {statusFault(kDescriptionsQuery, 404)}, true,
            "1:1:Gate::1:1 4:4:Pier::0:0", 4},
        {"enable query timed out: rules read as off", {slowHead}, true, "1:1:Gate:Side:0:1 4:4:Pier::0:0", 4},
        {"name query fails: no named rule, table kept", {statusFault(kNamesQuery, 500, "#500 busy\r\n")},
            false, kInitialTable, 4},
        {"empty name answer: table kept", {bodyFault(kNamesQuery, "")}, false, kInitialTable, 4},
        {"no such group at the names", {bodyFault(kNamesQuery, kGroupNotFound)}, true, "", 1},
        {"no such group at the descriptions", {bodyFault(kDescriptionsQuery, kGroupNotFound)}, true, "", 2},
        {"no such group at the enables", {bodyFault(kStateQuery, kGroupNotFound)}, true, "", 3},
        {"no such group at the notification", {bodyFault(kTcpStateQuery, kGroupNotFound)}, true, "", 4},
    };
    for (const Case& c: cases)
    {
        // A new controller also brings back the default time-out, so the prefill is not subject to
        // the 1 s that the previous case set.
        controller = CameraController(hostOf(camera));
        camera.setRules(kInitialRules);
        camera.clearQueryFaults();
        prefillThenChangeRules({
            simRule(1, "Gate", "Side", true, true),
            simRule(4, "Pier"),
        });
        for (const QueryFault& fault: c.faults)
            camera.addQueryFault(fault);
        // Below the 3 s head delay, so the slow enable query fails. Set after the prefill, which
        // needs no such limit.
        controller.setReadTimeout(1s);

        EXPECT_EQ(controller.readSupportedRules2(), c.result) << c.reason;
        EXPECT_EQ(describe(controller.supportedRules()), c.table) << c.reason;
        camera.waitForRequests(c.queriesSent, 10s); // a timed-out request may be recorded late
        EXPECT_EQ(queries(camera), std::vector<std::string>(allFour.begin(), allFour.begin() + c.queriesSent))
            << c.reason;
    }
}

TEST_F(CameraControllerTest, ReadSupportedRulesReplacesTheTableWithItsNamedRules)
{
    struct Case
    {
        const char* reason;
        // Without a value no fault is added, and the simulated camera answers from its rules.
        std::optional<QueryFault> fault;
        bool result;
        std::string table;
    };
    // In the third case the "colour" line alone creates rule 4, "Yes" leaves it off, and of the
    // two names "Four" comes last and stays. Rule 6 never gets a name and is dropped, whatever its
    // switch reads as. A line without '=', such as "nonsense", has no rule number and is skipped.
    // With no named rule left the read returns false.
    const std::vector<Case> cases = {
        {"camera's own answer", {}, true, "5:5:Gate:Side:1:1"},
        {"unnamed rule 1 dropped",
            bodyFault(kCombinedQuery,
                "eventprofile.P0.name=Door\r\neventprofile.P0.description=Front\r\n"
                "eventprofile.P0.enable=yes\r\neventprofile.P0.Notification.Tcp.enable=no\r\n"
                "eventprofile.P1.enable=yes\r\n"),
            true, "0:0:Door:Front:1:0"},
        {"other field creates the rule; Yes is not yes; later line wins",
            bodyFault(kCombinedQuery,
                "eventprofile.P4.colour=red\r\neventprofile.P4.enable=Yes\r\n"
                "eventprofile.P4.name=Old\r\neventprofile.P4.name=Four\r\n"
                "eventprofile.P6.enable=yes \r\n"),
            true, "4:4:Four::0:0"},
        {"no rule has a name: table kept",
            bodyFault(kCombinedQuery, "eventprofile.P0.enable=yes\r\nnonsense\r\n"), false, kInitialTable},
        {"no such group: table emptied", bodyFault(kCombinedQuery, kGroupNotFound), true, ""},
        {"not found text without #: an ordinary answer",
            bodyFault(kCombinedQuery, "not found group parameter\r\n"), false, kInitialTable},
        {"refused login: table kept", statusFault(kCombinedQuery, 401), false, kInitialTable},
        {"empty answer: table kept", bodyFault(kCombinedQuery, ""), false, kInitialTable},
    };
    for (const Case& c: cases)
    {
        controller = CameraController(hostOf(camera));
        camera.setRules(kInitialRules);
        camera.clearQueryFaults();
        prefillThenChangeRules({simRule(5, "Gate", "Side", true, true)});
        if (c.fault)
            camera.addQueryFault(*c.fault);

        EXPECT_EQ(controller.readSupportedRules(), c.result) << c.reason;
        EXPECT_EQ(describe(controller.supportedRules()), c.table) << c.reason;
        // This reader gets by with a single combined query, where readSupportedRules2 sends four.
        EXPECT_EQ(queries(camera), std::vector<std::string>{kCombinedQuery}) << c.reason;
    }
}

TEST_F(CameraControllerTest, PerFieldReadersRefreshOneFieldAndKeepTheOthers)
{
    struct Reader
    {
        const char* name;
        // A pointer to member function, so that one test body can drive all three readers.
        bool (CameraController::*read)();
        const char* query;
        // The set of rules comes from the answer, the other fields from the old table. For the
        // names, rule 0 becomes "Porte" but keeps "Front" and 1:0, rule 2 disappears because the
        // answer does not list it, and rule 3 starts with empty text and both switches off.
        std::string refreshedTable;
    };
    // Camera now: rule 0 renamed, disabled, notifying; rule 2 gone; rule 3 new and enabled.
    const std::vector<Reader> readers = {
        {"names", &CameraController::readSupportedRulesNames, kNamesQuery,
            "0:0:Porte:Front:1:0 3:3:Quai::0:0"},
        {"state", &CameraController::readSupportedRulesState, kStateQuery, "0:0:Door:Front:0:0 3:3:::1:0"},
        {"notification", &CameraController::readSupportedRulesTcpNotificationState, kTcpStateQuery,
            "0:0:Door:Front:1:1 3:3:::0:0"},
    };
    struct Outcome
    {
        const char* name;
        // A function and not a ready fault, because the fault needs the query of the reader it is
        // combined with. The lambdas below capture nothing and so convert to this pointer type.
        std::optional<QueryFault> (*fault)(const char* query);
        bool result;
        bool refreshed; //< else: the table is kept, or emptied when `emptied`
        bool emptied;
    };
    const std::vector<Outcome> outcomes = {
        {"answered", [](const char*) { return std::optional<QueryFault>(); }, true, true, false},
        {"server error", [](const char* q) { return std::optional<QueryFault>(statusFault(q, 500, "#500")); },
            false, false, false},
        {"no such group",
            [](const char* q) { return std::optional<QueryFault>(bodyFault(q, kGroupNotFound)); }, true,
            false, true},
    };
    for (const Reader& reader: readers)
    {
        for (const Outcome& outcome: outcomes)
        {
            const std::string what = std::string(reader.name) + ", " + outcome.name;
            controller = CameraController(hostOf(camera));
            camera.setRules(kInitialRules);
            camera.clearQueryFaults();
            // Rule 0 changes in all its fields, not just the one being read. "Avant" must not show
            // up in any expected table, since none of these readers asks for descriptions.
            prefillThenChangeRules({
                simRule(0, "Porte", "Avant", false, true),
                simRule(3, "Quai", "", true, false),
            });
            if (const auto fault = outcome.fault(reader.query))
                camera.addQueryFault(*fault);

            // The outer parentheses are needed because a call binds more tightly than the .*
            // operator.
            EXPECT_EQ((controller.*reader.read)(), outcome.result) << what;
            const std::string expected = outcome.refreshed
                ? reader.refreshedTable
                : (outcome.emptied ? std::string() : std::string(kInitialTable));
            EXPECT_EQ(describe(controller.supportedRules()), expected) << what;
            EXPECT_EQ(queries(camera), std::vector<std::string>{reader.query}) << what;
        }
    }
}

TEST_F(CameraControllerTest, StateReaderOnAFreshControllerKnowsOnlyTheEnabledFlags)
{
    camera.setRules({simRule(0, "Door"), simRule(2, "Hall", "", true)});

    // Succeeds although no rule has a name. The demand for a named rule applies to
    // readSupportedRules and readSupportedRules2, not to this reader.
    EXPECT_TRUE(controller.readSupportedRulesState());
    EXPECT_EQ(describe(controller.supportedRules()), "0:0:::0:0 2:2:::1:0");
}

TEST_F(CameraControllerTest, ReadRulesFillsTheCallersTableOrEmptiesTheOwnOnNoSuchGroup)
{
    // Gives the controller's own table a known content, so that the later checks can tell whether
    // readRules left it alone or emptied it.
    ASSERT_TRUE(controller.readSupportedRules2());
    SupportedRule staleRule;
    staleRule.name = "stale";
    staleRule.ruleNumber = 9;
    const std::map<int, SupportedRule> stale = {{9, staleRule}};

    // Unnamed rules stay; the controller's own table is not touched.
    std::map<int, SupportedRule> rules = stale;
    EXPECT_TRUE(controller.readRules(kStateQuery, rules));
    // Entry 9 is gone, so the caller's table is replaced and not merged. Names are empty because
    // the state query returns nothing but switches.
    EXPECT_EQ(describe(rules), "0:0:::1:0 2:2:::0:0");
    EXPECT_EQ(describe(controller.supportedRules()), kInitialTable);

    // An answer of no rule parameter still replaces the caller's table.
    camera.addQueryFault(bodyFault(kStateQuery, "eventprofile.P3=x\r\nnothing here\r\n"));
    rules = stale;
    // "eventprofile.P3=x" has just two key parts and "nothing here" has no '=', so
    // parseCgiParameterLine gives -1 for both and no rule is made. The call returns false, yet the
    // caller's table has been emptied, unlike after a failed exchange.
    EXPECT_FALSE(controller.readRules(kStateQuery, rules));
    EXPECT_TRUE(rules.empty());

    // A failed exchange changes nothing.
    camera.clearQueryFaults();
    camera.addQueryFault(statusFault(kStateQuery, 500));
    rules = stale;
    EXPECT_FALSE(controller.readRules(kStateQuery, rules));
    EXPECT_EQ(describe(rules), "9:9:stale::0:0");
    EXPECT_EQ(describe(controller.supportedRules()), kInitialTable);

    // No such group: the controller's table goes, the caller's stays.
    camera.clearQueryFaults();
    camera.addQueryFault(bodyFault(kStateQuery, kGroupNotFound));
    // The caller's table still holds the stale rule, as the failed exchange before this did not
    // change it. The return value is true even though no rule was read: no such group counts as an
    // answer.
    EXPECT_TRUE(controller.readRules(kStateQuery, rules));
    EXPECT_EQ(describe(rules), "9:9:stale::0:0");
    EXPECT_TRUE(controller.supportedRules().empty());
}

TEST_F(CameraControllerTest, SetTcpServerEnabledRecordsTheSwitchWhateverTheAnswer)
{
    struct Case
    {
        const char* reason;
        int rule;
        bool enable;
        std::optional<int> failStatus;
        bool result;
        std::string query;
        // The controller's view, which can depart from the camera's. After the 500 it lists rule 5
        // as notifying, while the camera has no such rule. Fields that this call does not know
        // stay at their defaults, the rule number among them.
        std::string table;
        // One digit per rule the camera has, in the order 0, 2. "01" is the starting state, so it
        // marks the cases in which the camera did not take the change.
        std::string cameraSwitches; //< the camera's notification switches of rules 0 and 2
    };
    const std::vector<Case> cases = {
        {"acknowledged switch-off of a known rule", 2, false, {}, true,
            "action=update&group=eventprofile.P2.Notification.tcp&enable=no",
            "0:0:Door:Front:1:0 2:2:Hall:Back:0:0", "00"},
        {"acknowledged switch-on", 0, true, {}, true,
            "action=update&group=eventprofile.P0.Notification.tcp&enable=yes",
            "0:0:Door:Front:1:1 2:2:Hall:Back:0:1", "11"},
        {"camera has no rule 3: refused, still recorded", 3, false, {}, false,
            "action=update&group=eventprofile.P3.Notification.tcp&enable=no",
            "0:0:Door:Front:1:0 2:2:Hall:Back:0:1 3:0:::0:0", "01"},
        {"status 500 on a new rule: entry made with number 0", 5, true, 500, false,
            "action=update&group=eventprofile.P5.Notification.tcp&enable=yes",
            "0:0:Door:Front:1:0 2:2:Hall:Back:0:1 5:0:::0:1", "01"},
    };
    for (const Case& c: cases)
    {
        controller = CameraController(hostOf(camera));
        camera.setRules(kInitialRules);
        camera.clearQueryFaults();
        ASSERT_TRUE(controller.readSupportedRules2());
        camera.clearRequests();
        if (c.failStatus)
            camera.addQueryFault(statusFault(c.query, *c.failStatus, "#500 busy\r\n"));

        EXPECT_EQ(controller.setTcpServerEnabled(c.rule, c.enable), c.result) << c.reason;
        EXPECT_EQ(queries(camera), std::vector<std::string>{c.query}) << c.reason;
        EXPECT_EQ(describe(controller.supportedRules()), c.table) << c.reason;
        std::string switches;
        for (const vca_sim::Rule& rule: camera.rules())
            switches += rule.tcpNotification ? '1' : '0';
        EXPECT_EQ(switches, c.cameraSwitches) << c.reason;
    }
}

TEST_F(CameraControllerTest, ReadTcpServerEnabledSetsOnlyFromAValue)
{
    struct Case
    {
        const char* reason;
        int rule;
        // No value and an empty string mean different things here: the first lets the camera
        // answer by itself, the second forces an answer with an empty body.
        std::optional<std::string> answer;
        bool result;
        // Each case starts from an empty table, so an entry can only come from this read. A failed
        // read must leave the table empty and not add a rule that is off.
        std::string table;
    };
    const std::vector<Case> cases = {
        {"camera's own answer, on", 2, {}, true, "2:0:::0:1"},
        {"camera's own answer, off", 0, {}, true, "0:0:::0:0"},
        {"unknown rule: error answer", 7, {}, false, ""},
        {"Yes is off", 1, "eventprofile.P1.Notification.Tcp.enable=Yes\r\n", true, "1:0:::0:0"},
        {"empty answer", 0, "", false, ""},
    };
    for (const Case& c: cases)
    {
        controller = CameraController(hostOf(camera));
        camera.clearRequests();
        camera.clearQueryFaults();
        // The lower-case "tcp" is what the controller sends for a single rule. kTcpStateQuery,
        // which asks for all rules, has "Tcp", so the two cannot share a text.
        const std::string query =
            "action=list&group=eventprofile.P" + std::to_string(c.rule) + ".Notification.tcp.enable";
        if (c.answer)
            camera.addQueryFault(bodyFault(query, *c.answer));

        EXPECT_EQ(controller.readTcpServerEnabled(c.rule), c.result) << c.reason;
        EXPECT_EQ(describe(controller.supportedRules()), c.table) << c.reason;
        EXPECT_EQ(queries(camera), std::vector<std::string>{query}) << c.reason;
    }

    // A switched-on entry is switched off again by a later read.
    ASSERT_TRUE(controller.readTcpServerEnabled(2));
    // The fault left from the last case belongs to the query of rule 0, so this read of rule 2 got
    // the camera's own answer.
    ASSERT_EQ(describe(controller.supportedRules()), "2:0:::0:1");
    camera.addQueryFault(bodyFault("action=list&group=eventprofile.P2.Notification.tcp.enable",
        "eventprofile.P2.Notification.Tcp.enable=no\r\n"));
    EXPECT_TRUE(controller.readTcpServerEnabled(2));
    EXPECT_EQ(describe(controller.supportedRules()), "2:0:::0:0");
}

TEST_F(CameraControllerTest, ReadTcpServerPortStoresOnlyAPortInRange)
{
    ASSERT_TRUE(controller.readTcpServerPort());
    EXPECT_EQ(controller.tcpServerPort(), camera.notificationPort());
    EXPECT_EQ(queries(camera), std::vector<std::string>{kPortQuery});

    struct Case
    {
        const char* reason;
        std::string answer;
        bool result;
        std::uint16_t port; //< after a baseline of 4321
    };
    // 65616 is 65536 + 80, so a conversion that cut the number to 16 bits would store 80 and
    // report success. "0x50" is 80 in hexadecimal and "80a" starts with a valid number; both must
    // be refused as a whole.
    const std::vector<Case> cases = {
        {"highest port", "Event.Notify.tcp.listenport=65535\r\n", true, 65535},
        {"lowest port", "Event.Notify.tcp.listenport=1\r\n", true, 1},
        {"zero", "Event.Notify.tcp.listenport=0\r\n", false, 4321},
        {"one above the range", "Event.Notify.tcp.listenport=65536\r\n", false, 4321},
        {"would wrap to port 80", "Event.Notify.tcp.listenport=65616\r\n", false, 4321},
        {"negative", "Event.Notify.tcp.listenport=-1\r\n", false, 4321},
        {"not a number", "Event.Notify.tcp.listenport=80a\r\n", false, 4321},
        {"hexadecimal", "Event.Notify.tcp.listenport=0x50\r\n", false, 4321},
        {"no =", "#404 not found group parameter\r\n", false, 4321},
        {"empty value", "Event.Notify.tcp.listenport=\r\n", false, 4321},
    };
    for (const Case& c: cases)
    {
        // The fault has to go first, or the baseline read below would receive the answer of the
        // previous case. The baseline is read again each time because successful cases overwrite
        // the port.
        camera.clearQueryFaults();
        camera.setReportedNotificationPort("4321");
        ASSERT_TRUE(controller.readTcpServerPort());
        ASSERT_EQ(controller.tcpServerPort(), 4321);

        camera.addQueryFault(bodyFault(kPortQuery, c.answer));
        EXPECT_EQ(controller.readTcpServerPort(), c.result) << c.reason;
        EXPECT_EQ(controller.tcpServerPort(), c.port) << c.reason;
    }

    camera.clearQueryFaults();
    camera.addQueryFault(statusFault(kPortQuery, 500, "Event.Notify.tcp.listenport=9000\r\n"));
    EXPECT_FALSE(controller.readTcpServerPort()) << "status 500 with a port in its body";
    // The status decides before the body is looked at: 9000 is a valid port and still must not be
    // stored.
    EXPECT_EQ(controller.tcpServerPort(), 4321);
}

TEST_F(CameraControllerTest, SetHeartbeatSendsOnlyValidIntervals)
{
    struct Case
    {
        const char* reason;
        // The accepted range runs from 1 to 300 seconds, both ends included; the cases test both
        // ends and a value just outside each.
        Heartbeat heartbeat;
        std::optional<int> failStatus;
        bool result;
        // A refused interval must be caught before anything is sent. It is not enough that the
        // method returns false.
        std::string query; //< empty: nothing sent
    };
    const std::vector<Case> cases = {
        {"zero", {.interval = 0s, .enabled = true}, {}, false, ""},
        {"negative", {.interval = -13s, .enabled = true}, {}, false, ""},
        {"above 300", {.interval = 301s, .enabled = true}, {}, false, ""},
        {"lowest", {.interval = 1s, .enabled = true}, {}, true,
            "action=update&group=Event.Rule.health&tcp=yes&enable=yes&interval=1"},
        {"highest, switched off", {.interval = 300s, .enabled = false}, {}, true,
            "action=update&group=Event.Rule.health&tcp=yes&enable=no&interval=300"},
        {"the manager's", {.interval = 13s, .enabled = true}, {}, true,
            "action=update&group=Event.Rule.health&tcp=yes&enable=yes&interval=13"},
        {"not acknowledged", {.interval = 13s, .enabled = true}, 500, false,
            "action=update&group=Event.Rule.health&tcp=yes&enable=yes&interval=13"},
    };
    for (const Case& c: cases)
    {
        camera.clearRequests();
        camera.clearQueryFaults();
        // The body reads "#200 OK" although the status is 500, so a controller that judged by the
        // body text would wrongly report success.
        if (c.failStatus)
            camera.addQueryFault(statusFault(c.query, *c.failStatus, "#200 OK\r\n"));

        EXPECT_EQ(controller.setHeartbeat(c.heartbeat), c.result) << c.reason;
        EXPECT_EQ(
            queries(camera), c.query.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.query})
            << c.reason;
        // Looked at only after an acknowledged command, when the camera must have taken over both
        // values. The case with 300 s and enabled off shows that the interval is passed on even
        // when the heartbeat is switched off.
        if (c.result)
        {
            EXPECT_EQ(camera.heartbeat().enabled, c.heartbeat.enabled) << c.reason;
            EXPECT_EQ(camera.heartbeat().intervalSeconds, c.heartbeat.interval.count()) << c.reason;
        }
    }
}

} // namespace
} // namespace vek::vca
