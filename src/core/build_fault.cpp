/*
 * Keeps the signal of a window-build fault in one atomic that the fault handler stores and the
 * shutdown reads once.
 */
#include "core/build_fault.h"

#include <string.h>

#include <atomic>

#include "core/logger.h"

namespace ferolt {
namespace {

std::atomic<int> faultSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

void recordBuildFault(int signal) noexcept {
  faultSignal.store(signal);
}

int reportBuildFault() {
  const int signal = faultSignal.load();
  // Zero means nothing was recorded; signal numbers start at 1.
  if (signal == 0) return 0;
  const char* name = ::sigabbrev_np(signal);
  logf("Ошибка создания UI: сигнал SIG{}", name != nullptr ? name : "?");
  return 1;
}

}  // namespace ferolt
