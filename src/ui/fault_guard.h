// Qt's X11 and Wayland backends can crash (a null reply, SIGSEGV) when their display goes
// away while the application object connects and the window is built. While a
// ToolkitFaultGuard lives, a fault (SIGSEGV, SIGBUS, SIGABRT) on the thread that made it,
// the one that builds the window, ends the run through the shutdown sequence, which
// touches no window: the handler records the fault (core/build_fault.h), so that the
// shutdown names it and the process ends with a failure status, and hands the end to the
// quit-requests thread (core/quit_requests.h) as a request, with one write to its pipe:
// no signal, which could be found ignored at start or be held up by a race checker. The
// faulting thread stays parked meanwhile, for the end's bound at most (core/run_end.h);
// past it, the fault takes its default action after all.
//
// A fault on any other thread (the recorders, libcurl, Qt's own) keeps its usual effect:
// the process dies by it. Outside the guard every fault does.
//
// Made on the main thread around the build only; destroying it gives the signals back
// what they did before. One at a time.
#pragma once

#include <signal.h>

#include <chrono>

#include "core/run_end.h"

namespace ferolt {

class ToolkitFaultGuard {
 public:
  // `parkBound`: how long a faulting builder waits for the end (shorter in tests).
  explicit ToolkitFaultGuard(std::chrono::nanoseconds parkBound = kEndBound);
  ~ToolkitFaultGuard();
  ToolkitFaultGuard(const ToolkitFaultGuard&) = delete;
  ToolkitFaultGuard& operator=(const ToolkitFaultGuard&) = delete;

 private:
  struct sigaction previous_[3] = {};
};

}  // namespace ferolt
