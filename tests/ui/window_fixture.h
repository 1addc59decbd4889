// A window built on the offscreen platform, one per test process.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QCoreApplication>
#include <QLabel>
#include <QPalette>
#include <QSize>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>

#include "ui/qt_ui.h"

// Sizes in failure messages as "495x300".
inline void PrintTo(const QSize& size, std::ostream* out) {
  *out << size.width() << "x" << size.height();
}

namespace ferolt::support {

// The light variant, whatever the desktop the tests run on.
inline QPalette lightPalette() {
  QPalette p;
  p.setColor(QPalette::Window, QColor(240, 240, 240));
  p.setColor(QPalette::WindowText, QColor(0, 0, 0));
  return p;
}

inline QPalette darkPalette() {
  QPalette p;
  p.setColor(QPalette::Window, QColor(30, 30, 30));
  p.setColor(QPalette::WindowText, QColor(255, 255, 255));
  return p;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The toolkit's own light theme, not the desktop's.
    ::unsetenv("QT_QPA_PLATFORMTHEME");
    auto made = newQtUI();
    ASSERT_TRUE(made.ok()) << made.error().text();
    ui = std::move(made).value();
  }

  // Runs what has been posted and lets the layout follow, without the application loop.
  void settle() {
    // A layout change posts further layout requests upwards; a few rounds see them through.
    for (int i = 0; i < 4; ++i) {
      QCoreApplication::sendPostedEvents();
      QCoreApplication::processEvents();
    }
  }

  std::unique_ptr<QtUI> ui;
};

inline std::string text(const QLabel* line) {
  return line->text().toStdString();
}

}  // namespace ferolt::support
