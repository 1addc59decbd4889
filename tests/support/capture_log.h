// Captures what the process-wide logger writes, for tests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logger.h"

namespace ferolt::support {

// A LineWriter that keeps every line written to it.
class LineRecorder final : public LineWriter {
 public:
  WriteOutcome write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(bytes);
    return {bytes.size(), false};
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Points the process-wide logger at a recorder for the life of the object and gives
// back the messages without their date prefix.
class CapturedLog {
 public:
  CapturedLog() : recorder_(std::make_shared<LineRecorder>()) {
    Logger::process().setOutput(recorder_);
  }
  ~CapturedLog() { Logger::process().setOutput(std::make_shared<FdWriter>(2)); }

  // Whole lines as written, prefix included.
  std::vector<std::string> rawLines() { return recorder_->lines(); }
  // The messages: each line without its "YYYY/MM/DD HH:MM:SS " prefix and final newline.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const std::string& line : recorder_->lines()) {
      std::string m = line.size() >= 20 ? line.substr(20) : line;
      if (!m.empty() && m.back() == '\n') m.pop_back();
      out.push_back(m);
    }
    return out;
  }

 private:
  std::shared_ptr<LineRecorder> recorder_;
};

}  // namespace ferolt::support
