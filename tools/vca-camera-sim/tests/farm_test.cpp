// The camera farm: a few cameras with one fault each, reached only through the cameras file it
// writes (as a host reaches them), each behaving as its fault says; and the fault mix.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "test_support.h"
#include "vca_sim/farm.h"

namespace vca_sim::test {
namespace {

using namespace std::chrono_literals;

// Goes between a camera's url and the action and group of a request, so it has to end with the
// question mark.
const std::string kCgi = "/nvc-cgi/admin/param.fcgi?";

// One entry of the cameras file as plain strings. passwordFile is a path, not the password itself,
// and fault is the text that faultName gives for the fault.
struct FileCamera
{
    std::string url;
    std::string user;
    std::string passwordFile;
    std::string vendor;
    std::string name;
    std::string fault;
};

// A file that is empty or can't be opened gives an empty string and no error, so a caller that
// cares has to test for empty().
std::string firstLine(const std::string& path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// errno of binding and listening on a loopback port, as another server would (0 on success).
int bindListener(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR lets the bind pass over old connections in TIME_WAIT. On Linux, a socket that
    // is listening, or one bound without the option, still blocks the port.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // listen belongs to the check: when both sockets set SO_REUSEADDR, Linux can let two binds to
    // one port succeed as long as neither listens. The && stops at the first failure, so errno is
    // that of the call that failed.
    const bool bound =
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
    // Copied before close, which may overwrite errno.
    const int result = bound ? 0 : errno;
    ::close(fd);
    return result;
}

// Gives each test its own running farm with one camera per entry of kFarmFaults. Members are
// destroyed in reverse order, so the farm goes before the temporary directory that holds its
// files.
class FarmTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
        // farm that did not start.
        ASSERT_TRUE(m_dir.isValid());
        CameraConfig base;
        base.auth = AuthScheme::digest;
        base.user = "admin";
        // Armed from the start, and a heartbeat every second, so that every stream shows soon.
        base.rules = {{1, "Motion", "Hall", "md", true, true}, {2, "Line", "Gate", "vca", true, true}};
        base.heartbeat = {true, 1, true};
        FarmSettings settings;
        settings.ioThreads = 2;
        // Must stay well above the limit of 500 given to the early request of the slow camera, or
        // that request would be answered in time.
        settings.slowDelay = 1500ms;
        for (const FarmFault fault: kFarmFaults)
        {
            if (fault != FarmFault::none)
                settings.faults.push_back({fault, 1, std::nullopt});
        }
        // The full length of the list, while the loop above asks for one camera per real fault.
        // The camera left over is the healthy one.
        settings.cameras = static_cast<int>(std::size(kFarmFaults));
        m_farm = std::make_unique<Farm>(base, settings);
        std::string error;
        ASSERT_TRUE(m_farm->start(&error)) << error;
        m_camerasFile = m_dir.path().toStdString() + "/farm.json";
        ASSERT_TRUE(m_farm->writeCamerasFile(m_camerasFile, &error)) << error;
    }

    // The checks are EXPECT because ASSERT works only in functions returning void. A file that
    // does not parse therefore records failures and gives an empty list.
    std::vector<FileCamera> readCamerasFile()
    {
        QFile file(QString::fromStdString(m_camerasFile));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        QJsonParseError parseError;
        const auto document = QJsonDocument::fromJson(file.readAll(), &parseError);
        EXPECT_EQ(parseError.error, QJsonParseError::NoError) << parseError.errorString().toStdString();
        EXPECT_TRUE(document.isArray());
        std::vector<FileCamera> cameras;
        for (const auto value: document.array())
        {
            const QJsonObject o = value.toObject();
            // Checked before the values are used, since toString() turns a missing or non-string
            // value into an empty string without complaint.
            for (const char* key: {"url", "user", "passwordFile", "vendor", "name", "fault"})
                EXPECT_TRUE(o.value(key).isString())
                    << key << " missing in " << QJsonDocument(o).toJson().data();
            cameras.push_back({o["url"].toString().toStdString(), o["user"].toString().toStdString(),
                o["passwordFile"].toString().toStdString(), o["vendor"].toString().toStdString(),
                o["name"].toString().toStdString(), o["fault"].toString().toStdString()});
        }
        return cameras;
    }

    QTemporaryDir m_dir;
    std::unique_ptr<Farm> m_farm;
    std::string m_camerasFile;
};

TEST_F(FarmTest, CamerasFileIsWellFormedAndPrivate)
{
    const auto cameras = readCamerasFile();
    // Has to come first: the sizes below are compared with cameras.size(), and an empty list would
    // pass them.
    ASSERT_EQ(cameras.size(), std::size(kFarmFaults));
    std::set<std::string> urls;
    std::set<std::string> names;
    // A multiset, so that a fault given to two cameras counts as 2 and fails; a set would hide the
    // duplicate.
    std::multiset<std::string> faults;
    for (const auto& c: cameras)
    {
        // rfind from position 0 can match only at the start, which makes it a prefix test.
        EXPECT_EQ(c.url.rfind("http://127.0.0.1:", 0), 0u) << c.url;
        EXPECT_EQ(c.user, "admin");
        EXPECT_EQ(c.vendor, "CAP");
        EXPECT_EQ(c.passwordFile.front(), '/') << "an absolute path: " << c.passwordFile;
        struct stat info
        {};
        ASSERT_EQ(::stat(c.passwordFile.c_str(), &info), 0) << c.passwordFile;
        // The mask removes the file type bits from st_mode; 0600 leaves reading and writing to the
        // owner alone.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << c.passwordFile;
        EXPECT_FALSE(firstLine(c.passwordFile).empty()) << c.passwordFile;
        urls.insert(c.url);
        names.insert(c.name);
        faults.insert(c.fault);
    }
    EXPECT_EQ(urls.size(), cameras.size()) << "every camera has its own port";
    EXPECT_EQ(names.size(), cameras.size());
    for (const FarmFault fault: kFarmFaults)
        EXPECT_EQ(faults.count(faultName(fault)), 1u) << faultName(fault);
    struct stat directory
    {};
    ASSERT_EQ(::stat((m_dir.path().toStdString() + "/farm-passwords").c_str(), &directory), 0);
    EXPECT_EQ(directory.st_mode & 0777, 0700u);
}

// Takes every camera down the same path: login, challenge, descriptions, notification port,
// connection, first message, events. A camera leaves by continue where its fault shows, so all
// steps before that must look healthy. The basic and slow cameras differ only in the CGI and go on
// to the end.
TEST_F(FarmTest, EachCameraBehavesAsItsFaultSays)
{
    for (const auto& c: readCamerasFile())
    {
        SCOPED_TRACE(c.name + " fault " + c.fault);
        // CURLAUTH_ANY lets curl choose the scheme from the server's challenge, so the same
        // options serve digest and basic cameras.
        const HttpOptions credentials{c.user, firstLine(c.passwordFile), CURLAUTH_ANY};

        // The CGI, with the file's credentials.
        const std::string names = c.url + kCgi + "action=list&group=eventprofile.P*.name";
        // A timeout alone could also mean a dead camera. The same request is repeated below
        // without the short limit and must then succeed.
        if (c.fault == "slow")
        {
            const auto early = httpGet(names, {credentials.user, credentials.password, CURLAUTH_ANY, 500});
            EXPECT_EQ(early.curlCode, CURLE_OPERATION_TIMEDOUT) << "no answer within the slow delay";
        }
        const auto answer = httpGet(names, credentials);
        ASSERT_EQ(answer.curlCode, CURLE_OK);
        // A refused login is still a complete HTTP exchange, so curlCode is CURLE_OK and only the
        // status shows the fault. The later steps all need this login.
        if (c.fault == "wrong-password")
        {
            EXPECT_EQ(answer.status, 401) << "the file's password must not work";
            continue;
        }
        EXPECT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(answer.body.rfind("eventprofile.P1.name=Motion\r\n", 0), 0u) << answer.body.substr(0, 100);

        // Sent without credentials on purpose: the refusal carries the header that names the
        // scheme.
        const auto challenge = httpGet(names);
        const std::string scheme =
            c.fault == "basic" ? "WWW-Authenticate: Basic" : "WWW-Authenticate: Digest";
        EXPECT_NE(challenge.headers.find(scheme), std::string::npos) << challenge.headers;

        // The fixture has two rules, so the wildcard returns two descriptions. Ordinary cameras
        // answer with just "Hall" and "Gate" and their keys, far below 200 bytes.
        const auto descriptions =
            httpGet(c.url + kCgi + "action=list&group=eventprofile.P*.description", credentials);
        if (c.fault == "oversize")
            EXPECT_GT(descriptions.body.size(), 2u * 1024 * 1024) << "two descriptions over 1 MiB each";
        else
            EXPECT_LT(descriptions.body.size(), 200u);

        // The notification server, at the port the CGI reports.
        const auto port =
            httpGet(c.url + kCgi + "action=list&group=Event.Notify.tcp.listenport", credentials);
        const auto eq = port.body.find('=');
        ASSERT_NE(eq, std::string::npos) << port.body;
        // atoi starts behind the '=' and stops at the first character that is no digit, so a line
        // end after the number does no harm.
        const auto notificationPort = static_cast<std::uint16_t>(std::atoi(port.body.c_str() + eq + 1));
        NotifyClient client;
        const int connected = client.connect(notificationPort);
        if (c.fault == "refuse")
        {
            // A port that nobody owns would refuse as well, so the bind that follows has to show
            // that this one is still held.
            EXPECT_EQ(connected, ECONNREFUSED);
            EXPECT_EQ(bindListener(notificationPort), EADDRINUSE)
                << "the refused port stays the camera's: no other server of the farm may get it";
            continue;
        }
        ASSERT_EQ(connected, 0);
        if (c.fault == "reset")
        {
            // A heartbeat may come before the reset.
            for (int i = 0; i < 3 && client.readMessage(); ++i)
            {
            }
            // The loop stops at the first read that fails, and the cause must be a reset, not a
            // timeout.
            EXPECT_EQ(client.lastError(), ECONNRESET);
            continue;
        }
        if (c.fault == "silent")
        {
            // With a heartbeat due every second and a scene fired, a healthy stream would send
            // something within 2500 ms. Asking for one byte catches even part of a message, and
            // ETIMEDOUT shows that the connection stayed open.
            m_farm->fireScene(4);
            EXPECT_FALSE(client.read(1, 2500ms)) << "neither heartbeats nor events";
            EXPECT_EQ(client.lastError(), ETIMEDOUT);
            continue;
        }
        const auto header = client.read(28);
        ASSERT_TRUE(header);
        // The explicit length 8 keeps the zero byte that ends the preamble; without it the string
        // would stop after seven letters.
        const bool preamble = header->compare(0, 8, std::string("DOOFTEN\0", 8)) == 0;
        if (c.fault == "garbage")
        {
            EXPECT_FALSE(preamble) << "garbage is no message";
            continue;
        }
        ASSERT_TRUE(preamble);
        // The number is decimal text that ends at the zero padding. It counts the 28 header bytes
        // too, so a declared 200 leaves 172 bytes to read.
        const long size = std::strtol(header->c_str() + 8, nullptr, 10);
        if (c.fault == "oversize")
        {
            EXPECT_GT(size, 4096) << "the size field declares more than a receiver takes";
            continue;
        }
        // Healthy streams: heartbeats, and the scene's events.
        const auto rest = client.read(static_cast<std::size_t>(size) - 28);
        ASSERT_TRUE(rest);
        EXPECT_EQ(field(*header + *rest, "type"), "heartbeat");
        m_farm->fireScene(1);
        bool motion = false;
        // Heartbeats keep coming between the events, so the md message need not be the next one.
        for (int i = 0; i < 5 && !motion; ++i)
        {
            const auto message = client.readMessage();
            ASSERT_TRUE(message);
            motion = field(*message, "type") == "md";
        }
        EXPECT_TRUE(motion) << "the scene fires md on every step";
    }
}

TEST(FarmFaults, MixIsReadAndSpread)
{
    struct Bad
    {
        const char* why;
        const char* text;
        const char* error; //< Part of the error text.
    };
    // One bad entry rejects the whole mix: in the first case refuse=1 is valid by itself.
    const Bad bad[] = {
        {"unknown fault", "refuse=1,explode=2", "unknown fault \"explode\""},
        {"no amount", "refuse", "needs a number"},
        {"negative count", "refuse=-1", "needs a number"},
        {"percent over 100", "refuse=101%", "needs a number"},
        {"not a number", "refuse=ten", "needs a number"},
        {"given twice", "refuse=1,refuse=2", "twice"},
    };
    for (const auto& b: bad)
    {
        std::string error;
        EXPECT_FALSE(parseFaultMix(b.text, &error)) << b.why;
        EXPECT_NE(error.find(b.error), std::string::npos) << b.why << ": " << error;
    }

    std::string error;
    // Percentages are shares of the camera count given to assignFaults, plain numbers are taken as
    // they are. Of 40 cameras, 20% is 8 and 2.5% is 1; with the 2 for wrong-password that leaves
    // 40 - 11 = 29 without a fault.
    const auto mix = parseFaultMix("refuse=20%,wrong-password=2,slow=2.5%", &error);
    ASSERT_TRUE(mix) << error;
    const auto faults = assignFaults(40, *mix, &error);
    ASSERT_TRUE(faults) << error;
    ASSERT_EQ(faults->size(), 40u);
    std::map<FarmFault, int> counts;
    for (const auto f: *faults)
        ++counts[f];
    EXPECT_EQ(counts[FarmFault::refuse], 8);
    EXPECT_EQ(counts[FarmFault::wrongPassword], 2);
    EXPECT_EQ(counts[FarmFault::slow], 1);
    EXPECT_EQ(counts[FarmFault::none], 29);
    // Spread: no two refusing cameras side by side, and the first quarter has its share.
    for (std::size_t i = 1; i < faults->size(); ++i)
        EXPECT_FALSE((*faults)[i] == FarmFault::refuse && (*faults)[i - 1] == FarmFault::refuse) << i;
    // Ten of 40 cameras are a quarter, and a quarter of the 8 refusing ones is 2.
    EXPECT_EQ(std::count(faults->begin(), faults->begin() + 10, FarmFault::refuse), 2);

    // A mix that needs more cameras than there are is refused, not cut down: 2 + 2 = 4 faults
    // against 3 cameras.
    EXPECT_FALSE(assignFaults(3, *parseFaultMix("refuse=2,reset=2", &error), &error));
    EXPECT_NE(error.find("asks for 4 faulty cameras"), std::string::npos) << error;
}

TEST(FarmDescriptors, SaysHowManyFit)
{
    const DescriptorBudget small = checkDescriptors(10);
    EXPECT_GT(small.limit, 0);
    EXPECT_LE(small.needed, small.limit) << "ten cameras fit any usual limit";
    const DescriptorBudget huge = checkDescriptors(100000);
    EXPECT_EQ(huge.limit, small.limit);
    EXPECT_GT(huge.needed, 4L * 100000);
    // camerasThatFit is the largest count n with 64 + 4n within the limit, so n must fit and n + 1
    // must not. With a limit of 1024 that is (1024 - 64) / 4 = 240, since 241 would need 1028.
    EXPECT_LE(64 + 4L * huge.camerasThatFit, huge.limit);
    EXPECT_GT(64 + 4L * (huge.camerasThatFit + 1), huge.limit);
}

} // namespace
} // namespace vca_sim::test
