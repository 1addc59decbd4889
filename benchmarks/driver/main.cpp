// ferolt-bench-driver: measures every figure in one run on this machine and prints one
// table, a row per figure with its target and PASS or FAIL; exits 1 when a row fails.
//
//   ferolt-bench-driver [--keep] [--only=WORD]...
//
// --keep leaves the work folder (every run's output, event log and scenario) in place;
// --only runs just the groups whose name contains WORD (micro, limit, idle, window,
// slots, cloud, startup, shutdown), for working on one figure.
//
// Order: the micro benchmarks go alone, and the 1 kHz runs together apart from the rest,
// as they measure CPU time under load; the long idle and timing runs go side by side,
// since each of them sleeps nearly all the time; the short start-up and shutdown runs go
// last, one at a time.
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "figures.h"
#include "x_display.h"

namespace ferolt::bench {
namespace {

void progress(std::string_view text) {
  const std::string line = fmt::format("bench: {}\n", text);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

struct Selection {
  std::vector<std::string> only;
  bool wants(std::string_view group) const {
    if (only.empty()) return true;
    for (const std::string& word : only) {
      if (group.find(word) != std::string_view::npos) return true;
    }
    return false;
  }
};

int run(int argc, char** argv) {
  Selection selection;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--keep") == 0) {
      keep = true;
    } else if (std::strncmp(argv[i], "--only=", 7) == 0) {
      selection.only.emplace_back(argv[i] + 7);
    } else {
      fmt::print(stderr, "usage: ferolt-bench-driver [--keep] [--only=WORD]...\n");
      return 2;
    }
  }

  std::string pattern = "/tmp/ferolt-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    fmt::print(stderr, "cannot make a work folder\n");
    return 1;
  }
  Table table;
  Bench b{.workDir = pattern, .table = table, .display = {}, .linkedBaselineMs = {}};

  if (selection.wants("micro")) {
    progress("micro benchmarks (report hot path, log line)");
    measureMicro(b);
  }
  if (selection.wants("limit")) {
    progress(
        "sensor at 1 kHz for 30 s: the monitor, a bare reader and a reader waking two threads");
    measureAtLimit(b);
  }

  std::unique_ptr<Xvfb> xvfb;
  const bool window = selection.wants("window");
  if (window) {
    auto started = Xvfb::start(b.workDir);
    if (started) {
      xvfb = std::move(started.value());
      b.display = xvfb->display();
    } else {
      progress("no Xvfb: " + started.error().text());
    }
  }

  WindowRun busyWindow, silentWindow;
  {
    std::vector<std::thread> side;
    auto launch = [&](std::string_view group, std::function<void()> fn) {
      if (selection.wants(group)) side.emplace_back(std::move(fn));
    };
    launch("idle", [&] { measureIdleSearching(b); });
    launch("idle", [&] { measureIdleSilent(b); });
    launch("slots", [&] { measureSlotLateness(b); });
    launch("cloud", [&] { measureCloudLateness(b); });
    if (window && xvfb) side.emplace_back([&] { busyWindow = measureWindowCpu(b); });
    if (!side.empty()) {
      progress(fmt::format("{} runs of about 30 s side by side (idle, window, slots, cloud)",
                           side.size()));
    }
    for (std::thread& t : side) t.join();
  }

  if (selection.wants("startup")) {
    progress("start-up");
    measureHelp(b);
    measureFirstEnumeration(b);
  }
  if (selection.wants("shutdown")) {
    progress("shutdown");
    measureResetExit(b);
  }
  if (window) {
    progress("window baseline and close during a read");
    if (xvfb) {
      silentWindow = measureWindowCloseInRead(b);
      addWindowRows(b, busyWindow, silentWindow, minimalWindowPeakRss(b));
    } else {
      for (auto [order, figure] : {std::pair{kWindowCpuRow, "window mode, sensor at 100 ms"},
                                   std::pair{kWindowRssRow, "window peak RSS / minimal Qt window"},
                                   std::pair{kWindowCloseRow, "window closed -> process end"}}) {
        table.fail(order, figure, "-", "no Xvfb");
      }
    }
  }
  xvfb.reset();

  const bool pass = table.print();
  if (keep) {
    progress("work folder kept: " + b.workDir.string());
  } else {
    std::error_code ignored;
    std::filesystem::remove_all(b.workDir, ignored);
  }
  return pass ? 0 : 1;
}

}  // namespace
}  // namespace ferolt::bench

int main(int argc, char** argv) {
  return ferolt::bench::run(argc, argv);
}
