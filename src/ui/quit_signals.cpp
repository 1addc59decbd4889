#include "ui/quit_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <atomic>
#include <cerrno>

namespace ferolt {
namespace {

constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};

// The pipe's write end for the handler; -1 while no handler is installed.
std::atomic<int> signalPipe{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void onQuitSignal(int) {
  const int savedErrno = errno;
  const int fd = signalPipe.load();
  if (fd >= 0) {
    const char byte = 1;
    // A full pipe already holds a pending request.
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
  errno = savedErrno;
}

void drain(int fd) {
  char buffer[64];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

QuitOnSignals::QuitOnSignals() {
  // Made once and never closed: a handler that began just before the old handlers were
  // put back may still write to it, and its descriptors must not have been reused then.
  static int fds[2] = {-1, -1};
  if (fds[0] < 0 && ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    fds[0] = fds[1] = -1;
    // Without a pipe the signals keep their usual effect.
    return;
  }
  readFd_ = fds[0];
  writeFd_ = fds[1];
  drain(readFd_);
  notifier_ = std::make_unique<QSocketNotifier>(readFd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [fd = readFd_] {
    drain(fd);
    // exit() rather than quit(): quit() would close the window and run its callback.
    QCoreApplication::exit(0);
  });
  signalPipe.store(writeFd_);
  struct sigaction action = {};
  action.sa_handler = onQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &action, &previous_[i]);
  installed_ = true;
}

QuitOnSignals::~QuitOnSignals() {
  if (!installed_) return;
  for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
  signalPipe.store(-1);
  notifier_.reset();
}

}  // namespace ferolt
