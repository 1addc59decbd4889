// How late the log recorder calls its sink after each slot end, with the real clock.
//
//   ferolt-slot-lateness PERIOD_MS SLOTS FEED_US
//
// Opens the simulated sensor in process (so the samples' connection is open and
// current), starts a recorder with the real clock and a sink that notes, on entry, the
// wall-clock time past the end of the sample's slot, and feeds it a fresh sample every
// FEED_US microseconds from a thread, as the reading loop would. After SLOTS sink calls
// it prints one line "lateness_ns <n1> <n2> ..." with every lateness in order and ends.
//
// Alongside, a baseline thread does the least a timed wait can do: it waits with a
// condition variable on the steady clock for the instants half a period after each
// boundary (so the two never wake together) and notes how late it woke. The feeder wakes
// it with every sample, as it wakes the recorder, and it goes straight back to its wait:
// a thread woken a thousand times a second waits longer for a processor on a busy
// machine than one that only sleeps. Its line "baseline_ns ..." shows what this
// machine's timer wake-ups cost such a thread, apart from the recorder.
#include <fmt/format.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/device_state.h"
#include "core/recorder.h"
#include "core/sample.h"
#include "core/sensor_link.h"
#include "core/stop_signal.h"
#include "ferolt_sim.h"
#include "program_arguments.h"

int main(int argc, char** argv) {
  using namespace ferolt;
  using bench::positiveArgument;
  if (argc != 4) {
    std::fputs("usage: ferolt-slot-lateness PERIOD_MS SLOTS FEED_US\n", stderr);
    return 2;
  }
  const std::int64_t periodNs = positiveArgument(argv, 1) * 1'000'000;
  const std::size_t slots = static_cast<std::size_t>(positiveArgument(argv, 2));
  const auto feedEvery = std::chrono::microseconds(positiveArgument(argv, 3));

  fsim::addDevice("/dev/hidraw0");
  auto* state = new DeviceState();  // never destroyed: the recorder thread is never joined
  Result<SensorHandle> handle = findAndOpenDevice();
  if (!handle) {
    std::fprintf(stderr, "cannot open the simulated sensor: %s\n", handle.error().text().c_str());
    return 1;
  }
  state->setDevice(handle.value());

  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::int64_t> lateness;
  lateness.reserve(slots);
  auto* stop = new StopSignal();
  Clock& clock = realClock();
  SampleChannelPtr channel = startPeriodicSampleRecorder(
      *stop, *state, periodNs,
      [&](SensorSample s) {
        const WallTime entered = clock.wallNow();
        const std::int64_t late = entered.time_since_epoch().count() - slotKey(s.At, periodNs);
        std::lock_guard lock(mutex);
        if (lateness.size() < slots) lateness.push_back(late);
        if (lateness.size() == slots) done.notify_all();
      },
      clock);

  // The baseline's wake-ups: a flag under its mutex, signalled after letting it go.
  std::mutex baselineMutex;
  std::condition_variable baselineWake;
  bool baselineWoken = false;
  std::thread feeder([&] {
    while (!stop->fired()) {
      SensorSample s;
      s.Temperature = 22.81;
      s.At = clock.wallNow();
      s.Gen = state->getGeneration();
      offerSample(*channel, s);
      {
        std::lock_guard lock(baselineMutex);
        baselineWoken = true;
      }
      baselineWake.notify_all();
      std::this_thread::sleep_for(feedEvery);
    }
  });
  std::vector<std::int64_t> baseline;
  baseline.reserve(slots);
  std::thread timer([&] {
    std::unique_lock lock(baselineMutex);
    std::int64_t target = slotKey(clock.wallNow(), periodNs) + periodNs / 2;
    while (!stop->fired() && baseline.size() < slots) {
      for (std::int64_t now; (now = clock.wallNow().time_since_epoch().count()) < target;) {
        baselineWake.wait_until(lock, clock.steadyNow() + Nanoseconds(target - now),
                                [&] { return baselineWoken; });
        baselineWoken = false;
      }
      baseline.push_back(clock.wallNow().time_since_epoch().count() - target);
      target += periodNs;
    }
  });
  {
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return lateness.size() == slots; });
  }
  stop->requestStop();
  feeder.join();
  timer.join();

  std::string text = "lateness_ns";
  for (std::int64_t late : lateness) text += fmt::format(" {}", late);
  text += "\nbaseline_ns";
  for (std::int64_t late : baseline) text += fmt::format(" {}", late);
  text += '\n';
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  std::_Exit(0);
}
