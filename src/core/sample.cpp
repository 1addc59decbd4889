#include "core/sample.h"

#include "core/device_state.h"

namespace ferolt {

void LatestMeasurement::store(double temperature, double humidity, bool hasHumidity,
                              const DeviceState& state) {
  std::lock_guard lock(mutex_);
  values_.temperature = temperature;
  values_.humidity = humidity;
  values_.hasHumidity = hasHumidity;
  values_.generation = state.getGeneration();
  values_.valid = true;
}

MeasurementSnapshot LatestMeasurement::copy() const {
  std::lock_guard lock(mutex_);
  return values_;
}

void SampleChannel::replace(const SensorSample& sample) {
  {
    std::lock_guard lock(mutex_);
    slot_ = sample;
  }
  waker_.notify();
}

std::optional<SensorSample> SampleChannel::tryTake() {
  std::lock_guard lock(mutex_);
  std::optional<SensorSample> taken = slot_;
  slot_.reset();
  return taken;
}

bool SampleChannel::hasSample() const {
  std::lock_guard lock(mutex_);
  return slot_.has_value();
}

void offerSample(SampleChannel& channel, const SensorSample& sample) {
  // Take-then-put in one hold of the channel's lock: the reading loop is the only
  // producer, so the newest sample always ends up waiting and nobody waits.
  channel.replace(sample);
}

}  // namespace ferolt
