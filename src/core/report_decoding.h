// The sensor's input reports: what each one means and the message it logs. Pure
// functions, no I/O; the reading loop acts on the result.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ferolt {

struct DecodedMeasurement {
  double temperature = 0;  // degrees Celsius
  double humidity = 0;     // percent; 0 without humidity
  bool hasHumidity = false;
};

// Decodes the payload of a measurement report (the report without its id byte, at
// least 2 bytes): hundredths, signed 16-bit little-endian, neither clamped nor tested.
DecodedMeasurement processDataReport(std::span<const std::uint8_t> payload);

enum class ReportKind {
  Measurement,        // report 1 with a temperature
  ShortMeasurement,   // report 1 of 1 or 2 bytes: carries nothing
  Ignored,            // report 2, and reports 3 and 4 too short for their layout
  Logged,             // firmware version, ordinary command or unknown id: `message` is logged
  ResetAnnouncement,  // command F0, F1 or FA
};

struct InputReport {
  ReportKind kind = ReportKind::Ignored;
  DecodedMeasurement measurement;  // Measurement only
  std::string message;             // Logged only
};

// What one report of n = report.size() bytes (at least 1, byte 0 the id) says.
InputReport interpretReport(std::span<const std::uint8_t> report);

}  // namespace ferolt
