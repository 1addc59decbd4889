#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/report_decoding.h"
#include "ui/display_text.h"
#include "ui/init_failure.h"
#include "ui/qt_ui.h"
#include "ui/window_fit.h"
#include "window_fixture.h"

namespace ferolt {
namespace {

using support::text;
using support::WindowTest;

TEST(InitFailureTest, TurnsAThrownFailureIntoTheInitError) {
  const Result<int> thrown =
      catchUIInitFailure<int>([]() -> Result<int> { throw std::runtime_error("сбой дисплея"); });
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().text(), "не удалось инициализировать GUI: сбой дисплея");

  const Result<int> built = catchUIInitFailure<int>([]() -> Result<int> { return 7; });
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(built.value(), 7);
}

// The box of lines has its own size and sits in the middle of the content area.
void expectCentred(const QtUI& ui) {
  const QWidget* box = ui.tempText->parentWidget();
  const QSize free = ui.window->size() - box->size();
  EXPECT_EQ(box->size(), box->sizeHint());
  EXPECT_EQ(box->x(), free.width() / 2);
  EXPECT_EQ(box->y(), free.height() / 2);
  // Each visible line spans the box; the text is centred in it.
  EXPECT_EQ(ui.tempText->width(), box->width());
  if (ui.humidityText->isVisible()) {
    EXPECT_EQ(ui.humidityText->width(), box->width());
  }
}

TEST_F(WindowTest, ShowsTheSearchingTextAloneInTheMiddle) {
  settle();
  EXPECT_TRUE(ui->window->isVisible());
  EXPECT_EQ(ui->window->windowTitle().toStdString(), "Монитор FEROLT-1");
  // Wider than 400 only where some state's text needs it (below).
  EXPECT_EQ(ui->window->height(), 300);
  EXPECT_GE(ui->window->width(), 400);

  EXPECT_EQ(text(ui->tempText), "Поиск устройства...");
  EXPECT_EQ(ui->tempText->font().pixelSize(), 36);
  EXPECT_EQ(ui->tempText->palette().color(QPalette::WindowText), QColor(86, 86, 86));
  EXPECT_TRUE(ui->tempText->isVisible());

  EXPECT_EQ(text(ui->humidityText), "");
  EXPECT_EQ(ui->humidityText->font().pixelSize(), 44);
  EXPECT_EQ(ui->humidityText->palette().color(QPalette::WindowText), QColor(86, 86, 86));
  EXPECT_FALSE(ui->humidityText->isVisible());

  for (const QLabel* line : {ui->tempText, ui->humidityText}) {
    EXPECT_TRUE(line->font().bold());
    EXPECT_EQ(line->alignment(), Qt::AlignCenter);
  }
  // The hidden line takes no room: the box is the temperature line.
  EXPECT_EQ(ui->tempText->parentWidget()->height(), ui->tempText->sizeHint().height());
  expectCentred(*ui);
}

TEST_F(WindowTest, KeepsTheLinesCentredThroughStatesAndResizes) {
  ui->UpdateMeasurements(23.25, 45.55, true);
  settle();
  const QWidget* box = ui->tempText->parentWidget();
  EXPECT_GT(box->height(),
            ui->tempText->sizeHint().height() + ui->humidityText->sizeHint().height() - 1);
  expectCentred(*ui);

  ui->window->resize(700, 520);
  settle();
  EXPECT_EQ(ui->window->size(), QSize(700, 520));
  expectCentred(*ui);

  ui->ShowDisconnected();
  settle();
  EXPECT_EQ(box->height(), ui->tempText->sizeHint().height());
  expectCentred(*ui);
}

// Of every value the sensor can send, the one whose text needs the most room on `line`,
// measured on the line itself (it already has the measurement's text size).
double widestOn(QLabel* line, std::string (*format)(double)) {
  std::map<std::string, double> texts;
  for (std::uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
    const std::uint8_t payload[] = {static_cast<std::uint8_t>(bits & 0xFF),
                                    static_cast<std::uint8_t>(bits >> 8)};
    const double value = processDataReport(payload).temperature;
    texts.emplace(format(value), value);
  }
  int widest = -1;
  double value = 0;
  for (const auto& [text, v] : texts) {
    line->setText(QString::fromStdString(text));
    if (line->sizeHint().width() > widest) {
      widest = line->sizeHint().width();
      value = v;
    }
  }
  return value;
}

class WindowSizeTest : public WindowTest {
 protected:
  // Shows every state in turn, the widest readings included, and checks in each that no
  // line is clipped and the box is centred; `check` adds what the test is about.
  void showEveryState(const std::function<void()>& check) {
    ui->UpdateMeasurements(0, 0, true);
    settle();
    const double temperature = widestOn(ui->tempText, formatTemperature);
    const double humidity = widestOn(ui->humidityText, formatHumidity);

    const std::vector<std::pair<std::string, std::function<void()>>> states = {
        {"waiting", [&] { ui->ShowWaiting(); }},
        {"measurement", [&] { ui->UpdateMeasurements(23.45, 45.5, true); }},
        {"widest measurement", [&] { ui->UpdateMeasurements(temperature, humidity, true); }},
        {"widest without humidity", [&] { ui->UpdateMeasurements(temperature, 0, false); }},
        {"highest", [&] { ui->UpdateMeasurements(327.67, 327.67, true); }},
        {"lowest", [&] { ui->UpdateMeasurements(-327.68, -327.68, true); }},
        {"disconnected", [&] { ui->ShowDisconnected(); }},
        {"connection lost", [&] { ui->ShowConnectionLost(); }},
        {"measurement after connection lost", [&] { ui->UpdateMeasurements(-4.5, 99.5, true); }},
        {"waiting again", [&] { ui->ShowWaiting(); }},
    };
    for (const auto& [state, show] : states) {
      SCOPED_TRACE(state);
      show();
      settle();
      for (const QLabel* line : {ui->tempText, ui->humidityText}) {
        if (!line->isVisible()) continue;
        EXPECT_GE(line->width(), line->sizeHint().width()) << text(line);
        EXPECT_GE(line->height(), line->sizeHint().height()) << text(line);
      }
      const QWidget* box = ui->tempText->parentWidget();
      EXPECT_TRUE(ui->window->rect().contains(box->geometry()));
      expectCentred(*ui);
      check();
    }
  }

  int neededWidth() const { return ui->tempText->parentWidget()->sizeHint().width(); }
};

TEST_F(WindowSizeTest, PicksAReadingAsWideAsTheWidestTheSensorCanSend) {
  ui->UpdateMeasurements(0, 0, true);
  settle();
  struct Line {
    QLabel* line;
    std::string (*format)(double);
  };
  for (const Line& c :
       {Line{ui->tempText, formatTemperature}, Line{ui->humidityText, formatHumidity}}) {
    const auto widthOf = [&](double value) {
      c.line->setText(QString::fromStdString(c.format(value)));
      return c.line->sizeHint().width();
    };
    const double picked = widestReading(c.line->font().pixelSize());
    EXPECT_EQ(widthOf(picked), widthOf(widestOn(c.line, c.format))) << c.format(picked);
  }
}

TEST_F(WindowSizeTest, KeepsItsSizeInEveryStateAndIsAsWideAsTheWidestText) {
  settle();
  const QSize built = ui->window->size();
  int widest = neededWidth();  // the searching text
  showEveryState([&] {
    EXPECT_EQ(ui->window->size(), built);
    widest = std::max(widest, neededWidth());
  });
  EXPECT_EQ(built, QSize(std::max(400, widest), 300));
}

TEST_F(WindowSizeTest, TheUserCannotMakeItTooSmallForAnyState) {
  ui->window->resize(1, 1);
  settle();
  const QSize smallest = ui->window->size();
  EXPECT_LT(smallest.height(), 300);  // it does shrink, down to what the states need
  showEveryState([&] { EXPECT_EQ(ui->window->size(), smallest); });
}

// Each post records its tag and whether it ran on the main thread.
struct Trace {
  std::vector<std::string> ran;
  bool allOnMainThread = true;
  std::thread::id main = std::this_thread::get_id();

  std::function<void()> record(std::string tag) {
    return [this, tag = std::move(tag)] {
      ran.push_back(tag);
      if (std::this_thread::get_id() != main) allOnMainThread = false;
    };
  }
};

TEST_F(WindowTest, RunsPostsOfAllThreadsInPostingOrderOnceTheLoopRuns) {
  Trace trace;
  constexpr int kRounds = 300;
  // Two threads take turns, so the posting order across them is known.
  std::binary_semaphore aTurn(1), bTurn(0);
  std::thread a([&] {
    for (int i = 0; i < kRounds; ++i) {
      aTurn.acquire();
      ui->runOnUI(trace.record("a" + std::to_string(i)));
      bTurn.release();
    }
  });
  std::thread b([&] {
    for (int i = 0; i < kRounds; ++i) {
      bTurn.acquire();
      ui->runOnUI(trace.record("b" + std::to_string(i)));
      aTurn.release();
    }
  });
  a.join();
  b.join();
  EXPECT_TRUE(trace.ran.empty()) << "ran before the loop";

  ui->runOnUI([&] { ui->window->close(); });
  ui->Run();

  std::vector<std::string> expected;
  for (int i = 0; i < kRounds; ++i) {
    expected.push_back("a" + std::to_string(i));
    expected.push_back("b" + std::to_string(i));
  }
  EXPECT_EQ(trace.ran, expected);
  EXPECT_TRUE(trace.allOnMainThread);
}

TEST_F(WindowTest, RunsNothingOnceTheLoopHasEnded) {
  bool returned = false;
  int lateRuns = 0;
  ui->runOnUI([&] {
    QCoreApplication::exit(0);
    // Still waiting when the loop ends: it may only run before Run returns.
    ui->runOnUI([&] { lateRuns += returned ? 1 : 0; });
  });
  ui->Run();
  returned = true;
  ui->runOnUI([&] { ++lateRuns; });
  ui->ShowConnectionLost();
  settle();
  EXPECT_EQ(lateRuns, 0);
  EXPECT_EQ(text(ui->tempText), "Поиск устройства...");
}

TEST_F(WindowTest, ClosingTheWindowRunsTheLatestCallbackOnceAndEndsTheLoop) {
  std::vector<std::string> events;
  ui->SetOnClosed([&] { events.push_back("replaced"); });
  ui->SetOnClosed([&] { events.push_back("closed"); });
  QTimer::singleShot(0, [&] {
    ui->window->close();
    ui->window->close();
  });
  ui->Run();
  events.push_back("returned");
  EXPECT_EQ(events, (std::vector<std::string>{"closed", "returned"}));
}

// What an interrupt or terminate request does: asked from another thread while the loop
// runs, or before it runs (the loop then ends as soon as it starts).
class WindowEndLoopTest : public WindowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WindowEndLoopTest, EndsTheLoopWithoutTheClosedCallback) {
  const bool beforeRun = GetParam();
  int closed = 0;
  ui->SetOnClosed([&] { ++closed; });
  std::thread asker;
  if (beforeRun) {
    ui->EndLoop();
  } else {
    QTimer::singleShot(10, [&] { asker = std::thread([&] { ui->EndLoop(); }); });
  }
  ui->Run();
  if (asker.joinable()) asker.join();
  EXPECT_EQ(closed, 0);
  EXPECT_FALSE(ui->window->isVisible());
}

INSTANTIATE_TEST_SUITE_P(When, WindowEndLoopTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& test) {
                           return test.param ? "BeforeRun" : "WhileTheLoopRuns";
                         });

}  // namespace
}  // namespace ferolt
