#pragma once

#include <openssl/crypto.h>

namespace veltrik {

// OpenSSL's exit-time cleanup frees its global state while the threads of queues let go during
// the exit may still use it, and those threads' own random generators are then never freed.
// Queues end on their own schedule, so the library is left to the end of the process instead.
// Only the first initialisation decides this: it runs before any ordinary static initialiser, in
// every file that makes keys or TLS contexts.
[[gnu::constructor(101)]] static void keepOpenSSLUntilExit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

} // namespace veltrik
