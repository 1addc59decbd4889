// The X side of the window figures: an Xvfb server on a display it picks itself
// (-displayfd), and a client that finds a program's window and asks it to close the
// way a window manager's close button does (WM_DELETE_WINDOW).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/error.h"
#include "support/process.h"

namespace ferolt::bench {

class Xvfb {
 public:
  static Result<std::unique_ptr<Xvfb>> start(const std::filesystem::path& workDir);
  // ":N"
  const std::string& display() const { return display_; }

 private:
  Xvfb(support::Process child, std::string display)
      : child_(std::move(child)), display_(std::move(display)) {}
  support::Process child_;  // killed with its group when the Xvfb object goes
  std::string display_;
};

// Waits until process `pid` shows a top-level window on `display`; returns its id.
Result<unsigned long> waitForWindowOf(const std::string& display, pid_t pid,
                                      std::chrono::milliseconds timeout);
// Sends the window the close request of the WM_DELETE_WINDOW protocol; returns when the
// server has it.
Status requestClose(const std::string& display, unsigned long window);

}  // namespace ferolt::bench
