// What one thread wake-up costs this machine in CPU time, paid the way the monitor pays
// it when a report wakes a recorder.
//
//   ferolt-wake-cost SLEEPERS TICKS ROUNDS
//
// The threads stand where the monitor's stand at 1 kHz: a ticker wakes every
// millisecond, as the sensor's thread does, and notifies the reader, which waits on a
// Waker as the reading loop waits in a read. SLEEPERS threads wait on Wakers of their
// own with the real clock and a deadline a second away, as recorders wait for samples;
// once woken, a sleeper goes straight back to its wait. Each round has a quiet block of
// TICKS ticks, in which the reader notifies nobody, then a block in which it notifies
// every sleeper on each tick. The CPU clocks of the reader and the sleepers are read
// around each block, so
//   (their CPU in the notifying block - their CPU in the quiet block) / (TICKS x SLEEPERS)
// is what one wake-up costs: the notify on the reader, the sleeper's wake-up and return
// to sleep, with the scheduler's and the interrupts' work on both sides. The ticker's
// own cost is the same in both blocks and is left out, so its timer wake-ups add no
// noise. The quiet block beside each notifying block lets both see the same load.
//
// Prints one line "wakeup_ns <r1> <r2> ..." with the cost found in each round.
#include <fmt/format.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "program_arguments.h"

namespace {

using ferolt::Waker;
using ferolt::bench::positiveArgument;

std::int64_t cpuNs(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Sleeps until the millisecond tick after `tick` and moves `tick` to it.
void sleepToNextTick(timespec& tick) {
  tick.tv_nsec += 1'000'000;
  if (tick.tv_nsec >= 1'000'000'000) {
    tick.tv_nsec -= 1'000'000'000;
    ++tick.tv_sec;
  }
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &tick, nullptr) != 0) {
  }
}

// A thread that waits on its Waker, as a recorder or the reading loop does, and runs
// `onWake` each time it is notified.
class Waiter {
 public:
  explicit Waiter(std::function<void()> onWake)
      : onWake_(std::move(onWake)), thread_([this] { run(); }) {
    ::pthread_getcpuclockid(thread_.native_handle(), &cpuClock_);
  }
  ~Waiter() {
    stop_.store(true);
    waker.notify();
    thread_.join();
  }
  std::int64_t cpu() const { return cpuNs(cpuClock_); }

  Waker waker;

 private:
  void run() {
    ferolt::Clock& clock = ferolt::realClock();
    while (!stop_.load(std::memory_order_relaxed)) {
      if (clock.waitUntil(waker, clock.steadyNow() + std::chrono::seconds(1))) onWake_();
    }
  }

  std::function<void()> onWake_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  clockid_t cpuClock_{};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: ferolt-wake-cost SLEEPERS TICKS ROUNDS\n", stderr);
    return 2;
  }
  const std::int64_t sleepersCount = positiveArgument(argv, 1);
  const std::int64_t ticks = positiveArgument(argv, 2);
  const std::int64_t rounds = positiveArgument(argv, 3);

  std::atomic<bool> notifying{false};
  std::vector<std::unique_ptr<Waiter>> sleepers;
  for (std::int64_t i = 0; i < sleepersCount; ++i) {
    sleepers.push_back(std::make_unique<Waiter>([] {}));
  }
  Waiter reader([&] {
    if (!notifying.load(std::memory_order_relaxed)) return;
    for (auto& sleeper : sleepers) sleeper->waker.notify();
  });
  auto cpu = [&] {
    std::int64_t sum = reader.cpu();
    for (auto& sleeper : sleepers) sum += sleeper->cpu();
    return sum;
  };

  timespec tick{};
  ::clock_gettime(CLOCK_MONOTONIC, &tick);
  auto block = [&](bool notify) {
    notifying.store(notify);
    sleepToNextTick(tick);
    const std::int64_t before = cpu();
    for (std::int64_t i = 0; i < ticks; ++i) {
      sleepToNextTick(tick);
      reader.waker.notify();
    }
    // The last wake-ups end well inside the next tick.
    sleepToNextTick(tick);
    return cpu() - before;
  };
  block(true);  // warm-up: threads placed, caches filled

  std::string line = "wakeup_ns";
  for (std::int64_t r = 0; r < rounds; ++r) {
    const std::int64_t quiet = block(false);
    const std::int64_t woken = block(true);
    line += fmt::format(
        " {:.0f}", static_cast<double>(woken - quiet) / static_cast<double>(ticks * sleepersCount));
  }
  line += '\n';
  std::fputs(line.c_str(), stdout);
  return 0;
}
