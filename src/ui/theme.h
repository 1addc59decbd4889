// The theme colours the lines are painted with. They are looked up in the application's
// palette each time a line is coloured and never cached, so a change of the light or
// dark variant shows in the next colouring. UI thread only.
#pragma once

#include <QColor>
#include <QPalette>

namespace ferolt {

// Dark when the palette's text is lighter than its window background.
bool isDarkVariant(const QPalette& palette);

// Ordinary text: grey (86,86,86) in the light variant, (243,243,243) in the dark one.
QColor foregroundColour(const QPalette& palette);
// Red (244,67,54) in both variants.
QColor errorColour(const QPalette& palette);

// The same for the application's current palette.
QColor themeForeground();
QColor themeError();

}  // namespace ferolt
