/*
 * Installs one handler for SIGSEGV, SIGBUS and SIGABRT that acts only on the thread that made the
 * guard. On that thread it records the fault, requests the quit, then parks until the bound has
 * passed and dies by the signal. The constructor stores the bound and the thread before it
 * installs the handler. The destructor puts the saved actions back and then clears the thread.
 */
#include "ui/fault_guard.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/build_fault.h"
#include "core/fatal_signal.h"
#include "core/quit_requests.h"

namespace ferolt {
namespace {

constexpr int kFaults[3] = {SIGSEGV, SIGBUS, SIGABRT};

// The guarded thread and its bound, for the handler; 0 while no guard lives.
std::atomic<pid_t> builder{0};
std::atomic<long long> parkBoundNs{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);
static_assert(std::atomic<long long>::is_always_lock_free);

// Only async-signal-safe calls.
void onFault(int signal) {
  // Once the guard has cleared builder to 0, no thread matches, so any fault dies at once.
  if (::gettid() != builder.load()) dieBySignal(signal);
  recordBuildFault(signal);
  QuitRequests::request();
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  // The bound is added to the nanoseconds and carried into seconds: 0.9 s with a 0.3 s bound gives
  // 1.2e9 ns, which is one more second and 0.2e9 ns.
  const long long ns = deadline.tv_nsec + parkBoundNs.load();
  deadline.tv_sec += static_cast<time_t>(ns / 1'000'000'000LL);
  deadline.tv_nsec = static_cast<long>(ns % 1'000'000'000LL);
  // Another signal only restarts the sleep toward the same absolute deadline.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
  dieBySignal(signal);
}

}  // namespace

ToolkitFaultGuard::ToolkitFaultGuard(std::chrono::nanoseconds parkBound) {
  parkBoundNs.store(parkBound.count());
  builder.store(::gettid());
  struct sigaction handler = {};
  handler.sa_handler = onFault;
  sigemptyset(&handler.sa_mask);
  for (int i = 0; i < 3; ++i) ::sigaction(kFaults[i], &handler, &previous_[i]);
}

ToolkitFaultGuard::~ToolkitFaultGuard() {
  for (int i = 0; i < 3; ++i) ::sigaction(kFaults[i], &previous_[i], nullptr);
  builder.store(0);
}

}  // namespace ferolt
