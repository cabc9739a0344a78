#pragma once

#include "core/transport/HelperCrypto.hpp"
#include "core/transport/SecretBytes.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace veltrik {

// How a store answered. `unavailable` means no store answers at all (no keyring on this
// session); `failed` means the store is there but could not do it (locked, I/O error), so what it
// holds is unknown and must not be taken for absent.
enum class SecretStatus { ok, notFound, unavailable, failed };

const char* caseName(SecretStatus status);

struct SecretLookup {
    SecretLookup(SecretStatus status = SecretStatus::notFound, SecretBytes data = {}, std::string problem = {},
                 std::string place = {})
        : status(status), data(std::move(data)), problem(std::move(problem)), place(std::move(place)) {}
    SecretStatus status = SecretStatus::notFound;
    SecretBytes data;    // with ok
    std::string problem; // with unavailable and failed; never holds secret bytes
    std::string place;   // which store answered, and why that one, for the log; may be empty
    std::string advice;  // with failed: what the user can do about it, a sentence; may be empty
};

struct SecretWrite {
    SecretWrite(SecretStatus status = SecretStatus::ok, std::string problem = {}, std::string place = {})
        : status(status), problem(std::move(problem)), place(std::move(place)) {}
    SecretStatus status = SecretStatus::ok; // ok, unavailable or failed
    std::string problem;
    std::string place; // where it went, and why there, for the log; may be empty
    bool ok() const { return status == SecretStatus::ok; }
};

// Small secrets of one program, one item per account.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    virtual SecretLookup lookup(std::string_view account) = 0;
    // Replaces the item's data in place when it exists; the label is given only to a new item.
    virtual SecretWrite store(std::string_view account, std::string_view label, ByteView data) = 0;
    // Removing an absent item succeeds.
    virtual SecretWrite remove(std::string_view account) = 0;
    // From now on `changed` is called, on any thread, whenever what the store can read may have
    // changed (a keyring unlocked or started). Stores that cannot tell never call it.
    virtual void watch(std::function<void()> changed) { (void)changed; }
};

} // namespace veltrik
