// ferolt-monitor: start-up, the run, and shutdown. Wires the acquisition core, the
// cloud upload and the window together; the subsystems hold all the logic.
//
// Threads: the main thread (start-up, then the window's loop or the wait for the stop
// signal, then shutdown); the console writer (from log set-up, never joined); one
// recorder per sink (never joined); the UI refresher (window mode); the reading loop.
// Shutdown waits for exactly the last two. In window mode a quit-requests thread takes
// interrupt, terminate and hangup requests (core/quit_requests.h). When a request comes
// before the window's loop runs, or the loop does not end soon after one, or the window's
// display goes away, shutdown runs on the thread that ends the run, with whatever exists
// by then.
//
// The window and the cloud upload are modules beside the executable (core/module.h),
// loaded only by a run that uses them.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_upload.h"
#include "core/build_fault.h"
#include "core/config.h"
#include "core/console_writer.h"
#include "core/device_state.h"
#include "core/log_setup.h"
#include "core/logger.h"
#include "core/module.h"
#include "core/quit_requests.h"
#include "core/reader.h"
#include "core/recorder.h"
#include "core/run_end.h"
#include "core/sample.h"
#include "core/sensor_link.h"
#include "core/stop_signal.h"
#include "core/wait_group.h"
#include "ui/init_failure.h"
#include "ui/message_box.h"
#include "ui/ui.h"
#include "ui/ui_refresher.h"

namespace ferolt {
namespace {

constexpr std::string_view kFallbackMessage =
    "Не удалось запустить графический интерфейс.\n"
    "Приложение продолжит работу в консольном режиме.\n\n"
    "Для выхода нажмите Ctrl+C в терминале.";
// How long a request that has asked the window's loop to end waits for it to return before
// it ends the run itself: a display that does not answer (a stopped X server, a frozen
// compositor) would hold the loop for ever.
constexpr std::chrono::seconds kLoopEndWait{2};
// The longest shutdown waits for a console that takes writes but is slow to show the last
// lines (a loaded machine); one that takes none is left at once (core/console_writer.h).
constexpr std::chrono::seconds kConsoleGrace{2};

// A descriptor 0-2 that the process was started without would be handed to the next file
// opened, the log file among them, and console writes would then land in that file.
void keepStandardDescriptorsTaken() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened > fd) {
      (void)::dup2(opened, fd);
      (void)::close(opened);
    }
  }
}

void writeStderr(std::string_view text) {
  FdWriter err(STDERR_FILENO);
  (void)err.write(text);
}

// A configuration error line: plain, without the date prefix.
int configError(std::string_view prefix, const Error& error) {
  writeStderr(fmt::format("{}{}\n", prefix, error.text()));
  return 2;
}

// Sends the bootloader command once; the log still writes to standard error.
int runBootloaderMode() {
  if (Status err = sendBootloaderCommand()) {
    logf("Ошибка: {}", err->text());
    return 1;
  }
  return 0;
}

// The window module's NewUI. A module that cannot be loaded fails as the window would.
Result<std::unique_ptr<UI>> newWindow() {
  auto entry = loadModuleEntry<decltype(NewUI)>(kWindowModuleFile, kWindowModuleEntry);
  if (!entry) return uiInitFailure(entry.error().text());
  return entry.value()();
}

// Everything a monitoring run shares, made right after log set-up. Never destroyed: the
// recorders may outlive main.
struct Run {
  StopSignal stop;
  DeviceState state;
  LatestMeasurement latest;
  WaitGroup waitedThreads;
  // Held to start a waited thread; the shutdown passes it once the stop has fired, so no
  // thread starts after the shutdown began waiting.
  std::mutex threadStart;
  std::vector<SampleChannelPtr> recorderChannels;
  std::unique_ptr<UI> ui;            // none in console mode
  std::unique_ptr<LogFile> logFile;  // none with -silent
  // With the log file; never destroyed: its write may never return.
  ConsoleWriter* console = nullptr;
  QuitRequests* quitRequests = nullptr;  // window mode only
};

// Starts `body` on a thread that shutdown waits for, unless the run is ending already.
void startWaitedThread(Run& run, std::function<void()> body) {
  const std::lock_guard lock(run.threadStart);
  if (run.stop.fired()) return;
  run.waitedThreads.add();
  std::thread(std::move(body)).detach();
}

// The shutdown sequence. It runs once, on the thread that ends the run: the main thread
// after the loop or the wait, the quit-requests thread on a request before the loop, or
// the thread on which Qt ends the process (core/run_end.h), at any stage of start-up, or
// the quit-requests thread when the loop did not end on request. So it touches no window
// and waits only for the threads started by then. Its status is 1 after a fault on the
// window's builder, else 0.
int shutDown(Run& run) {
  run.stop.requestStop();
  { const std::lock_guard pass(run.threadStart); }
  run.waitedThreads.wait();
  run.state.clearDevice();
  (void)shutdownLibrary();
  const int status = reportBuildFault();
  // Later lines (a recorder's, start-up's) are dropped, never written after it or to a
  // reused descriptor.
  Logger::process().printLast("Приложение закрыто");
  if (run.logFile) {
    run.logFile->close();
    // The console that reads gets the closing line; a blocked one is left.
    (void)run.console->flush(realClock(), realClock().steadyNow() + kConsoleGrace);
  }
  return status;
}

int runMonitor(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  ParseOutcome parsed = parseCommandLine(args);
  if (parsed.status == ParseStatus::Help) {
    writeStderr(parsed.diagnostics);
    return 0;
  }
  if (parsed.status == ParseStatus::Error) {
    writeStderr(parsed.diagnostics);
    return 2;
  }
  const Options& options = parsed.options;

  if (options.bootloader) return runBootloaderMode();

  Result<std::int64_t> logPeriod = validatePeriod(options.period);
  if (!logPeriod) return configError("Ошибка: ", logPeriod.error());

  Result<CloudSettings> resolved = resolveCloudSettings(options);
  if (!resolved) return configError("Ошибка: ", resolved.error());
  const CloudSettings& cloud = resolved.value();

  std::int64_t cloudPeriod = 0;
  std::unique_ptr<CloudUpload> upload;
  if (cloud.uploadOn) {
    Result<std::int64_t> period = validatePeriod(cloud.periodSeconds);
    if (!period) return configError("Ошибка cloud-period: ", period.error());
    cloudPeriod = period.value();
    auto entry = loadModuleEntry<decltype(NewCloudUpload)>(kCloudModuleFile, kCloudModuleEntry);
    if (!entry) return configError("Ошибка cloud-настроек: ", entry.error());
    auto built = entry.value()(cloud.baseUrl, cloud.deviceId, cloud.writeToken);
    if (!built) return configError("Ошибка cloud-настроек: ", built.error());
    upload = std::move(built).value();
  }
  const std::int64_t shortestPeriod =
      deviceSamplePeriod(logPeriod.value(), cloudPeriod, cloud.uploadOn);

  // In window mode a request from log set-up on ends the run through its shutdown; one
  // that comes before the run's end exists waits for it.
  QuitRequests* const quitRequests = options.cli ? nullptr : QuitRequests::start();

  // Log set-up.
  std::unique_ptr<LogFile> logFile;
  ConsoleWriter* console = nullptr;
  if (options.silent) {
    Logger::process().discardAll();
  } else {
    std::string filePath = logFileName(realClock().wallNow());
    if (!options.path.empty()) {
      if (Status err = makeDirectories(options.path)) {
        logf("Ошибка создания директории лога: {}", err->text());
        return 1;
      }
      filePath = joinPath(options.path, filePath);
    }
    auto opened = LogFile::open(filePath);
    if (!opened) {
      logf("Ошибка открытия файла лога: {}", opened.error().text());
      return 1;
    }
    logFile = std::move(opened.value());
    console = new ConsoleWriter(std::make_unique<FdWriter>(STDOUT_FILENO));
    Logger::process().setOutput(std::make_shared<LogOutput>(logFile->writer(), *console));
  }

  Run& run = *new Run();
  run.logFile = std::move(logFile);
  run.console = console;
  run.quitRequests = quitRequests;
  // From here on every end of the process, Qt's own included, runs the shutdown sequence.
  setRunEnd([&run] { return shutDown(run); });
  if (quitRequests != nullptr) quitRequests->setAction(finishRun);

  logf("Период записи: {:.1f} секунд\n", options.period);
  if (cloud.uploadOn) {
    logf("Skivra запись включена: URL {}, device_id {}, период {:.1f} секунд\n", upload->ShownUrl(),
         cloud.deviceId, cloud.periodSeconds);
    if (std::chrono::nanoseconds(cloudPeriod) < kCloudPostTimeout) {
      logf(
          "Предупреждение: cloud-period ({:.1f} с) меньше таймаута запроса ({:.0f} с); при "
          "недоступности сервера отправки могут не успевать\n",
          cloud.periodSeconds, std::chrono::duration<double>(kCloudPostTimeout).count());
    }
  }

  run.recorderChannels.push_back(
      startPeriodicSampleRecorder(run.stop, run.state, logPeriod.value(), logSensorSample));
  if (upload) {
    run.recorderChannels.push_back(
        startPeriodicSampleRecorder(run.stop, run.state, cloudPeriod, upload->CloudSink()));
  }

  if (!options.cli) {
    Result<std::unique_ptr<UI>> built = newWindow();
    if (built) {
      run.ui = std::move(built).value();
      run.ui->SetOnClosed([&run] { run.stop.requestStop(); });
    } else {
      // Console mode: an interrupt ends the process at once again.
      if (run.quitRequests != nullptr) run.quitRequests->stopHandling();
      logf("Ошибка создания UI: {}, переключение в CLI режим", built.error().text());
      // A run that is ending already starts nothing new.
      if (!runEnding()) (void)showSystemDialog(kWindowTitle, kFallbackMessage);
    }
  }
  UI* const ui = run.ui.get();

  if (ui != nullptr) {
    startWaitedThread(run, [&run, ui] {
      runUiRefresher(run.waitedThreads, run.state, run.latest, *ui, run.stop);
    });
  }
  ReaderContext reader{
      .waitedThreads = run.waitedThreads,
      .state = run.state,
      .stop = run.stop,
      .quiet = options.silent,
      .shortestPeriodNs = shortestPeriod,
      .showDisconnected = ui != nullptr ? std::function<void()>([ui] { ui->ShowDisconnected(); })
                                        : std::function<void()>(),
      .showConnectionLost = ui != nullptr
                                ? std::function<void()>([ui] { ui->ShowConnectionLost(); })
                                : std::function<void()>(),
      .latest = run.latest,
      .recorderChannels = run.recorderChannels,
      .clock = realClock(),
  };
  startWaitedThread(
      run, [reader = std::move(reader)]() mutable { readDeviceReports(std::move(reader)); });

  if (ui != nullptr) {
    // A request from now on ends the loop, and the shutdown follows here; a loop that has
    // not returned by the wait's end leaves the shutdown to the request's thread (and a
    // finishRun that comes second only waits for the process to end).
    if (run.quitRequests != nullptr) {
      run.quitRequests->setAction([ui] {
        ui->EndLoop();
        realClock().sleepFor(kLoopEndWait);
        finishRun();
      });
    }
    if (!runEnding()) ui->Run();
  } else {
    run.stop.wait();
  }
  finishRun();
}

}  // namespace
}  // namespace ferolt

// Our code throws nothing; only a failed allocation could, and it ends the process.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  ferolt::keepStandardDescriptorsTaken();
  // A console that has gone away (a closed pipe) only makes its writes fail; the log
  // file keeps every line and the run goes on.
  std::signal(SIGPIPE, SIG_IGN);
  // A monitoring run ends in finishRun; the ends before it (help, configuration and log
  // set-up errors, bootloader mode) come back here.
  ferolt::endProcess(ferolt::runMonitor(argc, argv));
}
