#include "ui/window_fit.h"

#include <QFontMetricsF>
#include <QLabel>
#include <QString>
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <vector>

#include "core/report_decoding.h"
#include "ui/display_text.h"
#include "ui/line_style.h"

namespace ferolt {
namespace {

constexpr QSize kPreferredSize(400, 300);

// A line styled like the window's, never shown: it measures a text as those lines do.
class ProbeLine {
 public:
  explicit ProbeLine(int size) { setLineSize(&label_, size); }

  QFont font() const { return label_.font(); }
  QSize room(const QString& text) {
    label_.setText(text);
    return label_.sizeHint();
  }

 private:
  QLabel label_;
};

struct LineText {
  QString text;
  int size = 0;
};

// Each display state's visible lines, top first, at their widest. A measurement without
// humidity is the temperature line alone, so the one with humidity covers it.
std::vector<std::vector<LineText>> widestStates() {
  const auto status = [](const char* text, int size = kStatusSize) {
    return LineText{QString::fromUtf8(text), size};
  };
  const LineText temperature{
      QString::fromStdString(formatTemperature(widestReading(kTemperatureSize))), kTemperatureSize};
  const LineText humidity{QString::fromStdString(formatHumidity(widestReading(kHumiditySize))),
                          kHumiditySize};
  return {
      {status(kSearchingText)},
      {status(kWaitingText)},
      {temperature, humidity},
      {status(kDisconnectedText)},
      {status(kConnectionLostText), status(kSearchingShortText, kSearchingShortSize)},
  };
}

}  // namespace

// Only the number differs between readings. Its glyphs' advances are summed: measuring
// every text whole would take longer than building the window.
double widestReading(int size) {
  const QFontMetricsF metrics(ProbeLine(size).font());
  std::array<qreal, 128> advance{};
  for (char c : std::string_view("-.0123456789")) {
    advance[static_cast<unsigned char>(c)] = metrics.horizontalAdvance(QLatin1Char(c));
  }
  double widest = 0;
  qreal widestAdvance = -1;
  for (std::uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
    const std::uint8_t payload[] = {static_cast<std::uint8_t>(bits & 0xFF),
                                    static_cast<std::uint8_t>(bits >> 8)};
    const double value = processDataReport(payload).temperature;  // the humidity alike
    char number[16];
    const char* end =
        std::to_chars(number, std::end(number), value, std::chars_format::fixed, 1).ptr;
    qreal sum = 0;
    for (const char* c = number; c != end; ++c) sum += advance[static_cast<unsigned char>(*c)];
    if (sum > widestAdvance) {
      widestAdvance = sum;
      widest = value;
    }
  }
  return widest;
}

WindowFit fitWindow(int spacing) {
  QSize minimum(0, 0);
  for (const std::vector<LineText>& lines : widestStates()) {
    QSize box(0, -spacing);
    for (const LineText& line : lines) {
      const QSize room = ProbeLine(line.size).room(line.text);
      box = QSize(std::max(box.width(), room.width()), box.height() + spacing + room.height());
    }
    minimum = minimum.expandedTo(box);
  }
  return {minimum.expandedTo(kPreferredSize), minimum};
}

}  // namespace ferolt
