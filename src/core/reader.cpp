/*
 * Runs one thread's sensor reading loop: find a device, let it settle, set its fast report
 * interval, then read reports with a timeout until stop fires. Each outcome yields a Next value.
 * Read errors, too many empty reads and reset announcements close the device and search again,
 * while measurements go to the latest-value store and to every recorder channel. idleReadsLeft_
 * carries between iterations the count of empty reads still tolerated.
 */
#include "core/reader.h"

#include <chrono>

#include "core/logger.h"
#include "core/report_interval.h"
#include "core/sensor_link.h"

namespace ferolt {
namespace {

constexpr std::chrono::milliseconds kReadTimeout{1000};
constexpr std::chrono::milliseconds kSettlePause{500};
constexpr std::chrono::milliseconds kNoSensorPause{100};

}  // namespace

void readDeviceReports(ReaderContext ctx) {
  readingLoop loop(std::move(ctx));
  loop.run();
}

double readingLoop::shortestPeriodSeconds() const {
  // Whole seconds and the rest apart, so that no nanosecond is lost to the double.
  const std::int64_t seconds = ctx_.shortestPeriodNs / 1'000'000'000;
  const std::int64_t rest = ctx_.shortestPeriodNs % 1'000'000'000;
  // Example: 1'500'000'000 ns splits into 1 and 500'000'000, giving 1.5 seconds.
  return static_cast<double>(seconds) + static_cast<double>(rest) / 1e9;
}

void readingLoop::setUpOpenedSensor() {
  ctx_.clock.sleepFor(kSettlePause);
  configureFastDeviceInterval(ctx_.state, shortestPeriodSeconds());
  idleReadsLeft_ = kIdleReadsTolerated;
}

bool readingLoop::reconnectDevice(const std::function<void()>& showState) {
  if (showState) showState();
  if (!searchDevice(ctx_.state, ctx_.stop, ctx_.quiet, ctx_.clock)) return false;
  setUpOpenedSensor();
  return true;
}

readingLoop::Next readingLoop::closeAndReconnect(const std::function<void()>& showState) {
  ctx_.state.clearDevice();
  return reconnectDevice(showState) ? Next::Read : Next::End;
}

void readingLoop::run() {
  // Built first, so it is destroyed on every return of run below.
  WaitGroupDone done(ctx_.waitedThreads);

  if (!searchDevice(ctx_.state, ctx_.stop, ctx_.quiet, ctx_.clock)) return;
  logLine("Запуск цикла чтения данных с устройства");
  setUpOpenedSensor();

  for (;;) {
    if (ctx_.stop.fired()) return;
    const DeviceView view = ctx_.state.getDevice();
    // With no usable device the loop waits 100 ms at a time, checking stop on each pass.
    if (view.dev == nullptr || !view.found) {
      ctx_.clock.sleepFor(kNoSensorPause);
      continue;
    }

    Result<int> read = readReport(view.dev, buffer_, kReadTimeout);
    Next next = Next::Read;
    if (!read) {
      logf("Ошибка чтения: {}\n", read.error().text());
      next = closeAndReconnect(ctx_.showDisconnected);
    } else if (read.value() <= 0) {  // the timeout outcome: an empty read
      // With kIdleReadsTolerated at N, N empty reads in a row are passed over and the next closes
      // the device; any handled report other than a short measurement restores the count.
      if (idleReadsLeft_ > 0) {
        --idleReadsLeft_;
        continue;
      }
      logLine("Устройство не отвечает – превышен таймаут");
      next = closeAndReconnect(ctx_.showConnectionLost);
    } else {
      next = handleReport(std::span(buffer_.data(), static_cast<std::size_t>(read.value())));
    }
    if (next == Next::End) return;
  }
}

readingLoop::Next readingLoop::handleReport(std::span<const std::uint8_t> report) {
  const InputReport input = interpretReport(report);
  switch (input.kind) {
    case ReportKind::Measurement:
      useMeasurement(input.measurement);
      break;
    case ReportKind::ShortMeasurement:
      // Carries no measurement, so it does not count as a sign of life either.
      return Next::Read;
    case ReportKind::Ignored:
      break;
    case ReportKind::Logged:
      logLine(input.message);
      break;
    case ReportKind::ResetAnnouncement:
      logLine("Устройство переходит в режим сброса/DFU. Закрытие устройства.");
      // In console mode a reset ends reading and asks the whole run to stop; in window mode the
      // device is searched for again.
      if (!ctx_.windowMode()) {
        ctx_.state.clearDevice();
        ctx_.stop.requestStop();
        return Next::End;
      }
      return closeAndReconnect(ctx_.showDisconnected);
  }
  idleReadsLeft_ = kIdleReadsTolerated;
  return Next::Read;
}

void readingLoop::useMeasurement(const DecodedMeasurement& m) {
  // The time is taken once, before the store, and shared by every channel's sample.
  const WallTime at = ctx_.clock.wallNow();
  ctx_.latest.store(m.temperature, m.humidity, m.hasHumidity, ctx_.state);
  SensorSample sample;
  sample.Temperature = m.temperature;
  sample.Humidity = m.humidity;
  sample.HasHumidity = m.hasHumidity;
  sample.At = at;
  sample.Gen = ctx_.state.getGeneration();
  for (const SampleChannelPtr& channel : ctx_.recorderChannels) {
    // Empty entries in recorderChannels are skipped; each other channel gets the same sample,
    // tagged with the state's current generation.
    if (channel) offerSample(*channel, sample);
  }
}

}  // namespace ferolt
