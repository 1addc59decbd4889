// The monitor window and the only ways of touching it.
//
// Threads: the UI thread is the process's main thread. NewUI, SetOnClosed and Run are
// called on it, and every posted function, every display-state body and the closed
// callback run on it, one at a time. Any thread may call runOnUI and the display-state
// operations: they post and return at once, without waiting for the UI thread.
//
// Ownership: the UI owns the application object and the window (and through it the two
// lines); it lives until the process ends, or at least until every thread that posts
// through it has ended. Widgets are touched only on the UI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/device_state.h"
#include "core/error.h"

class QApplication;
class QObject;
class QWidget;
class QLabel;

namespace ferolt {

class MonitorWindow;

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
  ~UI();
  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;

  // Registers the callback run once, on the UI thread, when the user closes the window;
  // replaces an earlier one.
  void SetOnClosed(std::function<void()> fn);
  // Runs the application loop until the window is closed or an interrupt or terminate
  // request arrives (then without the closed callback). Called once.
  void Run();
  // Posts `fn` to the UI thread and returns at once. Posted functions run in posting
  // order once the loop runs; those still waiting when it has ended never run.
  void runOnUI(std::function<void()> fn);

  // The display states; each posts one body and returns at once.
  void ShowWaiting(std::optional<ConnectionGuard> guard = std::nullopt);
  void UpdateMeasurements(double temperature, double humidity, bool hasHumidity,
                          std::optional<ConnectionGuard> guard = std::nullopt);
  void ShowDisconnected();
  void ShowConnectionLost();

  QApplication* app = nullptr;
  QWidget* window = nullptr;
  QLabel* tempText = nullptr;      // the temperature or a status text
  QLabel* humidityText = nullptr;  // the humidity or "Поиск..."; hidden otherwise

 private:
  friend Result<std::unique_ptr<UI>> NewUI();
  UI() = default;

  void showWaitingBody();
  void updateMeasurementsBody(double temperature, double humidity, bool hasHumidity);
  void showDisconnectedBody();
  void showConnectionLostBody();

  MonitorWindow* monitorWindow_ = nullptr;
  QObject* postTarget_ = nullptr;  // receives the posted functions; a child of app
  std::atomic<bool> loopEnded_{false};
};

// Builds and shows the window with the searching text. On failure, "не удалось
// инициализировать GUI: %v"; the process goes on without a window. Called once, on the
// main thread.
Result<std::unique_ptr<UI>> NewUI();

}  // namespace ferolt
