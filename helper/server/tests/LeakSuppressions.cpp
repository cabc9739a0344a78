// Fontconfig keeps process-wide caches that it never frees, and libx265 leaks a little per opened
// encoder; the leak checker must not count them. This replaces the encoder library's own list.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libx265.so\n"; }
