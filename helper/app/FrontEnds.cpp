/*
 * Runs the pair and self-test commands: each posts a signal to the helper, then polls a file in
 * the support folder until a fresh, acceptable text turns up. That text is printed and the result
 * is 0; otherwise a no-answer line is printed and the result is 1. The commands reach the clock,
 * files, bus and output through FrontEndEnvironment alone; platform() supplies the real ones, and
 * the short overloads run them under a QCoreApplication. The start time is taken before posting,
 * because poll() needs it to tell a new file from a leftover.
 */
#include "helper/app/FrontEnds.hpp"

#include "helper/app/DBusNotifications.hpp"
#include "helper/app/ProcessLauncher.hpp"
#include "helper/base/HelperNotifications.hpp"
#include "helper/base/SupportDirectory.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QEventLoop>
#include <QStringDecoder>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

namespace veltrik {

namespace {

constexpr std::string_view pairingCodeFile = "pairing-code.txt";
constexpr std::string_view selfTestFile = "selftest.txt";
// With a look every 0.1 s, 50 attempts wait about 5 s for a code and 100 attempts about 10 s for a
// self-test.
constexpr int pairAttempts = 50;
constexpr int selfTestAttempts = 100;
constexpr double pollInterval = 0.1;
constexpr double launchWait = 3.0;
// A code file written just before the front end started still counts.
constexpr auto pairingSlack = std::chrono::milliseconds(500);

bool validUTF8(std::string_view text) {
    // Stateless makes a sequence cut off at the end an error, instead of holding it back for a
    // next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() returns a proxy that decodes only when converted to a QString, so hasError()
    // depends on this otherwise unused variable.
    [[maybe_unused]] const QString decoded = decoder.decode(QByteArrayView(text.data(), qsizetype(text.size())));
    return !decoder.hasError();
}

// Polls `file` until it is fresh and `accept` takes its text, or `answered` gives a text that
// `accept` takes; prints that text and answers 0.
int poll(const FrontEndEnvironment& env, std::string_view file, int attempts, FrontEndEnvironment::WallTime notBefore,
         const std::function<bool(std::string_view)>& accept,
         const std::function<std::optional<std::string>()>& answered = {}) {
    const auto path = env.supportFolder / std::string(file);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        env.sleep(pollInterval);
        const auto modified = env.modificationTime(path);
        // A file older than `notBefore` is a leftover from an earlier run and is not even read.
        auto text = modified && *modified >= notBefore ? env.readText(path) : std::nullopt;
        // The direct answer is asked for only when the file gave nothing acceptable, and it
        // replaces a rejected text. It has to pass `accept` as well, hence the second test below.
        if (!(text && accept(*text)) && answered) text = answered();
        if (!text || !accept(*text)) continue;
        env.print(*text);
        return 0;
    }
    return 1;
}

} // namespace

bool FrontEnds::startsWithCode(std::string_view text) {
    // Without a newline the whole text is the line. "042917\nmore" and "042917" pass; "04291" and
    // "042917\r\n" do not, the latter's line being seven characters long.
    const auto line = text.substr(0, text.find('\n'));
    if (line.size() != 6) return false;
    for (char c : line)
        if (c < '0' || c > '9') return false;
    return true;
}

int FrontEnds::runPairCommand(double minutes, const FrontEndEnvironment& env) {
    // Taken before a possible launch, so that a code written while the helper starts counts too.
    // With a start at 10.0 s, files modified from 9.5 s on are fresh.
    const auto start = env.now();
    if (!env.helperRunning()) {
        env.print(launchingLine);
        env.launchHelper();
        // The bus does not keep signals for later subscribers, so the helper gets time to
        // subscribe before the post below.
        env.sleep(launchWait);
    }
    env.post(pairMember, minutes);
    // Only a code is an answer: the closed state and a file caught half-written are not.
    if (poll(env, pairingCodeFile, pairAttempts, start - pairingSlack, startsWithCode, env.pairAnswer) == 0) return 0;
    env.print(noAnswerLine);
    return 1;
}

int FrontEnds::runSelfTestCommand(const FrontEndEnvironment& env) {
    const auto start = env.now();
    // The helper is never launched for this.
    env.post(selfTestMember, std::nullopt);
    // No slack here: a file last changed before the start is ignored. Any fresh text is taken,
    // even an empty one.
    if (poll(env, selfTestFile, selfTestAttempts, start, [](std::string_view) { return true; }) == 0) return 0;
    env.print(noSelfTestAnswerLine);
    return 1;
}

FrontEndEnvironment FrontEndEnvironment::platform(std::string launchPath) {
    FrontEndEnvironment env;
    env.helperRunning = [] {
        auto bus = QDBusConnection::sessionBus();
        return bus.isConnected() && DBusNotifications::busNameOwned(bus);
    };
    env.launchHelper = [path = std::move(launchPath)] { launchProgram(path, {}, LaunchOutput::discarded); };
    env.post = [](std::string_view member, std::optional<double> minutes) {
        auto bus = QDBusConnection::sessionBus();
        if (bus.isConnected())
            DBusNotifications::send(bus, QString::fromUtf8(member.data(), qsizetype(member.size())), minutes);
    };
    env.modificationTime = [](const std::filesystem::path& path) -> std::optional<WallTime> {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return std::nullopt;
        // The nanoseconds are kept, as whole seconds could make a file written just after the
        // start look older than it.
        const auto since = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
        return WallTime(std::chrono::duration_cast<WallTime::duration>(since));
    };
    env.readText = [](const std::filesystem::path& path) -> std::optional<std::string> {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream text;
        text << in.rdbuf();
        // An empty file sets the fail bit on `text` only, so it gives an empty string, not a
        // missing one.
        if (in.bad()) return std::nullopt;
        std::string result = std::move(text).str();
        // A file caught in the middle of a multi-byte character ends here as unreadable, and
        // poll() looks again.
        if (!validUTF8(result)) return std::nullopt;
        return result;
    };
    // Subscribed while the environment is built, before anything is posted, so an early answer is
    // not missed. The lambda shares ownership and keeps the subscription alive.
    auto listener = std::make_shared<PairAnswerListener>(QDBusConnection::sessionBus());
    env.pairAnswer = [listener] { return listener->answer(); };
    env.sleep = [](double seconds) {
        // Never shorter than asked: a coarse timer may fire a little early.
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        // A plain sleep would leave the listener's signal undelivered; the loop runs its slot
        // during the wait.
        QEventLoop loop;
        QTimer::singleShot(int(std::lround(seconds * 1000)), Qt::PreciseTimer, &loop, &QEventLoop::quit);
        loop.exec();
        std::this_thread::sleep_until(until);
    };
    env.now = [] { return std::chrono::system_clock::now(); };
    env.print = [](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    };
    env.supportFolder = supportDirectory();
    return env;
}

namespace {

// The bus connection of Qt wants an application object; the front ends stay on the bus until
// they have their answer, since the helper asks the bus who sent a notification.
template <class Run> int withBus(Run run) {
    // QCoreApplication keeps references to argc and argv, so they are declared before it and
    // outlive it.
    int argc = 1;
    char name[] = "veltrik-helper";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    return run(FrontEndEnvironment::platform(ownExecutablePath()));
}

} // namespace

int FrontEnds::runPairCommand(double minutes) {
    return withBus([minutes](const FrontEndEnvironment& env) { return runPairCommand(minutes, env); });
}

int FrontEnds::runSelfTestCommand() {
    return withBus([](const FrontEndEnvironment& env) { return runSelfTestCommand(env); });
}

} // namespace veltrik
