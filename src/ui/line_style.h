// Setting the look of one text line. UI thread only.
#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPalette>

namespace ferolt {

// The lines' text sizes, in the toolkit's logical pixels.
inline constexpr int kStatusSize = 36;  // searching, waiting, disconnected, connection lost
inline constexpr int kTemperatureSize = 62;
inline constexpr int kHumiditySize = 50;
inline constexpr int kSearchingShortSize = 32;  // "Поиск..." under the connection-lost text

// Text size in the toolkit's logical pixels; the line stays bold.
inline void setLineSize(QLabel* line, int pixels) {
  QFont font = line->font();
  font.setPixelSize(pixels);
  font.setBold(true);
  line->setFont(font);
}

// Set on the line itself, so it keeps this colour when the application palette changes.
inline void setLineColour(QLabel* line, const QColor& colour) {
  QPalette palette = line->palette();
  palette.setColor(QPalette::WindowText, colour);
  line->setPalette(palette);
}

}  // namespace ferolt
