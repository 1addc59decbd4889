// The window module (libferolt-ui.so): the Qt window and the UI refresher, loaded only
// when a run shows the window. The executable reaches them only through this table; the
// UI is an opaque object whose members live in the module.
//
// Threads and ownership: as in ui/ui.h and ui/ui_refresher.h. The UI newUI returns is
// never destroyed: other threads post through it until the process ends.
#pragma once

#include <functional>
#include <string_view>

#include "core/device_state.h"
#include "core/error.h"
#include "core/sample.h"
#include "core/stop_signal.h"
#include "core/wait_group.h"

namespace ferolt {

class UI;

inline constexpr std::string_view kWindowModuleFile = "libferolt-ui.so";
inline constexpr const char* kWindowModuleEntry = "ferolt_window_module";

struct WindowModule {
  Result<UI*> (*newUI)();  // NewUI
  void (*setOnClosed)(UI& ui, std::function<void()> fn);
  void (*run)(UI& ui);
  void (*showDisconnected)(UI& ui);
  void (*showConnectionLost)(UI& ui);
  // runUiRefresher on the real clock.
  void (*runUiRefresher)(WaitGroup& waitedThreads, const DeviceState& state,
                         const LatestMeasurement& latest, UI& ui, StopSignal& stop);
};

}  // namespace ferolt

extern "C" const ferolt::WindowModule* ferolt_window_module();
