/*
 * Takes the main display through a switch to the level 1 mode and back, prints a line for each
 * stage and turns the outcome into an exit code. The display, folder, output and waiting come in
 * through the struct's members, which selfTest fills with the real ones. The record is written
 * before the first switch and removed only after the original mode has been read back, so a run
 * killed in between leaves it on disk.
 */
#include "helper/control/BigUISelfTest.hpp"

#include "helper/base/SupportDirectory.hpp"
#include "helper/control/BigUI.hpp"
#include "helper/control/BigUIEngine.hpp"
#include "helper/control/BigUIRecord.hpp"
#include "platform/desktop/DesktopSession.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <thread>

namespace veltrik {

namespace {

std::string number(std::int64_t n) { return std::to_string(n); }

// The shortest text that reads back as the same double, always with a fraction: 1512.0, 982.5.
std::string decimal(double value) {
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    std::string text(buffer, end);
    // A point or an e already marks a fraction or exponent, and n, a and i catch nan and inf. 1512
    // holds none of them and becomes 1512.0.
    if (text.find_first_of(".enai") == std::string::npos) text += ".0";
    return text;
}

std::string pointsAndPixels(const BigUIMode& m) {
    return number(m.width) + "x" + number(m.height) + " px " + number(m.pixelWidth) + "x" + number(m.pixelHeight);
}

} // namespace

int BigUISelfTest::run() const {
    const auto main = display.mainDisplay();
    // Without a main display current stays empty too, so the one test below also covers the later
    // uses of *main.
    const auto current = main ? display.currentMode(*main) : std::nullopt;
    if (!current) {
        print("no mode");
        return 1;
    }
    print("before " + pointsAndPixels(*current) + " id " + number(current->id));
    const auto modes = display.allModes(*main);
    std::optional<BigUIMode> levelOne;
    for (std::uint8_t level : {1, 2}) {
        const auto candidate = BigUIEngine::modeForLevel(level, *current, modes);
        print("level " + number(level) + " -> " +
              (candidate ? pointsAndPixels(*candidate) : std::string("none")));
        if (level == 1) levelOne = candidate;
    }
    if (!levelOne) return 0;

    const auto folder = supportFolder();
    // A record already there may hold the mode from before an earlier switch, so it is neither
    // overwritten here nor removed at the end. A file that does not parse counts as no record and
    // is replaced.
    const bool recorded = !BigUIRecord::read(folder);
    if (recorded)
        BigUIRecord{*main, current->id, current->width, current->height, current->pixelWidth}.write(folder);

    const bool applied = display.setMode(*levelOne, *main);
    wait(1.5);
    const auto now = display.currentMode(*main);
    const auto bounds = display.bounds(*main).value_or(Size{});
    print(std::string("applied ") + (applied ? "true" : "false") + ": now " + number(now ? now->width : 0) + "x" +
          number(now ? now->height : 0) + " bounds (" + decimal(bounds.width) + ", " + decimal(bounds.height) + ")");

    const bool restored = display.setMode(*current, *main);
    wait(1.0);
    const auto back = display.currentMode(*main);
    print(std::string("restored ") + (restored ? "true" : "false") + ": now " + number(back ? back->width : 0) + "x" +
          number(back ? back->height : 0) + " id " + number(back ? back->id : 0));
    // Judged by the mode id read back, not by what setMode returned; that result is only printed.
    const bool original = back && back->id == current->id;
    if (original && recorded) BigUIRecord::remove(folder);
    return original ? 0 : 2;
}

int BigUI::selfTest() {
    const auto display = openDisplayModes();
    // The test holds a reference to the display, so display has to outlive it.
    BigUISelfTest test{*display, [] { return supportDirectory(); },
                       [](std::string_view line) {
                           std::fwrite(line.data(), 1, line.size(), stdout);
                           std::fputc('\n', stdout);
                           // Flushed line by line, so that the report up to that point is out even
                           // if the process is killed during a wait.
                           std::fflush(stdout);
                       },
                       [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }};
    return test.run();
}

} // namespace veltrik
