// Window mode of the real binary on a private Xvfb display: the window shows up and the
// run ends through the shutdown sequence when the window is closed, on SIGINT, on
// SIGTERM and when the X server goes away; a reset announcement makes it search again
// instead. The test talks to the X server as a client of its own (support::XClient) and
// saves a screenshot of the window.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <optional>

#include "e2e/e2e_support.h"
#include "support/x_client.h"

namespace ferolt::e2e {
namespace {

using support::waitUntil;
using ::testing::Contains;
using Window = support::XWindow;

constexpr std::string_view kTitle = "Монитор FEROLT-1";
// A close is taken in at once; only one that is lost waits this long.
constexpr std::chrono::seconds kCloseWait{30};

// --- PNG, written with stored (uncompressed) deflate blocks --------------------------

std::uint32_t crc32(std::string_view bytes) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void putBig32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void putChunk(std::string& out, std::string_view type, std::string_view data) {
  putBig32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type) + std::string(data);
  out += body;
  putBig32(out, crc32(body));
}

// `rgb` holds height rows of width pixels, three bytes each.
std::string encodePng(int width, int height, const std::string& rgb) {
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw += '\0';  // no filter
    raw.append(rgb, static_cast<std::size_t>(y) * width * 3, static_cast<std::size_t>(width) * 3);
  }
  std::string zlib = "\x78\x01";
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  for (std::size_t at = 0; at < raw.size() || at == 0; at += 65535) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    zlib += static_cast<char>(at + n >= raw.size() ? 1 : 0);
    zlib += static_cast<char>(n & 0xFF);
    zlib += static_cast<char>(n >> 8);
    zlib += static_cast<char>(~n & 0xFF);
    zlib += static_cast<char>((~n >> 8) & 0xFF);
    zlib.append(raw, at, n);
  }
  putBig32(zlib, (b << 16) | a);

  std::string header;
  putBig32(header, static_cast<std::uint32_t>(width));
  putBig32(header, static_cast<std::uint32_t>(height));
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, no interlace
  std::string png = "\x89PNG\r\n\x1a\n";
  putChunk(png, "IHDR", header);
  putChunk(png, "IDAT", zlib);
  putChunk(png, "IEND", "");
  return png;
}

// The window's content as a PNG file.
bool screenshot(support::XClient& x, Window w, const fs::path& file) {
  const std::optional<support::RgbImage> image = x.capture(w);
  if (!image) return false;
  const std::string png = encodePng(image->width, image->height, image->rgb);
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << png;
  return fs::file_size(file) == png.size();
}

// --- the fixture: a private X server and the monitor on it -----------------------------

class WindowMode : public ::testing::Test {
 protected:
  void SetUp() override {
    useZone();
    auto started = XServer::start("1024x768x24");
    if (!started) SKIP_WITHOUT_COMPONENT() << started.error().text();
    xserver_.emplace(std::move(started).value());
    auto connected = support::XClient::connect(xserver_->display());
    if (!connected) SKIP_WITHOUT_COMPONENT() << connected.error().text();
    x_ = std::move(connected).value();
  }

  void TearDown() override {
    x_.reset();
    xserver_.reset();
  }

  Process startMonitor() { return startMonitor(sim, dir.file("logs")); }
  Process startMonitor(const SimFiles& files, const fs::path& logDir) {
    ProcessOptions options = windowRun(files, logDir);
    xserver_->addTo(options);
    return start(options);
  }

  // A run with `args` on the test's display.
  ProcessOptions onDisplay(std::vector<std::string> args) {
    ProcessOptions options = monitor(sim, std::move(args));
    xserver_->addTo(options);
    return options;
  }

  // The X server ends under the run, as at a logout or a crash.
  void stopXServer() {
    x_.reset();  // Xlib would end this process on a connection that broke
    ASSERT_TRUE(xserver_->stop());
  }

  Window waitForWindow(Process& p) {
    Window w = 0;
    EXPECT_TRUE(
        waitUntil([&] { return (w = x_->windowOf(p.pid(), kTitle)) != 0 || !p.running(); }, kWait))
        << x_->describeWindows() << p.out() << p.err();
    return w;
  }

  void expectShutDown(Process& p) { expectWindowRunShutDown(p, sim, dir.file("logs")); }

  // The run has taken a close in once the sensor library is shut down, or it has ended.
  static bool runTookTheClose(Process& p, const SimFiles& files) {
    return files.eventText().find("\nexit\n") != std::string::npos || !p.running();
  }

  // Closes the window as its close button does, once, and waits until the run has taken
  // the close in. A close not taken in fails the test, with the windows the display has
  // and where the run's threads stand.
  void closeAndAwaitTheEnd(Process& p, Window window, const SimFiles& files) {
    ASSERT_TRUE(x_->requestClose(window));
    if (waitUntil([&] { return runTookTheClose(p, files); }, kCloseWait)) return;
    FAIL() << "the window's close was not taken in within "
           << std::chrono::duration_cast<std::chrono::seconds>(kCloseWait).count()
           << " s; closed window " << fmt::format("{:#x}", window) << ", on the display:\n"
           << x_->describeWindows() << "the run's threads:\n"
           << support::threadReport(p.pid()) << "standard output:\n"
           << p.out() << "standard error:\n"
           << p.err();
  }

  static fs::path artifact(std::string_view name) {
    return fs::canonical("/proc/self/exe").parent_path() / "artifacts" / name;
  }

  TempDir dir;
  SimFiles sim{dir};
  std::unique_ptr<support::XClient> x_;

 private:
  std::optional<XServer> xserver_;
};

enum class Ending { CloseButton, Interrupt, Terminate, XServerGone };

const char* nameOf(Ending e) {
  switch (e) {
    case Ending::CloseButton:
      return "CloseButton";
    case Ending::Interrupt:
      return "Sigint";
    case Ending::Terminate:
      return "Sigterm";
    case Ending::XServerGone:
      return "XServerGone";
  }
  return "";
}
void PrintTo(Ending e, std::ostream* os) {
  *os << nameOf(e);
}

class WindowEnding : public WindowMode, public ::testing::WithParamInterface<Ending> {};

TEST_P(WindowEnding, EndsThroughTheShutdownSequence) {
  sim.sensorReportingEvery(100);
  Process p = startMonitor();
  const Window window = waitForWindow(p);
  ASSERT_NE(window, 0u);
  // Two records: the window has had a reading to show for at least one refresh.
  ASSERT_TRUE(waitUntil([&] { return occurrences(p.out(), kReadingLine) >= 2; }, kWait))
      << p.out() << p.err();
  switch (GetParam()) {
    case Ending::CloseButton: {
      const fs::path shot = artifact("monitor-window.png");
      EXPECT_TRUE(screenshot(*x_, window, shot)) << shot;
      RecordProperty("screenshot", shot.string());
      ASSERT_NO_FATAL_FAILURE(closeAndAwaitTheEnd(p, window, sim));
      break;
    }
    case Ending::Interrupt:
      ASSERT_TRUE(p.sendSignal(SIGINT));
      break;
    case Ending::Terminate:
      ASSERT_TRUE(p.sendSignal(SIGTERM));
      break;
    case Ending::XServerGone:
      stopXServer();
      break;
  }
  expectShutDown(p);
}

INSTANTIATE_TEST_SUITE_P(Ways, WindowEnding,
                         ::testing::Values(Ending::CloseButton, Ending::Interrupt,
                                           Ending::Terminate, Ending::XServerGone),
                         [](const ::testing::TestParamInfo<Ending>& test) {
                           return std::string(nameOf(test.param));
                         });

TEST_F(WindowMode, AResetAnnouncementMakesItSearchAgain) {
  sim.sensorReportingEvery(100);
  Process p = startMonitor();
  const Window window = waitForWindow(p);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(waitForText(sim.events, "feature-get", kWait)) << p.out() << p.err();
  ASSERT_TRUE(sim.announceReset());
  ASSERT_TRUE(
      waitUntil([&] { return occurrences(sim.eventText(), "open /dev/hidraw0") >= 2; }, kWait))
      << p.out() << sim.eventText();
  // Standard output is written by the console writer, on its own time.
  ASSERT_TRUE(waitUntil([&] { return occurrences(p.out(), kResetLine) >= 1; }, kWait)) << p.out();
  EXPECT_TRUE(p.running());
  EXPECT_EQ(p.out().find(kFinalLine), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(closeAndAwaitTheEnd(p, window, sim));
  expectShutDown(p);
  EXPECT_EQ(occurrences(p.out(), kResetLine), 1u);
}

// The search waits a second between attempts; a close must end that wait, not its own
// turn after it. A busy machine may slow a shutdown down once in a while, but not three
// runs in a row by most of a second each, as a search that waits out its pause does.
TEST_F(WindowMode, ClosingBeforeAnySensorWasFoundEndsTheSearch) {
  std::string took;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const SimFiles files(dir, "search" + std::to_string(attempt));
    const fs::path logDir = dir.file("logs" + std::to_string(attempt));
    files.setScenario("0 add /dev/other 1234 5678\n");
    Process p = startMonitor(files, logDir);
    const Window window = waitForWindow(p);
    ASSERT_NE(window, 0u);
    // Closed right after an attempt, with most of the second before the next one to go.
    ASSERT_TRUE(waitUntil([&] { return occurrences(files.eventText(), "enumerate") >= 2; }, kWait))
        << p.out() << p.err();
    const auto closed = std::chrono::steady_clock::now();
    // The library is shut down right after the search has ended; what follows (the
    // console's grace, a sanitizer's leak check) is not the search's time.
    ASSERT_NO_FATAL_FAILURE(closeAndAwaitTheEnd(p, window, files));
    const auto searchEnded = std::chrono::steady_clock::now() - closed;
    ASSERT_NO_FATAL_FAILURE(expectWindowRunShutDown(p, files, logDir));
    EXPECT_THAT(messages(p.out()), Contains("устройства не найдены"));
    if (searchEnded < milliseconds(750)) return;
    took += std::to_string(std::chrono::duration_cast<milliseconds>(searchEnded).count()) + " ms ";
  }
  ADD_FAILURE() << "the search waited out its pause: it ended after " << took;
}

TEST_F(WindowMode, AStdoutNobodyReadsHoldsUpNeitherTheFileNorTheShutdown) {
  sim.sensorReportingEvery(1);
  UnreadFifo console(dir.file("console"));
  ASSERT_TRUE(console.ok());
  ProcessOptions options = onDisplay({"-period", "0.01", "-path", dir.file("logs").string()});
  options.stdoutPath = console.path();
  const std::time_t from = nowSeconds();
  Process p = start(options);
  ASSERT_NE(waitForWindow(p), 0u);
  expectTheFileOutrunsAFullConsole(p, console, dir.file("logs"), from,
                                   [&] { return p.sendSignal(SIGTERM); });
  sim.expectHandlesClosed();
}

}  // namespace
}  // namespace ferolt::e2e
