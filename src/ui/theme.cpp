/*
 * Derives line colours from a palette, dark when its text is lighter than its window; the theme
 * functions reread the application's palette on every call.
 */
#include "ui/theme.h"

#include <QGuiApplication>

namespace ferolt {

bool isDarkVariant(const QPalette& palette) {
  return palette.color(QPalette::WindowText).lightness() >
         palette.color(QPalette::Window).lightness();
}

QColor foregroundColour(const QPalette& palette) {
  return isDarkVariant(palette) ? QColor(243, 243, 243) : QColor(86, 86, 86);
}

// The palette goes unused: every variant gets the same red.
QColor errorColour(const QPalette&) {
  return QColor(244, 67, 54);
}

QColor themeForeground() {
  return foregroundColour(QGuiApplication::palette());
}

QColor themeError() {
  return errorColour(QGuiApplication::palette());
}

}  // namespace ferolt
