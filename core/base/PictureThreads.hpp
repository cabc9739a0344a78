#pragma once

#include <functional>
#include <string>
#include <vector>

// The threads that carry pictures (capture, encoding and the codec's own workers) are named here by
// the code that makes them; whoever owns the process decides whether and how to raise them, since
// that takes services core code does not know.
namespace veltrik::PictureThreads {

// Kernel thread ids of this process.
using Raiser = std::function<void(const std::vector<int>& threads, const std::string& what)>;

// Process-wide, set once by the owner before streaming starts (none: nothing is raised).
void setRaiser(Raiser raiser);
// The calling thread.
void raiseCurrent(const std::string& what);
// Threads of this process that appear while `make` runs (a codec's workers), raised as `what`.
void raiseThreadsStartedBy(const std::function<void()>& make, const std::string& what);

// The ids of this process's threads now, ascending.
std::vector<int> processThreads();
int currentThread();

} // namespace veltrik::PictureThreads
