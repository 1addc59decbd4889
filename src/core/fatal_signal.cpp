#include "core/fatal_signal.h"

#include <signal.h>
#include <unistd.h>

namespace ferolt {

void dieBySignal(int signal) noexcept {
  struct sigaction byDefault = {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  (void)::sigaction(signal, &byDefault, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  (void)::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  (void)::raise(signal);
  // Not reached for a signal that ends the process; the thread never goes on.
  for (;;) ::pause();
}

}  // namespace ferolt
