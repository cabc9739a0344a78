// Text recognition of real terminal screens: an xterm (or urxvt, lxterminal) on a private 1920 x
// 1080 Xvfb in each screen state smart selection meets (a highlighted selection, the block cursor
// under a line, a shell prompt, a dark theme, fonts from 8 to 14 pt, coloured blocks, dark blue,
// red and green text on black, a screen full of text), captured and converted as the streaming
// capture does. Each benchmark is one recognition of that frame; its counters say how many of the
// words on the screen were read right (VELTRIK_BENCH_SHOW=1 shows the lines read). Run with
// VELTRIK_SOURCE_DIR set to the source tree; the screens of a terminal that is not installed are
// left out.
#include "core/smart/FuzzyWords.hpp"
#include "core/video/PixelConverter.hpp"
#include "platform/ocr/GreyPicture.hpp"
#include "platform/ocr/TextRecognizer.hpp"
#include "platform/x11/X11ScreenGrabber.hpp"
#include "platform/x11/testing/TestDesktop.hpp"
#include "platform/x11/testing/XvfbServer.hpp"

#include <benchmark/benchmark.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include <unistd.h>

using namespace veltrik;

namespace {

constexpr int screenWidth = 1920, screenHeight = 1080;

enum class Terminal { xterm, urxvt, lxterminal };

struct ScreenState {
    std::string name = {};
    int points = 14;
    bool dark = false;
    Terminal terminal = Terminal::xterm;
    std::vector<std::string> lines = {}; // as printed, escape sequences included
    std::string prompt = {};
    bool hideCursor = false;
    std::string geometry = "60x8+60+80";
};

const std::string phrase = "purple elephant dances quietly";

std::vector<ScreenState> states() {
    const std::string highlighted = "purple \033[7melephant dances\033[27m quietly";
    std::vector<ScreenState> all = {
        {.name = "alone", .lines = {phrase}, .hideCursor = true},
        {.name = "highlighted", .lines = {highlighted}, .hideCursor = true},
        {.name = "highlightedSmall", .points = 9, .lines = {highlighted}, .hideCursor = true},
        {.name = "aboveCursor", .points = 9, .lines = {phrase}},
        {.name = "prompt", .points = 9, .lines = {phrase}, .prompt = "user@host:~$ "},
        {.name = "dark", .points = 11, .dark = true, .lines = {phrase}},
        {.name = "darkHighlighted", .points = 11, .dark = true, .lines = {highlighted}, .hideCursor = true},
        {.name = "darkHighlightedSmall", .points = 9, .dark = true, .lines = {highlighted}, .hideCursor = true},
        {.name = "colouredBlocks", .points = 11, .lines = {"\033[30;42m NORMAL \033[0m " + phrase + " \033[37;44m main \033[0m"}},
    };
    for (int points = 8; points <= 14; ++points)
        all.push_back({.name = "font" + std::to_string(points), .points = points, .lines = {phrase}});
    // Dark colours on black as the terminals' palettes draw them (normal and bold): urxvt's blue
    // is #0000CD and its bold blue #0000FF, lxterminal's blue #0000AA in both weights.
    const struct {
        const char* name;
        const char* sgr;
    } colours[] = {{"Blue", "34"}, {"BoldBlue", "1;34"}, {"Red", "31"}, {"BoldRed", "1;31"},
                   {"Green", "32"}, {"BoldGreen", "1;32"}};
    for (const auto terminal : {Terminal::urxvt, Terminal::lxterminal})
        for (const auto& c : colours)
            all.push_back({.name = std::string(terminal == Terminal::urxvt ? "urxvt" : "lxterminal") + c.name,
                           .points = 11,
                           .terminal = terminal,
                           .lines = {"\033[" + std::string(c.sgr) + "m" + phrase + "\033[0m"},
                           .hideCursor = true});
    // A screen full of prose, for the cost of a busy screen.
    std::vector<std::string> prose;
    const char* sentences[] = {"The quick brown fox jumps over the lazy dog while the keeper counts apples.",
                               "Seven purple elephants dance quietly beside the river under the old bridge.",
                               "Report the budget summary by Friday and attach the minutes of the meeting."};
    for (int i = 0; i < 60; ++i) prose.push_back(sentences[i % 3]);
    all.push_back({.name = "fullScreen", .points = 11, .lines = prose, .hideCursor = true, .geometry = "200x62+0+0"});
    return all;
}

// Escape sequences out: the text a person reads.
std::string shown(const ScreenState& s) {
    std::string text;
    for (const auto& line : s.lines) {
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\033') {
                while (i < line.size() && !std::isalpha(static_cast<unsigned char>(line[i])) ) ++i;
                continue;
            }
            text += line[i];
        }
        text += '\n';
    }
    return text + s.prompt;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Captured {
    std::shared_ptr<PixelBuffer> frame;
    FuzzyWords::WordList words; // on the screen
};

// One Xvfb for the run; a terminal per state, captured once its text stands still.
Captured capture(const ScreenState& s) {
    static XvfbServer server(screenWidth, screenHeight, 24, {"-dpi", "96"});
    const auto dir = std::filesystem::temp_directory_path() / ("recognition-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const char* source = std::getenv("VELTRIK_SOURCE_DIR");
    const std::string script = std::string(source ? source : ".") + "/helper/smart/testing/terminal_fixture.py";
    std::vector<std::string> program = {"/usr/bin/python3", script, dir.string()};
    program.insert(program.end(), s.lines.begin(), s.lines.end());
    if (!s.prompt.empty()) program.insert(program.end(), {"--prompt", s.prompt});
    if (s.hideCursor) program.push_back("--hide-cursor");
    std::vector<std::string> argv, environment;
    if (s.terminal == Terminal::xterm) {
        argv = {"xterm", "-fa", "DejaVu Sans Mono", "-fs", std::to_string(s.points), "-geometry", s.geometry};
        if (s.dark) argv.insert(argv.end(), {"-bg", "#1e1e1e", "-fg", "#d4d4d4", "-cr", "#d4d4d4"});
        argv.push_back("-e");
        argv.insert(argv.end(), program.begin(), program.end());
    } else if (s.terminal == Terminal::urxvt) {
        // Its own defaults otherwise: white on black is what it is mostly run as.
        argv = {"urxvt", "-fn", "xft:DejaVu Sans Mono:size=" + std::to_string(s.points), "-geometry", s.geometry,
                "-bg", "black", "-fg", "white", "+sb", "-e"};
        argv.insert(argv.end(), program.begin(), program.end());
    } else {
        // Its settings in a folder of the run's own; its palette and colours are its defaults.
        const auto config = dir / "config";
        std::filesystem::create_directories(config / "lxterminal");
        std::ofstream(config / "lxterminal" / "lxterminal.conf")
            << "[general]\nfontname=DejaVu Sans Mono " << s.points << "\nhidescrollbar=true\nhidemenubar=true\n";
        environment.push_back("XDG_CONFIG_HOME=" + config.string());
        std::string command;
        for (const auto& word : program) command += " '" + word + "'";
        const auto cells = s.geometry.substr(0, s.geometry.find('+'));
        argv = {"lxterminal", "--geometry=" + cells, "-e", command};
    }
    TestProcess terminal(server, argv, environment);
    TestDesktop::waitFor([&] { return !readFile(dir / "ready").empty(); }, 30);
    // The pointer over the terminal gives it the focus (no window manager): a solid block cursor.
    server.movePointer(100, 100);
    auto grabber = openXcbScreenGrabber(server.display());
    PixelConverter converter(screenWidth, screenHeight, screenWidth, screenHeight, 4);
    Captured out;
    out.frame = std::make_shared<PixelBuffer>(PixelFormat::i420, screenWidth, screenHeight);
    // The terminal draws a moment after the program printed: wait until two grabs a while apart agree.
    std::vector<std::uint8_t> last;
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        grabber->processEvents();
        const auto image = grabber->grab();
        converter.convert(image.data, image.stride, *out.frame);
        std::vector<std::uint8_t> now(out.frame->plane(0), out.frame->plane(0) + out.frame->stride(0) * screenHeight);
        if (i > 2 && now == last) {
            // VELTRIK_BENCH_SAVE=folder keeps each screen as <state>.ppm, to look at.
            if (const char* folder = std::getenv("VELTRIK_BENCH_SAVE")) {
                std::ofstream ppm(std::filesystem::path(folder) / (s.name + ".ppm"), std::ios::binary);
                ppm << "P6\n" << screenWidth << " " << screenHeight << "\n255\n";
                for (int y = 0; y < screenHeight; ++y)
                    for (int x = 0; x < screenWidth; ++x) {
                        const std::uint8_t* p = image.data + std::size_t(y) * std::size_t(image.stride) + 4 * std::size_t(x);
                        ppm.put(char(p[2])).put(char(p[1])).put(char(p[0]));
                    }
            }
            break;
        }
        last = std::move(now);
    }
    std::filesystem::remove_all(dir);
    out.words = FuzzyWords::words(shown(s));
    return out;
}

// Each state's screen, captured once for the run.
const Captured& screen(const ScreenState& s) {
    static std::map<std::string, Captured> frames;
    auto& captured = frames[s.name];
    if (!captured.frame) captured = capture(s);
    return captured;
}

// The words on the screen that were read, each counted as often as it stands there.
std::size_t readRight(const FuzzyWords::WordList& expected, const std::vector<RecognizedLine>& lines) {
    std::map<std::string, int> left;
    for (const auto& w : expected) ++left[w];
    std::size_t right = 0;
    for (const auto& line : lines)
        for (const auto& w : FuzzyWords::words(line.text))
            if (auto it = left.find(w); it != left.end() && it->second > 0) {
                --it->second;
                ++right;
            }
    return right;
}

// One recognizer for the run, as the helper keeps one: its engine is set up by the first call
// (outside the timing), as it is in a helper that has read a screen before.
void recognise(benchmark::State& state, const ScreenState& s) {
    const auto& captured = screen(s);
    static const auto recognizer = TextRecognizer::tesseract();
    std::vector<RecognizedLine> lines = recognizer->recognize(*captured.frame, 0.008 * screenHeight);
    for (auto _ : state) lines = recognizer->recognize(*captured.frame, 0.008 * screenHeight);
    // VELTRIK_BENCH_SHOW=1 shows what was read.
    if (std::getenv("VELTRIK_BENCH_SHOW"))
        for (const auto& line : lines) std::fprintf(stderr, "%s: %s\n", s.name.c_str(), line.text.c_str());
    state.counters["words"] = double(captured.words.size());
    state.counters["right"] = double(readRight(captured.words, lines));
}

// The first recognition of a new recognizer, which sets its engine up (loads the model).
void recogniseFirst(benchmark::State& state, const ScreenState& s) {
    const auto& captured = screen(s);
    for (auto _ : state) benchmark::DoNotOptimize(TextRecognizer::tesseract()->recognize(*captured.frame, 0.008 * screenHeight));
}

// The preparation alone (grey, ink on white, the text's height): what it adds to a recognition.
void prepare(benchmark::State& state, const ScreenState& s) {
    const auto& captured = screen(s);
    for (auto _ : state) {
        const auto ink = inkOnWhite(*captured.frame);
        benchmark::DoNotOptimize(typicalTextHeight(ink));
    }
}

} // namespace

// Whether the terminal is installed (its states are left out, and said so, where it is not).
bool installed(Terminal terminal) {
    const char* name = terminal == Terminal::urxvt ? "urxvt" : terminal == Terminal::lxterminal ? "lxterminal" : "xterm";
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin";
    for (std::size_t start = 0; start <= folders.size();) {
        const auto end = std::min(folders.find(':', start), folders.size());
        if (::access((folders.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    std::fprintf(stderr, "%s is not installed: its screens are left out\n", name);
    return false;
}

int main(int argc, char** argv) {
    const bool urxvt = installed(Terminal::urxvt), lxterminal = installed(Terminal::lxterminal);
    for (const auto& s : states())
        if ((s.terminal != Terminal::urxvt || urxvt) && (s.terminal != Terminal::lxterminal || lxterminal))
            benchmark::RegisterBenchmark(("recognise/" + s.name).c_str(), [s](benchmark::State& st) { recognise(st, s); })
                ->Unit(benchmark::kMillisecond)
                ->Iterations(3);
    for (const auto& s : states())
        if (s.name == "fullScreen" || s.name == "alone") {
            benchmark::RegisterBenchmark(("recogniseFirst/" + s.name).c_str(),
                                         [s](benchmark::State& st) { recogniseFirst(st, s); })
                ->Unit(benchmark::kMillisecond)
                ->Iterations(3);
            benchmark::RegisterBenchmark(("prepare/" + s.name).c_str(), [s](benchmark::State& st) { prepare(st, s); })
                ->Unit(benchmark::kMillisecond);
        }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
