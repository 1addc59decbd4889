// Helpers for end-to-end tests of the real ferolt-monitor binary with the simulated
// sensor preloaded: the files that drive the sensor and record what the monitor did
// with it, the log line layout, the checks every run shares, which modules a run mapped,
// and a private X server for window runs.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "missing_component.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ferolt::e2e {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using support::Process;
using support::ProcessOptions;
using support::readFile;
using support::TempDir;
using support::waitForText;
using support::writeFile;

// Waits are generous, for a loaded two-core machine; the runs themselves are short.
inline constexpr milliseconds kWait{20000};

inline constexpr std::string_view kSensor = "/dev/hidraw0";
// A measurement report of 23.45 °C and 59.04 % humidity, and its log line.
inline constexpr std::string_view kMeasurement = "01 29 09 10 17";
inline constexpr std::string_view kReadingLine = "Температура: 23.45°C; Влажность: 59.04%";
inline constexpr std::string_view kResetLine =
    "Устройство переходит в режим сброса/DFU. Закрытие устройства.";
inline constexpr std::string_view kFinalLine = "Приложение закрыто";

// UTC+05:45 (Asia/Kathmandu) written as a POSIX rule, so no time zone database is needed:
// a clock read in UTC, or an offset of whole hours, shows in the minutes.
inline constexpr std::string_view kZone = "<+0545>-05:45";

// A valid write token: the prefix and 86 base64url characters.
inline const std::string kToken =
    "skv1_Zq3-Lx8_Tn0pWcV7yRb2Hs5kDf4Ug9Mj1Ae6Oi_Qh-Yt3Xw8Nz0Cv5Bm2Gl7Fr4Ks9Ep1Ia6Du3Jo8Wx0Tb_Q-";

inline Process start(const ProcessOptions& options) {
  auto started = Process::start(options);
  if (!started.ok()) {
    ADD_FAILURE() << started.error().text();
    std::abort();
  }
  return std::move(started).value();
}

inline std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  for (std::size_t nl; (nl = text.find('\n', begin)) != std::string_view::npos; begin = nl + 1) {
    out.emplace_back(text.substr(begin, nl - begin));
  }
  if (begin < text.size()) out.emplace_back(text.substr(begin));
  return out;
}

inline bool isDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "YYYY/MM/DD HH:MM:SS " at the start of a log line.
inline bool hasDatePrefix(std::string_view line) {
  if (line.size() < 20) return false;
  return isDigits(line.substr(0, 4)) && line[4] == '/' && isDigits(line.substr(5, 2)) &&
         line[7] == '/' && isDigits(line.substr(8, 2)) && line[10] == ' ' &&
         isDigits(line.substr(11, 2)) && line[13] == ':' && isDigits(line.substr(14, 2)) &&
         line[16] == ':' && isDigits(line.substr(17, 2)) && line[19] == ' ';
}

// The messages of log lines (the prefix removed); a line without the prefix fails.
inline std::vector<std::string> messages(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& line : splitLines(text)) {
    EXPECT_TRUE(hasDatePrefix(line)) << "no date prefix: " << line;
    out.push_back(hasDatePrefix(line) ? line.substr(20) : line);
  }
  return out;
}

// The messages other than readings, in order.
inline std::vector<std::string> withoutReadings(const std::vector<std::string>& msgs) {
  std::vector<std::string> out;
  for (const std::string& m : msgs) {
    if (!m.starts_with("Температура: ")) out.push_back(m);
  }
  return out;
}

inline std::size_t countOf(const std::vector<std::string>& items, std::string_view item) {
  std::size_t n = 0;
  for (const std::string& i : items) n += i == item ? 1 : 0;
  return n;
}

inline std::size_t occurrences(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

// Local time in this test process; tests that look at prefixes set the zone with useZone.
inline void useZone() {
  ::setenv("TZ", std::string(kZone).c_str(), 1);
  ::tzset();
}

inline std::string localText(std::time_t t, const char* format) {
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &local);
  return std::string(buf, n);
}

// The precise clock, as the monitor reads it: time() reads a coarse clock that can lag
// a few milliseconds behind and so fall in the previous second.
inline std::time_t nowSeconds() {
  return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

// Every line of `text` carries a local date and time between `from` and `to`.
inline void expectLocalPrefixes(std::string_view text, std::time_t from, std::time_t to) {
  std::vector<std::string> allowed;
  for (std::time_t t = from; t <= to; ++t) allowed.push_back(localText(t, "%Y/%m/%d %H:%M:%S "));
  for (const std::string& line : splitLines(text)) {
    bool found = false;
    for (const std::string& prefix : allowed) found = found || line.starts_with(prefix);
    EXPECT_TRUE(found) << "not local time between " << allowed.front() << "and " << allowed.back()
                       << ": " << line;
  }
}

// The log file names ferolt_DD.MM.YYYY_HH.MM.SS.log for the seconds from `from` to `to`.
inline std::vector<std::string> logFileNames(std::time_t from, std::time_t to) {
  std::vector<std::string> names;
  for (std::time_t t = from; t <= to; ++t) {
    names.push_back(localText(t, "ferolt_%d.%m.%Y_%H.%M.%S.log"));
  }
  return names;
}

inline std::vector<fs::path> filesIn(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) out.push_back(entry.path());
  return out;
}

inline mode_t modeOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The files that drive one process's simulated sensor and record what it did.
class SimFiles {
 public:
  explicit SimFiles(const TempDir& dir, std::string_view name = "sim")
      : scenario(dir.file(std::string(name) + ".scenario")),
        control(dir.file(std::string(name) + ".control")),
        events(dir.file(std::string(name) + ".events")) {}

  void setScenario(std::string_view text) const { ASSERT_TRUE(writeFile(scenario, text)); }

  // The sensor reporting 23.45 °C and 59.04 % every `ms` milliseconds.
  void sensorReportingEvery(int ms) const {
    setScenario("0 add " + std::string(kSensor) + "\n0 periodic " + std::string(kSensor) + " " +
                std::to_string(ms) + " " + std::string(kMeasurement) + "\n");
  }

  // Environment for the monitor: the scenario, the control FIFO and the event log.
  void addTo(ProcessOptions& options) const {
    options.env.emplace_back("FEROLT_SIM_SCENARIO", scenario.string());
    options.env.emplace_back("FEROLT_SIM_CONTROL", control.string());
    options.env.emplace_back("FEROLT_SIM_LOG", events.string());
  }

  std::string eventText() const { return readFile(events); }
  std::vector<std::string> eventLines() const { return splitLines(eventText()); }

  // Runs one step in the running process through the control FIFO.
  bool send(std::string_view step) const {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    int fd = -1;
    // The process opens its end when it loads; until then there is no reader.
    while ((fd = ::open(control.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
    const std::string line = std::string(step) + "\n";
    const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return ok;
  }
  // The sensor announces a reset (command 0xF0).
  bool announceReset() const { return send("report " + std::string(kSensor) + " 04 f0"); }

  // Every handle opened was closed exactly once, no call used a dead handle, and the
  // library was shut down (once) exactly when `libraryShutDown`.
  void expectHandlesClosed(bool libraryShutDown = true) const {
    std::map<std::string, int> open;
    int exits = 0;
    std::string counters;
    const std::vector<std::string> lines = eventLines();
    for (const std::string& line : lines) {
      if (line.starts_with("open ")) ++open[line.substr(5)];
      if (line.starts_with("close ")) --open[line.substr(6)];
      if (line == "exit") ++exits;
      if (line.starts_with("counters ")) counters = line + " ";
      EXPECT_FALSE(line.starts_with("bad-")) << line;
    }
    for (const auto& [path, stillOpen] : open) {
      EXPECT_EQ(stillOpen, 0) << "opens minus closes of " << path << "\n" << eventText();
    }
    if (!libraryShutDown) {
      EXPECT_EQ(exits, 0) << eventText();
      return;
    }
    ASSERT_EQ(exits, 1) << eventText();
    for (const char* word : {" exits=1 ", " openHandles=0 ", " badCloses=0 ", " badCalls=0 "}) {
      EXPECT_NE(counters.find(word), std::string::npos) << word << " in " << counters;
    }
  }

  fs::path scenario;
  fs::path control;
  fs::path events;
};

// Options for a run of the monitor: local time zone set, the sensor's files given.
inline ProcessOptions monitor(const SimFiles& sim, std::vector<std::string> args) {
  ProcessOptions options;
  options.args = std::move(args);
  options.env.emplace_back("TZ", std::string(kZone));
  options.unsetEnv = {"FEROLT_CLOUD_TOKEN", "FEROLT_CLOUD_URL", "FEROLT_CLOUD_DEVICE",
                      "FEROLT_CLOUD_PERIOD"};
  sim.addTo(options);
  return options;
}

// Start-up, modules included, is over once the readings are being logged.
inline void awaitReadings(Process& p) {
  ASSERT_TRUE(support::waitUntil([&] { return occurrences(p.out(), kReadingLine) >= 2; }, kWait))
      << p.out() << p.err();
}

// The run ends with status 0 through the shutdown sequence.
inline void expectClosed(Process& p) {
  const support::ExitStatus status = p.wait(kWait);
  EXPECT_EQ(status.code, 0) << support::describe(status) << "\n" << p.err();
  EXPECT_EQ(messages(p.out()).back(), kFinalLine);
}

// Ends a console run: the sensor announces a reset.
inline void endConsoleRun(const SimFiles& sim, Process& p) {
  ASSERT_TRUE(sim.announceReset());
  expectClosed(p);
}

// The closing line ends the messages, and comes once.
inline void expectClosingLineLast(const std::vector<std::string>& msgs) {
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back(), kFinalLine);
  EXPECT_EQ(countOf(msgs, std::string(kFinalLine)), 1u);
}

// A window run: readings logged every 0.2 s to a log file in `logDir`. The caller adds
// the display.
inline ProcessOptions windowRun(const SimFiles& sim, const fs::path& logDir) {
  ProcessOptions options = monitor(sim, {"-period", "0.2", "-path", logDir.string()});
  options.unsetEnv.insert(options.unsetEnv.end(),
                          {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR"});
  return options;
}

// A window run ended through the shutdown sequence, in window mode all along: status 0,
// the closing line last, once, in standard output and in the log file alike, and the
// sensor closed and its library shut down.
inline void expectWindowRunShutDown(Process& p, const SimFiles& sim, const fs::path& logDir) {
  const support::ExitStatus status = p.wait(kWait);
  ASSERT_EQ(status.code, 0) << support::describe(status) << "\n" << p.err();
  const std::vector<std::string> msgs = messages(p.out());
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.front(), "Период записи: 0.2 секунд");
  expectClosingLineLast(msgs);
  EXPECT_EQ(p.out().find("Ошибка"), std::string::npos) << p.out();
  const std::vector<fs::path> logs = filesIn(logDir);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(readFile(logs.front()), p.out());
  sim.expectHandlesClosed();
}

// A FIFO for the monitor's standard output that nobody reads, like a terminal paused
// with Ctrl+S. The test holds its reading end open, so the monitor's open of it does not
// wait, and shrinks its buffer to one page, so the monitor's first lines fill it.
class UnreadFifo {
 public:
  explicit UnreadFifo(fs::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) return;
    reader_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader_ >= 0) size_ = ::fcntl(reader_, F_SETPIPE_SZ, 4096);
  }
  ~UnreadFifo() {
    if (reader_ >= 0) ::close(reader_);
  }
  UnreadFifo(const UnreadFifo&) = delete;
  UnreadFifo& operator=(const UnreadFifo&) = delete;

  bool ok() const { return size_ > 0; }
  const fs::path& path() const { return path_; }
  // Too little room is left for one more log line.
  bool full() const {
    int pending = 0;
    return ::ioctl(reader_, FIONREAD, &pending) == 0 && pending > size_ - 128;
  }

 private:
  fs::path path_;
  int reader_ = -1;
  int size_ = -1;
};

// With a log period that divides a second, the whole seconds between the first and the
// last reading of `text` hold one reading per slot, none twice. A line is stamped when it
// is written, which may be a while after the recorder took its slot's end: a line can fall
// into a later second than its slot. The recorder takes slot ends in order, each after the
// previous line was written, and the next one it waits for ends after it took the last;
// so of the lines stamped in a run of whole seconds, all but the first two come from slots
// that end inside it, after its start: at most one line more than it has slots. A loaded
// machine may stall the monitor past a slot end now and then, and the recorder then skips
// that slot by design (seen: 4 of 400 while a disk-bound job ran, 10 of 200 under the
// thread sanitizer on two busy cores, 41 of 300 with a busy loop on every processor), so
// up to half the slots may be missed; a recorder held up by the console misses every slot.
// `from` and `to` bound the run.
inline void expectOneReadingPerSlot(std::string_view text, std::time_t from, std::time_t to,
                                    std::size_t slotsPerSecond) {
  std::map<std::string, std::size_t> readings;  // by the prefix, which ends in the second
  for (const std::string& line : splitLines(text)) {
    if (hasDatePrefix(line) && line.substr(20) == kReadingLine) ++readings[line.substr(0, 20)];
  }
  std::vector<std::size_t> perSecond;
  for (std::time_t t = from; t <= to; ++t) {
    perSecond.push_back(readings[localText(t, "%Y/%m/%d %H:%M:%S ")]);
  }
  const auto some = [](std::size_t n) { return n > 0; };
  const auto first = std::find_if(perSecond.begin(), perSecond.end(), some);
  const auto last = std::find_if(perSecond.rbegin(), perSecond.rend(), some).base();
  ASSERT_GE(last - first, 3) << "fewer than three seconds of readings";
  // The whole seconds: the first and the last second of readings are partly outside the run.
  const std::vector<std::size_t> whole(first + 1, last - 1);
  std::string counts;
  for (std::size_t n : whole) counts += std::to_string(n) + " ";
  std::size_t lines = 0;
  for (std::size_t begin = 0; begin < whole.size(); ++begin) {
    std::size_t inRun = 0;
    for (std::size_t end = begin; end < whole.size(); ++end) {
      inRun += whole[end];
      const std::size_t slots = (end - begin + 1) * slotsPerSecond;
      EXPECT_LE(inRun, slots + 1) << "a slot logged twice: seconds " << begin << " to " << end
                                  << " of " << counts;
    }
    lines += whole[begin];
  }
  const std::size_t slots = whole.size() * slotsPerSecond;
  EXPECT_LE(slots - std::min(lines, slots), slots / 2)
      << "readings in the whole seconds of the run: " << counts;
}

// A run with a log period of 0.01 s whose standard output is `console`: once the console
// is full, the log file in `logDir` keeps growing, a line a slot, for three seconds' worth
// of slots; then `endRun` ends the run through the shutdown sequence (a shutdown that
// waited for the console would never end: nobody reads it), with status 0, nothing on
// standard error and the closing line last in the file. `from` is the start.
inline void expectTheFileOutrunsAFullConsole(Process& p, const UnreadFifo& console,
                                             const fs::path& logDir, std::time_t from,
                                             const std::function<bool()>& endRun) {
  ASSERT_TRUE(support::waitUntil([&] { return console.full() || !p.running(); }, kWait)) << p.err();
  ASSERT_TRUE(p.running()) << p.err();
  const auto logFile = [&] { return filesIn(logDir).at(0); };
  const auto readingsInFile = [&] { return occurrences(readFile(logFile()), kReadingLine); };
  const std::size_t atFull = readingsInFile();
  EXPECT_TRUE(support::waitUntil([&] { return readingsInFile() >= atFull + 300; }, kWait))
      << "the file stood still after the console filled: " << readingsInFile() - atFull
      << " readings since";
  EXPECT_TRUE(console.full());

  ASSERT_TRUE(endRun());
  const support::ExitStatus status = p.wait(kWait);
  ASSERT_FALSE(status.timedOut) << "the shutdown waited for the console";
  ASSERT_EQ(status.code, 0) << support::describe(status) << "\n" << p.err();
  EXPECT_EQ(p.err(), "");
  const std::string text = readFile(logFile());
  expectClosingLineLast(messages(text));
  expectOneReadingPerSlot(text, from, nowSeconds(), 100);
}

// The token, or any piece of 8 characters of it, nowhere in `text`.
inline void expectNoToken(std::string_view text, std::string_view where) {
  const std::string_view token = kToken;
  for (std::size_t at = 0; at + 8 <= token.size(); ++at) {
    ASSERT_EQ(text.find(token.substr(at, 8)), std::string_view::npos)
        << "the write token shows in " << where << ":\n"
        << text;
  }
}

// The files mapped into process `pid`, by path.
inline std::set<std::string> mappedFiles(pid_t pid) {
  std::set<std::string> files;
  for (const std::string& line : splitLines(readFile("/proc/" + std::to_string(pid) + "/maps"))) {
    const std::size_t path = line.find('/');
    if (path != std::string::npos) files.insert(line.substr(path));
  }
  return files;
}

// The mapped files whose name starts with `prefix`.
inline std::vector<std::string> mapped(const std::set<std::string>& files,
                                       std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& file : files) {
    if (fs::path(file).filename().string().starts_with(prefix)) out.push_back(file);
  }
  return out;
}

// What a run in each mode must and must not have mapped.
struct ExpectedModules {
  bool window;
  bool cloud;
};

// Process `pid` maps Qt and the window module exactly when `expected.window`, libcurl and
// the cloud module exactly when `expected.cloud`, and a module it maps comes from
// `moduleDir` (the executable's own directory).
inline void expectMapped(pid_t pid, ExpectedModules expected, const fs::path& moduleDir) {
  const std::set<std::string> files = mappedFiles(pid);
  ASSERT_FALSE(files.empty());
  const struct {
    std::string_view prefix;
    bool wanted;
  } checks[] = {
      {"libQt6", expected.window},
      {"libferolt-ui.so", expected.window},
      {"libcurl", expected.cloud},
      {"libferolt-cloud.so", expected.cloud},
  };
  for (const auto& check : checks) {
    EXPECT_EQ(mapped(files, check.prefix).empty(), !check.wanted)
        << check.prefix << (check.wanted ? " is not mapped" : " is mapped");
  }
  for (std::string_view module : {"libferolt-ui.so", "libferolt-cloud.so"}) {
    for (const std::string& file : mapped(files, module)) {
      EXPECT_EQ(fs::path(file), moduleDir / module);
    }
  }
}

// A private Xvfb on a display number it picks itself (-displayfd writes it), with a
// private runtime directory for its clients; the server is stopped with the object. Like
// a bare server (xvfb-run, a kiosk's xinit) it resets when its last client leaves and
// refuses a client meanwhile: the monitor is often its only client, so its window build
// is tried here as such a server meets it (the display probe's connection is held until
// Qt has its own).
class XServer {
 public:
  // The running server. Without Xvfb the error says so and the test skips with
  // SKIP_WITHOUT_COMPONENT; a server that starts but does not come up also fails the test.
  static Result<XServer> start(std::string_view screen = "640x480x24") {
    ProcessOptions options;
    options.program = "Xvfb";
    options.args = {"-displayfd", "1", "-screen", "0", std::string(screen), "-nolisten", "tcp"};
    options.preloadSim = false;
    Result<Process> started = Process::start(options);
    if (!started) return Error("no Xvfb (package xvfb): " + started.error().text());
    Process& xvfb = started.value();
    support::waitUntil(
        [&] { return xvfb.out().find('\n') != std::string::npos || !xvfb.running(); }, kWait);
    const std::string number = xvfb.out().substr(0, xvfb.out().find('\n'));
    if (!xvfb.running() || number.empty() || !isDigits(number)) {
      ADD_FAILURE() << "Xvfb did not come up: " << xvfb.out() << xvfb.err();
      return Error("Xvfb did not come up");
    }
    return XServer(std::move(started).value(), ":" + number);
  }

  XServer(XServer&&) = default;
  XServer& operator=(XServer&&) = delete;
  ~XServer() { (void)stop(); }

  // Ends the server, as a logout (SIGTERM) or a crash (SIGKILL) ends it under its
  // clients; false when it had already ended.
  bool stop(int signal = SIGTERM) {
    if (!xvfb_.sendSignal(signal)) return false;
    xvfb_.wait(kWait);
    return true;
  }

  const std::string& display() const { return display_; }
  pid_t pid() const { return xvfb_.pid(); }

  // Makes `options` a client of this server only: no Wayland, no forced Qt platform.
  void addTo(ProcessOptions& options) const {
    options.env.emplace_back("DISPLAY", display_);
    options.env.emplace_back("XDG_RUNTIME_DIR", runtime_->path().string());
    options.unsetEnv.insert(options.unsetEnv.end(), {"WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
  }

 private:
  XServer(Process xvfb, std::string display)
      : xvfb_(std::move(xvfb)),
        display_(std::move(display)),
        runtime_(std::make_unique<TempDir>()) {
    // Qt wants its runtime directory private to the user.
    fs::permissions(runtime_->path(), fs::perms::owner_all);
  }

  Process xvfb_;
  std::string display_;
  std::unique_ptr<TempDir> runtime_;
};

// Runs `options` in window mode on a private X server (without Xvfb the test skips): it
// maps the window module from `moduleDir` and not the cloud upload, logs no error, and
// SIGTERM ends it through the shutdown sequence.
inline void checkWindowRun(ProcessOptions options, const fs::path& moduleDir) {
  auto xserver = XServer::start();
  if (!xserver) SKIP_WITHOUT_COMPONENT() << xserver.error().text();
  xserver.value().addTo(options);
  Process p = start(options);
  awaitReadings(p);
  expectMapped(p.pid(), {.window = true, .cloud = false}, moduleDir);
  ASSERT_TRUE(p.sendSignal(SIGTERM));
  expectClosed(p);
  EXPECT_EQ(p.out().find("Ошибка"), std::string::npos) << p.out();
}

}  // namespace ferolt::e2e
