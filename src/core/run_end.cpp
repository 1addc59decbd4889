#include "core/run_end.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace ferolt {
namespace {

// Constant-initialised: a preloaded library may call exit() before any constructor ran.
std::atomic<std::function<int()>*> runEnd{nullptr};
std::atomic<pid_t> endingProcess{0};  // the process that set the end
std::atomic<bool> endStarted{false};

bool endSetHere() {
  const pid_t owner = endingProcess.load(std::memory_order_acquire);
  return owner != 0 && owner == ::getpid();
}

}  // namespace

void setRunEnd(std::function<int()> end) {
  // Never freed: the end may run until the process is gone.
  runEnd.store(new std::function<int()>(std::move(end)), std::memory_order_relaxed);
  endingProcess.store(::getpid(), std::memory_order_release);
}

void finishRun() {
  if (endStarted.exchange(true)) {
    for (;;) ::pause();
  }
  std::function<int()>* end = runEnd.load(std::memory_order_acquire);
  const int status = end != nullptr ? (*end)() : EXIT_FAILURE;
  std::fflush(nullptr);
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
