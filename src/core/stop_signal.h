// The one stop signal of a run. It fires at most once and never goes back.
// Thread-safe: any thread may fire, poll or wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/clock.h"

namespace ferolt {

class StopSignal {
 public:
  // Fires the signal; later calls, concurrent ones included, do nothing.
  void requestStop();
  // Tells without waiting whether it has fired.
  bool fired() const { return fired_.load(); }
  // Blocks until it has fired.
  void wait();
  // Waits until it fires or the steady deadline of `clock` passes; true when fired.
  bool waitUntil(Clock& clock, SteadyTime deadline);

  // A subscribed waker is notified when the signal fires (at once if it already has).
  // Used by loops that wait for the first of several events.
  void subscribe(Waker* waker);
  void unsubscribe(Waker* waker);

 private:
  std::atomic<bool> fired_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Waker*> wakers_;
};

}  // namespace ferolt
