#include "core/recorder.h"

#include <limits>
#include <map>
#include <random>
#include <thread>
#include <utility>

#include "core/device_state.h"
#include "core/logger.h"
#include "core/stop_signal.h"

namespace ferolt {
namespace {

using Int128 = __int128;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// Nanoseconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z (719,162 days).
constexpr Int128 kOriginToUnixNs = static_cast<Int128>(62'135'596'800) * 1'000'000'000;

std::int64_t saturate(Int128 v) {
  if (v > kInt64Max) return kInt64Max;
  if (v < kInt64Min) return kInt64Min;
  return static_cast<std::int64_t>(v);
}

// The boundary at or before `unixNs`, in nanoseconds since 1970, unclamped. The count
// from the origin is positive for every 64-bit `unixNs`, so % gives the remainder itself.
Int128 boundaryAtOrBefore(std::int64_t unixNs, std::int64_t periodNs) {
  const Int128 fromOrigin = static_cast<Int128>(unixNs) + kOriginToUnixNs;
  return static_cast<Int128>(unixNs) - fromOrigin % periodNs;
}

WallTime wallFromNs(std::int64_t ns) {
  return WallTime(Nanoseconds(ns));
}
std::int64_t nsOf(WallTime t) {
  return t.time_since_epoch().count();
}

WallTime addSaturating(WallTime t, std::int64_t ns) {
  return wallFromNs(saturate(static_cast<Int128>(nsOf(t)) + ns));
}

// The slot-end deadline: the wall instant that counts as the slot end, and the steady
// instant the thread waits for.
struct Deadline {
  WallTime wall;
  SteadyTime steady;
};

// Waits are measured on the steady clock: the steady instant that lies as far from now
// as `wall` lies from the wall clock's now.
Deadline deadlineAt(Clock& clock, WallTime wall) {
  const SteadyTime steadyNow = clock.steadyNow();
  const WallTime wallNow = clock.wallNow();
  const Int128 ahead = static_cast<Int128>(nsOf(wall)) - nsOf(wallNow);
  const Int128 steadyNs =
      static_cast<Int128>(
          std::chrono::duration_cast<Nanoseconds>(steadyNow.time_since_epoch()).count()) +
      ahead;
  const SteadyTime steady(
      std::chrono::duration_cast<SteadyTime::duration>(Nanoseconds(saturate(steadyNs))));
  return {wall, steady};
}

enum class Event { stop, sample, slotEnd };

// Owned by the recorder's thread; runs the event loop until the StopSignal is handled.
class Recorder {
 public:
  Recorder(std::int64_t periodNs, const DeviceState& state, SampleSink& sink, Clock& clock,
           std::uint64_t seed)
      : periodNs_(periodNs), state_(state), sink_(sink), clock_(clock), random_(seed) {}

  void run(StopSignal& stop, SampleChannel& channel, Waker& waker) {
    // The first slot end is the end of the slot in progress.
    deadline_ = deadlineAt(clock_, wallFromNs(slotKey(clock_.wallNow(), periodNs_)));
    for (;;) {
      Event ready[3];
      int count = 0;
      if (stop.fired()) ready[count++] = Event::stop;
      if (channel.hasSample()) ready[count++] = Event::sample;
      if (clock_.steadyNow() >= deadline_.steady) ready[count++] = Event::slotEnd;
      if (count == 0) {
        // A notification that raced with the checks above is sticky, so none is lost.
        clock_.waitUntil(waker, deadline_.steady);
        continue;
      }
      const Event event = count == 1 ? ready[0] : ready[pick(count)];
      switch (event) {
        case Event::stop:
          return;
        case Event::sample:
          // The producer may have just swapped the sample; its put notifies again.
          if (std::optional<SensorSample> s = channel.tryTake()) store(*s);
          break;
        case Event::slotEnd:
          handleSlotEnd();
          break;
      }
    }
  }

 private:
  int pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(random_); }

  bool fromOpenConnection(const SensorSample& s) const {
    return state_.isAlive() && state_.getGeneration() == s.Gen;
  }

  void store(const SensorSample& s) {
    if (!fromOpenConnection(s)) return;
    pendingSamples_.insert_or_assign(slotKey(s.At, periodNs_), s);
  }

  void handleSlotEnd() {
    // The slot end counts as happening at its deadline, not at the wake-up.
    const WallTime at = deadline_.wall;
    const std::int64_t key = nsOf(truncateToPeriod(at, periodNs_));
    if (auto it = pendingSamples_.find(key);
        it != pendingSamples_.end() && fromOpenConnection(it->second)) {
      sink_(it->second);
    }
    pendingSamples_.erase(pendingSamples_.begin(), pendingSamples_.upper_bound(key));

    // Set only now that the sink has returned; when a slow sink (or a late wake-up) has
    // carried us past the next end, the moment of setting is that end's instant.
    const WallTime next = addSaturating(at, periodNs_);
    const WallTime now = clock_.wallNow();
    deadline_ = next <= now ? Deadline{now, clock_.steadyNow()} : deadlineAt(clock_, next);
  }

  const std::int64_t periodNs_;
  const DeviceState& state_;
  SampleSink& sink_;
  Clock& clock_;
  std::mt19937_64 random_;
  std::map<std::int64_t, SensorSample> pendingSamples_;
  Deadline deadline_{};
};

}  // namespace

WallTime truncateToPeriod(WallTime t, std::int64_t periodNs) {
  return wallFromNs(saturate(boundaryAtOrBefore(nsOf(t), periodNs)));
}

std::int64_t slotKey(WallTime t, std::int64_t periodNs) {
  return saturate(boundaryAtOrBefore(nsOf(t), periodNs) + periodNs);
}

std::uint64_t randomRecorderSeed() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

SampleChannelPtr startPeriodicSampleRecorder(StopSignal& stop, const DeviceState& state,
                                             std::int64_t periodNs, SampleSink sink, Clock& clock) {
  auto channel = std::make_shared<SampleChannel>();
  std::thread(runPeriodicSampleRecorder, periodNs, std::ref(stop), channel, std::cref(state),
              std::move(sink), std::ref(clock), randomRecorderSeed())
      .detach();
  return channel;
}

void runPeriodicSampleRecorder(std::int64_t periodNs, StopSignal& stop, SampleChannelPtr channel,
                               const DeviceState& state, SampleSink sink, Clock& clock,
                               std::uint64_t seed) {
  Waker waker;
  channel->setWaker(&waker);
  stop.subscribe(&waker);
  Recorder(periodNs, state, sink, clock, seed).run(stop, *channel, waker);
  // Nobody may notify the waker once it is gone; what is pending is dropped.
  stop.unsubscribe(&waker);
  channel->setWaker(nullptr);
}

void logSensorSample(SensorSample s) {
  if (s.HasHumidity) {
    logf("Температура: {:.2f}°C; Влажность: {:.2f}%\n", s.Temperature, s.Humidity);
  } else {
    logf("Температура: {:.2f}°C\n", s.Temperature);
  }
}

}  // namespace ferolt
