/*
 * Checks the two measurement labels of the window after each state call (waiting, a measurement
 * with or without humidity, disconnected, connection lost), made after various earlier calls:
 * text, pixel size, text colour and visibility. Each case runs its `before` calls, then the call
 * under test, then settle(), because the state calls only queue their bodies, which run in call
 * order when events are processed. The palette is set to light first so colours compare against
 * kLight; the last test switches palettes to show that each body takes its colours when it runs.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QLabel>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "ui/ui.h"
#include "window_fixture.h"

namespace ferolt {
namespace {

using support::text;
using support::WindowTest;

// Expected text colours: kLight under the light test palette, kDark under the dark one, kError for
// the error states under either.
const QColor kLight(86, 86, 86);
const QColor kDark(243, 243, 243);
const QColor kError(244, 67, 54);

// What one line shows.
struct Look {
  std::string text;
  int size;
  QColor colour;
  bool visible;

  // Defaulted, so two looks match only when all four fields do.
  bool operator==(const Look&) const = default;
};

// gtest uses this to print both looks when they differ.
std::ostream& operator<<(std::ostream& out, const Look& l) {
  return out << '"' << l.text << "\" size " << l.size << " rgb(" << l.colour.red() << ','
             << l.colour.green() << ',' << l.colour.blue() << ") "
             << (l.visible ? "shown" : "hidden");
}

// pixelSize() is -1 for a font sized in points, so such a line would fail every size check.
Look lookOf(const QLabel* line) {
  return {text(line), line->font().pixelSize(), line->palette().color(QPalette::WindowText),
          line->isVisible()};
}

using Operation = std::function<void(UI&)>;

const Operation kWaiting = [](UI& ui) { ui.ShowWaiting(); };
const Operation kWithHumidity = [](UI& ui) { ui.UpdateMeasurements(23.25, 45.55, true); };
// -0.04 must show as "-0.0°C"; the humidity 99.0 is passed with false, so it must not appear.
const Operation kWithoutHumidity = [](UI& ui) { ui.UpdateMeasurements(-0.04, 99.0, false); };
const Operation kDisconnected = [](UI& ui) { ui.ShowDisconnected(); };
const Operation kConnectionLost = [](UI& ui) { ui.ShowConnectionLost(); };

struct StateCase {
  const char* name;
  std::vector<Operation> before;
  Operation operation;
  Look temp, humidity;
};

// Lets gtest name a failing parameter by its case name instead of dumping its bytes.
void PrintTo(const StateCase& c, std::ostream* out) {
  *out << c.name;
}

class DisplayStateTest : public WindowTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(DisplayStateTest, SetsItsLinesWhateverCameBefore) {
  const StateCase& c = GetParam();
  QApplication::setPalette(support::lightPalette());
  // The earlier calls are not settled one by one; their bodies run in order during the settle
  // below.
  for (const Operation& op : c.before) op(*ui);
  c.operation(*ui);
  // Without this no queued body has run and the labels still show the startup state.
  settle();
  EXPECT_EQ(lookOf(ui->tempText), c.temp);
  EXPECT_EQ(lookOf(ui->humidityText), c.humidity);
  // The label text is bold in every case, whatever the state sets.
  EXPECT_TRUE(ui->tempText->font().bold());
  EXPECT_TRUE(ui->humidityText->font().bold());
}

// The name generator uses each case's name, so every name must be a unique identifier; 23.25 shows
// as "23.2°C" and 45.55 as "45.5%".
INSTANTIATE_TEST_SUITE_P(
    States, DisplayStateTest,
    ::testing::Values(StateCase{"WaitingFromSearching",
                                {},
                                kWaiting,
                                {"Ожидание данных...", 36, kLight, true},
                                {"", 44, kLight, false}},
                      // The hidden line keeps the size and colour of "Поиск...".
                      StateCase{"WaitingAfterConnectionLost",
                                {kConnectionLost},
                                kWaiting,
                                {"Ожидание данных...", 36, kLight, true},
                                {"", 32, kError, false}},
                      StateCase{"HumidityAfterConnectionLost",
                                {kConnectionLost, kWaiting},
                                kWithHumidity,
                                {"23.2°C", 62, kLight, true},
                                {"45.5%", 50, kLight, true}},
                      StateCase{"NoHumidityHidesTheOldOne",
                                {kWithHumidity},
                                kWithoutHumidity,
                                {"-0.0°C", 62, kLight, true},
                                {"45.5%", 50, kLight, false}},
                      StateCase{"NoHumidityAfterConnectionLost",
                                {kConnectionLost},
                                kWithoutHumidity,
                                {"-0.0°C", 62, kLight, true},
                                {"Поиск...", 32, kError, false}},
                      StateCase{"DisconnectedAfterMeasurement",
                                {kWithHumidity},
                                kDisconnected,
                                {"Устройство отключено!", 36, kError, true},
                                {"", 50, kLight, false}},
                      StateCase{"ConnectionLostAfterMeasurement",
                                {kWithHumidity},
                                kConnectionLost,
                                {"Потеряна связь!", 36, kError, true},
                                {"Поиск...", 32, kError, true}},
                      StateCase{"ConnectionLostTwice",
                                {kConnectionLost},
                                kConnectionLost,
                                {"Потеряна связь!", 36, kError, true},
                                {"Поиск...", 32, kError, true}},
                      StateCase{"MeasurementTwice",
                                {kWithHumidity},
                                kWithHumidity,
                                {"23.2°C", 62, kLight, true},
                                {"45.5%", 50, kLight, true}}),
    [](const ::testing::TestParamInfo<StateCase>& test) { return std::string(test.param.name); });

TEST_F(WindowTest, StateCallsReturnBeforeTheirBodiesRun) {
  ui->ShowConnectionLost();
  ui->UpdateMeasurements(1.0, 2.0, true);
  // The labels still show the startup text with humidity hidden, so neither call's body has run
  // yet.
  EXPECT_EQ(text(ui->tempText), "Поиск устройства...");
  EXPECT_FALSE(ui->humidityText->isVisible());
  settle();
  // The bodies ran in the order of the calls.
  EXPECT_EQ(text(ui->tempText), "1.0°C");
  EXPECT_EQ(text(ui->humidityText), "2.0%");
}

TEST_F(WindowTest, ColoursFollowTheVariantAtTheTimeEachBodyRuns) {
  QApplication::setPalette(support::lightPalette());
  ui->UpdateMeasurements(20.0, 40.0, true);
  settle();
  ASSERT_EQ(ui->tempText->palette().color(QPalette::WindowText), kLight);

  QApplication::setPalette(support::darkPalette());
  // Only processing events after the palette change; no body runs, so the label keeps the light
  // colour.
  settle();
  // A line keeps its colour until a body sets it again.
  EXPECT_EQ(ui->tempText->palette().color(QPalette::WindowText), kLight);

  ui->UpdateMeasurements(20.0, 40.0, true);
  settle();
  // The next body takes the colour from the palette that is current when it runs.
  EXPECT_EQ(ui->tempText->palette().color(QPalette::WindowText), kDark);
  EXPECT_EQ(ui->humidityText->palette().color(QPalette::WindowText), kDark);

  ui->ShowConnectionLost();
  settle();
  EXPECT_EQ(ui->tempText->palette().color(QPalette::WindowText), kError);
  EXPECT_EQ(ui->humidityText->palette().color(QPalette::WindowText), kError);

  ui->ShowWaiting();
  settle();
  // Waiting returns the text to the palette's colour, not to the light colour used earlier in the
  // test.
  EXPECT_EQ(ui->tempText->palette().color(QPalette::WindowText), kDark);
}

}  // namespace
}  // namespace ferolt
