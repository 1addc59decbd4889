// The sensor's report interval, held in bytes 1 to 4 (milliseconds, little-endian) of
// its feature report 4 beside data of its own. Set by read-modify-write so that the
// sensor's other data go back unchanged, then read back.
//
// Threads: runs on the reading loop's thread only, between an opening of the sensor and
// the first read after it; the exchanges use the lent handle without any lock.
#pragma once

#include <cstdint>
#include <span>

#include "core/error.h"
#include "core/sensor_link.h"

namespace ferolt {

class DeviceState;

// Where the interval's feature report goes; the sensor handle is the one in production.
class featureReportDevice {
 public:
  virtual ~featureReportDevice() = default;
  // Byte 0 of `buffer` names the report asked for. On success the buffer holds the
  // report from byte 0 on and the count is the bytes filled, byte 0 included.
  virtual Result<int> GetFeatureReport(std::span<std::uint8_t> buffer) = 0;
  // Sends the whole `report`, byte 0 its id; the count is the bytes sent.
  virtual Result<int> SendFeatureReport(std::span<const std::uint8_t> report) = 0;
};

// The sensor handle's feature reports, one hidapi call each. Does not own the handle.
class handleFeatureReportDevice final : public featureReportDevice {
 public:
  explicit handleFeatureReportDevice(SensorHandle handle) : handle_(handle) {}
  Result<int> GetFeatureReport(std::span<std::uint8_t> buffer) override;
  Result<int> SendFeatureReport(std::span<const std::uint8_t> report) override;

 private:
  SensorHandle handle_;
};

inline constexpr std::uint8_t kIntervalReportId = 4;
inline constexpr int kIntervalReportBufferLength = 64;

// Accepts a count from 5 (id and interval) up to the buffer length.
Status validateIntervalFeatureReportLength(int n, int bufferLength);
// Writes `ms` into the report the device holds and sends back as many bytes as it gave.
Status setDeviceInterval(featureReportDevice& device, std::uint32_t ms);
// The interval the device holds; 0 with the error.
Result<std::uint32_t> getDeviceInterval(featureReportDevice& device);
// Seconds to whole milliseconds, truncated; never 0.
std::uint32_t deviceIntervalMilliseconds(double seconds);
// Sets the interval and logs the set's error and the value read back.
void applyDeviceInterval(featureReportDevice& device, std::uint32_t ms);
// Under 2 s: sets the sensor's interval to `seconds` and logs what it reads back.
// Failures are logged and never reach the caller; nothing happens without a sensor.
void configureFastDeviceInterval(DeviceState& state, double seconds);

}  // namespace ferolt
