// The monitor window as the rest of the program sees it: the UI's operations, with no Qt
// in sight. The Qt window behind them (ui/qt_ui.h) lives in the window module,
// libferolt-ui.so, whose one entry is NewUI; the executable loads it only in window mode
// (core/module.h), so a console run never maps Qt. A new window operation is a pure
// virtual here, its body in QtUI, and its call.
//
// Threads: the UI thread is the process's main thread. NewUI, SetOnClosed and Run are
// called on it, and every display-state body and the closed callback run on it, one at a
// time. Any thread may call the display-state operations: each posts one body to the UI
// thread and returns at once, without waiting for it.
//
// Ownership: the UI owns the toolkit's objects. It lives until the process ends, or at
// least until every thread that posts through it has ended; its code stays mapped, since
// a module is never unloaded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/device_state.h"
#include "core/error.h"

namespace ferolt {

inline constexpr const char* kWindowTitle = "Монитор FEROLT-1";

inline constexpr std::string_view kWindowModuleFile = "libferolt-ui.so";
inline constexpr const char* kWindowModuleEntry = "ferolt_new_ui";

// A body given this shows its state only while the sensor is still open in the
// connection the caller saw, so a reading taken just before a disconnect cannot
// replace the disconnected state that the reading loop posted after it.
struct ConnectionGuard {
  const DeviceState* state = nullptr;
  std::uint64_t generation = 0;

  bool holds() const { return state->isAlive() && state->getGeneration() == generation; }
};

class UI {
 public:
  virtual ~UI() = default;
  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;

  // Registers the callback run once, on the UI thread, when the user closes the window;
  // replaces an earlier one.
  virtual void SetOnClosed(std::function<void()> fn) = 0;
  // Runs the application loop until the window is closed or EndLoop ends it. Called once.
  virtual void Run() = 0;
  // Ends the loop without closing the window, so the closed callback does not run: what
  // an interrupt or terminate request does. Any thread; asked before Run, the loop ends
  // as soon as it runs.
  virtual void EndLoop() = 0;

  // The display states. Bodies posted before Run run once the loop runs, in posting
  // order; those still waiting when it has ended never run.
  virtual void ShowWaiting(std::optional<ConnectionGuard> guard = std::nullopt) = 0;
  virtual void UpdateMeasurements(double temperature, double humidity, bool hasHumidity,
                                  std::optional<ConnectionGuard> guard = std::nullopt) = 0;
  virtual void ShowDisconnected() = 0;
  virtual void ShowConnectionLost() = 0;

 protected:
  UI() = default;
};

// Builds and shows the window with the searching text. On failure, "не удалось
// инициализировать GUI: %v"; the process goes on without a window. Called once, on the
// main thread. The module's entry: exported under the plain name kWindowModuleEntry
// (C linkage would not fit its C++ result).
Result<std::unique_ptr<UI>> NewUI() __asm__("ferolt_new_ui");

}  // namespace ferolt
