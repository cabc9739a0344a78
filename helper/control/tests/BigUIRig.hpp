#pragma once

// Big UI over the in-memory display, a queue that runs only when the test moves its clock, an
// uptime that follows that clock, a private record folder and the log lines it wrote.

#include "helper/control/BigUIEngine.hpp"
#include "helper/control/BigUIRecord.hpp"
#include "helper/control/tests/FakeDisplayModes.hpp"
#include "platform/secrets/tests/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace veltrik::testing {

// Work queued for later runs only in advance(), in time order and, at one time, in queueing order.
class ManualQueue {
public:
    double now = 0;

    void schedule(double seconds, std::function<void()> work) {
        due_.emplace(now + std::max(0.0, seconds), std::move(work));
    }
    void advance(double seconds) {
        const double end = now + seconds;
        while (!due_.empty() && due_.begin()->first <= end + 1e-9) {
            auto it = due_.begin();
            now = std::max(now, it->first);
            auto work = std::move(it->second);
            due_.erase(it);
            work();
        }
        now = end;
    }
    std::size_t pending() const { return due_.size(); }

private:
    std::multimap<double, std::function<void()>> due_;
};

using TempFolder = veltrik::test::TempDirectory;

struct BigUIRig {
    static constexpr double bootUptime = 5000; // the uptime when the test's clock is 0

    ManualQueue queue;
    std::shared_ptr<FakeDisplayModes> display = std::make_shared<FakeDisplayModes>();
    TempFolder folder;
    std::vector<std::string> lines;
    std::vector<BigUIEngine::Result> answers;
    std::shared_ptr<BigUIEngine> bigUI;

    BigUIRig() {
        display->main = 1;
        display->displays[1] = sixteenByTen();
        BigUIEngine::Environment env;
        env.display = display;
        env.schedule = [this](double seconds, std::function<void()> work) { queue.schedule(seconds, std::move(work)); };
        env.uptime = [this] { return bootUptime + queue.now; };
        env.supportFolder = [this] { return folder.path(); };
        env.log = [this](std::string_view line) { lines.emplace_back(line); };
        bigUI = BigUIEngine::make(std::move(env));
    }

    void request(std::uint8_t level, std::string source = "Test iPad") {
        bigUI->request(level, std::move(source), [this](std::uint8_t l, std::string note, bool changed) {
            answers.push_back({l, std::move(note), changed});
        });
    }
    // Asks for a level and waits out the debounce; the answer.
    BigUIEngine::Result ask(std::uint8_t level) {
        const auto before = answers.size();
        request(level);
        queue.advance(BigUIEngine::debounce);
        if (answers.size() != before + 1) {
            ADD_FAILURE() << "no answer to level " << int(level);
            return {};
        }
        return answers.back();
    }
    std::vector<std::string> takeLines() { return std::exchange(lines, {}); }
    std::optional<BigUIRecord> record() const { return BigUIRecord::read(folder.path()); }
    bool hasRecordFile() const { return std::filesystem::exists(folder.path() / BigUIRecord::fileName); }
    std::optional<std::int32_t> current(std::uint32_t id = 1) { return display->displays[id].current; }
    std::int64_t pending() {
        std::lock_guard hold(bigUI->lock);
        return bigUI->pendingRestore;
    }
    // What the server does when a controller connects.
    void newConnection() {
        std::lock_guard hold(bigUI->lock);
        ++bigUI->pendingRestore;
    }
};

// The record Big UI writes for the rig's display at its native 1920x1200.
inline const BigUIRecord nativeRecord{1, 10, 1920, 1200, 1920};

} // namespace veltrik::testing
