// Digest checking in detail (what a stock HTTP client never sends: replays, stale nonces,
// foreign URIs) and the JSON configuration.

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "../src/http_auth.h"
#include "vca_sim/simulated_camera.h"

namespace vca_sim::test {
namespace {

using detail::Authenticator;

std::string nonceOf(const std::string& challenge)
{
    // The 7 skips `nonce="` itself, so `nonce="abc"` yields abc. The challenge must contain a
    // quoted nonce; there is no check for one that lacks it.
    const auto start = challenge.find("nonce=\"") + 7;
    return challenge.substr(start, challenge.find('"', start) - start);
}

// The fields of one client answer. The defaults match the Authenticator under test in all but the
// nonce, which has to come from its challenge, so a case needs to change only what it is about.
struct DigestFields
{
    std::string user = "admin";
    std::string realm = "cam";
    std::string password = "pw";
    std::string nonce;
    std::string uri = "/nvc-cgi/admin/param.fcgi?action=list&group=x";
    std::string nc = "00000001";
    std::string qop = "auth";
    std::string algorithm = "MD5";
};

// Builds the header and computes its hash from the same fields. A changed realm, URI or qop is
// therefore hashed consistently, and the refusal must come from checking that field, not from a
// broken hash.
std::string digestHeader(const DigestFields& f)
{
    // The client nonce never changes between cases, so a replay differs from a fresh answer in its
    // nonce count alone.
    const std::string cnonce = "0a4f113b";
    const std::string ha1 = detail::md5Hex(f.user + ":" + f.realm + ":" + f.password);
    // The method is fixed to GET, so the tests have to pass "GET" to check() as well.
    const std::string ha2 = detail::md5Hex("GET:" + f.uri);
    const std::string response =
        detail::md5Hex(ha1 + ":" + f.nonce + ":" + f.nc + ":" + cnonce + ":" + f.qop + ":" + ha2);
    return "Digest username=\"" + f.user + "\", realm=\"" + f.realm + "\", nonce=\"" + f.nonce + "\", uri=\""
        + f.uri + "\", algorithm=" + f.algorithm + ", response=\"" + response + "\", qop=" + f.qop
        + ", nc=" + f.nc + ", cnonce=\"" + cnonce + "\"";
}

// One Authenticator serves the whole table, and it remembers which nonce counts were used. The
// order of the cases is therefore part of the test.
TEST(DigestAuth, ChecksEveryPartOfTheAnswer)
{
    Authenticator auth(AuthScheme::digest, "admin", "pw", "cam");
    const std::string challenge = auth.challenge();
    EXPECT_NE(challenge.find("qop=\"auth\""), std::string::npos) << challenge;
    EXPECT_NE(challenge.find("algorithm=MD5"), std::string::npos) << challenge;
    const std::string target = "/nvc-cgi/admin/param.fcgi?action=list&group=x";

    DigestFields good;
    good.nonce = nonceOf(challenge);
    // That the hash is the standard one, libcurl shows in the CGI tests.

    struct Case
    {
        const char* why;
        DigestFields fields;
        Authenticator::Result expected;
    };
    // Starts from a fresh copy of `good` each time, so a change made for one case does not leak
    // into the next.
    auto with = [&](auto change)
    {
        DigestFields f = good;
        change(f);
        return f;
    };
    // The first row uses up count 00000001, the second repeats it and is denied, and the third
    // moves on to 00000002. Each wrong answer after that takes a new count, up to 00000007, so
    // that it cannot be denied merely as a replay. A case put in between needs a count of its own.
    const Case cases[] = {
        {"right answer", good, Authenticator::Result::granted},
        {"replay of the same nonce count", good, Authenticator::Result::denied},
        {"next nonce count", with([](DigestFields& f) { f.nc = "00000002"; }),
            Authenticator::Result::granted},
        {"wrong password",
            with(
                [](DigestFields& f)
                {
                    f.password = "px";
                    f.nc = "00000003";
                }),
            Authenticator::Result::denied},
        {"answer for another URI",
            with(
                [](DigestFields& f)
                {
                    // The hash is right for "/other", but the request checked is for `target`; the
                    // two have to agree.
                    f.uri = "/other";
                    f.nc = "00000004";
                }),
            Authenticator::Result::denied},
        {"other realm",
            with(
                [](DigestFields& f)
                {
                    f.realm = "x";
                    f.nc = "00000005";
                }),
            Authenticator::Result::denied},
        {"no qop",
            with(
                [](DigestFields& f)
                {
                    // The header does carry a qop, but one that the challenge did not offer, and
                    // the hash is built with it.
                    f.qop = "auth-int";
                    f.nc = "00000006";
                }),
            Authenticator::Result::denied},
        {"other algorithm",
            with(
                [](DigestFields& f)
                {
                    // Only the name changes; the hash sent is still MD5 and would match if the
                    // name were ignored.
                    f.algorithm = "SHA-256";
                    f.nc = "00000007";
                }),
            Authenticator::Result::denied},
        {"nonce this camera never issued", with([](DigestFields& f) { f.nonce = "feedface"; }),
            Authenticator::Result::staleNonce},
    };
    // The last row keeps count 00000001 and a correct hash for its foreign nonce. It expects
    // staleNonce instead of denied, which separates an unknown nonce from wrong credentials.
    for (const auto& c: cases)
        EXPECT_EQ(auth.check("GET", target, digestHeader(c.fields)), c.expected) << c.why;

    EXPECT_EQ(auth.check("GET", target, ""), Authenticator::Result::denied) << "no header";
    // These are the very credentials the basic test below accepts, so only the scheme can be the
    // reason for the refusal.
    EXPECT_EQ(auth.check("GET", target, "Basic YWRtaW46cHc="), Authenticator::Result::denied)
        << "other scheme";
    EXPECT_NE(auth.challenge(true).find("stale=true"), std::string::npos);
}

TEST(BasicAuth, DecodesAndCompares)
{
    Authenticator auth(AuthScheme::basic, "admin", "pw", "cam");
    EXPECT_EQ(auth.check("GET", "/", "Basic YWRtaW46cHc="), Authenticator::Result::granted); // admin:pw
    // The wrong password begins with the right one, so comparing only the length of the stored
    // password would let it through.
    EXPECT_EQ(auth.check("GET", "/", "Basic YWRtaW46cHd4"), Authenticator::Result::denied); // admin:pwx
    EXPECT_EQ(auth.check("GET", "/", "Basic !!!"), Authenticator::Result::denied) << "not base64";
}

// Writes configuration texts to temporary files for the tests below and removes them when the test
// ends, whether it passed or failed.
class ConfigFile: public ::testing::Test
{
protected:
    std::string write(const std::string& text)
    {
        // Test cases run as parallel processes: the process id keeps their files apart.
        const std::string path = ::testing::TempDir() + "vca_sim_config_" + std::to_string(getpid()) + "_"
            + std::to_string(m_count++) + ".json";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed out.
        std::ofstream(path) << text;
        m_paths.push_back(path);
        return path;
    }
    ~ConfigFile() override
    {
        for (const auto& p: m_paths)
            std::remove(p.c_str());
    }

private:
    // Keeps the files of one test apart, since a table test writes a new file for each row.
    int m_count = 0;
    std::vector<std::string> m_paths;
};

TEST_F(ConfigFile, ReadsEveryField)
{
    const auto path = write(R"({
        "bindAddress": "127.0.0.2", "httpPort": 8080, "notificationPort": 8000,
        "auth": "digest", "user": "admin", "password": "pw", "unitName": "Gate",
        "heartbeat": {"enabled": true, "interval": 13},
        "rules": [
            {"number": 3, "name": "Zone", "description": "Door", "eventType": "vca", "enabled": true,
             "tcpNotification": true},
            {"number": 1, "name": "Motion"}
        ]})");
    std::string error;
    const auto config = CameraConfig::fromJsonFile(path, &error);
    // Stops the test here on failure, because the lines below dereference the optional.
    ASSERT_TRUE(config) << error;
    EXPECT_EQ(config->bindAddress, "127.0.0.2");
    EXPECT_EQ(config->httpPort, 8080);
    EXPECT_EQ(config->notificationPort, 8000);
    EXPECT_EQ(config->auth, AuthScheme::digest);
    EXPECT_EQ(config->user, "admin");
    EXPECT_EQ(config->password, "pw");
    EXPECT_EQ(config->unitName, "Gate");
    EXPECT_TRUE(config->heartbeat.enabled);
    EXPECT_EQ(config->heartbeat.intervalSeconds, 13);
    ASSERT_EQ(config->rules.size(), 2u);
    // Rules stay in the order of the file: number 3 comes first although number 1 follows it.
    EXPECT_EQ(config->rules[0].number, 3);
    EXPECT_EQ(config->rules[0].eventType, "vca");
    EXPECT_TRUE(config->rules[0].enabled && config->rules[0].tcpNotification);
    EXPECT_EQ(config->rules[1].eventType, "md") << "default event type";
    // The second rule gives only number and name, so its event type and switches show the defaults
    // of a single rule.
    EXPECT_FALSE(config->rules[1].enabled);
}

// A file that names only some keys gives, for the others, the camera the program serves
// without a file.
TEST_F(ConfigFile, KeysLeftOutKeepTheProgramsDefaults)
{
    const CameraConfig defaults = CameraConfig::defaults();
    // The table below writes these defaults out as literals. If they change, the test stops here
    // with a clear reason instead of failing in row after row.
    ASSERT_EQ(defaults.auth, AuthScheme::digest);
    ASSERT_EQ(defaults.rules.size(), 3u);
    struct Case
    {
        const char* why;
        std::string json;
        AuthScheme auth;
        std::string user;
        std::size_t rules;
        std::uint16_t httpPort;
    };
    // Each row names the keys it sets and expects the defaults elsewhere, such as port 0. A
    // "rules" list replaces the default three as a whole: one entry leaves one rule, and an empty
    // list leaves none.
    const Case cases[] = {
        {"only the port", R"({"httpPort": 8080})", AuthScheme::digest, "admin", 3, 8080},
        {"an empty object", "{}", AuthScheme::digest, "admin", 3, 0},
        {"only the password", R"({"password": "pw"})", AuthScheme::digest, "admin", 3, 0},
        {"login turned off, rules kept", R"({"auth": "none"})", AuthScheme::none, "admin", 3, 0},
        {"rules given replace all three", R"({"rules": [{"number": 7}]})", AuthScheme::digest, "admin", 1, 0},
        {"no rules at all", R"({"rules": []})", AuthScheme::digest, "admin", 0, 0},
        {"another user", R"({"auth": "basic", "user": "op"})", AuthScheme::basic, "op", 3, 0},
    };
    for (const auto& c: cases)
    {
        std::string error;
        const auto config = CameraConfig::fromJsonFile(write(c.json), &error);
        ASSERT_TRUE(config) << c.why << ": " << error;
        EXPECT_EQ(config->auth, c.auth) << c.why;
        EXPECT_EQ(config->user, c.user) << c.why;
        EXPECT_EQ(config->httpPort, c.httpPort) << c.why;
        ASSERT_EQ(config->rules.size(), c.rules) << c.why;
        // In this table a count of three occurs only where the file gave no rules, so the rules
        // must then be the default ones. Rows with one rule or none skip the comparison.
        if (c.rules == defaults.rules.size())
        {
            for (std::size_t i = 0; i < c.rules; ++i)
            {
                EXPECT_EQ(config->rules[i].number, defaults.rules[i].number) << c.why;
                EXPECT_EQ(config->rules[i].name, defaults.rules[i].name) << c.why;
                EXPECT_EQ(config->rules[i].enabled, defaults.rules[i].enabled) << c.why;
            }
        }
        EXPECT_EQ(config->unitName, defaults.unitName) << c.why;
        EXPECT_EQ(config->heartbeat.enabled, defaults.heartbeat.enabled) << c.why;
    }
}

TEST_F(ConfigFile, RefusesWhatItCannotUse)
{
    struct Case
    {
        const char* why;
        std::string json;
        // Matching a part leaves the wording free, yet still shows that the file was refused for
        // the expected reason.
        std::string error; //< Part of the error text.
    };
    // Several values sit just past a limit or a type: 70000 is over the 65535 of a 16-bit port,
    // 3000000000 is over the 2147483647 of a signed 32-bit integer, and 301 is one over the
    // longest interval.
    const Case cases[] = {
        {"not JSON", "{", "offset"},
        {"not an object", "[]", "top level"},
        {"misspelt key", R"({"htpPort": 1})", "unknown key \"htpPort\""},
        {"port out of range", R"({"httpPort": 70000})", "httpPort"},
        {"port beyond a 32-bit long", R"({"httpPort": 3000000000})", "httpPort"},
        {"port not a number", R"({"httpPort": "80"})", "httpPort"},
        {"unknown scheme", R"({"auth": "ntlm"})", "auth"},
        {"rule without number", R"({"rules": [{"name": "a"}]})", "number"},
        {"rule number twice", R"({"rules": [{"number": 1}, {"number": 1}]})", "used twice"},
        {"fractional number", R"({"rules": [{"number": 1.5}]})", "number"},
        {"heartbeat interval over 300", R"({"heartbeat": {"enabled": true, "interval": 301}})", "interval"},
        {"heartbeat on without interval", R"({"heartbeat": {"enabled": true}})", "interval"},
        {"switch not a boolean", R"({"rules": [{"number": 1, "enabled": "yes"}]})", "enabled"},
    };
    for (const auto& c: cases)
    {
        // Declared inside the loop, so text left by an earlier row cannot satisfy a later one.
        std::string error;
        EXPECT_FALSE(CameraConfig::fromJsonFile(write(c.json), &error)) << c.why;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.why << ": " << error;
    }
    std::string error;
    // A file that cannot be opened must also be reported through `error`; its wording is left
    // open.
    EXPECT_FALSE(CameraConfig::fromJsonFile(::testing::TempDir() + "no/such/file.json", &error));
    EXPECT_FALSE(error.empty());
}

} // namespace
} // namespace vca_sim::test
