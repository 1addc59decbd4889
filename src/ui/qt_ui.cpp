#include "ui/qt_ui.h"

#include <fmt/format.h>

#include <QApplication>
#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <QtGlobal>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/display_probe.h"
#include "ui/display_text.h"
#include "ui/fault_guard.h"
#include "ui/init_failure.h"
#include "ui/line_style.h"
#include "ui/monitor_window.h"
#include "ui/theme.h"
#include "ui/window_fit.h"

namespace ferolt {
namespace {

constexpr int kHiddenHumiditySize = 44;

// The application object keeps argc and argv for its whole life and may reorder argv.
struct AppArguments {
  std::vector<char> program, option, platform;
  int argc = 0;
  char* argv[4] = {};

  explicit AppArguments(const std::string& entry) {
    auto text = [](const std::string& s) {
      return std::vector<char>(s.c_str(), s.c_str() + s.size() + 1);
    };
    program = text("ferolt-monitor");
    option = text("-platform");
    platform = text(entry);
    argv[0] = program.data();
    argv[1] = option.data();
    argv[2] = platform.data();
    argc = 3;
  }
};

// Qt hands each posted event over under its own locks, which race checkers do not see
// (Qt is not built with them). Raising this count once an event is made, and reading it
// on the UI thread before an event is touched, shows them the hand-over.
std::atomic<std::uint64_t> postsMade{0};

void publishPost() {
  postsMade.fetch_add(1, std::memory_order_acq_rel);
}
void receivePost() {
  (void)postsMade.load(std::memory_order_acquire);
}

// One posted function on its way to the UI thread.
class PostedCall final : public QEvent {
 public:
  explicit PostedCall(std::function<void()> fn) : QEvent(type()), fn_(std::move(fn)) {}
  // Also when the event is dropped undelivered.
  ~PostedCall() override { receivePost(); }

  static QEvent::Type type() {
    static const auto registered = static_cast<QEvent::Type>(QEvent::registerEventType());
    return registered;
  }
  void run() { fn_(); }

 private:
  std::function<void()> fn_;
};

// Runs the posted functions on the UI thread until the loop has ended.
class PostTarget final : public QObject {
 public:
  PostTarget(QObject* parent, const std::atomic<bool>& loopEnded)
      : QObject(parent), loopEnded_(loopEnded) {}

  bool event(QEvent* e) override {
    receivePost();
    if (e->type() != PostedCall::type()) return QObject::event(e);
    if (!loopEnded_.load()) static_cast<PostedCall*>(e)->run();
    return true;
  }

 private:
  const std::atomic<bool>& loopEnded_;
};

// The platform Qt falls back to when the chosen one does not start (its display went
// away since it was probed): the window is then reported as not built, where Qt itself
// would abort the process.
constexpr std::string_view kStandInPlatform = "offscreen";

QtMessageHandler previousMessageHandler = nullptr;

// Qt's fatal errors would abort the process (a core dump); they end it through exit()
// instead, which runs the shutdown sequence (core/run_end.h).
void endOnFatalMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (previousMessageHandler != nullptr) previousMessageHandler(type, context, text);
  // The executable's exit() runs the end once, whichever threads call it.
  if (type == QtFatalMsg) std::exit(1);  // NOLINT(concurrency-mt-unsafe)
}

QLabel* makeLine(const char* text, int size) {
  auto* line = new QLabel(QString::fromUtf8(text));
  line->setAlignment(Qt::AlignCenter);
  setLineSize(line, size);
  setLineColour(line, themeForeground());
  return line;
}

}  // namespace

Result<std::unique_ptr<QtUI>> newQtUI() {
  // Qt aborts when its platform cannot start, so the platform is chosen and pinned first.
  Result<ChosenPlatform> platform = chooseDisplayPlatform(currentDisplayEnvironment());
  if (!platform) return uiInitFailure(platform.error().text());

  const std::string& entry = platform.value().entry;
  const std::string name = entry.substr(0, entry.find(':'));
  static const QtMessageHandler installed = qInstallMessageHandler(endOnFatalMessage);
  previousMessageHandler = installed;

  const ToolkitFaultGuard faultGuard;
  return catchUIInitFailure<std::unique_ptr<QtUI>>([&]() -> Result<std::unique_ptr<QtUI>> {
    static AppArguments arguments(entry + ";" + std::string(kStandInPlatform));
    auto* app = new QApplication(arguments.argc, arguments.argv);
    // Qt has its own connection now.
    platform.value().probeConnection.reset();
    if (QGuiApplication::platformName().compare(QString::fromStdString(name),
                                                Qt::CaseInsensitive) != 0) {
      return uiInitFailure(fmt::format("платформа \"{}\" не запустилась", name));
    }
    QApplication::setQuitOnLastWindowClosed(true);

    auto* window = new MonitorWindow();
    window->setWindowTitle(QString::fromUtf8(kWindowTitle));

    QLabel* tempText = makeLine(kSearchingText, kStatusSize);
    QLabel* humidityText = makeLine("", kHiddenHumiditySize);
    humidityText->hide();

    // The box is as big as its visible lines; a hidden line takes no room.
    auto* box = new QWidget();
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(tempText);
    column->addWidget(humidityText);

    // The box keeps its own size and sits in the middle of the content area. The
    // window's size is chosen here, once, to fit every state: the box, which changes with
    // the state, does not size it.
    auto* centre = new QGridLayout(window);
    centre->setContentsMargins(0, 0, 0, 0);
    centre->setSizeConstraint(QLayout::SetNoConstraint);
    centre->addWidget(box, 0, 0, Qt::AlignCenter);

    const WindowFit fit = fitWindow(std::max(column->spacing(), 0));
    window->setMinimumSize(fit.minimum);
    window->resize(fit.size);
    window->show();

    std::unique_ptr<QtUI> ui(new QtUI());
    ui->app = app;
    ui->window = window;
    ui->tempText = tempText;
    ui->humidityText = humidityText;
    ui->monitorWindow_ = window;
    ui->postTarget_ = new PostTarget(app, ui->loopEnded_);
    return ui;
  });
}

Result<std::unique_ptr<UI>> NewUI() {
  Result<std::unique_ptr<QtUI>> built = newQtUI();
  if (!built) return built.error();
  return std::unique_ptr<UI>(std::move(built).value());
}

QtUI::~QtUI() {
  delete window;
  delete app;
}

void QtUI::SetOnClosed(std::function<void()> fn) {
  monitorWindow_->setOnClosed(std::move(fn));
}

void QtUI::runOnUI(std::function<void()> fn) {
  auto* call = new PostedCall(std::move(fn));
  publishPost();
  // Posted events to one receiver are delivered in posting order; Qt deletes each one.
  QCoreApplication::postEvent(postTarget_, call);
}

void QtUI::Run() {
  QApplication::exec();
  loopEnded_.store(true);
  // The window goes away with the loop (after an interrupt it is still shown). The
  // events handled here only pass the hide on; posted functions no longer run.
  window->hide();
  QCoreApplication::processEvents();
}

void QtUI::EndLoop() {
  // exit() rather than quit(): quit() would close the window and run its callback.
  runOnUI([] { QCoreApplication::exit(0); });
}

}  // namespace ferolt
