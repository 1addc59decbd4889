#include "core/recorder.h"

#include <algorithm>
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

// The compilers' own 128-bit integer: slot arithmetic from year 1 overflows 64 bits.
__extension__ using Int128 = __int128;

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

// How long a wait may last before the deadline is checked against the wall clock again:
// a step of the wall clock is noticed within this much steady time.
constexpr Nanoseconds kRecheck = std::chrono::seconds(1);

// Both clocks read around one moment: the steady clock before and after the wall clock.
struct Readings {
  SteadyTime steadyBefore;
  WallTime wall;
  SteadyTime steadyAfter;
};

Readings readClocks(Clock& clock) {
  const SteadyTime before = clock.steadyNow();
  const WallTime wall = clock.wallNow();
  return {before, wall, clock.steadyNow()};
}

// The slot-end deadline: the wall instant that counts as the slot end, and the steady
// instant at which the wall clock reaches it if it runs evenly. The steady instant is
// worked out from a steady reading taken before the wall reading, so it is never late:
// a deadline the wall clock has reached before its steady instant has come means that
// the wall clock was set forward.
struct Deadline {
  WallTime wall;
  SteadyTime steady;
};

Deadline deadlineAt(WallTime wall, const Readings& now) {
  const Int128 ahead = static_cast<Int128>(nsOf(wall)) - nsOf(now.wall);
  const Int128 steadyNs =
      static_cast<Int128>(
          std::chrono::duration_cast<Nanoseconds>(now.steadyBefore.time_since_epoch()).count()) +
      ahead;
  const SteadyTime steady(
      std::chrono::duration_cast<SteadyTime::duration>(Nanoseconds(saturate(steadyNs))));
  return {wall, steady};
}

// How far the wall clock may get ahead of the steady clock past a deadline before it
// counts as set forward rather than running a little fast (NTP slews it by at most
// 0.5 ms a second, and the deadline's steady instant is worked out again at every
// wake-up, at least once a second).
constexpr Int128 kStepTolerance = 10'000'000;

enum class Event { stop, sample, slotEnd };

// Where the wall clock stands against the deadline.
enum class Due {
  no,
  yes,          // reached as time went by, or by a wake-up that came late
  wallSetAhead  // reached, or passed further, because the wall clock was set forward
};

// Owned by the recorder's thread; runs the event loop until the StopSignal is handled.
class Recorder {
 public:
  Recorder(std::int64_t periodNs, const DeviceState& state, SampleSink& sink, Clock& clock,
           std::uint64_t seed, RecorderProbe* probe)
      : periodNs_(periodNs),
        state_(state),
        sink_(sink),
        clock_(clock),
        random_(seed),
        probe_(probe) {}

  void run(StopSignal& stop, SampleChannel& channel, Waker& waker) {
    // The first slot end is the end of the slot in progress.
    const Readings start = readClocks(clock_);
    deadline_ = deadlineAt(slotEndAfter(start.wall), start);
    for (;;) {
      const Readings now = readClocks(clock_);
      const Due due = checkDeadline(now);
      Event ready[3];
      int count = 0;
      if (stop.fired()) ready[count++] = Event::stop;
      if (channel.hasSample()) ready[count++] = Event::sample;
      if (due != Due::no) ready[count++] = Event::slotEnd;
      if (count == 0) {
        // A notification that raced with the checks above is sticky, so none is lost.
        clock_.waitUntil(waker, std::min(deadline_.steady, now.steadyAfter + kRecheck));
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
          // The slot whose end was due is handled as at a late wake-up. After a step
          // forward the next end is the end of the slot in progress at the new time: the
          // slots the step passed over had no readings and are not caught up.
          handleSlotEnd(deadline_.wall, due == Due::yes ? addSaturating(deadline_.wall, periodNs_)
                                                        : slotEndAfter(now.wall));
          break;
      }
    }
  }

 private:
  int pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(random_); }

  WallTime slotEndAfter(WallTime t) const { return wallFromNs(slotKey(t, periodNs_)); }

  bool fromOpenConnection(const SensorSample& s) const {
    return state_.isAlive() && state_.getGeneration() == s.Gen;
  }

  Due checkDeadline(const Readings& now) {
    if (now.wall >= deadline_.wall) {
      // Running evenly, the wall clock is never further past the deadline than the
      // steady clock (see Deadline); a late wake-up is as late on both.
      const Int128 wallLate = static_cast<Int128>(nsOf(now.wall)) - nsOf(deadline_.wall);
      const Int128 steadyLate =
          static_cast<Int128>(
              std::chrono::duration_cast<Nanoseconds>(now.steadyAfter.time_since_epoch()).count()) -
          std::chrono::duration_cast<Nanoseconds>(deadline_.steady.time_since_epoch()).count();
      return wallLate - steadyLate > kStepTolerance ? Due::wallSetAhead : Due::yes;
    }
    // Running evenly, the wall clock is never more than a period short of the deadline.
    if (static_cast<Int128>(nsOf(deadline_.wall)) - nsOf(now.wall) > periodNs_) {
      // Set back: the next slot end is the end of the slot in progress, and the samples
      // of the slots beyond it, stored before the step, are dropped.
      deadline_.wall = slotEndAfter(now.wall);
      pendingSamples_.erase(pendingSamples_.upper_bound(nsOf(deadline_.wall)),
                            pendingSamples_.end());
      publishSize();
    }
    // Follows a step of either sign that leaves the deadline ahead.
    deadline_ = deadlineAt(deadline_.wall, now);
    return Due::no;
  }

  void store(const SensorSample& s) {
    if (!fromOpenConnection(s)) return;
    const std::int64_t key = slotKey(s.At, periodNs_);
    // Decoded before the wall clock was set back: its slot has not begun.
    if (key > slotKey(clock_.wallNow(), periodNs_)) return;
    pendingSamples_.insert_or_assign(key, s);
    publishSize();
  }

  // The slot end happens at `at`; the one after it is due at `next`, or at once when the
  // sink returns later than that.
  void handleSlotEnd(WallTime at, WallTime next) {
    const std::int64_t key = nsOf(truncateToPeriod(at, periodNs_));
    if (auto it = pendingSamples_.find(key);
        it != pendingSamples_.end() && fromOpenConnection(it->second)) {
      sink_(it->second);
    }
    pendingSamples_.erase(pendingSamples_.begin(), pendingSamples_.upper_bound(key));
    publishSize();

    // Set only now that the sink has returned; when a slow sink (or a late wake-up) has
    // carried us past the next end, the moment of setting is that end's instant.
    const Readings now = readClocks(clock_);
    deadline_ = deadlineAt(next <= now.wall ? now.wall : next, now);
  }

  void publishSize() {
    if (probe_ != nullptr) {
      probe_->pendingSamples.store(pendingSamples_.size(), std::memory_order_relaxed);
    }
  }

  const std::int64_t periodNs_;
  const DeviceState& state_;
  SampleSink& sink_;
  Clock& clock_;
  std::mt19937_64 random_;
  RecorderProbe* const probe_;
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
              std::move(sink), std::ref(clock), randomRecorderSeed(), nullptr)
      .detach();
  return channel;
}

void runPeriodicSampleRecorder(std::int64_t periodNs, StopSignal& stop,
                               const SampleChannelPtr& channel, const DeviceState& state,
                               SampleSink sink, Clock& clock, std::uint64_t seed,
                               RecorderProbe* probe) {
  Waker& waker = channel->waker();
  stop.subscribe(&waker);
  Recorder(periodNs, state, sink, clock, seed, probe).run(stop, *channel, waker);
  // What is pending is dropped.
  stop.unsubscribe(&waker);
}

void logSensorSample(SensorSample s) {
  if (s.HasHumidity) {
    logf("Температура: {:.2f}°C; Влажность: {:.2f}%\n", s.Temperature, s.Humidity);
  } else {
    logf("Температура: {:.2f}°C\n", s.Temperature);
  }
}

}  // namespace ferolt
