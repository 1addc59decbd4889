// The event log: one line per event, appended to the file FEROLT_SIM_LOG names. Each
// line is written with one write() on an O_APPEND descriptor, so a line written is kept
// even when the process is killed right after. Lines are written without the state's
// mutex held. Without a log file nothing is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fsim::detail {

// `line` without its line feed.
void logEvent(std::string_view line);
bool eventLogOpen();

// Lower-case hex digits, two per byte, no separators.
std::string hexBytes(const std::vector<std::uint8_t>& bytes);
std::string hex4(std::uint16_t value);
// Decimal, whatever the C locale.
std::string decimal(long long value);
// Moves a new descriptor to 3 or above (closing the original), so that a standard
// stream the process started without is never taken over.
int aboveStandardStreams(int fd);

}  // namespace fsim::detail
