#include "core/run_end.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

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

void setRunEnd(std::function<int()> end) {
  runEnd.store(new std::function<int()>(std::move(end)), std::memory_order_relaxed);
  endingProcess.store(::getpid(), std::memory_order_release);
}

void finishRun() {
  const bool first = !endStarted.exchange(true);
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

void endProcess(int status) {
  std::fflush(nullptr);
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
