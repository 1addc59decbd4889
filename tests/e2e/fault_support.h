// Helpers for the fault tests: the simulated sensor's control FIFO and event log, what
// /proc tells about a running process, and a private X server for window runs.
// Everything here is used from the test's own thread.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace ferolt::support {

// Sanitizer builds keep freed memory aside and map shadow memory, so resident size says
// nothing about leaks there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

inline Process startProcess(const ProcessOptions& options) {
  Result<Process> started = Process::start(options);
  if (!started) {
    ADD_FAILURE() << started.error().text();
    std::abort();
  }
  return std::move(started).value();
}

// Lines for the sensor's control FIFO, written through one descriptor kept open.
class SimControl {
 public:
  explicit SimControl(std::filesystem::path fifo) : fifo_(std::move(fifo)) {}
  ~SimControl() {
    if (fd_ >= 0) ::close(fd_);
  }
  SimControl(const SimControl&) = delete;
  SimControl& operator=(const SimControl&) = delete;

  const std::filesystem::path& path() const { return fifo_; }

  // Sends whole lines (each ending in a line feed); false when the FIFO has no reader
  // within five seconds or the write fails.
  bool send(std::string_view lines) {
    if (fd_ < 0 && !connect()) return false;
    while (!lines.empty()) {
      const ssize_t n = ::write(fd_, lines.data(), lines.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      lines.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  bool connect() {
    // Non-blocking, so a process that died before reading cannot hang the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      fd_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd_ >= 0) {
        ::fcntl(fd_, F_SETFL, 0);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::filesystem::path fifo_;
  int fd_ = -1;
};

// The sensor's event log, read as it grows: counts of lines by their first word, and the
// key=value words of the newest counters line.
class SimEvents {
 public:
  explicit SimEvents(std::filesystem::path file) : file_(std::move(file)) {}

  // Reads what was appended since the last call.
  void poll() {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return;
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    for (std::size_t end; (end = chunk.find('\n', start)) != std::string::npos; start = end + 1) {
      take(std::string_view(chunk).substr(start, end - start));
    }
    offset_ += start;
  }

  int count(const std::string& word) {
    poll();
    const auto it = counts_.find(word);
    return it == counts_.end() ? 0 : it->second;
  }

  // Waits until the word has come at least `n` times.
  bool waitForCount(const std::string& word, int n, std::chrono::milliseconds timeout) {
    return waitUntil([&] { return count(word) >= n; }, timeout);
  }

  // A value of the newest counters line ("opens", "/dev/hidraw0:delivered", ...).
  std::optional<long> counter(const std::string& key) {
    poll();
    const auto it = counters_.find(key);
    if (it == counters_.end()) return std::nullopt;
    return it->second;
  }
  int countersLines() { return count("counters"); }

  // The first words of every line, in order.
  const std::vector<std::string>& sequence() {
    poll();
    return sequence_;
  }

 private:
  void take(std::string_view line) {
    const std::size_t blank = line.find(' ');
    const std::string word(line.substr(0, blank));
    ++counts_[word];
    sequence_.push_back(word);
    if (word != "counters") return;
    std::string_view rest = blank == std::string_view::npos ? "" : line.substr(blank + 1);
    while (!rest.empty()) {
      const std::size_t next = rest.find(' ');
      const std::string_view item = rest.substr(0, next);
      rest = next == std::string_view::npos ? "" : rest.substr(next + 1);
      const std::size_t eq = item.rfind('=');
      if (eq == std::string_view::npos) continue;
      long value = 0;
      std::from_chars(item.data() + eq + 1, item.data() + item.size(), value);
      counters_[std::string(item.substr(0, eq))] = value;
    }
  }

  std::filesystem::path file_;
  std::size_t offset_ = 0;
  std::map<std::string, int> counts_;
  std::map<std::string, long> counters_;
  std::vector<std::string> sequence_;
};

// Asks the sensor for a counters line and returns its value of `key`; nullopt when the
// line does not come (within a time that only a hang exceeds) or lacks the key.
inline std::optional<long> dumpedCounter(SimControl& control, SimEvents& events,
                                         const std::string& key) {
  const int dumps = events.countersLines();
  if (!control.send("dump\n")) return std::nullopt;
  if (!waitUntil([&] { return events.countersLines() > dumps; }, std::chrono::seconds(20))) {
    return std::nullopt;
  }
  return events.counter(key);
}

// A number field of /proc/<pid>/status ("Threads", "VmRSS" in kB); nullopt once gone.
inline std::optional<long> procStatus(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') {
      continue;
    }
    std::size_t at = line.find_first_of("0123456789", field.size());
    if (at == std::string::npos) return std::nullopt;
    long value = 0;
    std::from_chars(line.data() + at, line.data() + line.size(), value);
    return value;
  }
  return std::nullopt;
}

}  // namespace ferolt::support
