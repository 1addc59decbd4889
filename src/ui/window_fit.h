// The window's size, chosen once when it is built so that no display state has to change
// it and no text is ever clipped: 400 by 300, or more where the widest text a line can
// show needs it. UI thread only: it measures with the application's fonts.
#pragma once

#include <QSize>

namespace ferolt {

struct WindowFit {
  QSize size;     // of the content area when the window is built
  QSize minimum;  // the smallest content area in which every state's lines fit
};

// Of all values the sensor can send (signed 16-bit hundredths, temperature and humidity
// alike), the one whose "%.1f" text is the widest on a line at this text size.
double widestReading(int size);

// Fits the status texts and the widest readings that values the sensor can send give.
// `spacing` is the room the box leaves between two visible lines.
WindowFit fitWindow(int spacing);

}  // namespace ferolt
