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
  // Time left, never negative.
  std::chrono::nanoseconds remaining() const {
    const auto left = deadline_ - std::chrono::steady_clock::now();
    return left.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(left)
                            : std::chrono::nanoseconds(0);
  }

 private:
  SteadyTime deadline_;
};

}  // namespace ferolt
