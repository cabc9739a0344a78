#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace veltrik {

// The two command-line front ends that drive the running helper: they post a notification and poll
// the file the helper answers with. Everything they touch is here so that tests can stand in.
struct FrontEndEnvironment {
    using WallTime = std::chrono::system_clock::time_point;

    // Whether another process runs the helper (owns its bus name).
    std::function<bool()> helperRunning;
    // Starts the helper's own executable, detached, without a shell; its outcome is not checked.
    std::function<void()> launchHelper;
    // Posts a notification ("pair" with the minutes, or "selftest").
    std::function<void(std::string_view member, std::optional<double> minutes)> post;
    // What the helper answered the pair notification directly, if anything (it does when it
    // could not write the pairing-code file).
    std::function<std::optional<std::string>()> pairAnswer;
    // The file's modification time; nothing when it cannot be read.
    std::function<std::optional<WallTime>(const std::filesystem::path&)> modificationTime;
    // The file's text when it can be read as UTF-8.
    std::function<std::optional<std::string>(const std::filesystem::path&)> readText;
    // Waits, taking in what the bus delivers meanwhile.
    std::function<void(double seconds)> sleep;
    std::function<WallTime()> now;
    // Writes to standard output as it stands, flushed.
    std::function<void(std::string_view)> print;
    std::filesystem::path supportFolder;

    // The real ones on the session bus; `launchPath` is the helper's absolute executable.
    static FrontEndEnvironment platform(std::string launchPath);
};

namespace FrontEnds {

inline constexpr std::string_view launchingLine = "Quorvantel Helper is not running; launching it\u2026\n";
inline constexpr std::string_view noAnswerLine = "No answer from Quorvantel Helper (is it running?)\n";
inline constexpr std::string_view noSelfTestAnswerLine = "No self-test answer\n";

// True when the text's first line is a six-digit pairing code.
bool startsWithCode(std::string_view text);

// `--pair [minutes]`: 0 when a code was printed, else 1.
int runPairCommand(double minutes, const FrontEndEnvironment& environment);
// `--selftest`: 0 when the helper answered, else 1.
int runSelfTestCommand(const FrontEndEnvironment& environment);

// The two modes with the platform's environment; they make their own bus connection.
int runPairCommand(double minutes);
int runSelfTestCommand();

} // namespace FrontEnds

} // namespace veltrik
