#include "ui/ui_refresher.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/sensor_link.h"
#include "ferolt_sim.h"
#include "ui/ticker.h"
#include "window_fixture.h"

namespace ferolt {
namespace {

using namespace std::chrono_literals;
using support::text;

TEST(DecideRefreshTest, PicksTheStateFromTheSensorAndTheReading) {
  struct Case {
    const char* name;
    bool open;
    MeasurementSnapshot reading;
    std::uint64_t generation;
    RefreshAction action;
  };
  const Case cases[] = {
      {"no sensor", false, {20, 40, true, 3, true}, 3, RefreshAction::Nothing},
      {"no reading yet", true, {}, 1, RefreshAction::Waiting},
      {"reading of this connection", true, {20, 40, true, 3, true}, 3, RefreshAction::Measurement},
      {"reading without humidity", true, {20, 0, false, 3, true}, 3, RefreshAction::Measurement},
      {"reading of an earlier connection",
       true,
       {20, 40, true, 2, true},
       3,
       RefreshAction::Waiting},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decideRefresh(c.open, c.reading, c.generation), c.action) << c.name;
  }
}

TEST(TickerTest, TicksOnTheGridAndDropsMissedTicks) {
  const SteadyTime t0{};
  Ticker ticker(t0, 200ms);
  struct Step {
    std::chrono::milliseconds at;
    bool take;  // take the waiting tick after looking
    bool pending;
    std::chrono::milliseconds nextDue;
  };
  const Step steps[] = {
      {0ms, false, false, 200ms},
      {199ms, false, false, 200ms},
      {200ms, true, true, 400ms},
      {399ms, false, false, 400ms},
      // Late: the ticks of 400, 600 and 800 ms make one waiting tick.
      {850ms, false, true, 1000ms},
      {1000ms, true, true, 1200ms},
      {1100ms, false, false, 1200ms},
      {1200ms, true, true, 1400ms},
  };
  for (const Step& s : steps) {
    ticker.update(t0 + s.at);
    EXPECT_EQ(ticker.pending(), s.pending) << s.at.count();
    EXPECT_EQ(ticker.nextDue(), t0 + s.nextDue) << s.at.count();
    if (s.take) ticker.take();
  }
}

// A manual clock that counts the refresher's waits, so a test knows when a tick has
// been handled (the refresher waits again right after each one), and can act at a wait.
class CountingClock final : public Clock {
 public:
  explicit CountingClock(ManualClock& clock) : clock_(clock) {}
  WallTime wallNow() override { return clock_.wallNow(); }
  SteadyTime steadyNow() override { return clock_.steadyNow(); }
  bool waitUntil(Waker& waker, SteadyTime deadline) override {
    int n;
    {
      std::lock_guard lock(mutex_);
      n = ++waits_;
    }
    changed_.notify_all();
    if (atWait) atWait(n);
    return clock_.waitUntil(waker, deadline);
  }
  void awaitWaits(int n) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 5s, [&] { return waits_ >= n; })) << "wait " << n;
  }
  int waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }

  std::function<void(int)> atWait;  // set before the refresher starts

 private:
  ManualClock& clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int waits_ = 0;
};

class RefresherTest : public support::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (HasFatalFailure()) return;
    device = fsim::addDevice("/dev/sim0");
  }
  void TearDown() override {
    stopRefresher();
    state.clearDevice();
  }

  void startRefresher() {
    waitedThreads.add();
    refresher =
        std::thread([this] { runUiRefresher(waitedThreads, state, latest, *ui, stop, counting); });
    counting.awaitWaits(1);
  }
  void stopRefresher() {
    stop.requestStop();
    if (refresher.joinable()) refresher.join();
    EXPECT_EQ(waitedThreads.count(), 0);
  }

  void openSensor() {
    auto handle = ferolt::openSensor("/dev/sim0");
    ASSERT_TRUE(handle.ok()) << handle.error().text();
    state.setDevice(handle.value());
  }

  // One period passes; returns once the tick's post, if any, has run.
  void tick() {
    const int waits = counting.waits();
    clock.advance(200ms);
    counting.awaitWaits(waits + 1);
    settle();
  }

  // A text no state shows, to see whether a tick posted anything.
  void mark() { ui->tempText->setText("·"); }

  int device = 0;
  DeviceState state;
  LatestMeasurement latest;
  StopSignal stop;
  WaitGroup waitedThreads;
  ManualClock clock{WallTime{}};
  CountingClock counting{clock};
  std::thread refresher;
};

TEST_F(RefresherTest, PostsNothingWhileNoSensorIsOpen) {
  startRefresher();
  tick();
  EXPECT_EQ(text(ui->tempText), "Поиск устройства...");
  mark();
  tick();
  tick();
  EXPECT_EQ(text(ui->tempText), "·");
}

TEST_F(RefresherTest, ShowsWaitingThenEveryTickTheReadingOfThisConnection) {
  startRefresher();
  openSensor();
  tick();
  EXPECT_EQ(text(ui->tempText), "Ожидание данных...");

  latest.store(23.25, 45.55, true, state);
  tick();
  EXPECT_EQ(text(ui->tempText), "23.2°C");
  EXPECT_EQ(text(ui->humidityText), "45.5%");
  EXPECT_TRUE(ui->humidityText->isVisible());

  // Posted again although nothing changed.
  mark();
  tick();
  EXPECT_EQ(text(ui->tempText), "23.2°C");

  latest.store(-0.04, 0, false, state);
  tick();
  EXPECT_EQ(text(ui->tempText), "-0.0°C");
  EXPECT_FALSE(ui->humidityText->isVisible());
}

TEST_F(RefresherTest, WaitsForTheFirstReadingOfANewConnection) {
  openSensor();
  latest.store(21.0, 50.0, true, state);
  startRefresher();
  tick();
  EXPECT_EQ(text(ui->tempText), "21.0°C");

  // The reading loop closes the sensor and shows why; ticks leave that on screen.
  state.clearDevice();
  ui->ShowDisconnected();
  tick();
  tick();
  EXPECT_EQ(text(ui->tempText), "Устройство отключено!");

  openSensor();
  tick();
  EXPECT_EQ(text(ui->tempText), "Ожидание данных...");
  tick();
  EXPECT_EQ(text(ui->tempText), "Ожидание данных...");

  latest.store(22.0, 51.0, true, state);
  tick();
  EXPECT_EQ(text(ui->tempText), "22.0°C");
}

TEST_F(RefresherTest, DropsAPostWhoseConnectionHasClosedBeforeItRuns) {
  openSensor();
  latest.store(21.0, 50.0, true, state);
  startRefresher();
  mark();
  // The tick posts the reading; the sensor closes before the post runs.
  const int waits = counting.waits();
  clock.advance(200ms);
  counting.awaitWaits(waits + 1);
  state.clearDevice();
  settle();
  EXPECT_EQ(text(ui->tempText), "·");
}

TEST_F(RefresherTest, GuardedStatesShowOnlyInTheConnectionTheyWereMadeFor) {
  openSensor();
  const ConnectionGuard first{&state, state.getGeneration()};
  ui->UpdateMeasurements(21.0, 50.0, true, first);
  settle();
  EXPECT_EQ(text(ui->tempText), "21.0°C");

  // Closed: a late post of that connection leaves the disconnected state.
  state.clearDevice();
  ui->ShowDisconnected();
  ui->UpdateMeasurements(21.0, 50.0, true, first);
  ui->ShowWaiting(first);
  settle();
  EXPECT_EQ(text(ui->tempText), "Устройство отключено!");

  // Open again: still not the connection those posts were made for.
  openSensor();
  ui->UpdateMeasurements(21.0, 50.0, true, first);
  settle();
  EXPECT_EQ(text(ui->tempText), "Устройство отключено!");
  ui->ShowWaiting(ConnectionGuard{&state, state.getGeneration()});
  settle();
  EXPECT_EQ(text(ui->tempText), "Ожидание данных...");
}

TEST_F(RefresherTest, StoppedBeforeItsFirstTickPostsNothing) {
  openSensor();
  startRefresher();
  stopRefresher();
  clock.advance(1s);
  settle();
  EXPECT_EQ(text(ui->tempText), "Поиск устройства...");
}

// A tick falling due together with the stop: either may be taken first, each sometimes.
TEST_F(RefresherTest, TakesATickOrTheStopAtRandomWhenBothAreReady) {
  openSensor();
  int handled = 0, skipped = 0;
  for (int trial = 0; trial < 64; ++trial) {
    ManualClock trialClock{WallTime{}};
    CountingClock trialCounting{trialClock};
    StopSignal trialStop;
    WaitGroup group;
    // At its first wait both are ready at once.
    trialCounting.atWait = [&](int n) {
      if (n != 1) return;
      trialClock.advance(200ms);
      trialStop.requestStop();
    };
    mark();
    group.add();
    std::thread t([&] { runUiRefresher(group, state, latest, *ui, trialStop, trialCounting); });
    t.join();
    EXPECT_EQ(group.count(), 0);
    settle();
    (text(ui->tempText) == "Ожидание данных..." ? handled : skipped) += 1;
  }
  EXPECT_GT(handled, 0);
  EXPECT_GT(skipped, 0);
}

// The real clock: the first tick comes a fifth of a second after the start, and the stop
// ends the thread (that it ends it at once, without waiting for a tick, the manual clock
// shows above). The deadline only guards against a hang.
TEST_F(RefresherTest, RunsOnTheRealClock) {
  openSensor();
  waitedThreads.add();
  const auto started = std::chrono::steady_clock::now();
  refresher = std::thread([this] { runUiRefresher(waitedThreads, state, latest, *ui, stop); });
  while (text(ui->tempText) != "Ожидание данных..." &&
         std::chrono::steady_clock::now() - started < 20s) {
    settle();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started, 190ms);
  EXPECT_EQ(text(ui->tempText), "Ожидание данных...");
  stopRefresher();
}

}  // namespace
}  // namespace ferolt
