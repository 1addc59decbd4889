/*
 * Implements the clocks and their waits. RealClock sleeps on the waker's condition variable until
 * the steady deadline. ManualClock keeps one elapsed offset that both its wall and steady readings
 * add to, and its waits poll that offset in 200 µs real steps. A Waker's flag is set under its
 * mutex and cleared by the wait that sees it, so a notify that comes before the wait is not lost.
 */
#include "core/clock.h"

namespace ferolt {

void Waker::notify() {
  {
    std::lock_guard lock(mutex_);
    notified_ = true;
  }
  cv_.notify_all();
}

void Clock::sleepFor(Nanoseconds d) {
  Waker nobody;
  const SteadyTime deadline = steadyNow() + d;
  while (steadyNow() < deadline) waitUntil(nobody, deadline);
}

WallTime RealClock::wallNow() {
  return std::chrono::time_point_cast<Nanoseconds>(std::chrono::system_clock::now());
}

SteadyTime RealClock::steadyNow() {
  return std::chrono::steady_clock::now();
}

bool RealClock::waitUntil(Waker& waker, SteadyTime deadline) {
  std::unique_lock lock(waker.mutex_);
  waker.cv_.wait_until(lock, deadline, [&] { return waker.notified_; });
  const bool notified = waker.notified_;
  waker.notified_ = false;
  return notified;
}

Clock& realClock() {
  // Never destroyed: threads that outlive main (the recorders) may still use it.
  static RealClock* clock = new RealClock();
  return *clock;
}

ManualClock::ManualClock(WallTime start)
    : wallStart_(start), steadyStart_(SteadyTime{} + std::chrono::hours(1)) {}

WallTime ManualClock::wallNow() {
  std::lock_guard lock(mutex_);
  return wallStart_ + elapsed_;
}

SteadyTime ManualClock::steadyNow() {
  std::lock_guard lock(mutex_);
  return steadyStart_ + elapsed_;
}

bool ManualClock::waitUntil(Waker& waker, SteadyTime deadline) {
  {
    std::unique_lock lock(waker.mutex_);
    // A pending notification wins before any time moves, even in auto-advance mode.
    if (waker.notified_) {
      waker.notified_ = false;
      return true;
    }
  }
  {
    std::lock_guard guard(mutex_);
    if (autoAdvance_) {
      // With elapsed at 5 s and a deadline at start plus 8 s, elapsed jumps to 8 s. A deadline
      // already past leaves time where it is.
      if (steadyStart_ + elapsed_ < deadline) elapsed_ = deadline - steadyStart_;
      return false;
    }
  }
  {
    std::lock_guard guard(mutex_);
    // Only the polling wait counts as a sleeper, so awaitSleepers sees threads that really block;
    // auto-advance waits never count.
    ++sleeping_;
  }
  sleepersChanged_.notify_all();
  bool notified = false;
  {
    // Polls the test's time in short real steps, so advance() needs no hold on the
    // waiting thread's waker (which may be gone by the time advance() runs).
    std::unique_lock lock(waker.mutex_);
    while (!waker.notified_ && steadyNow() < deadline) {
      waker.cv_.wait_for(lock, std::chrono::microseconds(200));
    }
    notified = waker.notified_;
    waker.notified_ = false;
  }
  {
    std::lock_guard guard(mutex_);
    --sleeping_;
  }
  sleepersChanged_.notify_all();
  return notified;
}

void ManualClock::advance(Nanoseconds d) {
  std::lock_guard lock(mutex_);
  elapsed_ += d;
}

void ManualClock::stepWall(Nanoseconds d) {
  std::lock_guard lock(mutex_);
  wallStart_ += d;
}

void ManualClock::setAutoAdvance(bool on) {
  std::lock_guard lock(mutex_);
  autoAdvance_ = on;
}

void ManualClock::awaitSleepers(int n) {
  std::unique_lock lock(mutex_);
  sleepersChanged_.wait(lock, [&] { return sleeping_ >= n; });
}

int ManualClock::sleepers() {
  std::lock_guard lock(mutex_);
  return sleeping_;
}

}  // namespace ferolt
