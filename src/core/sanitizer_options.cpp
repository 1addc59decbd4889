// The options that the AddressSanitizer build of the executable starts with; ASAN_OPTIONS
// and LSAN_OPTIONS add to them. Linked into the executable only.
#if defined(__SANITIZE_ADDRESS__)

extern "C" {

// Allocation stacks unwound from the unwind tables, not by frame pointers, which the
// system's libraries do not keep: by frame pointers a stack ends at the first frame in one
// of them, and a connection that xcb_connect made for Qt looks like one the display probe
// made. It costs every allocation and free time (a short window run: 0.57 s of CPU
// against 0.12 s), not the end.
const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}

// What Qt's libraries keep for the life of the process without a pointer the leak check
// can follow, by the functions that allocated it, never by whole library (the display
// probe's X connection stays checked): fontconfig's configuration, loaded for Qt's font
// database; what Qt's D-Bus thread reads into D-Bus's buffers; and the X connection that
// Qt's xcb platform drops unclosed when the X server goes away while Qt builds it (Qt then
// falls back to its stand-in platform). And the sanitizer's own look at a starting thread's
// stack: the attributes glibc lends it are freed a moment later, but a check that runs
// meanwhile (an early end while a preloaded library's thread starts) takes them for a leak.
// Matching symbolises a leaked stack up to its first matching frame. GCC's runtime does it
// in-process (libbacktrace; llvm-symbolizer is never asked), and its one cost is a set-up
// in which it reads the symbol tables of the loaded libraries: a window run's end takes
// 0.23 s against 0.06 s by library name. A console run's end has nothing to match and
// symbolises nothing.
const char* __lsan_default_suppressions() {
  return "leak:^Fc\n"
         "leak:^dbus_\n"
         "leak:^_dbus_\n"
         "leak:QXcbConnection::QXcbConnection\n"
         "leak:__sanitizer::GetThreadStackTopAndBottom\n";
}

// Standard error stays the monitor's own: no list of the suppressions used.
const char* __lsan_default_options() {
  return "print_suppressions=0";
}

}  // extern "C"

#endif
