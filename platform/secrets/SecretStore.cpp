/*
 * Gives each status its enumerator's spelling as a string literal, which callers need not free.
 */
#include "platform/secrets/SecretStore.hpp"

namespace veltrik {

const char* caseName(SecretStatus status) {
    switch (status) {
    case SecretStatus::ok: return "ok";
    case SecretStatus::notFound: return "notFound";
    case SecretStatus::unavailable: return "unavailable";
    case SecretStatus::failed: return "failed";
    }
    // Reached only by values outside the enumerators.
    return "failed";
}

} // namespace veltrik
