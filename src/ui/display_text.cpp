/*
 * Formats the two measurements with fmt, one decimal followed by the unit sign.
 */
#include "ui/display_text.h"

#include <fmt/format.h>

namespace ferolt {

std::string formatTemperature(double celsius) {
  return fmt::format("{:.1f}°C", celsius);
}

std::string formatHumidity(double percent) {
  return fmt::format("{:.1f}%", percent);
}

}  // namespace ferolt
