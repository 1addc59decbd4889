/*
 * Turns the three quit signals into bytes on a pipe. start creates the pipe and a detached watcher
 * thread, publishes the write end for request, then installs the handler under the mutex. watch
 * blocks on the read end, waits for the action from setAction and runs it once, outside the lock,
 * so the action may itself call setAction or stopHandling.
 */
#include "core/quit_requests.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

namespace ferolt {
namespace {

// Indices here match those of previous_ and installed_.
constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};

// The pipe's write end, for the handler.
std::atomic<int> requestPipe{-1};
// Only a lock-free atomic may be loaded from a signal handler.
static_assert(std::atomic<int>::is_always_lock_free);

void onQuitSignal(int) {
  QuitRequests::request();
}

}  // namespace

void QuitRequests::request() noexcept {
  // The handler runs on an interrupted thread whose errno must come back unchanged; before start
  // the descriptor is -1 and the write just fails.
  const int savedErrno = errno;
  const char byte = 1;
  // Non-blocking: a full pipe already holds a request.
  [[maybe_unused]] const ssize_t n = ::write(requestPipe.load(), &byte, 1);
  errno = savedErrno;
}

QuitRequests* QuitRequests::start() {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  // Only the handler's end must never block.
  if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return nullptr;
  }
  auto* requests = new QuitRequests(fds[0]);
  try {
    std::thread([requests] { requests->watch(); }).detach();
  } catch (const std::system_error&) {
    ::close(fds[0]);
    ::close(fds[1]);
    delete requests;
    return nullptr;
  }
  // The descriptors stay open for good: a handler may write at any moment.
  requestPipe.store(fds[1]);
  struct sigaction handler = {};
  handler.sa_handler = onQuitSignal;
  sigemptyset(&handler.sa_mask);
  handler.sa_flags = SA_RESTART;
  std::lock_guard lock(requests->mutex_);
  for (int i = 0; i < 3; ++i) {
    struct sigaction& previous = requests->previous_[i];
    // A signal whose query fails or that is found ignored keeps installed_ false, so stopHandling
    // leaves it alone.
    if (::sigaction(kSignals[i], nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) {
      continue;
    }
    requests->installed_[i] = ::sigaction(kSignals[i], &handler, nullptr) == 0;
  }
  requests->handling_ = true;
  return requests;
}

void QuitRequests::setAction(std::function<void()> action) {
  {
    std::lock_guard lock(mutex_);
    action_ = std::move(action);
  }
  actionSet_.notify_all();
}

void QuitRequests::stopHandling() {
  std::lock_guard lock(mutex_);
  if (!handling_) return;
  for (int i = 0; i < 3; ++i) {
    if (installed_[i]) ::sigaction(kSignals[i], &previous_[i], nullptr);
  }
  handling_ = false;
}

void QuitRequests::watch() {
  char byte = 0;
  for (;;) {
    const ssize_t n = ::read(readFd_, &byte, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 or any other error ends the thread without running an action.
    return;
  }
  std::function<void()> action;
  {
    std::unique_lock lock(mutex_);
    actionSet_.wait(lock, [&] { return static_cast<bool>(action_); });
    // Taken once: later requests only fill the pipe.
    action = std::exchange(action_, nullptr);
  }
  action();
}

}  // namespace ferolt
