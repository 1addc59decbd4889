// The display states. Each operation posts one body; only bodies touch the lines.
// Every body sets the temperature line first and refreshes it, then the humidity line;
// a line that is shown gets its text, size and colour before it becomes visible.
#include <QLabel>

#include "ui/display_text.h"
#include "ui/line_style.h"
#include "ui/qt_ui.h"
#include "ui/theme.h"

namespace ferolt {
namespace {

void setLine(QLabel* line, const QString& text, int size, const QColor& colour) {
  line->setText(text);
  setLineSize(line, size);
  setLineColour(line, colour);
}

void hideEmptied(QLabel* line) {
  line->setText(QString());
  line->hide();
  line->update();
}

}  // namespace

void QtUI::ShowWaiting(std::optional<ConnectionGuard> guard) {
  runOnUI([this, guard] {
    if (guard && !guard->holds()) return;
    showWaitingBody();
  });
}

void QtUI::UpdateMeasurements(double temperature, double humidity, bool hasHumidity,
                              std::optional<ConnectionGuard> guard) {
  runOnUI([this, temperature, humidity, hasHumidity, guard] {
    if (guard && !guard->holds()) return;
    updateMeasurementsBody(temperature, humidity, hasHumidity);
  });
}

void QtUI::ShowDisconnected() {
  runOnUI([this] { showDisconnectedBody(); });
}

void QtUI::ShowConnectionLost() {
  runOnUI([this] { showConnectionLostBody(); });
}

void QtUI::showWaitingBody() {
  setLine(tempText, QString::fromUtf8(kWaitingText), kStatusSize, themeForeground());
  tempText->update();
  hideEmptied(humidityText);
}

void QtUI::updateMeasurementsBody(double temperature, double humidity, bool hasHumidity) {
  setLine(tempText, QString::fromStdString(formatTemperature(temperature)), kTemperatureSize,
          themeForeground());
  tempText->update();
  if (hasHumidity) {
    setLine(humidityText, QString::fromStdString(formatHumidity(humidity)), kHumiditySize,
            themeForeground());
    humidityText->show();
  } else {
    humidityText->hide();
  }
  humidityText->update();
}

void QtUI::showDisconnectedBody() {
  setLine(tempText, QString::fromUtf8(kDisconnectedText), kStatusSize, themeError());
  tempText->update();
  hideEmptied(humidityText);
}

void QtUI::showConnectionLostBody() {
  setLine(tempText, QString::fromUtf8(kConnectionLostText), kStatusSize, themeError());
  tempText->update();
  setLine(humidityText, QString::fromUtf8(kSearchingShortText), kSearchingShortSize, themeError());
  humidityText->show();
  humidityText->update();
}

}  // namespace ferolt
