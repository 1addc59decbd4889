// The top-level window: a plain widget that tells its owner once when it is closed.
// UI thread only.
#pragma once

#include <QCloseEvent>
#include <QWidget>
#include <functional>
#include <utility>

namespace ferolt {

class MonitorWindow final : public QWidget {
 public:
  void setOnClosed(std::function<void()> fn) { onClosed_ = std::move(fn); }

 protected:
  void closeEvent(QCloseEvent* event) override {
    // Closing is never vetoed; the callback runs before the window goes away.
    if (!closed_) {
      closed_ = true;
      if (onClosed_) onClosed_();
    }
    event->accept();
  }

 private:
  std::function<void()> onClosed_;
  bool closed_ = false;
};

}  // namespace ferolt
