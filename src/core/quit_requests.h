// Interrupt, terminate and hangup requests to the process (SIGINT, SIGTERM, SIGHUP) while
// a window run lasts. From start() on, the handler of each of these signals only writes a
// byte to a pipe (request(), which the window's fault guard calls too); a thread of its
// own reads it and runs the action main has set for the first request. Later requests
// change nothing: the run is ending already.
//
// The action changes with the run's stage: before the window's loop runs it ends the run
// at once (the shutdown sequence, on this object's thread); while the loop runs it ends
// the loop, and main then shuts down, or this object's thread does when the loop has not
// returned a short while later (a display that does not answer holds it). Console mode
// has no handler: stopHandling() gives the signals back what they did before, so an
// interrupt ends the process at once.
//
// A signal found ignored at start (a run under nohup ignores hangups, a background job of
// a non-interactive shell interrupts) keeps being ignored: no handler is installed for it.
//
// Threads: the handler may run on any thread; the action runs on this object's thread,
// which nobody waits for. setAction and stopHandling are called on the main thread.
// Ownership: start() makes the one object of the process; it is never destroyed, since
// the handler and the thread may run until the process ends.
#pragma once

#include <signal.h>

#include <condition_variable>
#include <functional>
#include <mutex>

namespace ferolt {

class QuitRequests {
 public:
  // Installs the handlers and starts the thread. Called once per process; nullptr when
  // the pipe or the thread cannot be made (the signals then keep their usual effect).
  static QuitRequests* start();

  // The action for the first request, if it has not been taken yet. A request that came
  // before any action was set waits for this one.
  void setAction(std::function<void()> action);
  // Makes a request as the signals do; async-signal-safe, for the window's fault guard
  // (ui/fault_guard.h). Nothing before start() has succeeded.
  static void request() noexcept;
  // Puts back the signals' handling found by start() where it was changed. A request that
  // came before still runs its action.
  void stopHandling();

  QuitRequests(const QuitRequests&) = delete;
  QuitRequests& operator=(const QuitRequests&) = delete;

 private:
  explicit QuitRequests(int readFd) : readFd_(readFd) {}
  ~QuitRequests() = default;
  void watch();

  const int readFd_;
  std::mutex mutex_;
  std::condition_variable actionSet_;
  std::function<void()> action_;
  struct sigaction previous_[3] = {};
  bool installed_[3] = {};
  bool handling_ = false;
};

}  // namespace ferolt
