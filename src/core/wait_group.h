// waitedThreads: the count of threads that main waits for at shutdown.
#pragma once

#include <condition_variable>
#include <mutex>

namespace ferolt {

class WaitGroup {
 public:
  // Raised by the starter before the thread starts.
  void add(int n = 1) {
    std::lock_guard lock(mutex_);
    count_ += n;
  }
  // Lowered by the thread on every way it ends.
  void done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Made first thing on a waited thread: lowers the group when it goes out of scope,
// whatever the way out, and marks the thread as one that `group` waits for meanwhile, so
// that the end of the run never runs on it (core/run_end.h).
class WaitGroupDone {
 public:
  explicit WaitGroupDone(WaitGroup& group) : group_(group) { waitedBy = &group; }
  ~WaitGroupDone() {
    waitedBy = nullptr;
    group_.done();
  }
  WaitGroupDone(const WaitGroupDone&) = delete;
  WaitGroupDone& operator=(const WaitGroupDone&) = delete;

  // The group that waits for the calling thread, or none.
  static WaitGroup* groupWaitingForThisThread() { return waitedBy; }

 private:
  static inline thread_local WaitGroup* waitedBy = nullptr;
  WaitGroup& group_;
};

}  // namespace ferolt
