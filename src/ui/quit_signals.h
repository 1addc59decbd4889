// Ends the application loop on an interrupt or terminate request (SIGINT, SIGTERM,
// SIGHUP) without closing the window, so the closed callback does not run.
//
// The handlers exist only while an object of this class lives: it is made on the UI
// thread right before the loop runs and destroyed right after, which restores the
// handlers found before, so outside the loop the signals keep their usual effect.
// The handler only writes a byte to a pipe; a socket notifier on the UI thread reads
// it and asks the loop to exit.
#pragma once

#include <signal.h>

#include <memory>

class QSocketNotifier;

namespace ferolt {

class QuitOnSignals {
 public:
  QuitOnSignals();
  ~QuitOnSignals();
  QuitOnSignals(const QuitOnSignals&) = delete;
  QuitOnSignals& operator=(const QuitOnSignals&) = delete;

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
  struct sigaction previous_[3] = {};
  bool installed_ = false;
};

}  // namespace ferolt
