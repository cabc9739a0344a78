// Fontconfig keeps process-wide caches that it never frees; the leak checker must not count them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
