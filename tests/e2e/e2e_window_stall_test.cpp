// Window runs whose surroundings do not play along: a display that stops answering once
// the window is up (a stopped X server, as a frozen compositor or a hung remote display
// does), and a run started with hangups ignored (nohup). Either way a terminate request
// ends the run through the shutdown sequence: status 0, "Приложение закрыто" last, the
// sensor closed and its library shut down once.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <optional>
#include <string>

#include "e2e/e2e_support.h"
#include "support/x_client.h"

namespace ferolt::e2e {
namespace {

using support::waitUntil;

constexpr std::string_view kTitle = "Монитор FEROLT-1";
// A measurement report of 23.46 °C and 59.04 %, one hundredth above kMeasurement.
constexpr std::string_view kOtherMeasurement = "01 2a 09 10 17";

// Whether process `pid` ignores `signal` (SIG_IGN), from its status in /proc.
bool ignores(pid_t pid, int signal) {
  for (const std::string& line : splitLines(readFile("/proc/" + std::to_string(pid) + "/status"))) {
    if (line.starts_with("SigIgn:")) {
      const std::uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
      return ((mask >> (signal - 1)) & 1) != 0;
    }
  }
  return false;
}

// Where the main thread of `pid` sleeps in the kernel ("0" when it runs).
std::string wchan(pid_t pid) {
  return readFile(fmt::format("/proc/{}/wchan", pid));
}

// The main thread of `pid` waits on a lock or condition (a futex): on the window's thread,
// which polls when idle in its loop, a wait for the display's reply.
bool waitsOnALock(pid_t pid) {
  return wchan(pid).starts_with("futex");
}

// Stops a process (SIGSTOP) for as long as it lives, then lets it go on.
class Stopped {
 public:
  explicit Stopped(pid_t pid) : pid_(pid), ok_(pid > 0 && ::kill(pid, SIGSTOP) == 0) {}
  ~Stopped() {
    if (ok_) ::kill(pid_, SIGCONT);
  }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;
  bool ok() const { return ok_; }

 private:
  pid_t pid_;
  bool ok_;
};

class WindowRunStall : public ::testing::Test {
 protected:
  void SetUp() override {
    useZone();
    auto started = XServer::start();
    if (!started) SKIP_WITHOUT_COMPONENT() << started.error().text();
    xserver_.emplace(std::move(started).value());
    sim.sensorReportingEvery(100);
  }

  ProcessOptions options() const {
    ProcessOptions o = windowRun(sim, logDir());
    xserver_->addTo(o);
    return o;
  }
  fs::path logDir() const { return dir.file("logs"); }

  // The run's window is shown on the test's display.
  void awaitWindow(Process& p) {
    auto connected = support::XClient::connect(xserver_->display());
    ASSERT_TRUE(connected) << connected.error().text();
    support::XClient& x = *connected.value();
    ASSERT_TRUE(waitUntil([&] { return x.windowOf(p.pid(), kTitle) != 0 || !p.running(); }, kWait))
        << x.describeWindows() << p.out() << p.err();
    ASSERT_TRUE(p.running()) << p.out() << p.err();
  }

  TempDir dir;
  SimFiles sim{dir};
  std::optional<XServer> xserver_;
};

// The window's thread is stuck in a round trip to the stopped display (a repaint for a new
// reading), so the request cannot end the loop: the run ends through the shutdown
// sequence all the same, a couple of seconds later.
TEST_F(WindowRunStall, ATerminateRequestEndsARunWhoseDisplayDoesNotAnswer) {
  ProcessOptions o = options();
  Process p = start(o);
  ASSERT_NO_FATAL_FAILURE(awaitWindow(p));
  awaitReadings(p);
  const Stopped display(xserver_->pid());
  ASSERT_TRUE(display.ok()) << "the X server of " << xserver_->display() << " was not stopped";
  ASSERT_TRUE(sim.send("report " + std::string(kSensor) + " " + std::string(kOtherMeasurement)));
  // A kernel that hides where threads sleep leaves the stage unseen: the request then
  // comes at some moment after the new reading.
  if (!waitUntil([&] { return waitsOnALock(p.pid()) || !p.running(); }, kWait)) {
    RecordProperty("stage", "the window's thread not seen waiting: " + wchan(p.pid()));
  }
  ASSERT_TRUE(p.sendSignal(SIGTERM));
  expectWindowRunShutDown(p, sim, logDir());
}

// Started under nohup: a hangup changes nothing, the readings go on; a terminate request
// still ends the run.
TEST_F(WindowRunStall, AHangupIgnoredAtStartStaysIgnored) {
  ProcessOptions o = options();
  o.args.insert(o.args.begin(), o.program);
  o.program = "nohup";
  Process p = start(o);
  awaitReadings(p);
  EXPECT_TRUE(ignores(p.pid(), SIGHUP));
  ASSERT_TRUE(p.sendSignal(SIGHUP));
  const std::size_t readings = occurrences(p.out(), kReadingLine);
  ASSERT_TRUE(waitUntil(
      [&] { return occurrences(p.out(), kReadingLine) >= readings + 5 || !p.running(); }, kWait))
      << p.out() << p.err();
  ASSERT_TRUE(p.running()) << p.out() << p.err();
  EXPECT_EQ(p.out().find(kFinalLine), std::string::npos) << p.out();
  ASSERT_TRUE(p.sendSignal(SIGTERM));
  expectWindowRunShutDown(p, sim, logDir());
}

}  // namespace
}  // namespace ferolt::e2e
