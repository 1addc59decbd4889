#include "ui/ui_refresher.h"

#include <random>

#include "ui/ticker.h"

namespace ferolt {
namespace {

void refreshOnce(const DeviceState& state, const LatestMeasurement& latest, UI& ui) {
  if (!state.getDevice().found) return;
  const MeasurementSnapshot reading = latest.copy();
  // Read after the copy: a reading of this connection then has this generation or an
  // earlier one, never a later one.
  const std::uint64_t generation = state.getGeneration();
  const ConnectionGuard guard{&state, generation};
  switch (decideRefresh(true, reading, generation)) {
    case RefreshAction::Nothing:
      break;
    case RefreshAction::Waiting:
      ui.ShowWaiting(guard);
      break;
    case RefreshAction::Measurement:
      ui.UpdateMeasurements(reading.temperature, reading.humidity, reading.hasHumidity, guard);
      break;
  }
}

// Unsubscribes on every way out.
class Subscription {
 public:
  Subscription(StopSignal& stop, Waker& waker) : stop_(stop), waker_(waker) {
    stop_.subscribe(&waker_);
  }
  ~Subscription() { stop_.unsubscribe(&waker_); }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  StopSignal& stop_;
  Waker& waker_;
};

}  // namespace

RefreshAction decideRefresh(bool sensorOpen, const MeasurementSnapshot& reading,
                            std::uint64_t currentGeneration) {
  if (!sensorOpen) return RefreshAction::Nothing;
  if (reading.valid && reading.generation == currentGeneration) return RefreshAction::Measurement;
  return RefreshAction::Waiting;
}

void runUiRefresher(WaitGroup& waitedThreads, const DeviceState& state,
                    const LatestMeasurement& latest, UI& ui, StopSignal& stop, Clock& clock) {
  // Destroyed in reverse order: the ticker and the subscription go before the group is lowered.
  WaitGroupDone done(waitedThreads);
  Ticker ticker(clock.steadyNow(), kRefreshPeriod);
  Waker waker;
  Subscription subscription(stop, waker);
  std::mt19937 random(std::random_device{}());
  std::bernoulli_distribution coin(0.5);

  for (;;) {
    ticker.update(clock.steadyNow());
    // A tick and the stop both ready: either is taken, with the same chance.
    if (stop.fired() && (!ticker.pending() || coin(random))) return;
    if (ticker.pending()) {
      ticker.take();
      refreshOnce(state, latest, ui);
      continue;
    }
    clock.waitUntil(waker, ticker.nextDue());
  }
}

}  // namespace ferolt
