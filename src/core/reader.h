// The reading loop: the one thread that opens, reads and closes the sensor during a
// monitoring run. It decodes each input report, stores measurements in
// LatestMeasurement and offers them to every recorder channel without waiting, and on
// a read error, silence or a reset announcement closes the sensor and searches again
// (console mode: a reset announcement stops the run instead).
//
// Threads and locks: readDeviceReports runs on its own thread and lowers
// `waitedThreads` on every way out. It reads through the handle DeviceState lends,
// without DeviceState's mutex; it takes that mutex only inside DeviceState's
// operations and LatestMeasurement's only for one store, never both at once, and
// neither across a read, a pause, a log line or a callback. The display-state
// callbacks run on this thread and must only post.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/device_state.h"
#include "core/report_decoding.h"
#include "core/sample.h"
#include "core/stop_signal.h"
#include "core/wait_group.h"

namespace ferolt {

// What main hands the loop; none of it changes during the run.
struct ReaderContext {
  WaitGroup& waitedThreads;  // raised by main before the thread starts
  DeviceState& state;
  StopSignal& stop;
  bool quiet;                     // the `silent` option, for every search
  std::int64_t shortestPeriodNs;  // the shortest active period
  // The window's display states; both empty in console mode, which is how the loop
  // tells the modes apart.
  std::function<void()> showDisconnected;
  std::function<void()> showConnectionLost;
  LatestMeasurement& latest;
  std::vector<SampleChannelPtr> recorderChannels;  // log recorder's first
  Clock& clock;                                    // pauses, search waits, sample times

  bool windowMode() const { return static_cast<bool>(showDisconnected); }
};

// The thread function; returns when the StopSignal ends it (or, in console mode, after
// a reset announcement).
void readDeviceReports(ReaderContext ctx);

// The loop's own state: the read buffer and the count of empty reads still tolerated.
class readingLoop {
 public:
  static constexpr int kIdleReadsTolerated = 9;

  explicit readingLoop(ReaderContext ctx) : ctx_(std::move(ctx)) {}

  // The whole loop, from the first search to the end.
  void run();
  // Shows `showState` (if any), searches until the sensor is open again and sets it
  // up. False when the StopSignal fired during the search.
  bool reconnectDevice(const std::function<void()>& showState);

 private:
  enum class Next { Read, End };

  void setUpOpenedSensor();
  double shortestPeriodSeconds() const;
  // Closes the sensor after a failure and searches again, showing `showState` first.
  Next closeAndReconnect(const std::function<void()>& showState);
  Next handleReport(std::span<const std::uint8_t> report);
  void useMeasurement(const DecodedMeasurement& m);

  ReaderContext ctx_;
  std::array<std::uint8_t, 64> buffer_{};
  int idleReadsLeft_ = kIdleReadsTolerated;
};

}  // namespace ferolt
