#include "core/run_end.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <semaphore>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/fatal_signal.h"
#include "core/wait_group.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FEROLT_LEAK_CHECK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define FEROLT_LEAK_CHECK 1
#endif
#ifdef FEROLT_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace ferolt {
namespace {

// Constant-initialised: a preloaded library may call exit() before any constructor ran.
// The end is never freed: it may run until the process is gone.
std::atomic<std::function<int()>*> runEnd{nullptr};
std::atomic<pid_t> endingProcess{0};  // the process that set the end
std::atomic<bool> endStarted{false};
// Released by the first finishRun, with the moment the end began (CLOCK_MONOTONIC).
std::binary_semaphore endBegan{0};
std::atomic<long long> endBeganNs{0};

long long monotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// Waits for the end to begin, then gives it `bound`; still here after that, the process
// aborts. The line is made beforehand: a stuck thread may hold the allocator's lock.
[[noreturn]] void watchTheEnd(std::chrono::nanoseconds bound, const std::string* line) {
  endBegan.acquire();
  const long long deadlineNs = endBeganNs.load() + bound.count();
  const timespec deadline{.tv_sec = static_cast<time_t>(deadlineNs / 1'000'000'000LL),
                          .tv_nsec = static_cast<long>(deadlineNs % 1'000'000'000LL)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
  // A standard error that nobody reads gets no line, rather than holding the abort.
  pollfd err{.fd = STDERR_FILENO, .events = POLLOUT, .revents = 0};
  if (::poll(&err, 1, 0) == 1 && (err.revents & POLLOUT) != 0) {
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line->data(), line->size());
  }
  dieBySignal(SIGABRT);
}

bool endSetHere() {
  const pid_t owner = endingProcess.load(std::memory_order_acquire);
  return owner != 0 && owner == ::getpid();
}

[[noreturn]] void blockForGood() {
  for (;;) ::pause();
}

[[noreturn]] void runTheEnd() {
  std::function<int()>* end = runEnd.load(std::memory_order_acquire);
  endProcess(end != nullptr ? (*end)() : EXIT_FAILURE);
}

}  // namespace

void setRunEnd(std::function<int()> end, std::chrono::nanoseconds bound) {
  runEnd.store(new std::function<int()>(std::move(end)), std::memory_order_relaxed);
  endingProcess.store(::getpid(), std::memory_order_release);
  const auto* line =
      new std::string(fmt::format("Завершение работы не уложилось в {:g} с: аварийный останов\n",
                                  std::chrono::duration<double>(bound).count()));
  // The watchdog takes no signal meant for the process (an interrupt request, say), which
  // it would hold up under a race checker that delays handlers until a known call.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  try {
    std::thread(watchTheEnd, bound, line).detach();
  } catch (const std::system_error&) {
    // Without a thread to spare the end goes unwatched.
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void finishRun() {
  const bool first = !endStarted.exchange(true);
  if (first) {
    endBeganNs.store(monotonicNs());
    endBegan.release();
  }
  if (WaitGroup* waiting = WaitGroupDone::groupWaitingForThisThread()) {
    // The end waits for this thread, which would then wait for itself.
    if (first) {
      try {
        std::thread(runTheEnd).detach();
      } catch (const std::system_error&) {
        endProcess(EXIT_FAILURE);
      }
    }
    waiting->done();
    blockForGood();
  }
  if (!first) blockForGood();
  runTheEnd();
}

bool runEnding() {
  return endStarted.load();
}

void endProcess(int status) {
#ifdef FEROLT_LEAK_CHECK
  // Ends the process itself when it finds a leak.
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

}  // namespace ferolt

extern "C" {

void exit(int status) noexcept {
  if (ferolt::endSetHere()) ferolt::finishRun();
  using ExitFunction = void (*)(int);
  if (auto next = reinterpret_cast<ExitFunction>(::dlsym(RTLD_NEXT, "exit"))) next(status);
  std::_Exit(status);
}

// Also called in forked children, where _Exit stays safe.
void _exit(int status) {
  if (ferolt::endSetHere()) ferolt::finishRun();
  std::_Exit(status);
}

}  // extern "C"
