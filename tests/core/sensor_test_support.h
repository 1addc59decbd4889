// Helpers for tests of the sensor link and the reading loop: a log capture that keeps
// each line's message (date prefix and newline removed) and lets a test wait for one.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/logger.h"

namespace ferolt::testsupport {

class LogCapture final : public LineWriter {
 public:
  static constexpr std::size_t kPrefixLength = 20;  // "YYYY/MM/DD HH:MM:SS "

  WriteOutcome write(std::string_view bytes) override {
    std::string message(bytes.size() >= kPrefixLength ? bytes.substr(kPrefixLength) : bytes);
    if (!message.empty() && message.back() == '\n') message.pop_back();
    note(message);
    return {bytes.size(), false};
  }

  // Adds an entry as if it were a line (the tests mark callbacks this way).
  void note(const std::string& entry) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(entry);
      hook = onLine_;
    }
    changed_.notify_all();
    if (hook) hook(entry);
  }

  // Called on the logging thread after each entry is stored.
  void setOnLine(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    onLine_ = std::move(hook);
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  int count(const std::string& entry) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), entry));
  }

  // Waits until `entry` has been logged `times` times; false after a few seconds.
  bool waitFor(const std::string& entry, int times = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] {
      return std::count(lines_.begin(), lines_.end(), entry) >= times;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::function<void(const std::string&)> onLine_;
};

// Points the process-wide logger at a fresh capture for the life of the object.
class CapturedLog {
 public:
  CapturedLog() : capture_(std::make_shared<LogCapture>()) {
    Logger::process().setOutput(capture_);
  }
  ~CapturedLog() { Logger::process().setOutput(std::make_shared<FdWriter>(STDERR_FILENO)); }
  LogCapture& operator*() { return *capture_; }
  LogCapture* operator->() { return capture_.get(); }

 private:
  std::shared_ptr<LogCapture> capture_;
};

// Polls `done` until it holds; false after a few seconds.
inline bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace ferolt::testsupport
