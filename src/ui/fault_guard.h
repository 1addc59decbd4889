// Qt's X11 and Wayland backends can crash (a null reply, SIGSEGV) when their display goes
// away while the application object connects and the window is built. While a
// ToolkitFaultGuard lives, such a fault counts as a terminate request instead: the
// faulting thread hands it to the quit-requests thread (core/quit_requests.h) with the
// only safe call a fault handler has, and stays parked while that thread ends the run
// through the shutdown sequence, which touches no window. No core dump is left.
//
// Made on the main thread around the build only; destroying it gives the signals back
// what they did before. Outside it a fault keeps its usual effect, so faults elsewhere
// still show.
#pragma once

#include <signal.h>

namespace ferolt {

class ToolkitFaultGuard {
 public:
  ToolkitFaultGuard();
  ~ToolkitFaultGuard();
  ToolkitFaultGuard(const ToolkitFaultGuard&) = delete;
  ToolkitFaultGuard& operator=(const ToolkitFaultGuard&) = delete;

 private:
  struct sigaction previous_[3] = {};
};

}  // namespace ferolt
