/*
 * Implements StopSignal. requestStop sets an atomic flag once under the mutex, then wakes both the
 * condition variable that wait sleeps on and every subscribed Waker; that is how waitUntil and
 * outside loops learn of the stop.
 */
#include "core/stop_signal.h"

#include <algorithm>

namespace ferolt {

void StopSignal::requestStop() {
  std::vector<Waker*> wakers;
  {
    std::lock_guard lock(mutex_);
    // exchange lets only the first caller through; later or concurrent callers return without
    // notifying anything.
    if (fired_.exchange(true)) return;
    wakers = wakers_;
    // Notified under the lock so that no subscriber can unsubscribe and go away meanwhile.
    for (Waker* w : wakers) w->notify();
  }
  cv_.notify_all();
}

void StopSignal::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return fired_.load(); });
}

bool StopSignal::waitUntil(Clock& clock, SteadyTime deadline) {
  Waker waker;
  subscribe(&waker);
  while (!fired() && clock.steadyNow() < deadline) clock.waitUntil(waker, deadline);
  // The waker lives on this stack. Unsubscribing under the mutex ensures requestStop can no longer
  // reach it once this returns.
  unsubscribe(&waker);
  return fired();
}

void StopSignal::subscribe(Waker* waker) {
  std::lock_guard lock(mutex_);
  wakers_.push_back(waker);
  if (fired_.load()) waker->notify();
}

void StopSignal::unsubscribe(Waker* waker) {
  std::lock_guard lock(mutex_);
  wakers_.erase(std::remove(wakers_.begin(), wakers_.end(), waker), wakers_.end());
}

}  // namespace ferolt
