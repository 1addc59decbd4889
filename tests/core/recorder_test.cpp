#include "core/recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/device_state.h"
#include "core/sensor_link.h"
#include "core/stop_signal.h"
#include "ferolt_sim.h"

namespace ferolt {
namespace {

using namespace std::chrono_literals;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kDay = 86'400 * kSecond;
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

WallTime utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0,
             std::int64_t ns = 0) {
  const std::chrono::sys_days day{std::chrono::year(y) / mo / d};
  return WallTime(day.time_since_epoch() + hours(h) + minutes(mi) + seconds(s) + Nanoseconds(ns));
}

std::int64_t nsOf(WallTime t) {
  return t.time_since_epoch().count();
}

// ---------------------------------------------------------------------------------------
// Slot boundaries

class SlotBoundary : public ::testing::Test {
 protected:
  // Boundaries are absolute instants; a zone 5:45 off UTC must change nothing.
  void SetUp() override {
    setenv("TZ", "Asia/Kathmandu", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(SlotBoundary, IsTheLatestMultipleOfThePeriodCountedFromYearOne) {
  const WallTime t = utc(2023, 11, 14, 22, 13, 20);  // a Tuesday
  const struct {
    const char* name;
    WallTime t;
    std::int64_t period;
    WallTime boundary;
  } cases[] = {
      // From 1970 the 7 s grid would be ...:14, :21; from year one it is :17, :24.
      {"7 s", t, 7 * kSecond, utc(2023, 11, 14, 22, 13, 17)},
      {"7 s on a boundary", utc(2023, 11, 14, 22, 13, 24), 7 * kSecond,
       utc(2023, 11, 14, 22, 13, 24)},
      {"7 s just before a boundary", utc(2023, 11, 14, 22, 13, 16, 999'999'999), 7 * kSecond,
       utc(2023, 11, 14, 22, 13, 10)},
      {"7 s before 1970", utc(1969, 12, 31, 23, 59, 59), 7 * kSecond,
       utc(1969, 12, 31, 23, 59, 56)},
      {"1 ms", utc(2023, 11, 14, 22, 13, 20, 123'456'789), 1'000'000,
       utc(2023, 11, 14, 22, 13, 20, 123'000'000)},
      {"1 hour", t, 3'600 * kSecond, utc(2023, 11, 14, 22)},
      {"1 day", t, kDay, utc(2023, 11, 14)},
      // Local midnight in Kathmandu is 18:15 UTC.
      {"1 day at local midnight", utc(2023, 11, 14, 18, 15), kDay, utc(2023, 11, 14)},
      {"7 days end on Mondays", t, 7 * kDay, utc(2023, 11, 13)},
      {"7 days just before Monday", utc(2023, 11, 12, 23, 59, 59), 7 * kDay, utc(2023, 11, 6)},
      {"400 days", t, 400 * kDay, utc(2023, 10, 8)},
      {"longest period", t, kInt64Max, WallTime(Nanoseconds(-6'795'364'578'871'345'158))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncateToPeriod(c.t, c.period), c.boundary) << c.name;
    if (c.boundary < WallTime(Nanoseconds(kInt64Max - c.period))) {
      EXPECT_EQ(slotKey(c.t, c.period), nsOf(c.boundary) + c.period) << c.name;
    }
  }
}

TEST_F(SlotBoundary, KeyIsTheSlotEndInNanosecondsSince1970) {
  EXPECT_EQ(slotKey(utc(2023, 11, 14, 22, 13, 20), 7 * kSecond), 1'700'000'004 * kSecond);
  EXPECT_EQ(slotKey(utc(2023, 11, 14, 22, 13, 20), kInt64Max), 2'428'007'457'983'430'649);
  // An instant on a boundary belongs to the slot that begins there.
  EXPECT_EQ(slotKey(utc(2023, 11, 14, 22, 13, 17), 7 * kSecond), 1'700'000'004 * kSecond);
}

TEST_F(SlotBoundary, NothingOverflowsAtTheEdgesOfTheRange) {
  const WallTime edges[] = {WallTime::min(), WallTime(Nanoseconds(-1)), WallTime{}, utc(2050, 1, 1),
                            WallTime::max()};
  const std::int64_t periods[] = {1'000'000, 7 * kSecond, kDay, 400 * kDay, kInt64Max};
  for (WallTime t : edges) {
    for (std::int64_t p : periods) {
      const WallTime b = truncateToPeriod(t, p);
      const std::int64_t key = slotKey(t, p);
      EXPECT_LE(b, t) << nsOf(t) << " " << p;
      // Past 2262 the key saturates; before that it is the next boundary after t.
      EXPECT_TRUE(key > nsOf(t) || key == kInt64Max) << nsOf(t) << " " << p;
      if (b > WallTime::min() && key < kInt64Max) {
        EXPECT_EQ(key - nsOf(b), p) << nsOf(t) << " " << p;
      }
    }
  }
  EXPECT_EQ(slotKey(WallTime::max(), 1'000'000), kInt64Max);
  EXPECT_EQ(slotKey(utc(2050, 1, 1), kInt64Max), kInt64Max);
}

// ---------------------------------------------------------------------------------------
// The recorder, driven on a thread the test joins

// A manual clock that also counts the recorder's waits and keeps the deadline of the
// last one, so a test can tell whether a change wakes the recorder and when it has dealt
// with it and sleeps again.
class WatchedClock final : public Clock {
 public:
  explicit WatchedClock(WallTime start) : manual(start) {}
  WallTime wallNow() override { return manual.wallNow(); }
  SteadyTime steadyNow() override { return manual.steadyNow(); }
  bool waitUntil(Waker& waker, SteadyTime deadline) override {
    {
      std::lock_guard lock(mutex_);
      ++waits_;
      deadline_ = deadline;
    }
    return manual.waitUntil(waker, deadline);
  }
  std::uint64_t waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  SteadyTime deadline() {
    std::lock_guard lock(mutex_);
    return deadline_;
  }

  ManualClock manual;

 private:
  std::mutex mutex_;
  std::uint64_t waits_ = 0;
  SteadyTime deadline_{};
};

struct Call {
  double temperature;
  WallTime handledAt;
  bool operator==(const Call&) const = default;
};
void PrintTo(const Call& c, std::ostream* os) {
  const std::time_t secs = nsOf(c.handledAt) / kSecond;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%F %T", &tm);
  *os << c.temperature << " at " << text << "." << nsOf(c.handledAt) % kSecond;
}

// One recorder run. Every change is made while the recorder sleeps; the test then waits
// until the recorder has handled all it made ready and sleeps again (or has ended).
class RecorderRun {
 public:
  RecorderRun(const DeviceState& state, WallTime start, std::int64_t periodNs,
              std::uint64_t seed = 1,
              std::function<void(RecorderRun&, const SensorSample&)> onSink = {})
      : clock(start), onSink_(std::move(onSink)) {
    thread_ = std::thread([this, &state, periodNs, seed] {
      runPeriodicSampleRecorder(
          periodNs, stop, channel, state,
          [this](SensorSample s) {
            {
              std::lock_guard lock(mutex_);
              calls_.push_back({s.Temperature, clock.wallNow()});
            }
            if (onSink_) onSink_(*this, s);
          },
          clock, seed, &probe);
      {
        std::lock_guard lock(mutex_);
        ended_ = true;
      }
      changed_.notify_all();
    });
    settle(0);
  }

  ~RecorderRun() {
    stop.requestStop();
    if (!awaitEnd()) {
      ADD_FAILURE() << "the recorder did not end after the stop signal";
      std::abort();  // joining would hang
    }
    thread_.join();
  }

  void step(const std::function<void()>& change) {
    const std::uint64_t mark = clock.waits();
    change();
    settle(mark);
  }
  void offer(const SensorSample& s) {
    step([&] { offerSample(*channel, s); });
  }
  // Moving time wakes the recorder only when its deadline comes.
  void advanceTo(WallTime t) {
    ASSERT_GE(t, clock.wallNow());
    advanceBy(t - clock.wallNow());
  }
  void advanceBy(Nanoseconds d) {
    const std::uint64_t mark = clock.waits();
    clock.manual.advance(d);
    if (clock.steadyNow() >= clock.deadline()) settle(mark);
  }

  std::vector<double> temperatures() {
    std::vector<double> out;
    for (const Call& c : calls()) out.push_back(c.temperature);
    return out;
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  bool awaitEnd() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return ended_; });
  }

  WatchedClock clock;
  StopSignal stop;
  SampleChannelPtr channel = std::make_shared<SampleChannel>();
  RecorderProbe probe;

 private:
  // Returns once the recorder sleeps in a wait begun after wait number `mark`.
  void settle(std::uint64_t mark) {
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (!(clock.waits() > mark && clock.manual.sleepers() >= 1) && !ended()) {
      if (std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "the recorder did not settle: waits " << clock.waits() << " mark " << mark
                      << " sleepers " << clock.manual.sleepers();
        return;
      }
      std::this_thread::sleep_for(20us);
    }
  }

  std::function<void(RecorderRun&, const SensorSample&)> onSink_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  bool ended_ = false;
  std::thread thread_;
};

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fsim::reset();
    fsim::addDevice("/dev/sim0");
    ASSERT_FALSE(initLibrary().has_value());
    open();
  }
  void TearDown() override { state.clearDevice(); }

  void open() {
    Result<SensorHandle> handle = openSensor("/dev/sim0");
    ASSERT_TRUE(handle.ok()) << handle.error().text();
    state.setDevice(handle.value());
  }
  void reopen() {
    state.clearDevice();
    open();
  }

  // A reading of the current connection.
  SensorSample reading(double temperature, WallTime at) const {
    SensorSample s;
    s.Temperature = temperature;
    s.Humidity = 40;
    s.HasHumidity = true;
    s.At = at;
    s.Gen = state.getGeneration();
    return s;
  }
  // Moves time to `at` and hands over a reading decoded then.
  void offerAt(RecorderRun& run, double temperature, WallTime at) {
    run.advanceTo(at);
    run.offer(reading(temperature, at));
  }

  DeviceState state;
};

const std::int64_t kMinute = 60 * kSecond;

TEST_F(RecorderTest, FirstSlotEndIsTheEndOfTheSlotInProgress) {
  for (WallTime start : {utc(2024, 3, 1, 12, 0, 30), utc(2024, 3, 1, 12)}) {
    SCOPED_TRACE(nsOf(start));
    RecorderRun run(state, start, kMinute);
    run.offer(reading(21, start));
    run.advanceTo(utc(2024, 3, 1, 12, 0, 59, 999'999'999));
    EXPECT_TRUE(run.calls().empty());
    run.advanceTo(utc(2024, 3, 1, 12, 1));
    const std::vector<Call> calls = run.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].temperature, 21);
    EXPECT_EQ(calls[0].handledAt, utc(2024, 3, 1, 12, 1));
  }
}

TEST_F(RecorderTest, EachSlotEndHandsOverTheLastReadingOfItsSlotOnce) {
  RecorderRun run(state, utc(2024, 3, 1, 12, 0, 30), kMinute);
  run.advanceTo(utc(2024, 3, 1, 12, 1));
  EXPECT_TRUE(run.calls().empty()) << "an empty slot gives nothing";

  offerAt(run, 21, utc(2024, 3, 1, 12, 1, 5));
  offerAt(run, 22, utc(2024, 3, 1, 12, 1, 59, 999'999'999));
  run.advanceTo(utc(2024, 3, 1, 12, 2));
  EXPECT_EQ(run.temperatures(), std::vector<double>{22});

  // Decoded on the boundary: belongs to the slot that begins there.
  offerAt(run, 23, utc(2024, 3, 1, 12, 2));
  run.advanceTo(utc(2024, 3, 1, 12, 2, 59, 999'999'999));
  EXPECT_EQ(run.temperatures(), std::vector<double>{22});
  run.advanceTo(utc(2024, 3, 1, 12, 3));
  EXPECT_EQ(run.temperatures(), (std::vector<double>{22, 23}));

  run.advanceTo(utc(2024, 3, 1, 12, 5));
  EXPECT_EQ(run.temperatures(), (std::vector<double>{22, 23}));
  const std::vector<Call> calls = run.calls();
  EXPECT_EQ(calls[0].handledAt, utc(2024, 3, 1, 12, 2));
  EXPECT_EQ(calls[1].handledAt, utc(2024, 3, 1, 12, 3));
}

TEST_F(RecorderTest, ReadingCountsOnlyIfItsConnectionIsOpenOnArrivalAndAtTheSlotEnd) {
  enum Step { Offer, OfferStale, Close, Reopen };
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::optional<double> emitted;  // the temperature of the n-th step (1-based) emitted
  } cases[] = {
      {"open throughout", {Offer}, 1},
      {"reading of the new connection", {Reopen, Offer}, 2},
      {"stale generation is dropped, not stored over a valid one", {Reopen, Offer, OfferStale}, 2},
      {"closed at arrival", {Close, Offer}, std::nullopt},
      {"closed at arrival, open again at the slot end", {Close, Offer, Reopen}, std::nullopt},
      {"closed before the slot end", {Offer, Close}, std::nullopt},
      {"closed and reopened before the slot end", {Offer, Reopen}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!state.isAlive()) open();
    const std::uint64_t firstGen = state.getGeneration();
    RecorderRun run(state, utc(2024, 3, 1, 12, 0, 30), kMinute);
    int second = 31;
    for (Step step : c.steps) {
      const double temperature = second - 30;  // the step's 1-based number
      const WallTime at = utc(2024, 3, 1, 12, 0, second++);
      run.advanceTo(at);
      switch (step) {
        case Offer:
          run.offer(reading(temperature, at));
          break;
        case OfferStale: {
          SensorSample s = reading(temperature, at);
          s.Gen = firstGen;
          run.offer(s);
          break;
        }
        case Close:
          state.clearDevice();
          break;
        case Reopen:
          reopen();
          break;
      }
    }
    run.advanceTo(utc(2024, 3, 1, 12, 1));
    EXPECT_EQ(run.temperatures(),
              c.emitted ? std::vector<double>{*c.emitted} : std::vector<double>{});
  }
}

TEST_F(RecorderTest, ReadingForAnAlreadyHandledSlotIsNeverHandedOver) {
  RecorderRun run(state, utc(2024, 3, 1, 12, 0, 30), kMinute);
  run.advanceTo(utc(2024, 3, 1, 12, 1));
  // Decoded before 12:01:00 but taken only after that slot end.
  run.offer(reading(21, utc(2024, 3, 1, 12, 0, 59)));
  offerAt(run, 22, utc(2024, 3, 1, 12, 1, 10));
  run.advanceTo(utc(2024, 3, 1, 12, 2));
  EXPECT_EQ(run.temperatures(), std::vector<double>{22});

  run.offer(reading(23, utc(2024, 3, 1, 12, 1, 59)));
  run.advanceTo(utc(2024, 3, 1, 12, 4));
  EXPECT_EQ(run.temperatures(), std::vector<double>{22});
}

TEST_F(RecorderTest, LateWakeUpHandlesTheDueSlotAndKeepsTheGrid) {
  RecorderRun run(state, utc(2024, 3, 1, 12, 0, 30), kMinute);
  offerAt(run, 21, utc(2024, 3, 1, 12, 0, 40));
  run.advanceTo(utc(2024, 3, 1, 12, 1, 20));  // wakes 20 s after the slot end
  offerAt(run, 22, utc(2024, 3, 1, 12, 1, 30));
  run.advanceTo(utc(2024, 3, 1, 12, 1, 59, 999'999'999));
  EXPECT_EQ(run.temperatures(), std::vector<double>{21});
  run.advanceTo(utc(2024, 3, 1, 12, 2));
  const std::vector<Call> calls = run.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].temperature, 22);
  EXPECT_EQ(calls[1].handledAt, utc(2024, 3, 1, 12, 2));
}

// Period 5 s: the sink for the slot end at 10:00:05 returns at 10:00:17, when the reading
// loop has left one reading waiting in the channel.
TEST_F(RecorderTest, SlowSinkSkipsTheSlotsPassedOverAndShiftsLaterSlotEnds) {
  const std::int64_t period = 5 * kSecond;
  const struct {
    const char* name;
    WallTime waitingAt;
    std::set<std::vector<double>> outcomes;  // of the two slot ends after the slow sink
  } cases[] = {
      {"reading of a slot passed over", utc(2024, 3, 1, 10, 0, 9), {{20}}},
      // Handed over at 10:00:17 only when the sample is taken before the slot end.
      {"reading of the slot handled at once", utc(2024, 3, 1, 10, 0, 14), {{20}, {20, 21}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::vector<double>> seen;
    for (std::uint64_t seed = 0; seed < 16; ++seed) {
      const SensorSample waiting = reading(21, c.waitingAt);
      RecorderRun run(state, utc(2024, 3, 1, 10, 0, 3), period, seed,
                      [waiting](RecorderRun& r, const SensorSample& s) {
                        if (s.Temperature != 20) return;
                        r.clock.manual.advance(12s);
                        offerSample(*r.channel, waiting);
                      });
      offerAt(run, 20, utc(2024, 3, 1, 10, 0, 4));
      run.advanceTo(utc(2024, 3, 1, 10, 0, 5));
      const std::vector<double> outcome = run.temperatures();
      seen.insert(outcome);
      ASSERT_TRUE(c.outcomes.count(outcome)) << "seed " << seed;
      const std::vector<Call> calls = run.calls();
      EXPECT_EQ(calls[0].handledAt, utc(2024, 3, 1, 10, 0, 5));
      if (calls.size() > 1) {
        EXPECT_EQ(calls[1].handledAt, utc(2024, 3, 1, 10, 0, 17));
      }

      // From now on each slot end comes 2 s after its boundary.
      offerAt(run, 22, utc(2024, 3, 1, 10, 0, 18));
      run.advanceTo(utc(2024, 3, 1, 10, 0, 21, 999'999'999));
      EXPECT_EQ(run.calls().size(), outcome.size());
      run.advanceTo(utc(2024, 3, 1, 10, 0, 22));
      offerAt(run, 23, utc(2024, 3, 1, 10, 0, 23));
      run.advanceTo(utc(2024, 3, 1, 10, 0, 27));
      const std::vector<Call> later = run.calls();
      ASSERT_EQ(later.size(), outcome.size() + 2);
      EXPECT_EQ(later[outcome.size()].temperature, 22);
      EXPECT_EQ(later[outcome.size()].handledAt, utc(2024, 3, 1, 10, 0, 22));
      EXPECT_EQ(later[outcome.size() + 1].temperature, 23);
      EXPECT_EQ(later[outcome.size() + 1].handledAt, utc(2024, 3, 1, 10, 0, 27));
    }
    EXPECT_EQ(seen, c.outcomes);
  }
}

TEST_F(RecorderTest, StopDuringASinkCallLetsTheCallFinishThenEnds) {
  const struct {
    const char* name;
    std::chrono::seconds sinkTakes;
    std::set<std::vector<double>> outcomes;
  } cases[] = {
      {"next slot end not due", 10s, {{21}}},
      // The slot end due when the sink returns may still be handled before the end.
      {"next slot end due", 60s, {{21}, {21, 22}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::vector<double>> seen;
    for (std::uint64_t seed = 0; seed < 16; ++seed) {
      const SensorSample next = reading(22, utc(2024, 3, 1, 12, 1, 5));
      std::atomic<bool> returned{false};
      RecorderRun run(state, utc(2024, 3, 1, 12, 0, 30), kMinute, seed,
                      [&](RecorderRun& r, const SensorSample& s) {
                        if (s.Temperature != 21) return;
                        r.stop.requestStop();
                        r.clock.manual.advance(c.sinkTakes);
                        offerSample(*r.channel, next);
                        returned = true;
                      });
      offerAt(run, 21, utc(2024, 3, 1, 12, 0, 40));
      run.advanceTo(utc(2024, 3, 1, 12, 1));
      ASSERT_TRUE(run.awaitEnd()) << "seed " << seed;
      EXPECT_TRUE(returned);
      seen.insert(run.temperatures());
      ASSERT_TRUE(c.outcomes.count(run.temperatures())) << "seed " << seed;
      // The channel no longer wakes the recorder that has gone.
      offerSample(*run.channel, next);
    }
    EXPECT_EQ(seen, c.outcomes);
  }
}

TEST_F(RecorderTest, StopWhileWaitingEndsWithoutHandingOverTheSlotInProgress) {
  RecorderRun run(state, utc(2024, 3, 1, 12, 0, 30), kMinute);
  offerAt(run, 21, utc(2024, 3, 1, 12, 0, 40));
  run.stop.requestStop();
  ASSERT_TRUE(run.awaitEnd());
  run.clock.manual.advance(5min);
  EXPECT_TRUE(run.calls().empty());
}

TEST_F(RecorderTest, SteadyStreamOfSamplesHoldsOffNeitherSlotEndNorStop) {
  RecorderRun run(state, utc(2024, 3, 1, 12, 0, 30), kMinute);
  offerAt(run, 21, utc(2024, 3, 1, 12, 0, 40));
  std::atomic<bool> feeding{true};
  std::atomic<int> offered{0};
  const SensorSample s = reading(22, utc(2024, 3, 1, 12, 0, 50));
  std::thread feeder([&] {
    while (feeding) {
      offerSample(*run.channel, s);
      ++offered;
    }
  });
  while (offered < 1000) std::this_thread::yield();
  run.clock.manual.advance(20s);  // 12:01:00
  const auto limit = std::chrono::steady_clock::now() + 5s;
  while (run.calls().empty() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
  }
  // Either reading of the slot may be the last one stored.
  EXPECT_EQ(run.calls().size(), 1u);
  run.stop.requestStop();
  EXPECT_TRUE(run.awaitEnd());
  feeding = false;
  feeder.join();
}

// ---------------------------------------------------------------------------------------
// Steps of the wall clock: the manual clock's wall time moves alone, steady time stays.

TEST_F(RecorderTest, WallClockSetBackMovesTheNextSlotEndToTheSlotInProgress) {
  const struct {
    const char* name;
    WallTime stepAt;
    Nanoseconds step;
    WallTime nextEnd;  // the end of the slot in progress once the step is noticed
  } cases[] = {
      {"an hour back", utc(2024, 3, 1, 12, 0, 50), -1h, utc(2024, 3, 1, 11, 1)},
      {"ten seconds back, across the slot end just handled", utc(2024, 3, 1, 12, 1, 5), -10s,
       utc(2024, 3, 1, 12, 1)},
      {"ten seconds back within the slot", utc(2024, 3, 1, 12, 0, 50), -10s,
       utc(2024, 3, 1, 12, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecorderRun run(state, utc(2024, 3, 1, 12, 0, 30), kMinute);
    offerAt(run, 21, utc(2024, 3, 1, 12, 0, 35));
    offerAt(run, 22, c.stepAt);
    const std::size_t before = run.calls().size();
    run.clock.manual.stepWall(c.step);
    // Noticed within a second of steady time, with no event to wake the recorder.
    run.advanceBy(1s);
    // The reading stored before the step belongs to a slot that ends after the next one,
    // or is replaced by a newer reading of the same slot: it is never handed over.
    offerAt(run, 23, c.nextEnd - 3s);
    run.advanceTo(c.nextEnd - 1ns);
    EXPECT_EQ(run.calls().size(), before);
    run.advanceTo(c.nextEnd);
    offerAt(run, 24, c.nextEnd + 30s);
    run.advanceTo(c.nextEnd + 1min);
    const std::vector<Call> calls = run.calls();
    EXPECT_EQ(std::vector<Call>(calls.begin() + before, calls.end()),
              (std::vector<Call>{{23, c.nextEnd}, {24, c.nextEnd + 1min}}));
  }
}

TEST_F(RecorderTest, WallClockSetForwardGivesOneLateSlotEndThenTheGrid) {
  const struct {
    const char* name;
    Nanoseconds step;  // at 12:00:50, with a reading of 12:00:40 stored
    std::optional<Call> first;
    WallTime offerAt;  // a reading after the step
    WallTime slotEnd;  // the slot end on the grid that hands it over
  } cases[] = {
      {"five seconds, within the slot", 5s, Call{21, utc(2024, 3, 1, 12, 1)},
       utc(2024, 3, 1, 12, 1, 10), utc(2024, 3, 1, 12, 2)},
      // Noticed one second after the step: the slot that ended at 12:01:00 is handled then.
      {"thirty seconds, past the slot end", 30s, Call{21, utc(2024, 3, 1, 12, 1, 21)},
       utc(2024, 3, 1, 12, 1, 30), utc(2024, 3, 1, 12, 2)},
      // The slot whose end was due is handled when the step is noticed; the slots the
      // step passed over are not caught up.
      {"an hour", 1h, Call{21, utc(2024, 3, 1, 13, 0, 51)}, utc(2024, 3, 1, 13, 0, 55),
       utc(2024, 3, 1, 13, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecorderRun run(state, utc(2024, 3, 1, 12, 0, 30), kMinute);
    offerAt(run, 21, utc(2024, 3, 1, 12, 0, 40));
    run.advanceTo(utc(2024, 3, 1, 12, 0, 50));
    run.clock.manual.stepWall(c.step);
    // Noticed within a second of steady time, with no event to wake the recorder.
    run.advanceBy(1s);
    std::vector<Call> expected;
    if (c.first) {
      expected.push_back(*c.first);
      if (c.first->handledAt > run.clock.wallNow()) {
        run.advanceTo(c.first->handledAt - 1ns);
        EXPECT_TRUE(run.calls().empty());
        run.advanceTo(c.first->handledAt);
      }
    }
    offerAt(run, 22, c.offerAt);
    run.advanceTo(c.slotEnd - 1ns);
    EXPECT_EQ(run.calls().size(), expected.size());
    run.advanceTo(c.slotEnd);
    expected.push_back({22, c.slotEnd});
    EXPECT_EQ(run.calls(), expected);
  }
}

// Period 1 s: a reading of 12:00:00.4 in the slot that ends at 12:00:01, and the clock set
// 2.3 s forward at 12:00:00.5. The step is noticed when the slot end's steady time comes, or
// at once by a reading taken right after it (stored before or after the slot end is
// handled, as the choice among ready events falls).
TEST_F(RecorderTest, WallClockSetForwardPastSeveralSlotEndsHandsOverTheDueSlotThenTheGrid) {
  const WallTime noon = utc(2024, 3, 1, 12);
  const struct {
    const char* name;
    bool readingAfterStep;
    WallTime noticed;  // when the due slot is handed over
    WallTime grid;     // the next slot end
  } cases[] = {
      {"noticed by time alone", false, noon + 3300ms, noon + 4s},
      {"noticed by a reading", true, noon + 2800ms, noon + 3s},
  };
  for (const auto& c : cases) {
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(testing::Message() << c.name << ", seed " << seed);
      RecorderRun run(state, noon + 200ms, kSecond, seed);
      offerAt(run, 21, noon + 400ms);
      run.advanceTo(noon + 500ms);
      run.clock.manual.stepWall(2300ms);
      if (c.readingAfterStep) {
        run.offer(reading(22, run.clock.wallNow()));
      } else {
        run.advanceBy(500ms);
      }
      EXPECT_EQ(run.calls(), (std::vector<Call>{{21, c.noticed}}));
      offerAt(run, 23, c.grid - 100ms);
      run.advanceTo(c.grid - 1ns);
      EXPECT_EQ(run.calls().size(), 1u);
      run.advanceTo(c.grid);
      offerAt(run, 24, c.grid + 500ms);
      run.advanceTo(c.grid + 1s);
      EXPECT_EQ(run.calls(), (std::vector<Call>{{21, c.noticed}, {23, c.grid}, {24, c.grid + 1s}}));
    }
  }
}

TEST_F(RecorderTest, WallClockSetBackAnHourAndRestoredKeepsEverySlotEnd) {
  // Period 1 s, a reading every 250 ms; the clock goes back an hour at 12:00:02.25 and is
  // restored two seconds later.
  RecorderRun run(state, utc(2024, 3, 1, 12), kSecond);
  int taken = 0;
  auto readings = [&](int count) {
    for (int i = 0; i < count; ++i) {
      run.advanceBy(250ms);
      run.offer(reading(++taken, run.clock.wallNow()));
    }
  };
  readings(9);
  run.clock.manual.stepWall(-1h);
  readings(8);
  run.clock.manual.stepWall(1h);
  readings(8);
  // Each slot end hands over the reading of 250 ms before it. The restore comes in the
  // slot of 11:00:04–11:00:05: that slot is handed over when the next reading shows the
  // step, the slots the step passed over are not, and the grid goes on at the new time.
  EXPECT_EQ(run.calls(), (std::vector<Call>{{3, utc(2024, 3, 1, 12, 0, 1)},
                                            {7, utc(2024, 3, 1, 12, 0, 2)},
                                            {11, utc(2024, 3, 1, 11, 0, 3)},
                                            {15, utc(2024, 3, 1, 11, 0, 4)},
                                            {17, utc(2024, 3, 1, 12, 0, 4) + 500ms},
                                            {19, utc(2024, 3, 1, 12, 0, 5)},
                                            {23, utc(2024, 3, 1, 12, 0, 6)}}));
}

TEST_F(RecorderTest, PendingSamplesStayBoundedAfterTheClockIsSetBackADay) {
  // Period 1 ms and a reading every millisecond; the reading in flight when the clock is
  // set back arrives after the step, stamped with the old time.
  RecorderRun run(state, utc(2024, 3, 1, 12), 1'000'000);
  std::size_t most = 0;
  auto readings = [&](int count) {
    for (int i = 0; i < count; ++i) {
      run.advanceBy(1ms);
      run.offer(reading(20, run.clock.wallNow()));
      most = std::max(most, run.probe.pendingSamples.load());
    }
  };
  readings(100);
  const WallTime before = run.clock.wallNow();
  run.clock.manual.stepWall(-days(1));
  run.offer(reading(21, before));
  const std::size_t handedOver = run.calls().size();
  readings(1000);
  // The slot in progress, and at most one that has ended and waits to be handled.
  EXPECT_LE(most, 2u);
  const std::vector<Call> calls = run.calls();
  // Every slot end after the step handed over the reading of the millisecond before it.
  ASSERT_EQ(calls.size(), handedOver + 999);
  EXPECT_EQ(calls.back(), (Call{20, run.clock.wallNow()}));
  for (const Call& c : calls) EXPECT_NE(c.temperature, 21);
}

// The detached thread outlives this test's stack, so what it uses stays on the heap,
// reachable from statics.
TEST(StartedRecorder, HandsOverOnItsOwnThreadInRealTime) {
  struct Shared {
    StopSignal stop;
    DeviceState state;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<SensorSample, WallTime>> calls;
  };
  static Shared* shared = new Shared;
  fsim::reset();
  fsim::addDevice("/dev/sim0");
  ASSERT_FALSE(initLibrary().has_value());
  Result<SensorHandle> handle = openSensor("/dev/sim0");
  ASSERT_TRUE(handle.ok());
  shared->state.setDevice(handle.value());

  const std::int64_t period = 40'000'000;  // 40 ms
  const SampleChannelPtr channel =
      startPeriodicSampleRecorder(shared->stop, shared->state, period, [](SensorSample s) {
        {
          std::lock_guard lock(shared->mutex);
          shared->calls.emplace_back(s, realClock().wallNow());
        }
        shared->cv.notify_all();
      });
  ASSERT_NE(channel, nullptr);

  // Fed like the reading loop feeds it: the thread may begin after the first slot has
  // ended, and a reading of a slot that ended before it began is never handed over.
  const auto limit = std::chrono::steady_clock::now() + 20s;  // a hang guard
  bool handed = false;
  while (!handed && std::chrono::steady_clock::now() < limit) {
    SensorSample s;
    s.Temperature = 19.5;
    s.At = realClock().wallNow();
    s.Gen = shared->state.getGeneration();
    offerSample(*channel, s);
    std::unique_lock lock(shared->mutex);
    handed = shared->cv.wait_for(lock, 5ms, [] { return !shared->calls.empty(); });
  }
  shared->stop.requestStop();
  ASSERT_TRUE(handed);
  std::lock_guard lock(shared->mutex);
  const auto& [sample, handledAt] = shared->calls[0];
  EXPECT_EQ(sample.Temperature, 19.5);
  EXPECT_GE(nsOf(handledAt), slotKey(sample.At, period));
}

}  // namespace
}  // namespace ferolt
