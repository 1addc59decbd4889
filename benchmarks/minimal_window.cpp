// The baseline for the window's memory: the smallest Qt Widgets program with a window
// like the monitor's (400 by 300, two centred text lines). It changes the first line's
// text five times a second, as the monitor refreshes its reading, and quits after the
// number of milliseconds given as its argument (default 3000).
#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <charconv>
#include <cstring>

int main(int argc, char** argv) {
  int lifetimeMs = 3000;
  if (argc > 1) std::from_chars(argv[1], argv[1] + std::strlen(argv[1]), lifetimeMs);

  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle("minimal");
  auto* column = new QVBoxLayout(&window);
  auto* first = new QLabel("22.81 °C");
  auto* second = new QLabel("59.04 %");
  first->setAlignment(Qt::AlignCenter);
  second->setAlignment(Qt::AlignCenter);
  column->addWidget(first);
  column->addWidget(second);
  window.resize(400, 300);
  window.show();

  int tick = 0;
  QTimer refresh;
  QObject::connect(&refresh, &QTimer::timeout, [&] {
    ++tick;
    first->setText(tick % 2 ? "22.82 °C" : "22.81 °C");
  });
  refresh.start(200);
  QTimer::singleShot(lifetimeMs, &app, &QApplication::quit);
  return app.exec();
}
