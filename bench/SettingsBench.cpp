// Speed of the settings file when it is wide: reading a file of many members the helper does not
// own (a fresh reader each time, as at start), and the helper's own write into it (which reads the
// file as it is now, keeps every member and checks what it wrote).
#include "helper/base/UserDefaults.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

using namespace veltrik;

namespace {

// Small members as a program of the user's might leave them: "k00000":0, ...; with `twice`, each
// key is written a second time further down, so half of the members replace earlier ones.
std::string wideText(std::size_t members, bool twice) {
    std::string text = "{\"pairedDevices\":[\"Ann's iPad\"]";
    const std::size_t distinct = twice ? members / 2 : members;
    for (std::size_t i = 0; i < members; ++i) {
        char member[64];
        std::snprintf(member, sizeof member, ",\"k%06zu\":%zu", i % distinct, i);
        text += member;
    }
    return text + "}";
}

struct WideFile {
    std::filesystem::path folder, path;
    WideFile(std::size_t members, bool twice) {
        std::string name = (std::filesystem::temp_directory_path() / "veltrik-settings-bench-XXXXXX").string();
        folder = ::mkdtemp(name.data());
        path = folder / "defaults.json";
        std::ofstream(path, std::ios::binary) << wideText(members, twice);
    }
    ~WideFile() {
        std::error_code error;
        std::filesystem::remove_all(folder, error);
    }
};

void readWide(benchmark::State& state) {
    const WideFile file(std::size_t(state.range(0)), state.range(1) != 0);
    for (auto _ : state) {
        UserDefaults defaults(file.path);
        benchmark::DoNotOptimize(defaults.stringList("pairedDevices"));
    }
    state.counters["bytes"] = double(std::filesystem::file_size(file.path));
    state.SetItemsProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(readWide)
    ->ArgsProduct({{1000, 10000, 80000}, {0, 1}})
    ->ArgNames({"members", "twice"})
    ->Unit(benchmark::kMillisecond);

void writeWide(benchmark::State& state) {
    const WideFile file(std::size_t(state.range(0)), state.range(1) != 0);
    UserDefaults defaults(file.path);
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        auto problem = defaults.set("pairedDevices", flip ? std::vector<std::string>{"Ann's iPad", "Bob"}
                                                           : std::vector<std::string>{"Ann's iPad"});
        if (problem) state.SkipWithError(problem->c_str());
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(writeWide)
    ->ArgsProduct({{1000, 10000, 80000}, {0, 1}})
    ->ArgNames({"members", "twice"})
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
