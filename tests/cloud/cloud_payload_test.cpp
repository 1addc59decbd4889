/*
 * Checks the JSON text encodeCloudPayload writes for samples built from hundredths: fixed rows
 * with and without humidity, every signed 16-bit count of hundredths, a comma locale, and
 * non-finite values that must fail with their error text. The fixed rows go through a shared
 * helper, so the locale test reruns the same table.
 */
#include "cloud/cloud_payload.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>

namespace ferolt {
namespace {

SensorSample sample(double t, std::optional<double> h) {
  SensorSample s;
  s.Temperature = t;
  // An absent humidity still fills the field with 0; HasHumidity alone decides whether it is sent.
  s.Humidity = h.value_or(0);
  s.HasHumidity = h.has_value();
  return s;
}

struct Row {
  double temperature;
  std::optional<double> humidity;
  std::string body;
};

const Row kRows[] = {
    {23.45, 41.20, R"({"ty":1,"v1":23.45,"v2":41.2})"},
    {-5.10, std::nullopt, R"({"ty":1,"v1":-5.1})"},
    {20.00, 0.00, R"({"ty":1,"v1":20,"v2":0})"},
    {0.05, std::nullopt, R"({"ty":1,"v1":0.05})"},
    {-0.05, 100.00, R"({"ty":1,"v1":-0.05,"v2":100})"},
    {0.00, std::nullopt, R"({"ty":1,"v1":0})"},
    {-327.68, std::nullopt, R"({"ty":1,"v1":-327.68})"},
    {327.67, 99.99, R"({"ty":1,"v1":327.67,"v2":99.99})"},
};

void expectBodies() {
  for (const Row& r : kRows) {
    Result<std::string> body = encodeCloudPayload(cloudPayload(sample(r.temperature, r.humidity)));
    // A failed ASSERT returns from this helper only, so the locale test still restores the C
    // locale after it.
    ASSERT_TRUE(body) << r.body;
    EXPECT_EQ(body.value(), r.body);
  }
}

TEST(CloudPayload, BodyText) {
  expectBodies();
}

// Readings come from hundredths: every one of them must print as that many hundredths.
TEST(CloudPayload, EveryHundredthPrintsExactly) {
  for (int n = -32768; n <= 32767; ++n) {
    Result<std::string> body = encodeCloudPayload(cloudPayload(sample(n / 100.0, std::nullopt)));
    ASSERT_TRUE(body);
    // For n = -5: whole 0, frac 5, giving "-0.05"; for n = 120: frac 20 is written ".2", giving
    // "1.2".
    const int whole = std::abs(n) / 100, frac = std::abs(n) % 100;
    std::string v = (n < 0 ? "-" : "") + std::to_string(whole);
    if (frac != 0) {
      v += frac % 10 == 0 ? "." + std::to_string(frac / 10)
                          : (frac < 10 ? ".0" : ".") + std::to_string(frac);
    }
    ASSERT_EQ(body.value(), R"({"ty":1,"v1":)" + v + "}") << n;
  }
}

TEST(CloudPayload, HumidityIsLeftOutOnlyWhenTheSampleHasNone) {
  SensorSample s = sample(21, std::nullopt);
  s.Humidity = 55;  // a stale value behind HasHumidity == false is not sent
  EXPECT_FALSE(cloudPayload(s).Humidity.has_value());
  EXPECT_EQ(cloudPayload(sample(21, 0.0)).Humidity, std::optional<double>(0.0));
}

TEST(CloudPayload, CommaLocaleDoesNotChangeTheText) {
  if (!std::setlocale(LC_ALL, "ru_RU.UTF-8")) GTEST_SKIP() << "no ru_RU.UTF-8 locale";
  expectBodies();
  // Put back so later tests in the process run under the C locale.
  std::setlocale(LC_ALL, "C");
}

TEST(CloudPayload, NonFiniteNumbersFail) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct {
    cloudStatePayload payload;
    std::string error;
  } rows[] = {
      {{1, nan, std::nullopt}, "unsupported value: NaN"},
      {{1, inf, std::nullopt}, "unsupported value: +Inf"},
      {{1, 20, -inf}, "unsupported value: -Inf"},
  };
  for (const auto& r : rows) {
    Result<std::string> body = encodeCloudPayload(r.payload);
    ASSERT_FALSE(body) << r.error;
    EXPECT_EQ(body.error().text(), r.error);
  }
}

}  // namespace
}  // namespace ferolt
