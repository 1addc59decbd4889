/*
 * These tests check how the sensor's report-interval feature report is handled. They cover length
 * validation, the seconds-to-milliseconds conversion, and setting the interval: a get of report 4,
 * bytes 1–4 overwritten little-endian, then a send of the same bytes. They also cover reading it
 * back, applying it (set, then read back and log), and configuring it through a real sensor handle
 * in the simulator. FakeDevice plays a scripted answer for each get and records every buffer it
 * was offered and every report it was sent. The fixture resets the simulator and opens the sensor
 * into a DeviceState.
 */
#include "core/report_interval.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "core/device_state.h"
#include "core/sensor_test_support.h"
#include "ferolt_sim.h"

namespace ferolt {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::CapturedLog;
using Bytes = std::vector<std::uint8_t>;

// One answer of the fake device's get: the bytes it fills, the count it reports (the
// bytes' length unless given), or an error.
struct GetAnswer {
  Bytes bytes;
  // When set, this count is reported instead of the bytes' length, so a test can claim a length
  // the bytes do not have.
  std::optional<int> count;
  std::optional<std::string> error;
};

GetAnswer report(Bytes bytes) {
  return {std::move(bytes), std::nullopt, std::nullopt};
}
GetAnswer countOnly(int count) {
  // Only the report id byte is filled, while the claimed count can lie outside the valid range,
  // such as 65 past a 64-byte buffer or -3.
  return {{0x04}, count, std::nullopt};
}
GetAnswer failure(std::string text) {
  return {{}, std::nullopt, std::move(text)};
}

// Answers gets from a script (the last answer repeats) and records what it was given.
class FakeDevice final : public featureReportDevice {
 public:
  explicit FakeDevice(std::vector<GetAnswer> gets, std::optional<std::string> sendError = {})
      : gets_(std::move(gets)), sendError_(std::move(sendError)) {}

  Result<int> GetFeatureReport(std::span<std::uint8_t> buffer) override {
    // The buffer is recorded before it is filled, so tests see what the caller handed over, not
    // the answer.
    offered.emplace_back(buffer.begin(), buffer.end());
    // The index is clamped, so once the script runs out its last answer repeats; the script needs
    // at least one answer.
    const GetAnswer& a = gets_[std::min(getCalls_++, gets_.size() - 1)];
    if (a.error) return Error(*a.error);
    // The answer's bytes go to the front of the buffer and must be no longer than it.
    std::copy(a.bytes.begin(), a.bytes.end(), buffer.begin());
    return a.count.value_or(static_cast<int>(a.bytes.size()));
  }

  Result<int> SendFeatureReport(std::span<const std::uint8_t> report) override {
    sent.emplace_back(report.begin(), report.end());
    if (sendError_) return Error(*sendError_);
    return static_cast<int>(report.size());
  }

  std::vector<Bytes> offered;  // each get's buffer as it was handed over
  std::vector<Bytes> sent;

 private:
  std::vector<GetAnswer> gets_;
  std::size_t getCalls_ = 0;
  std::optional<std::string> sendError_;
};

// Bytes 1–4 hold 10000 = 0x2710 little-endian; bytes 5–8 are other content that a set must leave
// untouched.
const Bytes kNineBytes = {0x04, 0x10, 0x27, 0x00, 0x00, 0xAA, 0xBB, 0xCC, 0xDD};  // 10000 ms

Bytes withInterval(Bytes report, std::uint32_t ms) {
  // Writes ms little-endian into bytes 1–4, e.g. 1999 = 0x07CF gives CF 07 00 00; the report needs
  // at least five bytes.
  for (int i = 0; i < 4; ++i) report[1 + i] = static_cast<std::uint8_t>(ms >> (8 * i));
  return report;
}

TEST(ReportLengthTest, AcceptsFiveUpToTheBufferLength) {
  struct Case {
    int n;
    int bufferLength;
    bool ok;
  };
  // The valid range is 5 up to the buffer length inclusive; {10, 9} shows that the upper bound
  // follows the buffer length, not a fixed 64.
  const Case cases[] = {{5, 64, true},  {64, 64, true},  {4, 64, false}, {65, 64, false},
                        {0, 64, false}, {-1, 64, false}, {10, 9, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    Status err = validateIntervalFeatureReportLength(c.n, c.bufferLength);
    if (c.ok) {
      EXPECT_FALSE(err.has_value());
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->text(), "некорректная длина feature report: " + std::to_string(c.n));
    }
  }
}

TEST(IntervalMillisecondsTest, TruncatesAndNeverGivesZero) {
  struct Case {
    double seconds;
    std::uint32_t ms;
  };
  // Fractions of a millisecond are cut off, as in 1.999999999 → 1999, and a result of 0, as from
  // 0.0004 s, is raised to 1.
  const Case cases[] = {{1.999999999, 1999}, {0.5, 500},  {0.001, 1},
                        {1.001, 1000},       {1.0, 1000}, {0.0004, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(deviceIntervalMilliseconds(c.seconds), c.ms);
  }
}

TEST(SetIntervalTest, SendsBackExactlyTheBytesReadWithTheNewInterval) {
  Bytes full(64);
  // Every byte gets a distinct value, so any change outside bytes 1–4 would show in the sent
  // report.
  for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<std::uint8_t>(0x80 + i);
  full[0] = 0x04;
  struct Case {
    const char* name;
    Bytes got;
    std::uint32_t ms;
    Bytes sent;
  };
  const Case cases[] = {
      {"nine bytes", kNineBytes, 500, {0x04, 0xF4, 0x01, 0x00, 0x00, 0xAA, 0xBB, 0xCC, 0xDD}},
      {"five bytes", {0x04, 0x00, 0x00, 0x00, 0x00}, 1000, {0x04, 0xE8, 0x03, 0x00, 0x00}},
      {"sixty-four bytes", full, 1999, withInterval(full, 1999)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice device({report(c.got)});
    EXPECT_FALSE(setDeviceInterval(device, c.ms).has_value());
    EXPECT_THAT(device.sent, ElementsAre(c.sent));
    // The get is offered a fresh 64-byte buffer asking for report 4.
    Bytes fresh(64, 0);
    fresh[0] = 0x04;
    EXPECT_THAT(device.offered, ElementsAre(fresh));
  }
}

TEST(SetIntervalTest, UnusableGetSendsNothingAndBothOperationsFail) {
  struct Case {
    const char* name;
    GetAnswer answer;
    std::string error;
  };
  // Each of these answers makes the set fail before anything is sent, and makes the get fail with
  // the same text.
  const Case cases[] = {
      {"four bytes", report({0x04, 0xE8, 0x03, 0x00}), "некорректная длина feature report: 4"},
      {"count 65", countOnly(65), "некорректная длина feature report: 65"},
      {"negative count", countOnly(-3), "некорректная длина feature report: -3"},
      {"get fails", failure("stall"), "ошибка при чтении feature report: stall"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice device({c.answer});
    Status set = setDeviceInterval(device, 500);
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->text(), c.error);
    EXPECT_THAT(device.sent, IsEmpty());

    // The same device is reused; its single answer repeats, so the get sees the same unusable
    // report.
    Result<std::uint32_t> got = getDeviceInterval(device);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST(SetIntervalTest, FailuresOfTheDeviceAreWrappedWithTheirCause) {
  // Here the get succeeds and only the send fails; the error text embeds the device's text and
  // keeps it as the cause.
  FakeDevice sendFails({report(kNineBytes)}, "pipe");
  Status err = setDeviceInterval(sendFails, 500);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "ошибка при записи feature report: pipe");
  ASSERT_NE(err->cause(), nullptr);
  EXPECT_EQ(err->cause()->text(), "pipe");

  FakeDevice getFails({failure("stall")});
  Result<std::uint32_t> got = getDeviceInterval(getFails);
  ASSERT_FALSE(got.ok());
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_EQ(got.error().cause()->text(), "stall");
}

TEST(GetIntervalTest, ReadsBytesOneToFourLittleEndian) {
  // Bytes 78 56 34 12 read little-endian give 0x12345678; the bytes after byte 4 are ignored.
  FakeDevice device({report({0x04, 0x78, 0x56, 0x34, 0x12, 0xEE, 0xFF})});
  Result<std::uint32_t> got = getDeviceInterval(device);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), 0x12345678u);
  EXPECT_THAT(device.sent, IsEmpty());
}

TEST(ApplyIntervalTest, LogsTheSetErrorAndTheValueReadBack) {
  struct Case {
    const char* name;
    std::vector<GetAnswer> gets;
    std::optional<std::string> sendError;
    std::vector<std::string> lines;
  };
  // A set error is logged, and the read-back value is logged only when that read succeeds; a
  // failed read-back adds no line. In "both fail" the one line is the set's error.
  const Case cases[] = {
      {"both succeed",
       {report(kNineBytes), report(withInterval(kNineBytes, 500))},
       {},
       {"Полученный интервал: 500 ms"}},
      {"send fails, read-back succeeds",
       {report(kNineBytes)},
       "pipe",
       {"ошибка при записи feature report: pipe", "Полученный интервал: 10000 ms"}},
      {"both fail", {failure("stall")}, {}, {"ошибка при чтении feature report: stall"}},
      {"short report", {report({0x04, 1, 2, 3})}, {}, {"некорректная длина feature report: 4"}},
      {"set succeeds, read-back fails", {report(kNineBytes), failure("stall")}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    FakeDevice device(c.gets, c.sendError);
    applyDeviceInterval(device, 500);
    EXPECT_EQ(log->lines(), c.lines);
    // The read-back happens even when the set fails, so there are always exactly two gets.
    EXPECT_EQ(device.offered.size(), 2u) << "one get for the set, one for the read-back";
  }
}

// ---- through the sensor handle ----

class ConfigureIntervalTest : public ::testing::Test {
 protected:
  // Every test starts from a fresh simulator with one device whose report carries 10000 ms.
  void SetUp() override {
    fsim::reset();
    device_ = fsim::addDevice("/dev/hidraw1");
    fsim::setFeatureReport(device_, kNineBytes);
  }
  void TearDown() override {
    state_.clearDevice();
    // The state is cleared first, so the sensor handle is closed before bad closes are counted.
    EXPECT_EQ(fsim::counters().badCloses, 0);
  }
  void openSensorIntoState() {
    ASSERT_FALSE(initLibrary().has_value());
    Result<SensorHandle> opened = openSensor("/dev/hidraw1");
    ASSERT_TRUE(opened.ok());
    state_.setDevice(opened.value());
  }

  int device_ = 0;
  DeviceState state_;
  CapturedLog log_;
};

TEST_F(ConfigureIntervalTest, TwoSecondsOrMoreLeaveTheSensorAlone) {
  openSensorIntoState();
  // At 60 s and at exactly 2 s the sensor is left alone; only the 0.5 s cases below reach it.
  for (double seconds : {60.0, 2.0}) configureFastDeviceInterval(state_, seconds);
  EXPECT_THAT(fsim::featureExchanges(device_), IsEmpty());
  EXPECT_THAT(log_->lines(), IsEmpty());
}

TEST_F(ConfigureIntervalTest, NoSensorNoExchange) {
  // The sensor was never opened into the state, so there is no handle to talk to.
  configureFastDeviceInterval(state_, 0.5);
  EXPECT_THAT(fsim::featureExchanges(device_), IsEmpty());
  EXPECT_THAT(log_->lines(), IsEmpty());
}

TEST_F(ConfigureIntervalTest, GetSendGetThroughTheHandle) {
  openSensorIntoState();
  configureFastDeviceInterval(state_, 0.5);
  const Bytes set = {0x04, 0xF4, 0x01, 0x00, 0x00, 0xAA, 0xBB, 0xCC, 0xDD};
  const std::vector<fsim::FeatureExchange> exchanges = fsim::featureExchanges(device_);
  // The order is get, send, get: 0.5 s becomes 500 ms = F4 01 00 00 in bytes 1–4, and the
  // simulator keeps the sent report.
  ASSERT_EQ(exchanges.size(), 3u);
  EXPECT_EQ(exchanges[0].kind, fsim::FeatureExchange::Get);
  EXPECT_EQ(exchanges[0].bytes, kNineBytes);
  EXPECT_EQ(exchanges[1].kind, fsim::FeatureExchange::Send);
  EXPECT_EQ(exchanges[1].bytes, set);
  EXPECT_EQ(exchanges[2].kind, fsim::FeatureExchange::Get);
  EXPECT_EQ(fsim::featureReport(device_), set);
  EXPECT_THAT(log_->lines(), ElementsAre("Полученный интервал: 500 ms"));
  EXPECT_TRUE(state_.isAlive()) << "the interval never changes the device state";
}

TEST_F(ConfigureIntervalTest, HandleFailuresShowTheHidErrorText) {
  openSensorIntoState();
  // With the send refused, the read-back still shows the unchanged 10000 ms. Then a failing get
  // fails both the set and the read-back, which adds only the set's error line.
  fsim::failSendFeature(device_, true, L"send refused");
  configureFastDeviceInterval(state_, 0.5);
  fsim::failSendFeature(device_, false);
  fsim::failGetFeature(device_, true, L"stall");
  configureFastDeviceInterval(state_, 0.5);
  EXPECT_THAT(log_->lines(), ElementsAre("ошибка при записи feature report: send refused",
                                         "Полученный интервал: 10000 ms",
                                         "ошибка при чтении feature report: stall"));
  // Neither failure drops the sensor from the device state.
  EXPECT_TRUE(state_.isAlive());
}

}  // namespace
}  // namespace ferolt
