// A point in steady time that bounds one cloud exchange. A plain value: copying it
// copies the deadline, and there is nothing to release.
#pragma once

#include <chrono>

#include "core/clock.h"

namespace ferolt {

class DeadlineContext {
 public:
  explicit DeadlineContext(SteadyTime deadline) : deadline_(deadline) {}

  // Expires `timeout` after this moment on the steady clock.
  static DeadlineContext withTimeout(std::chrono::nanoseconds timeout) {
    return DeadlineContext(std::chrono::steady_clock::now() + timeout);
  }

  SteadyTime deadline() const { return deadline_; }

 private:
  SteadyTime deadline_;
};

}  // namespace ferolt
