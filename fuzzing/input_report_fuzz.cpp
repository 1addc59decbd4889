// Any input report of 1 to 64 bytes: what it means, and the measurement it carries.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/report_decoding.h"
#include "fuzz_support.h"

using namespace ferolt;

namespace {

// Hundredths of a signed 16-bit value.
constexpr double kLowest = -327.68;
// The bounds are the raw extremes scaled by one hundred: -32768 gives -327.68 and 32767 gives
// 327.67, so any decoded value outside them cannot have come from such a field.
constexpr double kHighest = 327.67;

// `payloadSize` is the length of the span that was decoded. Humidity must be present exactly when
// it holds 4 or more bytes: 3 bytes give a temperature only, and humidity must then stay 0.
void checkMeasurement(const DecodedMeasurement& m, std::size_t payloadSize) {
  FUZZ_CHECK(m.temperature >= kLowest && m.temperature <= kHighest, "temperature {}",
             m.temperature);
  FUZZ_CHECK(m.hasHumidity == (payloadSize >= 4), "humidity with {} payload bytes", payloadSize);
  if (m.hasHumidity) {
    FUZZ_CHECK(m.humidity >= kLowest && m.humidity <= kHighest, "humidity {}", m.humidity);
  } else {
    FUZZ_CHECK(m.humidity == 0, "humidity {} without one", m.humidity);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Empty or oversized inputs return -1, which libFuzzer takes as an input not to keep in its
  // corpus.
  if (size == 0 || size > 64) return -1;
  const std::span<const std::uint8_t> report(data, size);

  const InputReport r = interpretReport(report);
  const std::uint8_t id = report[0];
  // An id of 1 needs at least two bytes after it; for example 01 29 (size 2) must not be read as a
  // measurement.
  const bool measurement = id == 1 && size >= 3;
  FUZZ_CHECK((r.kind == ReportKind::Measurement) == measurement, "id {} size {}", id, size);
  if (measurement) {
    // The report id is not part of the payload, so humidity is expected only from 5 report bytes
    // on.
    checkMeasurement(r.measurement, size - 1);
    // Decoding the payload alone must give the same values as decoding it through the whole
    // report.
    const DecodedMeasurement direct = processDataReport(report.subspan(1));
    FUZZ_CHECK(direct.temperature == r.measurement.temperature &&
                   direct.humidity == r.measurement.humidity,
               "report and payload decode differently");
  }
  // A report is Logged exactly when it carries a non-empty message.
  FUZZ_CHECK((r.kind == ReportKind::Logged) == !r.message.empty(), "kind and message disagree");
  if (r.kind == ReportKind::Logged) {
    FUZZ_CHECK(r.message.back() == '\n', "message without its line end");
  }
  // A reset can only be announced by id 4, with one of the three listed values in byte 1.
  if (r.kind == ReportKind::ResetAnnouncement) {
    FUZZ_CHECK(
        id == 4 && size >= 2 && (report[1] == 0xF0 || report[1] == 0xF1 || report[1] == 0xFA),
        "reset announced by id {}", id);
  }
  if (id == 4 && r.kind == ReportKind::Logged) {
    // Every data byte is shown, as two hex digits.
    const std::string_view label = " с данными: ";
    const std::size_t at = r.message.find(label);
    FUZZ_CHECK(at != std::string::npos, "command message {}", r.message);
    // Counts the characters between the label and the final line feed. A 5-byte report has 3 data
    // bytes after report[0] and report[1], so it must show 6 digits.
    const std::size_t digits = r.message.size() - (at + label.size()) - 1;
    FUZZ_CHECK(digits == 2 * (size - 2), "{} hex digits for {} data bytes", digits, size - 2);
  }

  // Any report of 2 or more bytes, id byte included, must still decode within range.
  if (size >= 2) checkMeasurement(processDataReport(report), size);
  return 0;
}
