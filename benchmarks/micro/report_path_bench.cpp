// The reading loop's work for one measurement report, without the read itself: decode
// it, store it for the window, stamp it and offer it to the two recorder channels (log
// and cloud). Every offer notifies the channel's waker, but no thread takes from the
// channel, so every offer replaces the waiting sample: the costliest way through
// offerSample.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "core/clock.h"
#include "core/device_state.h"
#include "core/report_decoding.h"
#include "core/sample.h"

namespace ferolt {
namespace {

void BM_ReportHotPath(benchmark::State& st) {
  DeviceState state;
  LatestMeasurement latest;
  const SampleChannelPtr channels[2] = {std::make_shared<SampleChannel>(),
                                        std::make_shared<SampleChannel>()};
  Clock& clock = realClock();

  // 22.81 °C and 59.04 %, in a 64-byte read buffer as the loop has it.
  std::array<std::uint8_t, 64> buffer{0x01, 0xE9, 0x08, 0x10, 0x17};
  const std::span<const std::uint8_t> report(buffer.data(), 5);
  std::uint8_t step = 0;

  for (auto _ : st) {
    buffer[1] = ++step;  // a different reading each time
    benchmark::DoNotOptimize(buffer.data());
    const InputReport input = interpretReport(report);
    if (input.kind != ReportKind::Measurement) {
      st.SkipWithError("not decoded as a measurement");
      break;
    }
    const DecodedMeasurement& m = input.measurement;
    const WallTime at = clock.wallNow();
    latest.store(m.temperature, m.humidity, m.hasHumidity, state);
    SensorSample sample;
    sample.Temperature = m.temperature;
    sample.Humidity = m.humidity;
    sample.HasHumidity = m.hasHumidity;
    sample.At = at;
    sample.Gen = state.getGeneration();
    for (const SampleChannelPtr& channel : channels) offerSample(*channel, sample);
  }
}
BENCHMARK(BM_ReportHotPath)->Unit(benchmark::kNanosecond);

// Decoding alone, to tell the parts apart when the whole path is slow.
void BM_DecodeOnly(benchmark::State& st) {
  std::array<std::uint8_t, 64> buffer{0x01, 0xE9, 0x08, 0x10, 0x17};
  const std::span<const std::uint8_t> report(buffer.data(), 5);
  for (auto _ : st) {
    benchmark::DoNotOptimize(buffer.data());
    InputReport input = interpretReport(report);
    benchmark::DoNotOptimize(input);
  }
}
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kNanosecond);

// What two basic steps of the path cost on this machine: a wall-clock read and an
// uncontended lock and unlock.
void BM_WallClockRead(benchmark::State& st) {
  Clock& clock = realClock();
  for (auto _ : st) benchmark::DoNotOptimize(clock.wallNow());
}
BENCHMARK(BM_WallClockRead)->Unit(benchmark::kNanosecond);

void BM_LockUnlock(benchmark::State& st) {
  std::mutex mutex;
  for (auto _ : st) {
    mutex.lock();
    benchmark::ClobberMemory();
    mutex.unlock();
  }
}
BENCHMARK(BM_LockUnlock)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace ferolt
