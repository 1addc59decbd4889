// The UI refresher: five times a second, while a sensor is open, shows the latest
// reading of the current connection, or the waiting state when there is none yet.
//
// Threads: runs on a thread of its own and only posts; it never touches the window.
// It takes DeviceState's mutex (getDevice) and then LatestMeasurement's (the copy),
// never both at once and neither while it posts.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/clock.h"
#include "core/device_state.h"
#include "core/sample.h"
#include "core/stop_signal.h"
#include "core/wait_group.h"
#include "ui/ui.h"

namespace ferolt {

inline constexpr std::chrono::milliseconds kRefreshPeriod{200};

enum class RefreshAction { Nothing, Waiting, Measurement };

// What one tick shows: nothing while no sensor is open, the measurement when the copied
// reading is valid and of the current connection, the waiting state otherwise.
RefreshAction decideRefresh(bool sensorOpen, const MeasurementSnapshot& reading,
                            std::uint64_t currentGeneration);

// The refresher's thread function. Ticks every kRefreshPeriod on `clock` until it takes
// the StopSignal at a wait; lowers `waitedThreads` by one on its way out. Each post
// carries a guard, so it shows only while the sensor is still open in the connection
// the tick saw.
void runUiRefresher(WaitGroup& waitedThreads, const DeviceState& state,
                    const LatestMeasurement& latest, UI& ui, StopSignal& stop,
                    Clock& clock = realClock());

}  // namespace ferolt
