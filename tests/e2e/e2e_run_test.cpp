// ./run, the newcomer's command, started from another folder: it builds in the checkout and
// starts the monitor in the caller's folder, and the build says nothing when it has nothing
// to do. The script runs from a copy of the checkout whose build is faked (a cmake on the
// PATH that prints what it is told and records its calls) and whose Release executable is
// this build's, so no real build and no package installation take place.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "e2e/e2e_support.h"

namespace ferolt::e2e {
namespace {

using support::describe;
using support::ExitStatus;
using support::waitUntil;

constexpr std::string_view kFakeCmake = R"(#!/bin/sh
echo "$(pwd -P) $*" >> "$CMAKE_CALLS"
if [ "$1" = --build ]; then
  cat "$BUILD_OUTPUT"
  exit "$BUILD_STATUS"
fi
)";

constexpr std::string_view kFakeInstallDeps = R"(#!/bin/sh
echo "$*" >> "$INSTALL_CALLS"
)";

class RunScript : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(checkout.file("scripts"));
    fs::create_directories(checkout.file("build/release"));
    fs::create_directories(bin.path());
    fs::create_directories(work.path());
    fs::copy_file(FEROLT_RUN_SCRIPT, checkout.file("run"));
    fs::permissions(checkout.file("run"), fs::perms::owner_all);
    fs::create_symlink(FEROLT_BINARY, checkout.file("build/release/ferolt-monitor"));
    makeProgram(checkout.file("scripts/install-deps"), kFakeInstallDeps);
    makeProgram(bin.file("cmake"), kFakeCmake);
  }

  static void makeProgram(const fs::path& file, std::string_view text) {
    ASSERT_TRUE(writeFile(file, text));
    fs::permissions(file, fs::perms::owner_all);
  }

  // ./run of the copy with `args`, started in the work folder; the build prints `output` and
  // ends with `status`.
  ProcessOptions run(std::vector<std::string> args, std::string_view output = "", int status = 0) {
    EXPECT_TRUE(writeFile(dir.file("build-output"), output));
    ProcessOptions options;
    options.program = checkout.file("run").string();
    options.args = std::move(args);
    options.preloadSim = false;
    options.workingDir = work.path();
    options.env = {{"PATH", bin.path().string() + ":/usr/bin:/bin"},
                   {"CMAKE_CALLS", dir.file("cmake-calls").string()},
                   {"INSTALL_CALLS", dir.file("install-calls").string()},
                   {"BUILD_OUTPUT", dir.file("build-output").string()},
                   {"BUILD_STATUS", std::to_string(status)}};
    options.unsetEnv = {"FEROLT_CLOUD_TOKEN", "DISPLAY", "WAYLAND_DISPLAY"};
    return options;
  }

  // The build ran in the checkout, after the run group of packages was checked.
  void expectBuiltInTheCheckout() const {
    EXPECT_EQ(readFile(dir.file("install-calls")), "run\n");
    const std::vector<std::string> calls = splitLines(readFile(dir.file("cmake-calls")));
    const std::string root = fs::canonical(checkout.path()).string();
    ASSERT_EQ(calls.size(), 2u) << readFile(dir.file("cmake-calls"));
    EXPECT_EQ(calls[0], root + " --preset release");
    EXPECT_THAT(calls[1], ::testing::StartsWith(
                              root + " --build --preset release --target ferolt-monitor -j"));
  }

  TempDir checkout;
  TempDir bin;
  TempDir work;
  TempDir dir;
};

TEST_F(RunScript, ShowsWhatTheBuildDidButNoBuiltTargetLines) {
  // What the monitor itself prints for -h, started by the same path.
  ProcessOptions direct;
  direct.program = checkout.file("build/release/ferolt-monitor").string();
  direct.args = {"-h"};
  direct.preloadSim = false;
  Process help = start(direct);
  ASSERT_EQ(help.wait(kWait).code, 0) << help.err();
  const std::string usage = help.err();
  ASSERT_THAT(usage, ::testing::StartsWith("Использование "));

  const std::string upToDate =
      "[ 33%] Built target ferolt-cloud\n"
      "[ 66%] Built target ferolt-ui\n"
      "[100%] Built target ferolt-monitor\n";
  const std::string rebuilt =
      "Consolidate compiler generated dependencies of target ferolt_core\n"
      "[  2%] Building CXX object src/CMakeFiles/ferolt_core.dir/core/text.cpp.o\n"
      "[  4%] Linking CXX static library libferolt_core.a\n"
      "[  4%] Built target ferolt_core\n"
      "[100%] Built target ferolt-monitor\n";
  const std::string failed =
      "[ 95%] Building CXX object src/CMakeFiles/ferolt-monitor.dir/main.cpp.o\n"
      "src/main.cpp:270:12: error: expected primary-expression at end of input\n"
      "gmake: *** [Makefile:287: ferolt-monitor] Error 2\n"
      "[ 96%] Built target ferolt-ui\n";
  const struct {
    const char* name;
    std::string output;
    int status;
    int exitCode;
    std::string err;
  } cases[] = {
      {"nothing to build", upToDate, 0, 0, usage},
      {"something built", rebuilt, 0, 0,
       "[  2%] Building CXX object src/CMakeFiles/ferolt_core.dir/core/text.cpp.o\n"
       "[  4%] Linking CXX static library libferolt_core.a\n" +
           usage},
      {"the build fails", failed, 2, 2,
       "[ 95%] Building CXX object src/CMakeFiles/ferolt-monitor.dir/main.cpp.o\n"
       "src/main.cpp:270:12: error: expected primary-expression at end of input\n"
       "gmake: *** [Makefile:287: ferolt-monitor] Error 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir.file("cmake-calls"));
    fs::remove(dir.file("install-calls"));
    Process p = start(run({"-h"}, c.output, c.status));
    const ExitStatus status = p.wait(kWait);
    EXPECT_EQ(status.code, c.exitCode) << describe(status) << "\n" << p.err();
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(p.err(), c.err);
    expectBuiltInTheCheckout();
  }
}

TEST_F(RunScript, TheMonitorRunsInTheCallersFolder) {
  const struct {
    std::vector<std::string> args;
    std::string logDir;  // relative to the caller's folder
  } cases[] = {
      {{"-cli"}, "."},
      {{"-cli", "-path", "mylogs"}, "mylogs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logDir);
    fs::remove(dir.file("cmake-calls"));
    fs::remove(dir.file("install-calls"));
    // No sensor: the monitor makes its log file at start-up and then searches.
    Process p = start(run(c.args));
    const fs::path logDir = work.path() / c.logDir;
    const auto logFiles = [&] {
      std::vector<fs::path> logs;
      for (const fs::path& file : filesIn(logDir)) {
        if (file.filename().string().starts_with("ferolt_")) logs.push_back(file);
      }
      return logs;
    };
    const auto started = [&] {
      const std::vector<fs::path> logs = logFiles();
      return logs.size() == 1 &&
             readFile(logs[0]).find("Период записи: 60.0 секунд") != std::string::npos;
    };
    ASSERT_TRUE(waitUntil([&] { return started() || !p.running(); }, kWait)) << p.err();
    ASSERT_TRUE(p.running()) << describe(p.wait(kWait)) << "\n" << p.err();
    (void)p.kill();
    expectBuiltInTheCheckout();
    for (const fs::path& file : filesIn(logDir)) fs::remove_all(file);
  }
  // Nothing but what the copy was made with landed in the checkout.
  std::set<std::string> inCheckout;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(checkout.path())) {
    inCheckout.insert(entry.path().lexically_relative(checkout.path()));
  }
  EXPECT_EQ(inCheckout,
            (std::set<std::string>{"build", "build/release", "build/release/ferolt-monitor", "run",
                                   "scripts", "scripts/install-deps"}));
}

}  // namespace
}  // namespace ferolt::e2e
