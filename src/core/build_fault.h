// A fault (SIGSEGV, SIGBUS, SIGABRT) on the thread that builds the window, which the
// window's fault guard (ui/fault_guard.h) turns into the end of the run: the guard's
// handler records it here, and the shutdown sequence names it in the log and ends the
// process with a failure status, so the crash never reads as success.
//
// Threads: recordBuildFault runs in a signal handler on the building thread; the
// shutdown reads the record on whichever thread runs it. The record is one lock-free
// atomic, kept for the life of the process.
#pragma once

namespace ferolt {

// Records the fault `signal`. Async-signal-safe.
void recordBuildFault(int signal) noexcept;

// When a fault was recorded, logs "Ошибка создания UI: сигнал SIG…" and returns 1, the
// run's status; else logs nothing and returns 0.
int reportBuildFault();

}  // namespace ferolt
