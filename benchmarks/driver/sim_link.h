// The driver's two lines to a simulated sensor preloaded under a child: its event log
// and its control FIFO.
//
// EventStream: the event log is a FIFO, not a file. A thread reads each line the
// moment the sensor writes it (one write per event) and notes the steady-clock instant
// it arrived, so events can be timed (the log's lines carry no time). The FIFO is held
// open for reading and writing, so the sensor's open never waits and an ended child
// gives no end of file.
//
// ControlFifo: the FIFO of control steps, also held open for reading and writing: a
// line written before the child has opened it waits in the pipe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"

namespace ferolt::bench {

using Steady = std::chrono::steady_clock;

struct SimEvent {
  Steady::time_point at;
  std::string line;  // without its line feed
};

class EventStream {
 public:
  static Result<std::unique_ptr<EventStream>> open(const std::filesystem::path& fifo);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Waits for the first event at or after index `from` whose line starts with `prefix`.
  std::optional<std::pair<std::size_t, SimEvent>> waitFor(std::string_view prefix,
                                                          std::chrono::milliseconds timeout,
                                                          std::size_t from = 0);
  std::size_t count() const;
  std::vector<SimEvent> events() const;

 private:
  EventStream(int fd, int stopFd) : fd_(fd), stopFd_(stopFd) {}
  void readLoop();

  int fd_;
  int stopFd_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<SimEvent> events_;
  std::thread reader_;
};

class ControlFifo {
 public:
  static Result<std::unique_ptr<ControlFifo>> open(const std::filesystem::path& fifo);
  ~ControlFifo();
  ControlFifo(const ControlFifo&) = delete;
  ControlFifo& operator=(const ControlFifo&) = delete;

  // Writes one step line (the line feed is added).
  Status send(std::string_view step);

 private:
  explicit ControlFifo(int fd) : fd_(fd) {}
  int fd_;
};

// One device's report counts from a "counters ..." line.
struct ReportCounts {
  long generated = -1;
  long delivered = -1;
  long dropped = -1;
};
std::optional<ReportCounts> parseReportCounts(std::string_view countersLine,
                                              std::string_view device);

}  // namespace ferolt::bench
