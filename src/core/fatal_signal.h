// A process end by a signal's default action, wanted where a fault must not read as
// success or where an end overran its bound: the process dies by the signal (a core where
// the system keeps them), whatever handler was installed and whatever the thread blocks.
#pragma once

namespace ferolt {

// Puts back `signal`'s default action and raises it on the calling thread. Async-signal-
// safe, so a fault handler may call it. For a signal whose default action ends the
// process (SIGSEGV, SIGBUS, SIGABRT).
[[noreturn]] void dieBySignal(int signal) noexcept;

}  // namespace ferolt
