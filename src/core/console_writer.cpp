#include "core/console_writer.h"

#include <algorithm>

namespace ferolt {

ConsoleWriter::ConsoleWriter(std::unique_ptr<LineWriter> console, std::size_t capacity)
    : console_(std::move(console)), slots_(capacity > 0 ? capacity : 1) {
  thread_ = std::thread([this] { run(); });
}

ConsoleWriter::~ConsoleWriter() {
  stopping_.store(true);
  wake_.fetch_add(1, std::memory_order_release);
  wake_.notify_one();
  thread_.join();
}

WriteOutcome ConsoleWriter::write(std::string_view line) {
  const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
  if (tail - head_.load(std::memory_order_acquire) >= slots_.size()) return {0, true};
  // The slot is free: the thread is done with every line before head_.
  slots_[tail % slots_.size()].assign(line);
  tail_.store(tail + 1, std::memory_order_release);
  wake_.fetch_add(1, std::memory_order_release);
  wake_.notify_one();
  return {line.size(), false};
}

bool ConsoleWriter::flush(Clock& clock, SteadyTime deadline) {
  const std::uint64_t target = tail_.load(std::memory_order_acquire);
  for (;;) {
    if (head_.load(std::memory_order_acquire) >= target) return true;
    // Room, not the writer's pace, tells a console that reads from one that does not: a
    // thread that has not run for a while under load has not been refused.
    if (!console_->hasRoom()) return false;
    const SteadyTime now = clock.steadyNow();
    if (now >= deadline) return false;
    (void)clock.waitUntil(written_, std::min(deadline, now + kLookEvery));
  }
}

void ConsoleWriter::run() {
  std::uint64_t next = head_.load(std::memory_order_relaxed);
  for (;;) {
    // Read before looking at the queue, so a line queued after the look changes it and
    // the wait below returns.
    const std::uint32_t seen = wake_.load(std::memory_order_acquire);
    if (stopping_.load()) return;
    if (next == tail_.load(std::memory_order_acquire)) {
      wake_.wait(seen, std::memory_order_acquire);
      continue;
    }
    // What the console does with the line does not matter here (bestEffortWriter).
    (void)console_->write(slots_[next % slots_.size()]);
    head_.store(++next, std::memory_order_release);
    written_.notify();
  }
}

}  // namespace ferolt
