// Periodic sample recorders and the log sink.
//
// A recorder divides time into slots of one period, keeps the newest valid reading of
// each slot and, at the slot's end, hands it to its sink if the connection that produced
// it is still open. Slot boundaries are whole multiples of the period counted from
// 0001-01-01T00:00:00Z (proleptic Gregorian), so they are absolute UTC instants.
//
// The slot-end deadline is a wall instant; the thread waits for it on the steady clock,
// but never more than a second at a time, and at every wake-up and every event it checks
// the deadline against the wall clock again. So when the wall clock is stepped (an NTP
// step, a user setting the time, a resume from suspend), slot ends follow it within about
// a second: set back, the next slot end is the end of the slot in progress at the new
// time, and stored samples of later slots are dropped; set forward past the deadline, the
// slot whose end was due is handled when the step is noticed, with its readings, as after
// a late wake-up, and the next slot end is the end of the slot in progress at the new
// time (the slots the step passed over are not caught up). A sample of a slot that has
// not begun yet (decoded before the clock was set back) is dropped on arrival, so the
// table of pending samples only holds slots from the last handled one up to the slot in
// progress.
//
// Threads and ownership: each recorder is one thread started by
// startPeriodicSampleRecorder and never joined. The thread alone owns its table of
// pending samples and its deadline; it shares the sample channel with the reading loop
// (the only producer) and only reads DeviceState (isAlive, getGeneration; never its
// mutex). The sink runs on the recorder's thread. The StopSignal, the DeviceState, the
// Clock and the RecorderProbe, if any, must outlive the thread, which ends soon after the
// StopSignal fires unless it is inside a sink call (it notices the signal only between
// events).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/clock.h"
#include "core/sample.h"

namespace ferolt {

class DeviceState;
class StopSignal;

// The latest slot boundary at or before `t`. `periodNs` is at least 1 ms. Never
// overflows; a boundary before the earliest representable instant gives WallTime::min().
WallTime truncateToPeriod(WallTime t, std::int64_t periodNs);

// The key of the slot containing `t`: its end, in nanoseconds since 1970-01-01T00:00:00Z.
// Saturates at INT64_MAX for slot ends beyond 2262 (such a slot end never comes in a run).
std::int64_t slotKey(WallTime t, std::int64_t periodNs);

// What a running recorder shows of itself: the size of its table of pending samples,
// published by the recorder's thread after every change.
struct RecorderProbe {
  std::atomic<std::size_t> pendingSamples{0};
};

// A fresh seed for the recorder's choice among ready events.
std::uint64_t randomRecorderSeed();

// Makes the recorder's sample channel, starts a detached thread running
// runPeriodicSampleRecorder on it and returns the channel at once.
SampleChannelPtr startPeriodicSampleRecorder(StopSignal& stop, const DeviceState& state,
                                             std::int64_t periodNs, SampleSink sink,
                                             Clock& clock = realClock());

// The recorder's thread function; returns only after the StopSignal has fired. Waits on
// `clock` for the first of: the StopSignal, a sample in `channel`, the slot-end deadline;
// among several ready events it takes one uniformly at random (seeded by `seed`).
void runPeriodicSampleRecorder(std::int64_t periodNs, StopSignal& stop,
                               const SampleChannelPtr& channel, const DeviceState& state,
                               SampleSink sink, Clock& clock,
                               std::uint64_t seed = randomRecorderSeed(),
                               RecorderProbe* probe = nullptr);

// The log sink: one log line with the temperature and, when known, the humidity.
void logSensorSample(SensorSample s);

}  // namespace ferolt
