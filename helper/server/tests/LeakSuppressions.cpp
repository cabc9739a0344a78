// Fontconfig keeps process-wide caches that it never frees, and libx265 leaks a little per opened
// encoder; the leak checker must not count them. Without a session bus, libdbus's autolaunch
// (reached through libatspi looking for the accessibility bus) leaks its read buffer. These
// libraries are built without frame pointers, so a leak's stack ends inside them and only the
// library can name it. Every test binary links this list; it replaces the encoder library's own.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libx265.so\nleak:libdbus-1.so\n";
}
