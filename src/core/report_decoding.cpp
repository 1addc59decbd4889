/*
 * Turns one raw input report into an InputReport: byte 0 picks the case in interpretReport,
 * measurement payloads go through processDataReport and hundredths, and the firmware-version,
 * ordinary-command and unknown-id cases build their log text through logged.
 */
#include "core/report_decoding.h"

#include <fmt/format.h>

#include <iterator>
#include <string_view>

namespace ferolt {
namespace {

double hundredths(std::uint8_t low, std::uint8_t high) {
  // The two bytes are joined little-endian and read as signed: low 0x2C, high 0x01 gives 300, so
  // 3.00; low 0x9C, high 0xFF gives -100, so -1.00.
  const auto raw = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
  return static_cast<double>(raw) / 100.0;
}

InputReport logged(std::string message) {
  return {ReportKind::Logged, {}, std::move(message)};
}

}  // namespace

DecodedMeasurement processDataReport(std::span<const std::uint8_t> payload) {
  DecodedMeasurement m;
  // Under 2 bytes the defaults stay: temperature 0, no humidity.
  if (payload.size() < 2) return m;
  m.temperature = hundredths(payload[0], payload[1]);
  // A 3-byte payload yields temperature only; humidity needs bytes 2 and 3.
  if (payload.size() >= 4) {
    m.humidity = hundredths(payload[2], payload[3]);
    m.hasHumidity = true;
  }
  return m;
}

InputReport interpretReport(std::span<const std::uint8_t> report) {
  const std::size_t n = report.size();
  if (n == 0) return {};
  switch (report[0]) {
    case 1:
      // A report of 1 or 2 bytes leaves a payload under 2 bytes.
      if (n < 3) return {ReportKind::ShortMeasurement, {}, {}};
      return {ReportKind::Measurement, processDataReport(report.subspan(1)), {}};
    case 2:
      return {};
    case 3: {
      if (n < 3) return {};
      const std::size_t length = report[1];
      // Byte 1 counts the text bytes: length 5 needs at least 7 bytes, and bytes beyond the text
      // are ignored.
      if (n < length + 2) return {};
      const std::string_view text(reinterpret_cast<const char*>(report.data() + 2), length);
      return logged(fmt::format("[FW] Версия прошивки: {}\n", text));
    }
    case 4: {
      if (n < 2) return {};
      const std::uint8_t command = report[1];
      if (command == 0xF0 || command == 0xF1 || command == 0xFA) {
        return {ReportKind::ResetAnnouncement, {}, {}};
      }
      std::string data;
      // Every byte after the command is printed as two hex digits; with only 2 bytes the data text
      // is empty.
      for (std::uint8_t b : report.subspan(2))
        fmt::format_to(std::back_inserter(data), "{:02X}", b);
      return logged(fmt::format("Получена команда 0x{:X} с данными: {}\n", command, data));
    }
    default:
      return logged(fmt::format("Неизвестный report id: {}\n", report[0]));
  }
}

}  // namespace ferolt
