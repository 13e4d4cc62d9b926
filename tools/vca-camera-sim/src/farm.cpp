/*
 * Runs many simulated cameras in one process, some of them with a deliberate fault. Settings come
 * from the "farm" section of a JSON file, where the fault mix is turned into text and goes through
 * the same parser as a textual mix. The Farm constructor spreads the faults over the cameras and
 * builds one configuration for each, all sharing one set of I/O threads; start brings them up and
 * then applies the faults that need a running camera. writeCamerasFile hands clients the addresses
 * and passwords. Functions taking an error pointer write through it unchecked, so it must not be
 * null.
 */
#include "vca_sim/farm.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSaveFile>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <random>

namespace vca_sim {
namespace {

// Just over what a careful CGI client buffers of one answer (1 MiB).
constexpr std::size_t kOversizeDescription = 1024 * 1024 + 1024;
constexpr long kDescriptorsPerCamera = 4;
constexpr long kDescriptorsOfTheProcess = 64;

// Letters and digits that are easily mistaken for one another (l, I, O, 0, 1) are left out of the
// alphabet.
std::string randomPassword()
{
    static const char kAlphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    static thread_local std::random_device device;
    // The upper bound is inclusive: sizeof counts the closing NUL, so the 57 characters give 58,
    // and 58 - 2 = 56 is the last usable index.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
    std::string password;
    for (int i = 0; i < 16; ++i)
        password += kAlphabet[pick(device)];
    return password;
}

// Pads to at least four digits, or to the width of the highest index, so the names of one farm
// have equal length and sort in numeric order. Index 7 of 20 cameras is cam-0007; of 20000 it is
// cam-00007.
std::string cameraName(int index, int count)
{
    std::string digits = std::to_string(index);
    const std::size_t width = std::max<std::size_t>(4, std::to_string(std::max(count - 1, 0)).size());
    if (digits.size() < width)
        digits.insert(0, width - digits.size(), '0');
    return "cam-" + digits;
}

// Writes `text` to `path` with mode 0600, never through a symbolic link.
bool writePrivateFile(const std::string& path, const std::string& text, std::string* error)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        *error = "cannot write the password file " + path + ": " + std::strerror(errno);
        return false;
    }
    // A file that existed keeps its mode through open(); make it private all the same.
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t written = 0;
    // write may take less than it was offered, so the loop continues from what was written. An
    // interrupted call is repeated; a result of 0 counts as failure, which keeps the loop from
    // spinning.
    while (ok && written < text.size())
    {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            written += static_cast<std::size_t>(n);
    }
    // Taken before close, which may overwrite errno.
    const int savedErrno = errno;
    // close stands to the left of && so that the descriptor is released after a failed write too.
    ok = ::close(fd) == 0 && ok;
    if (!ok)
        *error = "cannot write the password file " + path + ": " + std::strerror(savedErrno);
    return ok;
}

// A directory only we can enter: made with mode 0700, or an existing one of ours set to it.
bool makePrivateDirectory(const std::string& path, std::string* error)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    {
        *error = "cannot make the password directory " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat info
    {};
    // lstat looks at the path itself, so a symbolic link to a directory fails the S_ISDIR test.
    // The owner is compared as well, because mkdir accepts a directory that was already there,
    // whoever made it.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
    {
        *error = "the password directory " + path + " is not a directory of this user (a link?)";
        return false;
    }
    if (::chmod(path.c_str(), 0700) != 0)
    {
        *error = "cannot make the password directory " + path + " private: " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

// These names are also what faultFromName compares with, so changing one changes what a fault mix
// accepts and what the cameras file contains.
const char* faultName(FarmFault fault)
{
    switch (fault)
    {
        case FarmFault::none: return "none";
        case FarmFault::refuse: return "refuse";
        case FarmFault::reset: return "reset";
        case FarmFault::silent: return "silent";
        case FarmFault::garbage: return "garbage";
        case FarmFault::slow: return "slow";
        case FarmFault::basic: return "basic";
        case FarmFault::wrongPassword: return "wrong-password";
        case FarmFault::oversize: return "oversize";
    }
    return "?";
}

// Compares with faultName of each entry in kFarmFaults, so a fault missing from that list cannot
// be named in a mix. Case matters.
std::optional<FarmFault> faultFromName(std::string_view name)
{
    for (const FarmFault fault: kFarmFaults)
    {
        if (name == faultName(fault))
            return fault;
    }
    return std::nullopt;
}

// Reads text such as "refuse=10%,slow=2" into one share per fault, in the order given. Empty text
// yields an empty mix, and a trailing comma is tolerated because nothing remains after it; an
// empty item elsewhere fails as an unknown fault. Whether the shares fit the farm is left to
// assignFaults, since the number of cameras is not known here.
std::optional<std::vector<FaultShare>> parseFaultMix(std::string_view text, std::string* error)
{
    std::string known;
    for (const FarmFault fault: kFarmFaults)
        known += std::string(known.empty() ? "" : ", ") + faultName(fault);
    std::vector<FaultShare> mix;
    while (!text.empty())
    {
        const auto comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        const auto eq = item.find('=');
        const auto fault = faultFromName(item.substr(0, eq));
        if (!fault)
        {
            *error = "unknown fault \"" + std::string(item.substr(0, eq)) + "\" (faults: " + known + ")";
            return std::nullopt;
        }
        if (std::any_of(mix.begin(), mix.end(), [&](const FaultShare& s) { return s.fault == *fault; }))
        {
            *error = "fault \"" + std::string(faultName(*fault)) + "\" is given twice";
            return std::nullopt;
        }
        // A missing '=' is treated like an empty amount, so "slow" and "slow=" end in the same
        // message.
        const std::string_view amount =
            eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
        FaultShare share;
        share.fault = *fault;
        const char* const begin = amount.data();
        const char* const end = begin + amount.size();
        bool ok = !amount.empty();
        if (ok && amount.back() == '%')
        {
            double percent = 0;
            // Stops before the percent sign and must reach exactly that point, so "10x%" and a
            // lone "%" fail. Fractions such as "2.5%" are allowed.
            const auto [stop, ec] = std::from_chars(begin, end - 1, percent);
            ok = ec == std::errc{} && stop == end - 1 && percent >= 0 && percent <= 100;
            share.percent = percent;
        }
        else if (ok)
        {
            const auto [stop, ec] = std::from_chars(begin, end, share.count);
            ok = ec == std::errc{} && stop == end && share.count >= 0;
        }
        if (!ok)
        {
            *error = "fault \"" + std::string(faultName(*fault))
                + "\" needs a number of cameras or a percentage," + " e.g. " + faultName(*fault) + "=3 or "
                + faultName(*fault) + "=10% (got \"" + std::string(item) + "\")";
            return std::nullopt;
        }
        mix.push_back(share);
    }
    return mix;
}

// Returns one fault per camera, by index, with each fault spread evenly over the farm instead of
// bunched at the start. The result is the same for the same input. It fails when the shares add up
// to more cameras than there are.
std::optional<std::vector<FarmFault>> assignFaults(
    int cameras, const std::vector<FaultShare>& mix, std::string* error)
{
    std::vector<std::pair<FarmFault, long>> counts;
    long faulty = 0;
    for (const auto& share: mix)
    {
        // lround rounds halves away from zero: 10% of 25 cameras is 2.5 and becomes 3. Shares are
        // rounded one by one, so two of 50% in a farm of 5 ask for 3 + 3 = 6 and are refused
        // below.
        const long count = share.percent ? std::lround(cameras * *share.percent / 100.0) : share.count;
        // A share given for none is skipped, because the cameras left over are added as none after
        // the check.
        if (count > 0 && share.fault != FarmFault::none)
        {
            counts.emplace_back(share.fault, count);
            faulty += count;
        }
    }
    if (faulty > cameras)
    {
        *error = "the fault mix asks for " + std::to_string(faulty) + " faulty cameras, but the farm has "
            + std::to_string(cameras);
        return std::nullopt;
    }
    // The check above keeps this from going negative, and it brings the counts to exactly the
    // number of cameras. At 0 the loop below adds no place for it.
    counts.emplace_back(FarmFault::none, cameras - faulty);

    // The j-th camera of a fault with c cameras sits at (j + 0.5) / c of the farm.
    struct Slot
    {
        double at;
        std::size_t order;
        FarmFault fault;
    };
    // With 10 cameras and refuse=2, the refusing ones sit at 0.25 and 0.75 and the eight others at
    // 0.0625, 0.1875, 0.3125 and so on. Sorted, the refusing cameras get the indexes 2 and 7.
    std::vector<Slot> places;
    for (std::size_t k = 0; k < counts.size(); ++k)
    {
        for (long j = 0; j < counts[k].second; ++j)
            places.push_back(
                {(static_cast<double>(j) + 0.5) / static_cast<double>(counts[k].second), k, counts[k].first});
    }
    // Equal positions are settled by the order of the mix, with none last: in a farm of 2 with
    // refuse=1 both sit at 0.5, and camera 0 is the one that refuses.
    std::stable_sort(places.begin(), places.end(),
        [](const Slot& a, const Slot& b) { return a.at < b.at || (a.at == b.at && a.order < b.order); });
    std::vector<FarmFault> faults;
    faults.reserve(places.size());
    for (const auto& place: places)
        faults.push_back(place.fault);
    return faults;
}

// Without a "farm" key the result is the default settings, so nullopt means that the file could
// not be opened or that the section itself is wrong.
std::optional<FarmSettings> readFarmSection(const std::string& path, std::string* error)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
    {
        *error = path + ": " + file.errorString().toStdString();
        return std::nullopt;
    }
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    FarmSettings settings;
    if (!document.isObject() || !document.object().contains("farm"))
        return settings; // CameraConfig::fromJsonFile reports what is wrong with the file itself
    const std::string where = path + ": farm";
    const QJsonValue value = document.object().value("farm");
    if (!value.isObject())
    {
        *error = where + " must be an object";
        return std::nullopt;
    }
    const QJsonObject farm = value.toObject();
    const char* const known[] = {"cameras", "basePort", "ioThreads", "faults", "slowDelayMs", "camerasFile"};
    for (auto it = farm.begin(); it != farm.end(); ++it)
    {
        if (std::none_of(std::begin(known), std::end(known),
                [&](const char* k) { return it.key() == QLatin1String(k); }))
        {
            *error = where + ": unknown key \"" + it.key().toStdString() + "\"";
            return std::nullopt;
        }
    }
    // Leaves *out alone when the key is absent. The range is tested before the cast, as a double
    // outside the range of long cannot be converted.
    const auto integer = [&](const char* key, long min, long max, long* out) -> bool
    {
        if (!farm.contains(key))
            return true;
        const double number = farm.value(key).toDouble(-1e18);
        if (!farm.value(key).isDouble() || number < static_cast<double>(min)
            || number > static_cast<double>(max) || number != std::trunc(number))
        {
            *error = where + ": \"" + key + "\" must be an integer from " + std::to_string(min) + " to "
                + std::to_string(max);
            return false;
        }
        *out = static_cast<long>(number);
        return true;
    };
    // 0 lies outside the range accepted for cameras and basePort, so it marks a key that was not
    // given. The other two start from their defaults instead.
    long cameras = 0;
    long basePort = 0;
    long ioThreads = settings.ioThreads;
    long slowDelay = settings.slowDelay.count();
    if (!integer("cameras", 1, 100000, &cameras) || !integer("basePort", 1, 65535, &basePort)
        || !integer("ioThreads", 1, 64, &ioThreads) || !integer("slowDelayMs", 0, 600000, &slowDelay))
    {
        return std::nullopt;
    }
    settings.cameras = static_cast<int>(cameras);
    settings.basePort = static_cast<std::uint16_t>(basePort);
    settings.ioThreads = static_cast<int>(ioThreads);
    settings.slowDelay = std::chrono::milliseconds(slowDelay);
    if (farm.contains("camerasFile"))
    {
        if (!farm.value("camerasFile").isString())
        {
            *error = where + ": \"camerasFile\" must be a string";
            return std::nullopt;
        }
        settings.camerasFile = farm.value("camerasFile").toString().toStdString();
    }
    if (farm.contains("faults"))
    {
        // {"refuse": "10%", "wrong-password": 2}, read as the text of --faults.
        if (!farm.value("faults").isObject())
        {
            *error =
                where + ": \"faults\" must be an object such as {\"refuse\": \"10%\", \"wrong-password\": 2}";
            return std::nullopt;
        }
        // The example above becomes "refuse=10%,wrong-password=2". QJsonObject iterates in key
        // order, so the mix follows the sorted names and not the order in the file.
        std::string text;
        const QJsonObject faults = farm.value("faults").toObject();
        for (auto it = faults.begin(); it != faults.end(); ++it)
        {
            const QJsonValue amount = it.value();
            // Stays empty for an amount of the wrong kind, such as true, -1 or 2.5. The item then
            // reads "slow=", and parseFaultMix refuses it with its own message.
            std::string amountText;
            if (amount.isString())
                amountText = amount.toString().toStdString();
            else if (amount.isDouble() && amount.toDouble() == std::trunc(amount.toDouble())
                && amount.toDouble() >= 0 && amount.toDouble() <= 1e6)
            {
                amountText = std::to_string(static_cast<long>(amount.toDouble()));
            }
            text += (text.empty() ? "" : ",") + it.key().toStdString() + "=" + amountText;
        }
        std::string mixError;
        auto mix = parseFaultMix(text, &mixError);
        if (!mix)
        {
            *error = where + ": faults: " + mixError;
            return std::nullopt;
        }
        settings.faults = std::move(*mix);
    }
    return settings;
}

// Raises the soft limit of open descriptors to the hard limit for the whole process, then reports
// what the farm needs and how many cameras fit. 100 cameras need 64 + 4 * 100 = 464; a limit of
// 1024 has room for (1024 - 64) / 4 = 240.
DescriptorBudget checkDescriptors(int cameras)
{
    DescriptorBudget budget;
    rlimit limit{};
    // The limit is read again after setrlimit, so the budget rests on what is in force even if
    // raising it failed. If the first read fails, limit stays 0 and the clamp below turns the
    // negative quotient into 0 cameras.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max)
    {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    budget.limit = limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<long>::max()
                                                   : static_cast<long>(limit.rlim_cur);
    budget.needed = kDescriptorsOfTheProcess + kDescriptorsPerCamera * cameras;
    budget.camerasThatFit =
        static_cast<int>(std::clamp<long>((budget.limit - kDescriptorsOfTheProcess) / kDescriptorsPerCamera,
            0, std::numeric_limits<int>::max()));
    return budget;
}

// Builds the cameras without starting them. The thread pool is created first because every camera
// receives a share in it.
Farm::Farm(const CameraConfig& base, const FarmSettings& settings):
    m_threads(std::make_shared<IoThreads>(settings.ioThreads)),
    m_user(base.user)
{
    std::string ignored;
    // A constructor has no error to return, so a mix that does not fit is dropped along with its
    // message. The replacement has one value-initialised entry per camera, which keeps the
    // indexing below in range.
    const auto faults = assignFaults(settings.cameras, settings.faults, &ignored)
                            .value_or(std::vector<FarmFault>(static_cast<std::size_t>(settings.cameras)));
    for (int i = 0; i < settings.cameras; ++i)
    {
        FarmCamera entry;
        entry.name = cameraName(i, settings.cameras);
        entry.fault = faults[static_cast<std::size_t>(i)];
        CameraConfig config = base;
        config.unitName = entry.name;
        // Each camera takes two neighbouring ports: with basePort 8000, camera 3 answers HTTP on
        // 8006 and notifications on 8007. Without a base port both are set to 0, whatever the base
        // configuration says.
        if (settings.basePort != 0)
        {
            config.httpPort = static_cast<std::uint16_t>(settings.basePort + 2 * i);
            config.notificationPort = static_cast<std::uint16_t>(settings.basePort + 2 * i + 1);
        }
        else
        {
            config.httpPort = 0;
            config.notificationPort = 0;
        }
        // A password in the base configuration is shared by the whole farm; an empty one gives
        // each camera its own.
        if (config.password.empty())
            config.password = randomPassword();
        // Recorded before the switch, so the wrong-password case can replace what clients are told
        // while the camera keeps the real one. It also has to happen before config is moved into
        // the camera.
        entry.givenPassword = config.password;
        switch (entry.fault)
        {
            case FarmFault::none:
            case FarmFault::refuse:
            // Nothing to configure for these: refuse and silent are switched on in start, once the
            // camera is up.
            case FarmFault::silent: break;
            case FarmFault::reset: config.streamFault = StreamFault::reset; break;
            case FarmFault::garbage: config.streamFault = StreamFault::garbage; break;
            case FarmFault::slow: config.answerDelay = settings.slowDelay; break;
            case FarmFault::basic: config.auth = AuthScheme::basic; break;
            case FarmFault::wrongPassword:
                // Another password of the same form, so nothing but its value tells it apart.
                do
                    entry.givenPassword = randomPassword();
                while (entry.givenPassword == config.password);
                break;
            case FarmFault::oversize:
                config.streamFault = StreamFault::oversize;
                config.descriptionPadding = kOversizeDescription;
                break;
        }
        entry.camera = std::make_unique<SimulatedCamera>(std::move(config), m_threads);
        m_cameras.push_back(std::move(entry));
    }
}

Farm::~Farm()
{
    stop();
    // The cameras go before the threads they run on.
    m_cameras.clear();
}

void Farm::setLog(std::function<void(const std::string&)> log)
{
    // Each camera gets its own copy of log, with its name put in front of the lines.
    for (auto& entry: m_cameras)
    {
        // An empty function is passed on as nullptr; wrapped in the lambda it would look set and
        // throw std::bad_function_call at the first line.
        if (!log)
        {
            entry.camera->setLog(nullptr);
            continue;
        }
        entry.camera->setLog(
            [log, prefix = entry.name + ": "](const std::string& line) { log(prefix + line); });
    }
}

// Starts the cameras in order and stops at the first that fails, so either the whole farm runs or
// none of it is left running.
bool Farm::start(std::string* error)
{
    for (auto& entry: m_cameras)
    {
        std::string cameraError;
        if (!entry.camera->start(&cameraError))
        {
            *error = entry.name + ": " + cameraError;
            // Goes over the whole farm, so cameras that were never started are stopped as well.
            // SimulatedCamera::stop has to cope with that, and with the second call from the
            // destructor.
            stop();
            return false;
        }
        if (entry.fault == FarmFault::refuse)
            entry.camera->setAccepting(false);
        else if (entry.fault == FarmFault::silent)
            entry.camera->setStalled(true);
    }
    return true;
}

void Farm::stop()
{
    for (auto& entry: m_cameras)
        entry.camera->stop();
}

// The password files are written before the list, so the list is not committed until the files it
// names exist. A failure partway returns false and leaves the password files already written in
// place.
bool Farm::writeCamerasFile(const std::string& path, std::string* error)
{
    const QFileInfo info(QString::fromStdString(path));
    const QString directory = info.absoluteDir().absolutePath();
    // "out/farm.json" puts the passwords in "out/farm-passwords", while "out/farm.txt" keeps its
    // ending and gives "out/farm.txt-passwords".
    const QString stem = info.suffix() == "json" ? info.completeBaseName() : info.fileName();
    const std::string passwordDirectory = (directory + "/" + stem + "-passwords").toStdString();
    // Comes before makePrivateDirectory, whose mkdir creates only the last part of a path.
    if (!QDir().mkpath(directory))
    {
        *error = "cannot make the directory " + directory.toStdString() + " of the cameras file";
        return false;
    }
    if (!makePrivateDirectory(passwordDirectory, error))
        return false;

    QJsonArray array;
    for (auto& entry: m_cameras)
    {
        // Kept in the farm's own entry too, so the path remains available after this call.
        entry.passwordFile = passwordDirectory + "/" + entry.name;
        // Writes the password given to clients, which for a wrong-password camera differs from the
        // one it was configured with.
        if (!writePrivateFile(entry.passwordFile, entry.givenPassword + "\n", error))
            return false;
        array.append(QJsonObject{
            {"url", QString::fromStdString("http://" + entry.camera->httpHostPort())},
            {"user", QString::fromStdString(m_user)},
            {"passwordFile", QString::fromStdString(entry.passwordFile)},
            {"vendor", "CAP"},
            {"name", QString::fromStdString(entry.name)},
            {"fault", faultName(entry.fault)},
        });
    }
    // QSaveFile writes to a temporary file and puts it in place at commit, so a reader finds the
    // previous list or the complete new one.
    QSaveFile file(info.absoluteFilePath());
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(array).toJson()) < 0 || !file.commit())
    {
        *error = "cannot write the cameras file " + path + ": " + file.errorString().toStdString();
        return false;
    }
    return true;
}

// Rules with the event type "md" are posted at every step, the others at steps divisible by 4:
// step 0 and step 4 post all rules, steps 1 to 3 just the "md" ones.
void Farm::fireScene(int step)
{
    for (auto& entry: m_cameras)
    {
        for (const auto& rule: entry.camera->rules())
        {
            if (rule.eventType == "md" || step % 4 == 0)
                entry.camera->postRule(rule.number);
        }
    }
}

} // namespace vca_sim
