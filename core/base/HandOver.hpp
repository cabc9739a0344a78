#pragma once

// Qt and GLib hand work between threads through their own locks, atomics and wake-ups, built
// without ThreadSanitizer: it cannot see that what one thread wrote before such a hand-over comes
// before what the other thread does after it. These mark the two ends of a hand-over on a token
// address (the handed object); without the sanitizer they are nothing.

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace veltrik {

// The giving end: everything this thread did so far is handed over with the token.
inline void handOverGive([[maybe_unused]] const void* token) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void*>(token));
#endif
}

// The taking end: what the giver did before giving happened before what follows here.
inline void handOverTake([[maybe_unused]] const void* token) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void*>(token));
#endif
}

} // namespace veltrik
