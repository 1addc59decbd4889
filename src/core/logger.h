// The process-wide logger, shared by every thread. Each message becomes one line
// "YYYY/MM/DD HH:MM:SS message\n" in local time, built whole and written with one
// write under the logger's lock, so lines of different threads never interleave.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"

namespace ferolt {

// The outcome of one write: bytes written, and whether the write reported an error.
struct WriteOutcome {
  std::size_t written = 0;
  bool failed = false;
};

// Where whole log lines go.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual WriteOutcome write(std::string_view bytes) = 0;
  // Whether a write now would go through without waiting for a reader; false only where
  // the writer can tell that it would wait. Safe to call while another thread writes.
  virtual bool hasRoom() { return true; }
};

// One write(2) per call on a file descriptor it does not own.
class FdWriter final : public LineWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  WriteOutcome write(std::string_view bytes) override;
  // False when the descriptor reports no room (poll without POLLOUT): a pipe or socket
  // nobody drains, a terminal stopped with Ctrl+S. A descriptor in error says yes: a write
  // to it fails at once.
  bool hasRoom() override;

 private:
  int fd_;
};

// Wraps standard output: whatever the write gives, reports the full length and no error,
// so a failing console never stops logging to the file.
class bestEffortWriter final : public LineWriter {
 public:
  explicit bestEffortWriter(LineWriter& out) : w(out) {}
  WriteOutcome write(std::string_view bytes) override;

  LineWriter& w;
};

// Writes to each writer in order; stops at the first error or short write and reports it.
class FanOutWriter final : public LineWriter {
 public:
  explicit FanOutWriter(std::vector<LineWriter*> writers) : writers_(std::move(writers)) {}
  WriteOutcome write(std::string_view bytes) override;

 private:
  std::vector<LineWriter*> writers_;
};

class Logger {
 public:
  // Starts writing to standard error.
  Logger();

  // The one logger of the process.
  static Logger& process();

  // Points the logger at `out` (kept alive by the logger). Thread-safe.
  void setOutput(std::shared_ptr<LineWriter> out);
  // From now on every message is discarded without being formatted.
  void discardAll();
  // Time source of the prefix; tests pin it.
  void setClock(Clock* clock);

  // Logs a plain text unchanged.
  void print(std::string_view message);
  // Logs a plain text as the last line: the output is let go with it, under the same
  // lock, so a line that any thread logs later is dropped, never written after it.
  void printLast(std::string_view message);

  // Logs a formatted message; the time is read before formatting.
  template <class... Args>
  void printf(fmt::format_string<Args...> format, Args&&... args) {
    const WallTime now = clock_.load()->wallNow();
    if (discarding()) return;
    writeLine(now, fmt::format(format, std::forward<Args>(args)...));
  }

  // The line for `message` written at `now`, as it goes to the output.
  static std::string formatLine(WallTime now, std::string_view message);

 private:
  bool discarding();
  void writeLine(WallTime now, std::string_view message, bool last = false);

  std::mutex mutex_;
  std::shared_ptr<LineWriter> out_;
  bool discard_ = false;
  std::atomic<Clock*> clock_;
};

// Shorthands for the process-wide logger.
inline void logLine(std::string_view message) {
  Logger::process().print(message);
}

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  Logger::process().printf(format, std::forward<Args>(args)...);
}

}  // namespace ferolt
