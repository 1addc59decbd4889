// Standard output as the log sees it: lines are handed to a thread of their own, so a
// console that stops reading (a terminal paused with Ctrl+S, a pipe nobody drains) never
// holds up the log file, the reading loop, the recorders or shutdown. It loses console
// lines only.
//
// Thread and ownership: each ConsoleWriter starts one thread, the console writer, which
// alone writes to the wrapped writer, line by line in queue order; flush asks the wrapped
// writer for room (LineWriter::hasRoom) from its caller's thread. The destructor drops
// the lines still queued and waits for a write in progress, so the process's one is
// never destroyed: its thread may sit in a write that never returns, and the process
// ends with _Exit.
// Locks: none of its own. The queue is a ring of a fixed number of lines with one
// producer at a time (write is called under the logger's lock), so the logger's lock is
// never held together with another.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/logger.h"

namespace ferolt {

class ConsoleWriter final : public LineWriter {
 public:
  // Lines waiting for the console, the one being written included.
  static constexpr std::size_t kCapacity = 512;

  explicit ConsoleWriter(std::unique_ptr<LineWriter> console, std::size_t capacity = kCapacity);
  ~ConsoleWriter() override;
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Queues the line and returns at once. With the queue full the line is dropped and
  // the outcome says nothing was written. One caller at a time.
  WriteOutcome write(std::string_view line) override;

  // Waits until every line queued before the call has been written; false when it stops
  // first. A console that takes writes gets until the steady deadline of `clock`, however
  // slowly the writer gets through (a loaded machine may not run it for a while). One
  // that takes none is given up at once: flush stops as soon as the wrapped writer has no
  // room (a full pipe nobody drains, a stopped terminal), which it looks at when it starts,
  // after each line written and every kLookEvery.
  bool flush(Clock& clock, SteadyTime deadline);

  // How often flush looks for room while no line gets written.
  static constexpr std::chrono::milliseconds kLookEvery{20};

 private:
  void run();

  std::unique_ptr<LineWriter> console_;
  std::vector<std::string> slots_;
  // Lines ever queued and ever written; only write changes tail_, only the thread head_.
  std::atomic<std::uint64_t> tail_{0};
  std::atomic<std::uint64_t> head_{0};
  // Raised on every change the thread must see; it sleeps on it.
  std::atomic<std::uint32_t> wake_{0};
  std::atomic<bool> stopping_{false};
  Waker written_;
  std::thread thread_;
};

}  // namespace ferolt
