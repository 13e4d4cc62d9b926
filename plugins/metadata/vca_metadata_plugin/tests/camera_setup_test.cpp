// The camera-setup sequence against a simulated camera on loopback, and the camera address
// read from the host's URL.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vca_sim/simulated_camera.h>
#include <vek/vca/camera_setup.h>

namespace vek::vca {
namespace {

// Each row gives one URL and the three texts that must come out of it. The CGI address keeps a
// port only for http and for a URL without a scheme. The log context names the URL's port, or else
// the scheme's usual one: 80 for http, 443 for https, 554 for rtsp. An ftp URL without a port is
// logged as the bare host.
TEST(CameraAddressTest, CgiAddressLogContextAndNotificationHostFromOneUrl)
{
    struct Case
    {
        const char* reason;
        QString url;
        QString cgi;
        std::string logContext;
        // Empty means that the URL has no host, and the loop below derives the expected hasHost()
        // from that. An IPv6 host stands here without its brackets, while the CGI address and the
        // log context keep them.
        QString notificationHost;
    };
    // The same port number is treated differently by scheme: port 8080 of an http URL stays in the
    // CGI address, while port 8554 of an rtsp URL and port 443 of an https URL are dropped from it
    // and appear only in the log context.
    const std::vector<Case> cases = {
        {"http without a port", "http://10.0.0.5", "10.0.0.5", "10.0.0.5:80", "10.0.0.5"},
        {"http with the web server's port", "http://10.0.0.5:8080/", "10.0.0.5:8080", "10.0.0.5:8080",
            "10.0.0.5"},
        {"scheme in capitals", "HTTP://10.0.0.5:8080", "10.0.0.5:8080", "10.0.0.5:8080", "10.0.0.5"},
        {"user, password, path and query left out", "http://admin:pw@10.0.0.5:81/x?y=1", "10.0.0.5:81",
            "10.0.0.5:81", "10.0.0.5"},
        {"no scheme", "//10.0.0.5:8080", "10.0.0.5:8080", "10.0.0.5:8080", "10.0.0.5"},
        // The stream's port is not the web server's; the log still names the URL's port.
        {"rtsp stream", "rtsp://10.0.0.5:8554/stream1", "10.0.0.5", "10.0.0.5:8554", "10.0.0.5"},
        {"rtsp without a port", "rtsp://10.0.0.5/stream1", "10.0.0.5", "10.0.0.5:554", "10.0.0.5"},
        {"device service over TLS", "https://10.0.0.5:443/onvif/device_service", "10.0.0.5", "10.0.0.5:443",
            "10.0.0.5"},
        {"https without a port", "https://camera.local/onvif", "camera.local", "camera.local:443",
            "camera.local"},
        {"another scheme", "ftp://10.0.0.5:21/", "10.0.0.5", "10.0.0.5:21", "10.0.0.5"},
        {"another scheme without a port", "ftp://10.0.0.5/", "10.0.0.5", "10.0.0.5", "10.0.0.5"},
        {"host decoded", "http://cam%2Dhall.local:81/", "cam-hall.local:81", "cam-hall.local:81",
            "cam-hall.local"},
        {"IPv6 host bracketed, not for the notification address", "http://[fe80::1]:8080/", "[fe80::1]:8080",
            "[fe80::1]:8080", "fe80::1"},
        {"IPv6 host of an rtsp URL", "rtsp://[fe80::1]:8554/", "[fe80::1]", "[fe80::1]:8554", "fe80::1"},
        {"no host: the URL without its login", "http://admin:pw@/x", "", "http:///x", ""},
        {"empty", "", "", "", ""},
    };
    for (const Case& c: cases)
    {
        const CameraAddress address(QUrl(c.url, QUrl::TolerantMode));
        EXPECT_EQ(address.cgiAddress(), c.cgi) << c.reason;
        EXPECT_EQ(address.logContext(), c.logContext) << c.reason;
        EXPECT_EQ(address.notificationHost(), c.notificationHost) << c.reason;
        // There is no column for this: the two rows with an empty notification host expect false,
        // all others true.
        EXPECT_EQ(address.hasHost(), !c.notificationHost.isEmpty()) << c.reason;
    }
}

using namespace std::chrono_literals;

// These texts have a double use: a QueryFault carries one to pick the request it spoils, and
// SetupStepResult::failedQuery is compared with it. They must therefore match what CameraSetup
// sends to the letter, including "Tcp" in the state query against "tcp" in the switch query.
constexpr char kNamesQuery[] = "action=list&group=eventprofile.P*.name";
constexpr char kDescriptionsQuery[] = "action=list&group=eventprofile.P*.description";
constexpr char kStateQuery[] = "action=list&group=eventprofile.P*.enable";
constexpr char kTcpStateQuery[] = "action=list&group=eventprofile.P*.Notification.Tcp.enable";
// Names P0 because rule 0 is the only rule in cameraConfig() that is enabled and does not notify
// yet. Changing the rules there changes which switch query is sent.
constexpr char kSwitchQuery[] = "action=update&group=eventprofile.P0.Notification.tcp&enable=yes";
constexpr char kHeartbeatQuery[] = "action=update&group=Event.Rule.health&tcp=yes&enable=yes&interval=13";
constexpr char kPortQuery[] = "action=list&group=Event.Notify.tcp.listenport";

// A Digest camera, so that every fault below hits the request that carries the credentials,
// after a login round that went well. Rule 0 must be switched on, rule 1 notifies already.
vca_sim::CameraConfig cameraConfig()
{
    vca_sim::CameraConfig config;
    config.auth = vca_sim::AuthScheme::digest;
    config.user = "admin";
    config.password = "secret";
    // The two flags at the end are whether the rule is enabled and whether it already notifies
    // over TCP. Rule 2 has both off and must be left alone: the healthy run expects a single
    // switch step, the one for rule 0.
    config.rules = {
        {0, "Door", "Front door", "md", true, false},
        {1, "Hall", "Hall", "vca", true, true},
        {2, "Gate", "Gate", "fd", false, false},
    };
    return config;
}

// What one run of the sequence left behind: the outcome of its two calls and every step result in
// the order in which it was reported.
struct SetupRun
{
    bool configured = false;
    bool portRead = false;
    std::vector<SetupStepResult> results;

    // The pointers point into results, so they hold only as long as this SetupRun lives and its
    // results are not changed. The tests keep the run in a local variable next to the list for
    // that reason.
    std::vector<const SetupStepResult*> failures() const
    {
        std::vector<const SetupStepResult*> failed;
        for (const SetupStepResult& result: results)
        {
            if (!result.ok)
                failed.push_back(&result);
        }
        return failed;
    }
};

// Runs the sequence as two separate calls, so that a test can tell a failed configuration from a
// port that could not be read. The user and password are those of cameraConfig().
SetupRun runSetup(const vca_sim::SimulatedCamera& camera, std::chrono::seconds readTimeout = 12s)
{
    const CameraAddress address(QUrl(QString::fromStdString("http://" + camera.httpHostPort())));
    CameraSetup setup(address, "admin", "secret");
    setup.setReadTimeout(readTimeout);
    SetupRun run;
    // Has to be set before configure(), or the results of the first steps would be missed. The
    // lambda fills run by reference, so run must outlive the calls below.
    setup.setListener([&run](const SetupStepResult& result) { run.results.push_back(result); });
    run.configured = setup.configure();
    // The port is asked for only after configure() succeeded. A step that ends the configuration
    // therefore leaves exactly one failure in the results, and portRead stays false.
    run.portRead = run.configured && setup.readNotificationPort();
    return run;
}

TEST(CameraSetupTest, HealthyCameraPassesEveryStepInOrder)
{
    vca_sim::SimulatedCamera camera(cameraConfig());
    std::string error;
    ASSERT_TRUE(camera.start(&error)) << error;
    const SetupRun run = runSetup(camera);
    EXPECT_TRUE(run.portRead);
    std::vector<SetupStep> steps;
    for (const SetupStepResult& result: run.results)
        steps.push_back(result.step);
    // Five results for three rules: switchNotification is reported once for each rule that needs
    // it, not once for each rule. Here that is rule 0 alone.
    EXPECT_EQ(steps,
        (std::vector<SetupStep>{SetupStep::readRules, SetupStep::switchNotification,
            SetupStep::requireEnabledRule, SetupStep::setHeartbeat, SetupStep::readNotificationPort}));
    // Stops the test before results[1] is read, which would be out of range if the sequence had
    // ended after its first step.
    ASSERT_EQ(run.results.size(), 5U);
    EXPECT_EQ(run.results[1].rule, 0) << "only rule 0 needed its notification switched on";
    EXPECT_TRUE(run.results[1].changed);
    EXPECT_TRUE(run.failures().empty());
}

// Each fault on each single query: the failed step's cause names that query and that fault,
// whatever the other queries of its step answered.
TEST(CameraSetupTest, EachFaultOnEachQueryNamesThatQueryAndFault)
{
    struct Query
    {
        const char* query;
        std::optional<SetupStep> failingStep; //< None: the sequence goes on without it.
        std::string request; //< How the cause names it.
        std::string prefix = {}; //< Before the exchange's own cause.
    };
    // Seven queries times the eight faults below make 56 runs. The two queries without a failing
    // step must leave the failure list empty under every fault; the other five must each produce
    // exactly one failure.
    const Query queries[] = {
        {kNamesQuery, SetupStep::readRules, "the request for its rule names (eventprofile.P*.name)"},
        // Descriptions are not needed, and a missing notification flag is switched on.
        {kDescriptionsQuery, std::nullopt, ""},
        {kStateQuery, SetupStep::requireEnabledRule,
            "the request for which rules are enabled (eventprofile.P*.enable)",
            "which rules are enabled could not be read: "},
        {kTcpStateQuery, std::nullopt, ""},
        {kSwitchQuery, SetupStep::switchNotification,
            "the request to switch on TCP notification (eventprofile.P0.Notification.tcp)"},
        {kHeartbeatQuery, SetupStep::setHeartbeat,
            "the request for the health heartbeat (Event.Rule.health)"},
        {kPortQuery, SetupStep::readNotificationPort,
            "the request for its notification port (Event.Notify.tcp.listenport)"},
    };
    // One way to spoil an answer, with the wording it must lead to. The wording is split in two
    // because the name of the request stands in the middle of the sentence.
    struct Fault
    {
        const char* name;
        vca_sim::QueryFault fault; //< Its query is filled in per query.
        std::string before; //< The cause reads before + request + after.
        std::string after;
    };
    const auto status = [](int code)
    {
        vca_sim::QueryFault fault;
        fault.status = code;
        return fault;
    };
    // Replaces the whole HTTP answer, status line included, so the text given here has to bring
    // its own head where one is wanted.
    const auto raw = [](std::string answer)
    {
        vca_sim::QueryFault fault;
        fault.rawAnswer = std::move(answer);
        return fault;
    };
    vca_sim::QueryFault slow;
    slow.headDelay = 4s; //< Past the 1 s bound on the head below.
    vca_sim::QueryFault large;
    // One byte more than 1 MiB, 1048577 in all, so the row fails if the limit is moved up even by
    // a single byte.
    large.body = std::string(1024 * 1024 + 1, 'x');
    // A text in before that starts with an apostrophe continues the camera's address as a
    // possessive; the others follow after a blank. The row "cut short" announces 100 bytes and
    // delivers the 12 of "eventprofile". Where after is just a colon, the detail that follows it
    // is left unchecked.
    const Fault faults[] = {
        {"time-out", slow, "did not answer ", " in time"},
        {"body over 1 MiB", large, "'s answer to ", " was larger than 1 MiB"},
        {"cut short", raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\neventprofile"), "'s answer to ",
            " broke off before its end"},
        {"broken head", raw("\x01\x02 no status line\r\n\r\n"), "gave no HTTP answer to ", ":"},
        {"retry with credentials closed", raw(""), "gave no HTTP answer to ", ":"},
        {"401", status(401), "answered 401 to ", ": check the user name and password"},
        {"404", status(404), "answered 404 to ", ": check that this is a VCA camera"},
        {"500", status(500), "answered 500 to ", ": check the camera's web server"},
    };

    // One camera serves all the runs, so whatever a run changes in it has to be undone at the
    // start of the next one.
    vca_sim::SimulatedCamera camera(cameraConfig());
    std::string error;
    ASSERT_TRUE(camera.start(&error)) << error;
    const std::string cgi = "the camera's CGI at http://" + camera.httpHostPort();
    for (const Query& q: queries)
    {
        for (const Fault& f: faults)
        {
            const std::string where = std::string(f.name) + " on " + q.query;
            camera.clearQueryFaults();
            // Puts rule 0 back to not notifying. Without this, a switch that succeeded in an
            // earlier run could leave nothing to switch on, and the fault on the switch query
            // would never be hit.
            camera.setRules(cameraConfig().rules);
            // Works on a copy, since the table entry is used again for the next query and must not
            // keep this one's text.
            vca_sim::QueryFault fault = f.fault;
            fault.query = q.query;
            camera.addQueryFault(fault);

            // One second is below the 4 s delay of the time-out fault. With the default of 12 s
            // the slow answer would arrive in time and the row would see no failure.
            const SetupRun run = runSetup(camera, 1s);
            const std::vector<const SetupStepResult*> failed = run.failures();
            if (!q.failingStep)
            {
                EXPECT_TRUE(run.portRead) << where;
                EXPECT_TRUE(failed.empty()) << where;
                continue;
            }
            ASSERT_EQ(failed.size(), 1U) << where;
            EXPECT_EQ(failed[0]->step, *q.failingStep) << where;
            EXPECT_EQ(failed[0]->failedQuery, QString(q.query)) << where;
            const std::string cause = setupFailureCause(
                *failed[0], CameraAddress(QUrl("http://" + QString::fromStdString(camera.httpHostPort()))));
            // For example, 404 on the names query gives "Cause: ", the CGI address, " answered 404
            // to the request for its rule names (eventprofile.P*.name): check that this is a VCA
            // camera". Only the query for enabled rules has a prefix, which goes between "Cause: "
            // and the address.
            const std::string expected = "Cause: " + q.prefix + cgi + (f.before.starts_with("'") ? "" : " ")
                + f.before + q.request + f.after;
            EXPECT_TRUE(cause.starts_with(expected))
                << where << "\n  cause: " << cause << "\n  expected: " << expected;
            // A failed switch does not end the sequence.
            EXPECT_EQ(run.portRead, q.failingStep == SetupStep::switchNotification) << where;
        }
    }
}

// Answers that arrived whole but are of no use: the cause says what the camera reported.
TEST(CameraSetupTest, UselessAnswersNameWhatTheCameraReported)
{
    // One camera state or answer, the step that must fail on it, and the beginning of the cause.
    // The cause is compared as a prefix, so any advice after it may be reworded freely.
    struct Case
    {
        const char* name;
        std::vector<vca_sim::Rule> rules;
        std::optional<std::string> reportedPort;
        std::vector<vca_sim::QueryFault> faults;
        SetupStep step;
        std::string cause;
    };
    // Spoils only the content: no status or raw answer is set, so the exchange itself succeeds and
    // the failure must come from reading the text.
    const auto body = [](const char* query, std::string text)
    {
        vca_sim::QueryFault fault;
        fault.query = query;
        fault.body = std::move(text);
        return fault;
    };
    // The first two rows differ in the failing step: a rule without a name fails readRules, while
    // no rules at all pass it and fail requireEnabledRule. "Every rule disabled" must count the
    // rules, here 2, although one of them already notifies.
    const Case cases[] = {
        {"no named rule", {{0, "", "", "md", true, true}}, std::nullopt, {}, SetupStep::readRules,
            "Cause: the camera answered but reports no named analytics rule (eventprofile)"},
        // The camera answers that it has no such group: the rules read fine, and there are none.
        {"no rule at all", {}, std::nullopt, {}, SetupStep::requireEnabledRule,
            "Cause: the camera has no analytics rule (eventprofile): define and enable one"},
        {"every rule disabled", {{0, "Door", "", "md", false, true}, {1, "Hall", "", "vca", false, false}},
            std::nullopt, {}, SetupStep::requireEnabledRule,
            "Cause: none of the camera's 2 analytics rules is enabled: enable at least one"},
        {"no such group", cameraConfig().rules, std::nullopt,
            {body(kNamesQuery, "#404 not found group parameter: eventprofile\r\n")},
            SetupStep::requireEnabledRule,
            "Cause: the camera has no analytics rule (eventprofile): define and enable one"},
        {"switch not confirmed", cameraConfig().rules, std::nullopt, {body(kSwitchQuery, "NG\r\n")},
            SetupStep::switchNotification, "Cause: the camera did not confirm the switch"},
        {"heartbeat not confirmed", cameraConfig().rules, std::nullopt, {body(kHeartbeatQuery, "#400\r\n")},
            SetupStep::setHeartbeat, "Cause: the camera did not confirm the heartbeat (Event.Rule.health)"},
        {"port zero", cameraConfig().rules, "0", {}, SetupStep::readNotificationPort,
            "Cause: the camera does not report Event.Notify.tcp.listenport as a number from 1 to 65535"},
    };
    vca_sim::SimulatedCamera camera(cameraConfig());
    std::string error;
    ASSERT_TRUE(camera.start(&error)) << error;
    const CameraAddress address(QUrl("http://" + QString::fromStdString(camera.httpHostPort())));
    for (const Case& c: cases)
    {
        camera.clearQueryFaults();
        camera.setRules(c.rules);
        // Set for every row, also to nullopt, so that a port forced by one row does not carry over
        // into another and the rows can be reordered.
        camera.setReportedNotificationPort(c.reportedPort);
        for (const vca_sim::QueryFault& fault: c.faults)
            camera.addQueryFault(fault);
        const SetupRun run = runSetup(camera);
        const std::vector<const SetupStepResult*> failed = run.failures();
        ASSERT_EQ(failed.size(), 1U) << c.name;
        EXPECT_EQ(failed[0]->step, c.step) << c.name;
        // This is what sets these failures apart from those of the previous test: every query got
        // its answer, so no query is to be named as failed.
        EXPECT_TRUE(failed[0]->failedQuery.isEmpty())
            << c.name << ": " << failed[0]->failedQuery.toStdString();
        const std::string cause = setupFailureCause(*failed[0], address);
        EXPECT_TRUE(cause.starts_with(c.cause)) << c.name << "\n  cause: " << cause;
    }
}

// A caller that loses interest ends the sequence before the next step: the camera gets no
// query of the steps after it, and no step after it is reported.
TEST(CameraSetupTest, KeepGoingEndsTheSequenceBeforeTheNextStep)
{
    struct Case
    {
        const char* reason;
        int stepsAllowed; //< Steps reported before keepGoing answers false.
        std::vector<SetupStep> reported;
        std::size_t updates; //< Update queries the camera received.
    };
    // Both rules of this camera are enabled and do not notify, so a full run sends three updates:
    // two switches and the heartbeat. Stopping after two reported steps leaves one update,
    // stopping after the rules leaves none.
    const std::vector<Case> cases = {
        {"after the rules", 1, {SetupStep::readRules}, 0},
        {"after the first switch", 2, {SetupStep::readRules, SetupStep::switchNotification}, 1},
        {"before the port", 5,
            {SetupStep::readRules, SetupStep::switchNotification, SetupStep::switchNotification,
                SetupStep::requireEnabledRule, SetupStep::setHeartbeat},
            3},
        {"never", 100,
            {SetupStep::readRules, SetupStep::switchNotification, SetupStep::switchNotification,
                SetupStep::requireEnabledRule, SetupStep::setHeartbeat, SetupStep::readNotificationPort},
            3},
    };
    for (const Case& c: cases)
    {
        vca_sim::CameraConfig config;
        config.rules = {
            {0, "Door", "Front door", "md", true, false}, {1, "Hall", "Hall way", "vca", true, false}};
        // A new camera for each case, so that its request log starts empty and both rules again
        // need their switch.
        vca_sim::SimulatedCamera camera(config);
        std::string error;
        ASSERT_TRUE(camera.start(&error)) << error;

        CameraSetup setup(
            CameraAddress(QUrl(QString::fromStdString("http://" + camera.httpHostPort()))), {}, {});
        std::vector<SetupStep> reported;
        setup.setListener([&reported](const SetupStepResult& result) { reported.push_back(result.step); });
        // Counts what the listener has collected, which ties the two callbacks together: with 2
        // steps allowed the answer is true at sizes 0 and 1 and false from size 2 on, after the
        // first switch was reported.
        setup.setKeepGoing([&] { return static_cast<int>(reported.size()) < c.stepsAllowed; });
        // The full sequence has six steps here. With 5 allowed it stops before the port and run()
        // must return false; with 100 nothing stops it and run() returns true.
        EXPECT_EQ(setup.run(), c.stepsAllowed > 5) << c.reason;
        EXPECT_EQ(reported, c.reported) << c.reason;
        std::size_t updates = 0;
        // rfind with start position 0 can match only at the very beginning, so this is a prefix
        // test. Queries with action=list are not counted.
        for (const vca_sim::CgiRequest& request: camera.requests())
            updates += request.query.rfind("action=update", 0) == 0 ? 1 : 0;
        EXPECT_EQ(updates, c.updates) << c.reason;
    }
}

} // namespace
} // namespace vek::vca
