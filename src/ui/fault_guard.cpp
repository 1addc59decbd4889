#include "ui/fault_guard.h"

#include <unistd.h>

namespace ferolt {
namespace {

constexpr int kFaults[3] = {SIGSEGV, SIGBUS, SIGABRT};

void onFault(int) {
  // Only async-signal-safe calls: the request, then a wait that never ends.
  ::kill(::getpid(), SIGTERM);
  for (;;) ::pause();
}

}  // namespace

ToolkitFaultGuard::ToolkitFaultGuard() {
  struct sigaction handler = {};
  handler.sa_handler = onFault;
  sigemptyset(&handler.sa_mask);
  for (int i = 0; i < 3; ++i) ::sigaction(kFaults[i], &handler, &previous_[i]);
}

ToolkitFaultGuard::~ToolkitFaultGuard() {
  for (int i = 0; i < 3; ++i) ::sigaction(kFaults[i], &previous_[i], nullptr);
}

}  // namespace ferolt
