// Time sources and waits. Production uses realClock(); tests inject a ManualClock
// so that recorders, searches and pauses are exact and instant.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ferolt {

using Nanoseconds = std::chrono::nanoseconds;
// Wall-clock instant (UTC) with nanosecond resolution.
using WallTime = std::chrono::time_point<std::chrono::system_clock, Nanoseconds>;
using SteadyTime = std::chrono::steady_clock::time_point;

// Something a thread can sleep on until another thread notifies it. The notification
// is sticky: a notify() before the wait makes the next wait return at once.
class Waker {
 public:
  void notify();

 private:
  friend class RealClock;
  friend class ManualClock;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool notified_ = false;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime wallNow() = 0;
  virtual SteadyTime steadyNow() = 0;
  // Blocks until `waker` is notified or the steady deadline is reached, whichever is
  // first. Consumes the notification; returns true when notified.
  virtual bool waitUntil(Waker& waker, SteadyTime deadline) = 0;

  // A plain pause that nothing cuts short.
  void sleepFor(Nanoseconds d);
};

class RealClock final : public Clock {
 public:
  WallTime wallNow() override;
  SteadyTime steadyNow() override;
  bool waitUntil(Waker& waker, SteadyTime deadline) override;
};

// The process's real clock.
Clock& realClock();

// A clock that moves only when a test advances it. Wall and steady time move together,
// except that stepWall sets the wall clock alone.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime start);

  WallTime wallNow() override;
  SteadyTime steadyNow() override;
  bool waitUntil(Waker& waker, SteadyTime deadline) override;

  // Moves time forward; waiters whose deadline has come wake within a fraction of a ms.
  void advance(Nanoseconds d);
  // Sets the wall clock forward or back by `d` and leaves steady time where it is, as a
  // user setting the time or an NTP step does. Wakes nobody: sleepers wait on steady time.
  void stepWall(Nanoseconds d);
  // In auto-advance mode a wait that nothing notifies moves time to its deadline at
  // once, so pauses and timeouts of a single timed thread cost no real time.
  void setAutoAdvance(bool on);
  // Blocks the test until at least `n` threads sleep in waitUntil.
  void awaitSleepers(int n);
  int sleepers();

 private:
  std::mutex mutex_;
  std::condition_variable sleepersChanged_;
  Nanoseconds elapsed_{0};
  WallTime wallStart_;
  SteadyTime steadyStart_;
  int sleeping_ = 0;
  bool autoAdvance_ = false;
};

}  // namespace ferolt
