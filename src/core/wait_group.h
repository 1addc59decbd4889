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

// Lowers the group when it goes out of scope, whatever the way out.
class WaitGroupDone {
 public:
  explicit WaitGroupDone(WaitGroup& group) : group_(group) {}
  ~WaitGroupDone() { group_.done(); }
  WaitGroupDone(const WaitGroupDone&) = delete;
  WaitGroupDone& operator=(const WaitGroupDone&) = delete;

 private:
  WaitGroup& group_;
};

}  // namespace ferolt
