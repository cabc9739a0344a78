#pragma once

#include <string>
#include <vector>

namespace veltrik {

// Raises threads of this process above ordinary work with no privilege the user lacks: through
// RealtimeKit on the system bus where its daemon runs (as audio servers do), else within the
// nice allowance the user's limits grant (RLIMIT_NICE), else not at all.
class ThreadScheduling {
public:
    enum class Means { realtimeKit, ownLimit, none };
    struct Result {
        Means means = Means::none;
        int nice = 0;           // the nice level the threads got (0: unchanged)
        int raised = 0;         // threads raised
        std::string why;        // what failed, when something did
    };

    // The nice level asked for: high enough to win against a busy loop on every core.
    static constexpr int wantedNice = -15;
    // How long a call to RealtimeKit may take before the thread runs on as it is.
    static constexpr int busTimeoutMs = 1000;

    static Result raise(const std::vector<int>& threads);
    // One line for the console: "Scheduling: <what>: ...".
    static std::string describe(const Result& result, const std::string& what);
};

} // namespace veltrik
