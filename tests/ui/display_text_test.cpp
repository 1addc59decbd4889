#include "ui/display_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace ferolt {
namespace {

struct NumberCase {
  int hundredths;  // as the sensor sends them; the reading is hundredths / 100.0
  const char* shown;
};

// The stored double, not its decimal reading, decides the last digit; exact halves go
// to the even digit; a negative value keeps its sign at zero.
constexpr NumberCase kTemperatures[] = {
    {2345, "23.4°C"},   {2335, "23.4°C"},  {2325, "23.2°C"},   {2375, "23.8°C"},
    {5, "0.1°C"},       {0, "0.0°C"},      {-4, "-0.0°C"},     {-5, "-0.1°C"},
    {-2325, "-23.2°C"}, {9999, "100.0°C"}, {32767, "327.7°C"}, {-32768, "-327.7°C"},
};

constexpr NumberCase kHumidities[] = {
    {4550, "45.5%"}, {4555, "45.5%"}, {4565, "45.6%"}, {5005, "50.0%"}, {10000, "100.0%"},
};

void expectTables() {
  for (const NumberCase& c : kTemperatures) {
    EXPECT_EQ(formatTemperature(c.hundredths / 100.0), c.shown) << c.hundredths;
  }
  for (const NumberCase& c : kHumidities) {
    EXPECT_EQ(formatHumidity(c.hundredths / 100.0), c.shown) << c.hundredths;
  }
}

TEST(DisplayTextTest, FormatsTheStoredValueRoundedToATenth) {
  expectTables();
}

// The window's toolkit switches the process to the user's locale; Russian uses a comma.
TEST(DisplayTextTest, IgnoresACommaLocale) {
  if (std::setlocale(LC_ALL, "ru_RU.UTF-8") == nullptr) GTEST_SKIP() << "no ru_RU.UTF-8 locale";
  expectTables();
  std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace ferolt
