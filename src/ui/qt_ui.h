// The UI on Qt Widgets: the application object, the window and its two lines, and the
// posting of functions to the UI thread. Built in the window module only.
//
// Threads: as in ui/ui.h. Any thread may call runOnUI; the widgets are touched only on
// the UI thread, by posted functions.
//
// Ownership: QtUI owns the application object and the window (and through it the two
// lines).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"
#include "ui/ui.h"

class QApplication;
class QObject;
class QWidget;
class QLabel;

namespace ferolt {

class MonitorWindow;

class QtUI final : public UI {
 public:
  ~QtUI() override;

  void SetOnClosed(std::function<void()> fn) override;
  void Run() override;
  void EndLoop() override;
  // Posts `fn` to the UI thread and returns at once. Posted functions run in posting
  // order once the loop runs; those still waiting when it has ended never run.
  void runOnUI(std::function<void()> fn);

  // Each posts one body through runOnUI.
  void ShowWaiting(std::optional<ConnectionGuard> guard = std::nullopt) override;
  void UpdateMeasurements(double temperature, double humidity, bool hasHumidity,
                          std::optional<ConnectionGuard> guard = std::nullopt) override;
  void ShowDisconnected() override;
  void ShowConnectionLost() override;

  QApplication* app = nullptr;
  QWidget* window = nullptr;
  QLabel* tempText = nullptr;      // the temperature or a status text
  QLabel* humidityText = nullptr;  // the humidity or "Поиск..."; hidden otherwise

 private:
  friend Result<std::unique_ptr<QtUI>> newQtUI();
  QtUI() = default;

  void showWaitingBody();
  void updateMeasurementsBody(double temperature, double humidity, bool hasHumidity);
  void showDisconnectedBody();
  void showConnectionLostBody();

  MonitorWindow* monitorWindow_ = nullptr;
  QObject* postTarget_ = nullptr;  // receives the posted functions; a child of app
  std::atomic<bool> loopEnded_{false};
};

// NewUI with the Qt objects in view.
Result<std::unique_ptr<QtUI>> newQtUI();

}  // namespace ferolt
