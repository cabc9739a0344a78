/*
 * Passes thread ids to one process-wide callback guarded by a mutex. The raise functions copy the
 * shared pointer under the lock and call through the copy, so the callback runs unlocked and stays
 * alive even if it is replaced meanwhile. Threads started by a piece of work are found by listing
 * /proc/self/task before and after it.
 */
#include "core/base/PictureThreads.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>

namespace veltrik::PictureThreads {

namespace {

std::mutex raiserLock;
std::shared_ptr<const Raiser> raiserShared;

std::shared_ptr<const Raiser> current() {
    std::lock_guard lock(raiserLock);
    return raiserShared;
}

} // namespace

void setRaiser(Raiser raiser) {
    auto next = raiser ? std::make_shared<const Raiser>(std::move(raiser)) : nullptr;
    std::lock_guard lock(raiserLock);
    raiserShared = std::move(next);
}

int currentThread() { return int(::syscall(SYS_gettid)); }

std::vector<int> processThreads() {
    std::vector<int> ids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        const std::string name = entry.path().filename().string();
        int id = 0;
        const auto r = std::from_chars(name.data(), name.data() + name.size(), id);
        if (r.ec == std::errc() && r.ptr == name.data() + name.size()) ids.push_back(id);
    }
    // raiseThreadsStartedBy compares two of these lists with set_difference, which needs them
    // sorted.
    std::sort(ids.begin(), ids.end());
    return ids;
}

void raiseCurrent(const std::string& what) {
    if (auto raiser = current()) (*raiser)({currentThread()}, what);
}

void raiseThreadsStartedBy(const std::function<void()>& make, const std::string& what) {
    auto raiser = current();
    // Without a raiser the work still has to run; only the two directory scans are saved.
    if (!raiser) return make();
    const auto before = processThreads();
    make();
    const auto after = processThreads();
    std::vector<int> started;
    // With 10, 11 before and 10, 11, 14 after, only 14 is passed on.
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(started));
    if (!started.empty()) (*raiser)(started, what);
}

} // namespace veltrik::PictureThreads
