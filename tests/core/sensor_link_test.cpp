/*
 * Tests the sensor link's lookup, its retrying search and its bootloader command against the fsim
 * HID simulator, checking the returned results, the logged lines and the simulator's counters.
 * Every fixture test starts with fsim::reset and a fresh CapturedLog, and TearDown requires
 * badCloses and badCalls to stay zero. Search tests run searchDevice on a second thread with a
 * ManualClock, so the one-second retry wait ends only when the test advances that clock.
 * SearchTest's TearDown stops and joins that thread before it clears the device state.
 */
#include "core/sensor_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/device_state.h"
#include "core/sensor_test_support.h"
#include "core/stop_signal.h"
#include "ferolt_sim.h"

namespace ferolt {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::CapturedLog;

// The path here is the one the tests pass to addDevice, so a device added elsewhere would not
// match this line.
const std::string kFound = "Найдено устройство по пути: /dev/hidraw1";
const std::string kOpening = "Открываем устройство...";
const std::string kOpened = "Устройство успешно открыто";
// findAndOpenDevice returns this text as an error without logging it, while searchDevice logs it.
const std::string kNotFound = "устройства не найдены";
const std::string kRetry = "Повторная попытка через 1 сек...";

class SensorLinkTest : public ::testing::Test {
 protected:
  // Resetting here makes the counters each test checks, such as opens == 1, count only that test's
  // calls.
  void SetUp() override { fsim::reset(); }
  void TearDown() override {
    EXPECT_EQ(fsim::counters().badCloses, 0);
    EXPECT_EQ(fsim::counters().badCalls, 0);
  }

  // Constructed before each test body, so log_->lines() holds only the lines of that test.
  CapturedLog log_;
};

// ---- findAndOpenDevice ----

TEST_F(SensorLinkTest, OpensTheFirstListedSensorAndMentionsOnlyIt) {
  const int first = fsim::addDevice("/dev/hidraw1");
  fsim::addDevice("/dev/hidraw2");
  // Queued on the first device only, so reading these two bytes back proves which device the
  // handle opened.
  fsim::queueReport(first, {0x02, 0x11});

  Result<SensorHandle> opened = findAndOpenDevice();
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  // findAndOpenDevice stops at kOpening; kOpened is logged only by searchDevice.
  EXPECT_THAT(log_->lines(), ElementsAre(kFound, kOpening));

  // The handle reads the first device's queue.
  std::uint8_t buffer[64] = {};
  Result<int> n = readReport(opened.value(), buffer, std::chrono::milliseconds(1000));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 2);
  EXPECT_EQ(buffer[1], 0x11);
  // Closed before the counters are read, so TearDown's badCloses check also covers this close.
  closeSensor(opened.value());

  const fsim::Counters c = fsim::counters();
  EXPECT_EQ(c.opens, 1);
  // Every enumeration list taken from the simulator must have been freed.
  EXPECT_EQ(c.freedEnumerations, c.enumerations);
}

TEST_F(SensorLinkTest, NoMatchingSensorIsNotFound) {
  struct Case {
    const char* name;
    std::uint16_t vendorId;
    std::uint16_t productId;
  };
  // A vendorId of 0 means no device is added; each of the other cases changes one id at a time.
  const Case cases[] = {
      {"nothing plugged", 0, 0},
      {"other vendor", 0x0484, 0xA26A},
      {"other product", 0x0483, 0xA26B},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once per TEST_F, so each case resets the simulator itself.
    fsim::reset();
    if (c.vendorId != 0) fsim::addDevice("/dev/hidraw9", c.vendorId, c.productId);
    Result<SensorHandle> opened = findAndOpenDevice();
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text(), kNotFound);
    const fsim::Counters counters = fsim::counters();
    EXPECT_EQ(counters.opens, 0);
    // The hidapi list is freed even when it is empty.
    EXPECT_EQ(counters.freedEnumerations, counters.enumerations);
  }
  // Checked once after the loop: no case logged anything, because a failed lookup only returns its
  // error.
  EXPECT_THAT(log_->lines(), IsEmpty());
}

TEST_F(SensorLinkTest, LibraryAndOpenFailuresCarryTheHidErrorText) {
  struct Case {
    const char* name;
    bool failInit;
    // std::nullopt and an empty text both yield "unspecified error" in the expected message.
    std::optional<std::wstring> text;
    std::string error;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"open refused",
       false,
       L"Доступ запрещён",
       "невозможно открыть устройство: Доступ запрещён",
       {kFound, kOpening}},
      {"open refused without text",
       false,
       std::nullopt,
       "невозможно открыть устройство: unspecified error",
       {kFound, kOpening}},
      {"open refused with an empty text",
       false,
       L"",
       "невозможно открыть устройство: unspecified error",
       {kFound, kOpening}},
      {"init fails", true, L"no backend", "ошибка инициализации HID: no backend", {}},
      {"init fails without text",
       true,
       std::nullopt,
       "ошибка инициализации HID: unspecified error",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsim::reset();
    // This capture replaces log_ for the case. Its destructor points the logger at standard error,
    // not back at log_.
    CapturedLog log;
    const int device = fsim::addDevice("/dev/hidraw1");
    if (c.failInit) {
      fsim::failInit(true, c.text);
    } else {
      fsim::failOpen(device, true, c.text);
    }
    Result<SensorHandle> opened = findAndOpenDevice();
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text(), c.error);
    // A failed init logs nothing; a refused open logs the found and opening lines but not the
    // error itself.
    EXPECT_EQ(log->lines(), c.lines);
    // A failed initialisation goes no further.
    if (c.failInit) {
      EXPECT_EQ(fsim::counters().enumerations, 0);
    }
  }
}

// ---- searchDevice ----

class SearchTest : public SensorLinkTest {
 protected:
  void startSearch(bool quiet) {
    // result_ is written on thread_ and must be read only after join().
    thread_ = std::thread([this, quiet] { result_ = searchDevice(state_, stop_, quiet, clock_); });
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  void TearDown() override {
    // Stopping first wakes a thread waiting on the manual clock, and joining before clearDevice
    // keeps the thread off state_ while it is cleared.
    stop_.requestStop();
    join();
    state_.clearDevice();
    SensorLinkTest::TearDown();
  }

  // The clock never moves on its own; only advance() ends a sleep.
  ManualClock clock_{WallTime{}};
  DeviceState state_;
  StopSignal stop_;
  std::thread thread_;
  bool result_ = false;
};

TEST_F(SearchTest, FirstAttemptSucceeds) {
  fsim::addDevice("/dev/hidraw1");
  EXPECT_TRUE(searchDevice(state_, stop_, false, clock_));
  EXPECT_THAT(log_->lines(), ElementsAre(kFound, kOpening, kOpened));
  EXPECT_TRUE(state_.getDevice().found);
  // A stored device raises the generation from 0 to 1.
  EXPECT_EQ(state_.getGeneration(), 1u);
  EXPECT_EQ(fsim::counters().exits, 0);
}

TEST_F(SearchTest, RetriesOneSecondAfterEachFailedAttempt) {
  startSearch(false);
  ASSERT_TRUE(log_->waitFor(kRetry));
  // Waiting for the logged line is not enough: advancing before the thread sleeps on the clock
  // would be missed.
  clock_.awaitSleepers(1);
  EXPECT_THAT(log_->lines(), ElementsAre(kNotFound, kRetry));

  fsim::addDevice("/dev/hidraw1");
  // The wait is 1 ms short of a second. The 20 ms real sleep gives an early wake-up time to show
  // up as a second init.
  clock_.advance(std::chrono::milliseconds(999));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(fsim::counters().inits, 1) << "next attempt before the second was over";

  // This last millisecond completes the second, so the next attempt runs.
  clock_.advance(std::chrono::milliseconds(1));
  join();
  EXPECT_TRUE(result_);
  EXPECT_THAT(log_->lines(), ElementsAre(kNotFound, kRetry, kFound, kOpening, kOpened));
  // Each attempt initializes the library again, so two attempts give two inits.
  EXPECT_EQ(fsim::counters().inits, 2);
  // Failed attempts leave the generation alone, so it is 1 after one success.
  EXPECT_EQ(state_.getGeneration(), 1u);
}

TEST_F(SearchTest, RefusedOpeningLogsFourLinesPerAttempt) {
  const int device = fsim::addDevice("/dev/hidraw1");
  fsim::failOpen(device, true, L"busy");
  const std::string refused = "невозможно открыть устройство: busy";
  startSearch(false);
  ASSERT_TRUE(log_->waitFor(kRetry));
  clock_.awaitSleepers(1);
  clock_.advance(std::chrono::seconds(1));
  // The second kRetry proves a full second attempt ran.
  ASSERT_TRUE(log_->waitFor(kRetry, 2));
  stop_.requestStop();
  join();
  EXPECT_FALSE(result_);
  EXPECT_THAT(log_->lines(),
              ElementsAre(kFound, kOpening, refused, kRetry, kFound, kOpening, refused, kRetry));
  // No attempt stored a device, so the generation stays 0.
  EXPECT_EQ(state_.getGeneration(), 0u);
}

TEST_F(SearchTest, QuietSkipsOnlyTheErrorAndRetryLines) {
  const int device = fsim::addDevice("/dev/hidraw1");
  fsim::failOpen(device, true);
  startSearch(true);
  // Quiet mode logs no kRetry, so waiting for the sleeper is the only way to know the first
  // attempt ended.
  clock_.awaitSleepers(1);
  // Clearing the failure before advancing lets the second attempt open the device.
  fsim::failOpen(device, false);
  clock_.advance(std::chrono::seconds(1));
  join();
  EXPECT_TRUE(result_);
  EXPECT_THAT(log_->lines(), ElementsAre(kFound, kOpening, kFound, kOpening, kOpened));
}

TEST_F(SearchTest, StopDuringTheWaitEndsAtOnce) {
  startSearch(false);
  clock_.awaitSleepers(1);
  // The stop ends the wait without any clock advance.
  stop_.requestStop();
  join();
  EXPECT_FALSE(result_);
  EXPECT_EQ(fsim::counters().inits, 1);
  EXPECT_THAT(log_->lines(), ElementsAre(kNotFound, kRetry));
}

TEST_F(SearchTest, StopDuringASuccessfulAttemptClosesTheNewHandle) {
  fsim::addDevice("/dev/hidraw1");
  // searchDevice runs on this thread, so the hook requests the stop after kOpening is logged and
  // before the open's result is handled.
  log_->setOnLine([this](const std::string& line) {
    if (line == kOpening) stop_.requestStop();
  });
  EXPECT_FALSE(searchDevice(state_, stop_, false, clock_));
  EXPECT_THAT(log_->lines(), ElementsAre(kFound, kOpening));
  EXPECT_EQ(state_.getGeneration(), 0u);
  EXPECT_FALSE(state_.getDevice().found);
  const fsim::Counters c = fsim::counters();
  EXPECT_EQ(c.opens, 1);
  // The handle was opened and then closed instead of being stored.
  EXPECT_EQ(c.closes, 1);
}

TEST_F(SearchTest, StopBeforeTheCallTouchesNothing) {
  fsim::addDevice("/dev/hidraw1");
  stop_.requestStop();
  EXPECT_FALSE(searchDevice(state_, stop_, false, clock_));
  const fsim::Counters c = fsim::counters();
  // A stop already requested ends the call before init or enumeration.
  EXPECT_EQ(c.inits, 0);
  EXPECT_EQ(c.enumerations, 0);
  EXPECT_THAT(log_->lines(), IsEmpty());
}

// ---- sendBootloaderCommand ----

TEST_F(SensorLinkTest, BootloaderCommandWritesSevenBytesAndCloses) {
  const int device = fsim::addDevice("/dev/hidraw1");
  // A Status with no value means the command was sent.
  EXPECT_FALSE(sendBootloaderCommand().has_value());
  EXPECT_THAT(fsim::writes(device),
              ElementsAre(fsim::Bytes{0x04, 0xF1, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_THAT(log_->lines(),
              ElementsAre(kFound, kOpening, "Команда перехода в загрузчик отправлена"));
  const fsim::Counters c = fsim::counters();
  EXPECT_EQ(c.opens, 1);
  EXPECT_EQ(c.closes, 1);
  // Unlike the search, this path closes its handle, and the simulator counts no exits.
  EXPECT_EQ(c.exits, 0);
}

TEST_F(SensorLinkTest, BootloaderWriteFailureClosesAndWrapsTheHandleText) {
  const int device = fsim::addDevice("/dev/hidraw1");
  fsim::failWrite(device, true, L"pipe broken");
  Status err = sendBootloaderCommand();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "ошибка отправки команды: pipe broken");
  // The error keeps the handle's text both inside its own text and as its cause.
  ASSERT_NE(err->cause(), nullptr);
  EXPECT_EQ(err->cause()->text(), "pipe broken");
  EXPECT_THAT(log_->lines(), ElementsAre(kFound, kOpening));
  // The handle is closed even though the write failed.
  EXPECT_EQ(fsim::counters().closes, 1);
}

TEST_F(SensorLinkTest, BootloaderWithoutSensorTriesOnce) {
  Status err = sendBootloaderCommand();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), kNotFound);
  // One init shows there is no retry. The not-found error is returned but not logged.
  EXPECT_EQ(fsim::counters().inits, 1);
  EXPECT_THAT(log_->lines(), IsEmpty());
}

}  // namespace
}  // namespace ferolt
