/*
 * Tests the reading side of the sensor code. processDataReport and interpretReport decode raw
 * input reports. readDeviceReports runs the loop that searches for the sensor, opens it, reads
 * reports and reconnects after a failure. The loop runs on its own thread against the fsim
 * simulator, with a ManualClock set to auto-advance, and reports, timeouts and read errors are
 * queued on the simulated device before or during the run. Captured log lines are compared in
 * order. TearDown checks through the simulator's counters that every handle was closed once and
 * none was used after closing.
 */
#include "core/reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/sensor_test_support.h"
#include "ferolt_sim.h"

namespace ferolt {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::CapturedLog;
using testsupport::eventually;
using Bytes = std::vector<std::uint8_t>;

const std::string kFound = "Найдено устройство по пути: /dev/hidraw1";
const std::string kOpening = "Открываем устройство...";
const std::string kOpened = "Устройство успешно открыто";
const std::string kStart = "Запуск цикла чтения данных с устройства";
const std::string kSilence = "Устройство не отвечает – превышен таймаут";
const std::string kReset = "Устройство переходит в режим сброса/DFU. Закрытие устройства.";
// Markers that the window-mode display callbacks note in the captured log, so their place among
// the log lines can be checked.
const std::string kShowDisconnected = "<ShowDisconnected>";
const std::string kShowConnectionLost = "<ShowConnectionLost>";
// The start time of the manual clock; sample times are checked against it.
const WallTime kStartTime{std::chrono::seconds(1'700'000'000)};

// Returns a with the lines of b appended, for building expected log sequences.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- decoding ----

TEST(ProcessDataReportTest, SignedHundredthsNeitherClampedNorTested) {
  struct Case {
    Bytes payload;
    double temperature;
    double humidity;
    bool hasHumidity;
  };
  // The payload holds little-endian signed 16-bit hundredths: 0x0929 = 2345 gives 23.45, 0xFC18 =
  // -1000 gives -10.00, and 0x8000 = -32768 gives -327.68. Humidity needs a full second pair, so
  // three bytes give none, and bytes after the fourth are ignored.
  const Case cases[] = {
      {{0x29, 0x09}, 23.45, 0, false},
      {{0x29, 0x09, 0x10, 0x17}, 23.45, 59.04, true},
      {{0x18, 0xFC}, -10.0, 0, false},
      {{0x29, 0x09, 0x10}, 23.45, 0, false},
      {{0xFF, 0xFF, 0x00, 0x80}, -0.01, -327.68, true},
      {{0xFF, 0x7F, 0xFF, 0x7F, 0x01, 0x02}, 327.67, 327.67, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.payload));
    const DecodedMeasurement m = processDataReport(c.payload);
    EXPECT_DOUBLE_EQ(m.temperature, c.temperature);
    EXPECT_DOUBLE_EQ(m.humidity, c.humidity);
    EXPECT_EQ(m.hasHumidity, c.hasHumidity);
  }
}

TEST(InterpretReportTest, EachReportIdAndLength) {
  Bytes long1(64, 0xEE);
  // A 64-byte measurement whose first payload bytes decode like the short case; the 0xEE padding
  // must not change the values.
  long1[0] = 0x01, long1[1] = 0x29, long1[2] = 0x09, long1[3] = 0x10, long1[4] = 0x17;
  struct Case {
    const char* name;
    Bytes report;
    ReportKind kind;
    std::string message;
  };
  // The cases pin these rules. A measurement (id 1) under 3 bytes is ShortMeasurement. A firmware
  // text (id 3) is cut at the length in byte 1, and the report is ignored when 5 text bytes are
  // announced but 4 are present, or when only 2 bytes exist. A command (id 4) prints its byte in
  // unpadded hex and its data as upper-case two-digit hex. 0xF0, 0xF1 and 0xFA announce a reset,
  // while 0xF2 and 0xFB are only logged. Unknown ids are logged in decimal.
  const Case cases[] = {
      {"measurement", {0x01, 0x29, 0x09}, ReportKind::Measurement, ""},
      {"measurement, 64 bytes", long1, ReportKind::Measurement, ""},
      {"measurement, 1 byte", {0x01}, ReportKind::ShortMeasurement, ""},
      {"measurement, 2 bytes", {0x01, 0x29}, ReportKind::ShortMeasurement, ""},
      {"report 2", {0x02, 0x29, 0x09, 0x10, 0x17}, ReportKind::Ignored, ""},
      {"firmware",
       {0x03, 0x05, '1', '.', '4', '.', '2'},
       ReportKind::Logged,
       "[FW] Версия прошивки: 1.4.2\n"},
      {"firmware, empty text", {0x03, 0x00, 0x00}, ReportKind::Logged, "[FW] Версия прошивки: \n"},
      {"firmware, text cut by L",
       {0x03, 0x02, 'A', 'B', 'C', 0x00},
       ReportKind::Logged,
       "[FW] Версия прошивки: AB\n"},
      {"firmware, shorter than L + 2", {0x03, 0x05, '1', '.', '4', '.'}, ReportKind::Ignored, ""},
      {"firmware, 2 bytes", {0x03, 0x00}, ReportKind::Ignored, ""},
      {"command with data",
       {0x04, 0x05, 0xAB, 0x0C},
       ReportKind::Logged,
       "Получена команда 0x5 с данными: AB0C\n"},
      {"command without data",
       {0x04, 0x10},
       ReportKind::Logged,
       "Получена команда 0x10 с данными: \n"},
      {"command, data with zero digits",
       {0x04, 0xA3, 0x00, 0x0F},
       ReportKind::Logged,
       "Получена команда 0xA3 с данными: 000F\n"},
      {"command F2", {0x04, 0xF2}, ReportKind::Logged, "Получена команда 0xF2 с данными: \n"},
      {"command FB",
       {0x04, 0xFB, 0x01},
       ReportKind::Logged,
       "Получена команда 0xFB с данными: 01\n"},
      {"command, 1 byte", {0x04}, ReportKind::Ignored, ""},
      {"reset F0", {0x04, 0xF0}, ReportKind::ResetAnnouncement, ""},
      {"reset F1 with data", {0x04, 0xF1, 0x00, 0x00}, ReportKind::ResetAnnouncement, ""},
      {"reset FA with data", {0x04, 0xFA, 0x12}, ReportKind::ResetAnnouncement, ""},
      {"id 0", {0x00}, ReportKind::Logged, "Неизвестный report id: 0\n"},
      {"id 5", {0x05, 0x01}, ReportKind::Logged, "Неизвестный report id: 5\n"},
      {"id 255", {0xFF}, ReportKind::Logged, "Неизвестный report id: 255\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InputReport r = interpretReport(c.report);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.message, c.message);
  }
  // Decoding the long report again checks its values, which the loop above does not look at.
  const InputReport m = interpretReport(long1);
  EXPECT_DOUBLE_EQ(m.measurement.temperature, 23.45);
  EXPECT_DOUBLE_EQ(m.measurement.humidity, 59.04);
  EXPECT_TRUE(m.measurement.hasHumidity);
}

// ---- the loop ----

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fsim::reset();
    device_ = fsim::addDevice("/dev/hidraw1");
    // Auto-advance is on for most tests; the first-search stop test turns it off to catch the loop
    // asleep.
    clock_.setAutoAdvance(true);
  }

  void TearDown() override {
    // A loop still running is stopped first, so the counters below see every handle it opened
    // closed.
    if (thread_.joinable()) stopAndJoin();
    state_.clearDevice();  // as main does after the loop
    const fsim::Counters c = fsim::counters();
    EXPECT_EQ(c.badCloses, 0);
    EXPECT_EQ(c.openHandles, 0);
    // badCalls counts uses of a closed or unknown handle in the simulator.
    EXPECT_EQ(c.badCalls, 0) << "a closed or unknown handle was used";
  }

  void start() {
    // The wait group is raised before the thread starts; join checks the loop brought it back to
    // 0.
    waited_.add();
    ReaderContext ctx{
        waited_, state_, stop_, false, periodNs_, {}, {}, latest_, channels_, clock_,
    };
    // In console mode the display callbacks stay empty; in window mode they note a marker in the
    // log.
    if (gui_) {
      ctx.showDisconnected = [this] { onShow(kShowDisconnected); };
      ctx.showConnectionLost = [this] { onShow(kShowConnectionLost); };
    }
    thread_ = std::thread(readDeviceReports, std::move(ctx));
  }

  void join() {
    thread_.join();
    EXPECT_EQ(waited_.count(), 0);
  }

  // Fires the stop and hands the waiting read a report that needs no handling.
  void stopAndJoin() {
    stop_.requestStop();
    // Report 0x02 is of the ignored kind, so it ends the blocked read without logging or storing
    // anything.
    fsim::queueReport(device_, {0x02});
    join();
  }

  bool drained() {
    // Polls until the device has handed out every queued read.
    return eventually([&] { return fsim::queuedReads(device_) == 0; });
  }

  void onShow(const std::string& marker) {
    const fsim::Counters c = fsim::counters();
    // The sensor is closed before, and the search starts after, the display change.
    showSawClosed_ = c.closes == c.opens && !state_.getDevice().found && !state_.isAlive();
    // Recording the init count here lets FailureTest check that no new initialisation happened
    // before the display change.
    showSawInits_ = c.inits;
    log_->note(marker);
  }

  std::vector<std::string> startLines() const { return {kFound, kOpening, kOpened, kStart}; }

  ManualClock clock_{kStartTime};
  DeviceState state_;
  StopSignal stop_;
  WaitGroup waited_;
  LatestMeasurement latest_;
  std::vector<SampleChannelPtr> channels_;
  // Sixty seconds is above the two-second limit in PeriodTest, so by default no interval is sent
  // to the sensor.
  std::int64_t periodNs_ = 60'000'000'000;
  bool gui_ = false;
  std::atomic<bool> showSawClosed_{false};
  // Atomic because onShow runs on the loop thread while the test thread reads them; -1 means
  // onShow never ran.
  std::atomic<int> showSawInits_{-1};
  // Each log line with the manual clock's time when it was logged.
  std::mutex timedMutex_;
  // Guarded by timedMutex_, since the log callback runs on the loop thread.
  std::vector<std::pair<std::string, SteadyTime>> timed_;
  int device_ = 0;
  std::thread thread_;
  CapturedLog log_;
};

TEST_F(ReaderTest, MeasurementGoesToLatestAndToEveryChannel) {
  channels_ = {std::make_shared<SampleChannel>(), std::make_shared<SampleChannel>()};
  SensorSample older;
  older.Temperature = -99;
  // Channel 0 starts with an older sample, so the test can check that a new reading replaces it.
  channels_[0]->replace(older);
  ASSERT_TRUE(channels_[0]->hasSample());

  fsim::queueReport(device_, {0x01, 0x29, 0x09, 0x10, 0x17});
  start();
  ASSERT_TRUE(eventually([&] { return channels_[1]->hasSample(); }));

  MeasurementSnapshot latest = latest_.copy();
  EXPECT_TRUE(latest.valid);
  EXPECT_DOUBLE_EQ(latest.temperature, 23.45);
  EXPECT_DOUBLE_EQ(latest.humidity, 59.04);
  EXPECT_TRUE(latest.hasHumidity);
  // Generation 1 is the first stored connection.
  EXPECT_EQ(latest.generation, 1u);
  for (const SampleChannelPtr& channel : channels_) {
    std::optional<SensorSample> s = channel->tryTake();
    ASSERT_TRUE(s.has_value());
    EXPECT_DOUBLE_EQ(s->Temperature, 23.45);
    EXPECT_DOUBLE_EQ(s->Humidity, 59.04);
    EXPECT_TRUE(s->HasHumidity);
    EXPECT_EQ(s->Gen, 1u);
    EXPECT_EQ(s->At, kStartTime + std::chrono::milliseconds(500)) << "decoded after the pause";
  }

  // A reading without humidity replaces every value, the humidity too.
  fsim::queueReport(device_, {0x01, 0x18, 0xFC});
  ASSERT_TRUE(eventually([&] { return channels_[1]->hasSample(); }));
  latest = latest_.copy();
  EXPECT_DOUBLE_EQ(latest.temperature, -10.0);
  EXPECT_EQ(latest.humidity, 0.0);
  EXPECT_FALSE(latest.hasHumidity);
  std::optional<SensorSample> s = channels_[0]->tryTake();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Humidity, 0.0);
  EXPECT_FALSE(s->HasHumidity);
  stopAndJoin();
  // Measurements add no log lines beyond the four start lines.
  EXPECT_THAT(log_->lines(), ElementsAre(kFound, kOpening, kOpened, kStart));
}

TEST_F(ReaderTest, InformationalReportsAreLoggedInOrder) {
  // Report 0x02, the 2-byte measurement and the 2-byte firmware report are neither logged nor
  // stored, so only three informational lines follow the start lines.
  for (const Bytes& r : {Bytes{0x03, 0x05, '1', '.', '4', '.', '2'}, Bytes{0x02}, Bytes{0x01, 0x29},
                         Bytes{0x04, 0x05, 0xAB, 0x0C}, Bytes{0x03, 0x00}, Bytes{0x00}}) {
    fsim::queueReport(device_, r);
  }
  start();
  ASSERT_TRUE(log_->waitFor("Неизвестный report id: 0"));
  stopAndJoin();
  EXPECT_EQ(log_->lines(), concat(startLines(), {"[FW] Версия прошивки: 1.4.2",
                                                 "Получена команда 0x5 с данными: AB0C",
                                                 "Неизвестный report id: 0"}));
  // The short measurement left no valid latest value.
  EXPECT_FALSE(latest_.copy().valid);
}

// ---- silence ----

// An item to queue: an empty read (timeout) or a report.
struct ReadItem {
  // Number of empty reads (timeouts) to queue before the report.
  int timeouts = 0;
  Bytes report;
};
ReadItem empties(int n) {
  return {n, {}};
}
ReadItem reportOf(Bytes r) {
  return {0, std::move(r)};
}

struct SilenceCase {
  const char* name;
  std::vector<ReadItem> reads;
  bool trips;
};

void PrintTo(const SilenceCase& c, std::ostream* os) {
  *os << c.name;
}

class SilenceTest : public ReaderTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(SilenceTest, TenthEmptyReadInARowTrips) {
  for (const ReadItem& item : GetParam().reads) {
    // Within one item the timeouts are queued before the report.
    if (item.timeouts > 0) fsim::queueTimeout(device_, item.timeouts);
    if (!item.report.empty()) fsim::queueReport(device_, item.report);
  }
  start();
  ASSERT_TRUE(drained());
  stopAndJoin();  // the last item taken is handled before the loop looks at the stop
  // The rule trips only on the tenth empty read in a row, and it trips once.
  EXPECT_EQ(log_->count(kSilence), GetParam().trips ? 1 : 0);
}

// Any whole report, even an ignored 0x02 or a too short 0x03 or 0x04, restarts the count. Five
// empty reads, a 2-byte measurement and five more still trip, so a short measurement neither
// restarts the count nor adds to it.
INSTANTIATE_TEST_SUITE_P(
    Reads, SilenceTest,
    ::testing::Values(
        SilenceCase{"NineEmpty", {empties(9)}, false}, SilenceCase{"TenEmpty", {empties(10)}, true},
        SilenceCase{"ReportRestartsCount", {empties(9), reportOf({0x02}), empties(9)}, false},
        SilenceCase{"TenthAfterReport", {empties(9), reportOf({0x02}), empties(10)}, true},
        SilenceCase{"ShortReport3Restarts", {empties(9), reportOf({0x03}), empties(9)}, false},
        SilenceCase{"ShortReport4Restarts", {empties(9), reportOf({0x04}), empties(9)}, false},
        SilenceCase{"ShortMeasurementDoesNotRestart",
                    {empties(5), reportOf({0x01, 0x29}), empties(5)},
                    true}),
    [](const auto& test) { return std::string(test.param.name); });

// ---- failures ----

enum class Failure { ReadError, Silence, Reset };

struct FailureCase {
  const char* name;
  Failure failure;
  bool gui;
  std::string line;
  std::string shown;  // the display-state callback, window mode only
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class FailureTest : public ReaderTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, ClosesShowsThenSearches) {
  const FailureCase& c = GetParam();
  gui_ = c.gui;
  switch (c.failure) {
    case Failure::ReadError:
      fsim::queueReadError(device_, L"read failed");
      break;
    case Failure::Silence:
      // Ten empty reads in a row trip the silence rule.
      fsim::queueTimeout(device_, 10);
      break;
    case Failure::Reset:
      // Command 0xF1 announces a reset.
      fsim::queueReport(device_, {0x04, 0xF1, 0x00});
      break;
  }
  start();

  // Console mode with a reset stops the run: the stop signal fires, the sensor is closed once and
  // no second initialisation or search follows.
  if (c.failure == Failure::Reset && !c.gui) {
    // Console mode: the run stops, with no search.
    join();
    EXPECT_TRUE(stop_.fired());
    EXPECT_FALSE(state_.getDevice().found);
    EXPECT_EQ(fsim::counters().closes, 1);
    EXPECT_EQ(fsim::counters().inits, 1);
    EXPECT_EQ(log_->lines(), concat(startLines(), {c.line}));
    return;
  }

  // A second "opened" line shows the loop closed the sensor, searched and reopened it.
  ASSERT_TRUE(log_->waitFor(kOpened, 2));
  // Only the console reset fires the stop; every other failure leads to a reconnect.
  EXPECT_FALSE(stop_.fired());
  stopAndJoin();
  std::vector<std::string> expected = concat(startLines(), {c.line});
  // In window mode the display marker sits between the failure line and the new search.
  if (c.gui) expected.push_back(c.shown);
  expected = concat(expected, {kFound, kOpening, kOpened});
  EXPECT_EQ(log_->lines(), expected);
  if (c.gui) {
    EXPECT_TRUE(showSawClosed_);
    EXPECT_EQ(showSawInits_, 1);
  }
  // Two stored connections: the first opening and the reopening.
  EXPECT_EQ(state_.getGeneration(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, FailureTest,
    ::testing::Values(FailureCase{"ReadErrorWindow", Failure::ReadError, true,
                                  "Ошибка чтения: read failed", kShowDisconnected},
                      FailureCase{"ReadErrorConsole", Failure::ReadError, false,
                                  "Ошибка чтения: read failed", ""},
                      FailureCase{"SilenceWindow", Failure::Silence, true, kSilence,
                                  kShowConnectionLost},
                      FailureCase{"SilenceConsole", Failure::Silence, false, kSilence, ""},
                      FailureCase{"ResetWindow", Failure::Reset, true, kReset, kShowDisconnected},
                      FailureCase{"ResetConsole", Failure::Reset, false, kReset, ""}),
    [](const auto& test) { return std::string(test.param.name); });

// A read error, then ten empty reads, then a reset command in console mode, give three openings in
// one run.
TEST_F(ReaderTest, ReconnectionsKeepOneStartLineAndCloseEveryHandle) {
  start();
  ASSERT_TRUE(log_->waitFor(kStart));
  fsim::queueReadError(device_);
  ASSERT_TRUE(log_->waitFor(kOpened, 2));
  fsim::queueTimeout(device_, 10);
  ASSERT_TRUE(log_->waitFor(kOpened, 3));
  fsim::queueReport(device_, {0x04, 0xFA});  // console mode: ends the run
  ASSERT_TRUE(eventually([&] { return stop_.fired(); }));
  join();
  // The loop's start line is logged once per run, not once per opening.
  EXPECT_EQ(log_->count(kStart), 1);
  EXPECT_EQ(state_.getGeneration(), 3u);
  const fsim::Counters c = fsim::counters();
  EXPECT_EQ(c.opens, 3);
  EXPECT_EQ(c.closes, 3);
}

// A reading after the reconnect carries generation 2, both in the latest value and in the channel.
TEST_F(ReaderTest, ReadingsCarryTheCurrentGeneration) {
  channels_ = {std::make_shared<SampleChannel>()};
  start();
  ASSERT_TRUE(log_->waitFor(kStart));
  fsim::queueReadError(device_);
  ASSERT_TRUE(log_->waitFor(kOpened, 2));
  fsim::queueReport(device_, {0x01, 0x29, 0x09});
  ASSERT_TRUE(eventually([&] { return channels_[0]->hasSample(); }));
  EXPECT_EQ(latest_.copy().generation, 2u);
  EXPECT_EQ(channels_[0]->tryTake()->Gen, 2u);
}

TEST_F(ReaderTest, StopDuringFirstSearchEndsWithoutStartLine) {
  // Unplugging makes every search fail. With auto-advance off, the loop stays in its one-second
  // retry sleep until the test fires the stop.
  fsim::unplug(device_);
  clock_.setAutoAdvance(false);
  start();
  // Waits until the loop is asleep, so the stop arrives during the search.
  clock_.awaitSleepers(1);
  stop_.requestStop();
  join();
  EXPECT_THAT(log_->lines(),
              ElementsAre("устройства не найдены", "Повторная попытка через 1 сек..."));
}

TEST_F(ReaderTest, StopDuringAReadHandlesThatReadThenEnds) {
  start();
  // One read counted means the loop is blocked in its first read.
  ASSERT_TRUE(eventually([] { return fsim::counters().reads == 1; }));
  stop_.requestStop();
  fsim::queueReport(device_, {0x01, 0x29, 0x09});
  join();
  EXPECT_TRUE(latest_.copy().valid);
  // The report that ends the blocked read is still decoded into the latest value, and no second
  // read starts after the stop.
  EXPECT_EQ(fsim::counters().reads, 1);
}

// ---- report interval after each opening ----

struct PeriodCase {
  std::int64_t periodNs;
  // Whole milliseconds expected in the feature report that is sent.
  std::optional<std::uint32_t> ms;  // none: the sensor is left alone
};

void PrintTo(const PeriodCase& c, std::ostream* os) {
  *os << c.periodNs << " ns";
}

class PeriodTest : public ReaderTest, public ::testing::WithParamInterface<PeriodCase> {};

TEST_P(PeriodTest, ShortPeriodSetsTheIntervalInWholeMilliseconds) {
  periodNs_ = GetParam().periodNs;
  // The sent report is expected to carry the interval little-endian in bytes 1 and 2 while the
  // trailing 0xAA of this report stays.
  fsim::setFeatureReport(device_, {0x04, 0x10, 0x27, 0x00, 0x00, 0xAA});
  fsim::queueReport(device_, {0x02});
  start();
  ASSERT_TRUE(drained());
  stopAndJoin();
  std::vector<Bytes> sent;
  for (const fsim::FeatureExchange& e : fsim::featureExchanges(device_)) {
    if (e.kind == fsim::FeatureExchange::Send) sent.push_back(e.bytes);
  }
  if (!GetParam().ms) {
    // When no interval is due, the device sees no feature exchange at all, neither a read nor a
    // send.
    EXPECT_THAT(fsim::featureExchanges(device_), IsEmpty());
    return;
  }
  const std::uint32_t ms = *GetParam().ms;
  // 1999 = 0x07CF, for example, is sent as 0xCF then 0x07.
  EXPECT_THAT(sent, ElementsAre(Bytes{0x04, static_cast<std::uint8_t>(ms & 0xFF),
                                      static_cast<std::uint8_t>(ms >> 8), 0x00, 0x00, 0xAA}));
}

// Periods of 2 s or more leave the sensor alone; 1'999'999'999 ns is cut down to 1999 ms, not
// rounded up to 2000.
INSTANTIATE_TEST_SUITE_P(Periods, PeriodTest,
                         ::testing::Values(PeriodCase{2'000'000'000, std::nullopt},
                                           PeriodCase{1'999'999'999, 1999},
                                           PeriodCase{1'001'000'000, 1000},
                                           PeriodCase{1'000'000, 1}));

TEST_F(ReaderTest, IntervalIsAppliedAfterThePauseOfEveryOpening) {
  periodNs_ = 500'000'000;
  fsim::setFeatureReport(device_, {0x04, 0x10, 0x27, 0x00, 0x00});
  log_->setOnLine([this](const std::string& line) {
    std::lock_guard lock(timedMutex_);
    // Each line is stamped with the manual clock's steady time when it was logged.
    timed_.emplace_back(line, clock_.steadyNow());
  });
  const std::string interval = "Полученный интервал: 500 ms";
  start();
  ASSERT_TRUE(log_->waitFor(interval));
  fsim::queueReadError(device_, L"gone");
  ASSERT_TRUE(log_->waitFor(interval, 2));
  stopAndJoin();

  EXPECT_EQ(log_->lines(), concat(startLines(), {interval, "Ошибка чтения: gone", kFound, kOpening,
                                                 kOpened, interval}));
  {
    // Start line (or opened line), then the 500 ms pause, then the interval.
    std::lock_guard lock(timedMutex_);
    // Ten lines: four start lines, the interval, the error, the three search lines and the
    // interval again.
    ASSERT_EQ(timed_.size(), 10u);
    // Index 3 is the start line and 4 the first interval; index 8 is the second "opened" line and
    // 9 the second interval. Each pair is 500 ms apart.
    EXPECT_EQ(timed_[4].second - timed_[3].second, std::chrono::milliseconds(500));
    EXPECT_EQ(timed_[9].second - timed_[8].second, std::chrono::milliseconds(500));
  }
  int sends = 0;
  for (const fsim::FeatureExchange& e : fsim::featureExchanges(device_)) {
    sends += e.kind == fsim::FeatureExchange::Send;
  }
  // One send per opening.
  EXPECT_EQ(sends, 2);
}

}  // namespace
}  // namespace ferolt
