/*
 * Implements the line writers and the process-wide logger. A message gets its time and is
 * formatted into one whole line outside the lock, then written with a single write to the current
 * output under the mutex. setOutput, discardAll and printLast change that output under the same
 * mutex, so a line goes wholly to one output or nowhere.
 */
#include "core/logger.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace ferolt {

WriteOutcome FdWriter::write(std::string_view bytes) {
  ssize_t n;
  do {
    n = ::write(fd_, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  // EINTR is retried; any other error reports nothing written, and a partial write is returned as
  // it is for the caller to judge.
  if (n < 0) return {0, true};
  return {static_cast<std::size_t>(n), false};
}

bool FdWriter::hasRoom() {
  pollfd out{.fd = fd_, .events = POLLOUT, .revents = 0};
  int ready = 0;
  while ((ready = ::poll(&out, 1, 0)) < 0 && errno == EINTR) {
  }
  // A timeout of 0 makes this a check that never waits; a poll failure other than EINTR gives -1,
  // which also counts as room.
  return ready != 0;
}

WriteOutcome bestEffortWriter::write(std::string_view bytes) {
  (void)w.write(bytes);
  return {bytes.size(), false};
}

WriteOutcome FanOutWriter::write(std::string_view bytes) {
  for (LineWriter* w : writers_) {
    const WriteOutcome r = w->write(bytes);
    if (r.failed || r.written < bytes.size()) return r;
  }
  return {bytes.size(), false};
}

Logger::Logger() : out_(std::make_shared<FdWriter>(STDERR_FILENO)), clock_(&realClock()) {}

Logger& Logger::process() {
  // Never destroyed: threads that outlive main (the recorders) may still log.
  static Logger* logger = new Logger();
  return *logger;
}

void Logger::setOutput(std::shared_ptr<LineWriter> out) {
  std::lock_guard lock(mutex_);
  out_ = std::move(out);
  discard_ = false;
}

void Logger::discardAll() {
  std::lock_guard lock(mutex_);
  discard_ = true;
}

void Logger::setClock(Clock* clock) {
  clock_ = clock ? clock : &realClock();
}

bool Logger::discarding() {
  std::lock_guard lock(mutex_);
  return discard_;
}

void Logger::print(std::string_view message) {
  const WallTime now = clock_.load()->wallNow();
  // The clock is read before the discard check, as in printf; writeLine checks discard_ again
  // under the lock.
  if (discarding()) return;
  writeLine(now, message);
}

void Logger::printLast(std::string_view message) {
  writeLine(clock_.load()->wallNow(), message, true);
}

std::string Logger::formatLine(WallTime now, std::string_view message) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  std::tm local{};
  localtime_r(&secs, &local);
  std::string line =
      fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void Logger::writeLine(WallTime now, std::string_view message, bool last) {
  const std::string line = formatLine(now, message);
  std::lock_guard lock(mutex_);
  if (discard_ || !out_) return;
  (void)out_->write(line);
  // With out_ null, every later writeLine returns at the check above until setOutput installs a
  // new output.
  if (last) out_.reset();
}

}  // namespace ferolt
