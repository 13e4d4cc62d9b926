// The parameter CGI through a real HTTP client: answers, updates, authentication, faults.

#include <gtest/gtest.h>

#include <curl/curl.h>

#include "test_support.h"
#include "vca_sim/simulated_camera.h"

namespace vca_sim::test {
namespace {

using namespace std::chrono_literals;

// The rules are listed out of order (2, 0, 5) so that the tests can see the camera sort them. Rule
// 5 has no description and is the only one with TCP notification on, which gives the list answers
// both switch values and an empty field.
CameraConfig threeRules()
{
    CameraConfig config;
    config.rules = {
        {2, "Zone B", "Back door", "vca", false, false},
        {0, "Zone A", "Front door", "md", true, false},
        {5, "Faces", "", "fd", true, true},
    };
    return config;
}

// The query goes into the URL without escaping, so it must already be fit for one. That also lets
// a test compare the recorded query with what it passed in.
std::string cgiUrl(const SimulatedCamera& camera, const std::string& query)
{
    return "http://" + camera.httpHostPort() + "/nvc-cgi/admin/param.fcgi?" + query;
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    // A text shorter than the prefix compares as unequal, so an empty body simply gives false.
    return text.compare(0, prefix.size(), prefix) == 0;
}

TEST(CgiAnswers, ListAndUpdate)
{
    SimulatedCamera camera(threeRules());
    ASSERT_TRUE(camera.start());
    // Read after start(), because the expected listenport answer below must carry the port the
    // server really uses.
    const std::string port = std::to_string(camera.notificationPort());

    struct Case
    {
        const char* why;
        std::string query;
        std::string body; //< Exact body, or the prefix when `prefixOnly`.
        bool prefixOnly = false;
    };
    // All rows go to one camera, in order. The list rows come first because they expect rule 0's
    // notification to be off, and a later row switches it on. In the same way the refused
    // heartbeat updates follow the accepted one, so that any trace they left would show in the
    // checks after the loop.
    const Case cases[] = {
        {"names in ascending rule number", "action=list&group=eventprofile.P*.name",
            "eventprofile.P0.name=Zone A\r\neventprofile.P2.name=Zone B\r\neventprofile.P5.name=Faces\r\n"},
        {"several groups, group by group",
            "action=list&group=eventprofile.P*.enable,eventprofile.P*.Notification.Tcp.enable",
            "eventprofile.P0.enable=yes\r\neventprofile.P2.enable=no\r\neventprofile.P5.enable=yes\r\n"
            "eventprofile.P0.Notification.Tcp.enable=no\r\neventprofile.P2.Notification.Tcp.enable=no\r\n"
            "eventprofile.P5.Notification.Tcp.enable=yes\r\n"},
        {"an empty description", "action=list&group=eventprofile.P*.description",
            "eventprofile.P0.description=Front door\r\neventprofile.P2.description=Back door\r\n"
            "eventprofile.P5.description=\r\n"},
        {"one rule in the per-rule spelling", "action=list&group=eventprofile.P5.Notification.tcp.enable",
            "eventprofile.P5.Notification.Tcp.enable=yes\r\n"},
        {"the notification port", "action=list&group=Event.Notify.tcp.listenport",
            "Event.Notify.tcp.listenport=" + port + "\r\n"},
        {"unknown group", "action=list&group=eventprofile.P*.colour", "#404 not found group parameter", true},
        {"unknown rule", "action=list&group=eventprofile.P7.name", "#404 not found group parameter", true},
        {"one unknown group spoils the list", "action=list&group=eventprofile.P*.name,Foo.bar",
            "#404 not found group parameter", true},
        {"switch a rule's notification on", "action=update&group=eventprofile.P0.Notification.tcp&enable=yes",
            "#200", true},
        {"update of an unknown rule", "action=update&group=eventprofile.P9.Notification.tcp&enable=yes",
            "#404", true},
        {"switch word other than yes or no",
            "action=update&group=eventprofile.P0.Notification.tcp&enable=Yes", "#400", true},
        {"heartbeat", "action=update&group=Event.Rule.health&tcp=yes&enable=yes&interval=13", "#200", true},
        {"heartbeat interval 0", "action=update&group=Event.Rule.health&tcp=yes&enable=yes&interval=0",
            "#400", true},
        {"heartbeat interval 301", "action=update&group=Event.Rule.health&tcp=yes&enable=no&interval=301",
            "#400", true},
        {"heartbeat interval not a number", "action=update&group=Event.Rule.health&enable=yes&interval=13s",
            "#400", true},
        {"no action", "group=eventprofile.P*.name", "#400", true},
    };
    for (const auto& c: cases)
    {
        const auto result = httpGet(cgiUrl(camera, c.query));
        EXPECT_EQ(result.curlCode, CURLE_OK) << c.why;
        // The CGI reports its own errors in the body, as "#404" or "#400", while the HTTP status
        // stays 200.
        EXPECT_EQ(result.status, 200) << c.why;
        if (c.prefixOnly)
            EXPECT_TRUE(startsWith(result.body, c.body)) << c.why << ": " << result.body;
        else
            EXPECT_EQ(result.body, c.body) << c.why;
    }

    // The accepted updates changed the state, the refused ones did not.
    const auto rules = camera.rules();
    ASSERT_EQ(rules.size(), 3u);
    // Index 0 is rule 0, although the configuration listed rule 2 first.
    EXPECT_TRUE(rules[0].tcpNotification) << "rule 0 switched on";
    const auto hb = camera.heartbeat();
    // The refused update with interval 301 also said enable=no. The heartbeat is still on, so a
    // refused update must not be applied in part.
    EXPECT_TRUE(hb.enabled);
    // Still the 13 of the accepted update, not the 0, 301 or 13s of the refused ones.
    EXPECT_EQ(hb.intervalSeconds, 13);
    const auto after = httpGet(cgiUrl(camera, "action=list&group=eventprofile.P0.Notification.Tcp.enable"));
    EXPECT_EQ(after.body, "eventprofile.P0.Notification.Tcp.enable=yes\r\n");

    // The record holds every query exactly as sent.
    const auto requests = camera.requests();
    // The extra one is the list request just above. With no login asked, each httpGet() makes a
    // single request: 16 rows and 1 give 17.
    ASSERT_EQ(requests.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        EXPECT_EQ(requests[i].query, cases[i].query);
        EXPECT_EQ(requests[i].path, "/nvc-cgi/admin/param.fcgi");
        EXPECT_EQ(requests[i].method, "GET");
        // A camera that asks for no login records its requests as authorized.
        EXPECT_TRUE(requests[i].authorized);
    }
}

TEST(CgiAnswers, NoRulesMeansNoGroupAndReportedPortIsVerbatim)
{
    SimulatedCamera camera(CameraConfig{});
    ASSERT_TRUE(camera.start());
    // A pattern that matches no rule is answered as an unknown group, not with an empty body.
    const auto none = httpGet(cgiUrl(camera, "action=list&group=eventprofile.P*.name"));
    EXPECT_EQ(none.status, 200);
    EXPECT_TRUE(
        startsWith(none.body, "#") && none.body.find("not found group parameter") != std::string::npos)
        << none.body;

    // The override changes only what is reported; the camera's server is not told to move to port
    // 0.
    camera.setReportedNotificationPort("0");
    EXPECT_EQ(httpGet(cgiUrl(camera, "action=list&group=Event.Notify.tcp.listenport")).body,
        "Event.Notify.tcp.listenport=0\r\n");
}

TEST(CgiAnswers, OtherPathsAndOversizedHeads)
{
    SimulatedCamera camera(threeRules());
    ASSERT_TRUE(camera.start());
    // Outside the CGI path the error is a real HTTP status, unlike the "#404" in the CGI's bodies.
    EXPECT_EQ(httpGet("http://" + camera.httpHostPort() + "/index.html").status, 404);
    // A head over the bound is refused instead of buffered without limit.
    const auto huge = httpGet(cgiUrl(camera, "action=list&group=" + std::string(20000, 'x')));
    // The 20000 letters alone exceed the limit of 16384 bytes for a head, whatever else the client
    // sends.
    EXPECT_EQ(huge.status, 431);
}

// One login attempt: what the camera demands, what curl offers and the final HTTP status. A
// `curlAuth` of 0 stands for a client that offers no credentials.
struct AuthCase
{
    const char* why;
    AuthScheme scheme;
    unsigned long curlAuth;
    const char* user;
    const char* password;
    long status;
};

class CgiAuth: public ::testing::TestWithParam<AuthCase>
{};

TEST_P(CgiAuth, Answers)
{
    const auto& c = GetParam();
    CameraConfig config = threeRules();
    config.auth = c.scheme;
    config.user = "admin";
    // The colon is deliberate. Basic joins user and password with a colon, so the camera must
    // split at the first one only. The rows with "s3cret" and "s3cret:y" would pass if the
    // password were cut at its own colon.
    config.password = "s3cret:x";
    SimulatedCamera camera(config);
    ASSERT_TRUE(camera.start());

    const std::string query = "action=list&group=eventprofile.P*.name";
    const auto result = httpGet(cgiUrl(camera, query), {c.user, c.password, c.curlAuth});
    EXPECT_EQ(result.curlCode, CURLE_OK) << c.why;
    ASSERT_EQ(result.status, c.status) << c.why;
    if (c.status == 200)
    {
        EXPECT_TRUE(startsWith(result.body, "eventprofile.P0.name=Zone A\r\n")) << c.why;
        const auto requests = camera.requests();
        ASSERT_FALSE(requests.empty());
        // Looks at the last request because a digest login takes more than one: curl first gets a
        // 401 with the challenge, then repeats the request with its answer.
        EXPECT_TRUE(requests.back().authorized) << c.why;
        EXPECT_EQ(requests.back().query, query) << c.why;
    }
    else
    {
        // Only digest and basic get here, since the row without authentication expects 200.
        const char* challenge = c.scheme == AuthScheme::digest
            ? "WWW-Authenticate: Digest realm=\"vca-camera-sim\""
            : "WWW-Authenticate: Basic realm=\"vca-camera-sim\"";
        EXPECT_NE(result.headers.find(challenge), std::string::npos) << c.why << ": " << result.headers;
        if (c.scheme == AuthScheme::digest)
        {
            EXPECT_NE(result.headers.find("qop=\"auth\""), std::string::npos) << c.why;
        }
        // Goes through every request on record, since curl may have tried more than once; none of
        // them may count as authorized.
        for (const auto& r: camera.requests())
            EXPECT_FALSE(r.authorized) << c.why;
        EXPECT_TRUE(result.body.find("eventprofile") == std::string::npos) << c.why << ": rules leaked";
    }
}

// The row "digest camera, basic offered" has the right user and password, so it shows that a
// digest camera does not accept them in another scheme. Cases are named by index because the `why`
// texts contain spaces and commas, which GoogleTest does not allow in test names.
INSTANTIATE_TEST_SUITE_P(Schemes, CgiAuth,
    ::testing::Values(AuthCase{"no authentication asked", AuthScheme::none, 0, "", "", 200},
        AuthCase{"digest, right credentials", AuthScheme::digest, CURLAUTH_DIGEST, "admin", "s3cret:x", 200},
        AuthCase{"digest, curl picks the scheme", AuthScheme::digest, CURLAUTH_ANY, "admin", "s3cret:x", 200},
        AuthCase{"digest, wrong password", AuthScheme::digest, CURLAUTH_DIGEST, "admin", "s3cret", 401},
        AuthCase{"digest, wrong user", AuthScheme::digest, CURLAUTH_DIGEST, "root", "s3cret:x", 401},
        AuthCase{"digest, no credentials", AuthScheme::digest, 0, "", "", 401},
        AuthCase{
            "digest camera, basic offered", AuthScheme::digest, CURLAUTH_BASIC, "admin", "s3cret:x", 401},
        AuthCase{"basic, right credentials", AuthScheme::basic, CURLAUTH_BASIC, "admin", "s3cret:x", 200},
        AuthCase{"basic, wrong password", AuthScheme::basic, CURLAUTH_BASIC, "admin", "s3cret:y", 401},
        AuthCase{"basic, no credentials", AuthScheme::basic, 0, "", "", 401}),
    [](const ::testing::TestParamInfo<AuthCase>& param) { return "case" + std::to_string(param.index); });

TEST(CgiFaults, StatusBodyAndCount)
{
    SimulatedCamera camera(threeRules());
    ASSERT_TRUE(camera.start());
    const std::string update = "action=update&group=eventprofile.P0.Notification.tcp&enable=yes";
    // In order: query, HTTP status, body, delay, whether the body stalls, how many requests it
    // applies to, and the raw answer. The body starts with "#200" although the status is 500, so a
    // client that reads only one of them is misled.
    camera.addQueryFault({update, 500, "#200 but not really\r\n", 0ms, false, 1, std::nullopt});

    const auto faulted = httpGet(cgiUrl(camera, update));
    EXPECT_EQ(faulted.status, 500);
    EXPECT_EQ(faulted.body, "#200 but not really\r\n");
    EXPECT_FALSE(camera.rules()[0].tcpNotification) << "a faulted update must not be applied";

    // The same update again: the fault had a count of 1 and is used up, so this one is answered
    // and applied normally.
    const auto next = httpGet(cgiUrl(camera, update));
    EXPECT_EQ(next.status, 200) << "the fault applied to one request only";
    EXPECT_TRUE(camera.rules()[0].tcpNotification);

    // A count of -1 does not run out; the fault lasts until clearQueryFaults(). The two rounds
    // below show that it survives its first use.
    camera.addQueryFault(
        {"action=list&group=eventprofile.P*.name", std::nullopt, "#garbage", 0ms, false, -1, std::nullopt});
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(httpGet(cgiUrl(camera, "action=list&group=eventprofile.P*.name")).body, "#garbage");
    camera.clearQueryFaults();
    EXPECT_TRUE(startsWith(
        httpGet(cgiUrl(camera, "action=list&group=eventprofile.P*.name")).body, "eventprofile.P0.name="));
}

TEST(CgiFaults, RawAnswerIsWrittenAsItIs)
{
    SimulatedCamera camera(threeRules());
    ASSERT_TRUE(camera.start());
    const std::string query = "action=list&group=eventprofile.P*.name";
    QueryFault fault;
    fault.query = query;
    fault.remaining = 1;
    // The whole response is given here, so its Content-Length must fit the body by hand: "raw
    // bytes" is 9 characters. With a larger number curl would wait for the rest.
    fault.rawAnswer = "HTTP/1.1 299 Odd\r\nX-Raw: yes\r\nContent-Length: 9\r\n\r\nraw bytes";
    camera.addQueryFault(fault);
    const auto raw = httpGet(cgiUrl(camera, query));
    EXPECT_EQ(raw.status, 299);
    EXPECT_NE(raw.headers.find("X-Raw: yes"), std::string::npos) << raw.headers;
    EXPECT_EQ(raw.body, "raw bytes");
    // With `remaining` at 1 the second request gets the normal list again.
    EXPECT_TRUE(startsWith(httpGet(cgiUrl(camera, query)).body, "eventprofile.P0.name=")) << "used up";
}

TEST(CgiFaults, DelayedHeadAndStalledBody)
{
    SimulatedCamera camera(threeRules());
    ASSERT_TRUE(camera.start());
    const std::string query = "action=list&group=eventprofile.P*.name";

    // The delay of 60 s is far longer than the client's limit of 300 ms, so the client gives up
    // first and the test does not last a minute.
    camera.addQueryFault({query, std::nullopt, std::nullopt, 60s, false, 1, std::nullopt});
    const auto delayed = httpGet(cgiUrl(camera, query), {"", "", 0, 300});
    EXPECT_EQ(delayed.curlCode, CURLE_OPERATION_TIMEDOUT);
    // curl reports status 0 when no response head has arrived, which tells this case from the
    // stalled body below.
    EXPECT_EQ(delayed.status, 0) << "no head may arrive before the delay";

    // The earlier fault was good for one request and is spent, so only this one applies. It has no
    // delay but stalls the body, and the client times out after it has seen the head.
    camera.addQueryFault({query, std::nullopt, std::nullopt, 0ms, true, 1, std::nullopt});
    const auto stalled = httpGet(cgiUrl(camera, query), {"", "", 0, 500});
    EXPECT_EQ(stalled.curlCode, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(stalled.status, 200) << "the head arrives";
    EXPECT_FALSE(stalled.body.empty()) << "part of the body arrives";
    EXPECT_LT(stalled.body.size(), std::string("eventprofile.P0.name=Zone A\r\n").size() * 3);

    // A short delay still answers normally.
    camera.addQueryFault({query, std::nullopt, std::nullopt, 50ms, false, 1, std::nullopt});
    EXPECT_TRUE(startsWith(httpGet(cgiUrl(camera, query)).body, "eventprofile.P0.name=Zone A"));
}

} // namespace
} // namespace vca_sim::test
