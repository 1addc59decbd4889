// Readings and how they travel: SensorSample, LatestMeasurement and the one-place
// sample channel between the reading loop and a recorder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/clock.h"

namespace ferolt {

class DeviceState;

// One reading, a plain value.
struct SensorSample {
  double Temperature = 0;  // degrees Celsius
  double Humidity = 0;     // percent; 0 when HasHumidity is false
  bool HasHumidity = false;
  WallTime At{};          // wall-clock time of decoding
  std::uint64_t Gen = 0;  // connection generation it came from
};

// A copy of LatestMeasurement's five values.
struct MeasurementSnapshot {
  double temperature = 0;
  double humidity = 0;
  bool hasHumidity = false;
  std::uint64_t generation = 0;
  bool valid = false;
};

// The newest reading, for the window. Written only by the reading loop, copied by the
// UI refresher; its own mutex guards the five values and is held for nothing else.
class LatestMeasurement {
 public:
  // Stores one reading; the generation is read from `state` while the mutex is held.
  void store(double temperature, double humidity, bool hasHumidity, const DeviceState& state);
  MeasurementSnapshot copy() const;

 private:
  mutable std::mutex mutex_;
  MeasurementSnapshot values_;
};

// A bounded channel with room for exactly one sample. The reading loop is its only
// producer; only its recorder takes from it, apart from offerSample's removal of a
// stale sample. Thread-safe.
//
// The consumer sleeps on the channel's own waker, notified after every put. It lives as
// long as the channel, which both ends share, so the put can notify it after letting the
// lock go: the consumer it wakes never finds the lock still held.
class SampleChannel {
 public:
  // Puts without waiting, replacing a sample still waiting there; one lock hold.
  void replace(const SensorSample& sample);
  // Takes without waiting.
  std::optional<SensorSample> tryTake();
  bool hasSample() const;
  Waker& waker() { return waker_; }

 private:
  mutable std::mutex mutex_;
  std::optional<SensorSample> slot_;
  Waker waker_;
};

using SampleChannelPtr = std::shared_ptr<SampleChannel>;

// Hands `sample` to the channel without waiting, replacing a sample still waiting there.
void offerSample(SampleChannel& channel, const SensorSample& sample);

// What a recorder hands each slot's reading to; runs on the recorder's thread.
using SampleSink = std::function<void(SensorSample)>;

}  // namespace ferolt
