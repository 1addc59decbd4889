/*
 * Fills the window module's table with forwarders to the UI and the refresher, and exports it
 * under C linkage as the module's one lookup name.
 */
#include "ui/ui_module.h"

#include <memory>
#include <utility>

#include "ui/ui.h"
#include "ui/ui_refresher.h"

namespace ferolt {
namespace {

const WindowModule kWindowModule{
    .newUI = []() -> Result<UI*> {
      Result<std::unique_ptr<UI>> built = NewUI();
      if (!built) return built.error();
      // Released, not deleted: callers of the table keep the raw pointer for the life of the
      // process.
      return built.value().release();
    },
    .setOnClosed = [](UI& ui, std::function<void()> fn) { ui.SetOnClosed(std::move(fn)); },
    .run = [](UI& ui) { ui.Run(); },
    .showDisconnected = [](UI& ui) { ui.ShowDisconnected(); },
    .showConnectionLost = [](UI& ui) { ui.ShowConnectionLost(); },
    .runUiRefresher =
        [](WaitGroup& waitedThreads, const DeviceState& state, const LatestMeasurement& latest,
           UI& ui, StopSignal& stop) { runUiRefresher(waitedThreads, state, latest, ui, stop); },
};

}  // namespace
}  // namespace ferolt

extern "C" const ferolt::WindowModule* ferolt_window_module() {
  // The table is static, so this pointer stays valid while the module is mapped.
  return &ferolt::kWindowModule;
}
