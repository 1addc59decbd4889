// Log set-up: the log file's name and place, and pointing the process-wide logger at
// the file and standard output.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/logger.h"

namespace ferolt {

// "ferolt_DD.MM.YYYY_HH.MM.SS.log" in local time.
std::string logFileName(WallTime now);

// Joins `dir` and `name` and normalises the result lexically: repeated separators and
// "." elements dropped, ".." resolved against the element before it.
std::string joinPath(std::string_view dir, std::string_view name);
std::string cleanPath(std::string_view path);

// Creates `path` and every missing parent with the bits 0755 (subject to the umask).
// An existing directory is no failure; an element that exists and is not one is.
Status makeDirectories(const std::string& path);

// The open log file: write-only, appending, created with 0644. Owned by main.
// Only a regular file is used: the last element of the path is not followed when it is
// a symlink, and the open does not wait for a FIFO's reader.
class LogFile {
 public:
  static Result<std::unique_ptr<LogFile>> open(const std::string& path);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  LineWriter& writer() { return writer_; }
  // Closes the file; a failure to close is ignored.
  void close();

 private:
  explicit LogFile(int fd) : fd_(fd), writer_(fd) {}
  int fd_;
  FdWriter writer_;
};

// The log output: each line to the file first, then to the console (standard output's
// ConsoleWriter) through bestEffortWriter. A failed or short file write keeps the line
// from the console. Both writers must outlive it.
class LogOutput final : public LineWriter {
 public:
  LogOutput(LineWriter& file, LineWriter& console);
  WriteOutcome write(std::string_view bytes) override;

 private:
  bestEffortWriter console_;
  FanOutWriter fanOut_;
};

}  // namespace ferolt
