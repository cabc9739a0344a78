#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

namespace veltrik {

// Wipes memory before handing it back, so keys do not linger in freed blocks (also when a
// vector grows and moves its contents).
template <class T>
struct CleansingAllocator {
    using value_type = T;

    CleansingAllocator() noexcept = default;
    template <class U>
    CleansingAllocator(const CleansingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept {
        OPENSSL_cleanse(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const CleansingAllocator<U>&) const noexcept {
        return true;
    }
};

// Key material: helper keys, pre-shared keys, shared secrets.
using SecretBytes = std::vector<std::uint8_t, CleansingAllocator<std::uint8_t>>;

// Wipes a text that held a secret (a pairing code), including its short-string buffer.
inline void cleanseString(std::string& s) {
    OPENSSL_cleanse(s.data(), s.capacity());
    s.clear();
}

} // namespace veltrik
