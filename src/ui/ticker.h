// A periodic ticker read on demand: ticks fall due on a fixed grid (start + k·period,
// the first one period after start), and at most one due tick waits to be taken, so
// ticks that fall due while one is already waiting are dropped and the grid is kept.
// Plain value; used by one thread.
#pragma once

#include "core/clock.h"

namespace ferolt {

class Ticker {
 public:
  Ticker(SteadyTime start, Nanoseconds period) : next_(start + period), period_(period) {}

  // Marks a tick as waiting when one has fallen due by `now`.
  void update(SteadyTime now) {
    if (now < next_) return;
    pending_ = true;
    next_ += period_ * ((now - next_) / period_ + 1);
  }
  bool pending() const { return pending_; }
  void take() { pending_ = false; }
  // When the next tick falls due.
  SteadyTime nextDue() const { return next_; }

 private:
  SteadyTime next_;
  Nanoseconds period_;
  bool pending_ = false;
};

}  // namespace ferolt
