/*
 * Reads and writes the sensor's report interval through a featureReportDevice. setDeviceInterval
 * and getDeviceInterval both fetch feature report 4 through readIntervalReport, which checks its
 * length; setDeviceInterval then patches bytes 1 to 4 and sends the same count back.
 * applyDeviceInterval runs the set and then the get, logging both outcomes, and
 * configureFastDeviceInterval converts seconds with deviceIntervalMilliseconds and wraps the
 * handle DeviceState lends.
 */
#include "core/report_interval.h"

#include <array>
#include <cmath>
#include <limits>

#include "core/device_state.h"
#include "core/logger.h"

namespace ferolt {

Result<int> handleFeatureReportDevice::GetFeatureReport(std::span<std::uint8_t> buffer) {
  return getFeatureReport(handle_, buffer);
}

Result<int> handleFeatureReportDevice::SendFeatureReport(std::span<const std::uint8_t> report) {
  return sendFeatureReport(handle_, report);
}

Status validateIntervalFeatureReportLength(int n, int bufferLength) {
  // Under 5 bytes the four interval bytes are not all there, and a count above the buffer length
  // could not have fit; a negative count fails too.
  if (n < 5 || n > bufferLength)
    return Error(fmt::format("некорректная длина feature report: {}", n));
  return std::nullopt;
}

namespace {

using ReportBuffer = std::array<std::uint8_t, kIntervalReportBufferLength>;

// Reads feature report 4 into `buffer`; the count when it is usable.
Result<int> readIntervalReport(featureReportDevice& device, ReportBuffer& buffer) {
  // Zeroing means bytes beyond what the device fills are never left over from an earlier use; byte
  // 0 then names the report asked for.
  buffer.fill(0);
  buffer[0] = kIntervalReportId;
  Result<int> got = device.GetFeatureReport(buffer);
  if (!got) return Error::wrap("ошибка при чтении feature report", got.error());
  if (Status err = validateIntervalFeatureReportLength(got.value(), kIntervalReportBufferLength)) {
    return *err;
  }
  return got.value();
}

}  // namespace

Status setDeviceInterval(featureReportDevice& device, std::uint32_t ms) {
  ReportBuffer buffer;
  Result<int> got = readIntervalReport(device, buffer);
  if (!got) return got.error();
  const int n = got.value();
  // Least significant byte first: 1500 ms (0x05DC) becomes DC 05 00 00 in bytes 1 to 4.
  for (int i = 0; i < 4; ++i) buffer[1 + i] = static_cast<std::uint8_t>(ms >> (8 * i));
  // Exactly the bytes the sensor gave, so its own data go back as they were.
  Result<int> sent =
      device.SendFeatureReport(std::span(buffer.data(), static_cast<std::size_t>(n)));
  if (!sent) return Error::wrap("ошибка при записи feature report", sent.error());
  return std::nullopt;
}

Result<std::uint32_t> getDeviceInterval(featureReportDevice& device) {
  ReportBuffer buffer;
  Result<int> got = readIntervalReport(device, buffer);
  if (!got) return got.error();
  std::uint32_t ms = 0;
  // Reassembles bytes 1 to 4 in the same little-endian order that setDeviceInterval writes.
  for (int i = 0; i < 4; ++i) ms |= static_cast<std::uint32_t>(buffer[1 + i]) << (8 * i);
  return ms;
}

std::uint32_t deviceIntervalMilliseconds(double seconds) {
  // Truncation, not rounding: 0.0015 s gives 1.5 ms, then 1.
  const double ms = std::trunc(seconds * 1000.0);
  // The caller gives 0.001 to 2 s; the bounds only keep the conversion defined.
  if (!(ms >= 1.0)) return 1;
  if (ms >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(ms);
}

void applyDeviceInterval(featureReportDevice& device, std::uint32_t ms) {
  if (Status err = setDeviceInterval(device, ms)) logLine(err->text());
  // Read back even after a failed set: the log then shows what the sensor holds.
  Result<std::uint32_t> now = getDeviceInterval(device);
  if (now) logf("Полученный интервал: {} ms\n", now.value());
}

void configureFastDeviceInterval(DeviceState& state, double seconds) {
  // At 2 s or more the sensor's interval is left as it is.
  if (seconds >= 2.0) return;
  const DeviceView view = state.getDevice();
  // No open sensor: nothing is sent and nothing is logged.
  if (view.dev == nullptr) return;
  handleFeatureReportDevice device(view.dev);
  applyDeviceInterval(device, deviceIntervalMilliseconds(seconds));
}

}  // namespace ferolt
