// The installed program: `cmake --install` of this build into a temporary DESTDIR with
// the prefix /usr, as a package build does it. The tree holds the command, its two modules
// and the udev rule, nothing else, and the installed command runs from there with the
// modules installed beside it, not the build tree's.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "core/sensor_link.h"
#include "e2e/e2e_support.h"

namespace ferolt::e2e {
namespace {

using support::describe;
using support::ExitStatus;

class InstalledProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    useZone();
    ProcessOptions install;
    install.program = FEROLT_CMAKE_COMMAND;
    install.args = {"--install", FEROLT_BUILD_DIR, "--prefix", "/usr"};
    install.env.emplace_back("DESTDIR", root.path().string());
    install.preloadSim = false;
    Process p = start(install);
    const ExitStatus status = p.wait(kWait);
    ASSERT_EQ(status.code, 0) << describe(status) << "\n" << p.out() << p.err();
  }

  ProcessOptions run(std::vector<std::string> args) {
    args.insert(args.end(), {"-period", "0.2", "-path", logDir.string()});
    ProcessOptions options = monitor(sim, std::move(args));
    options.program = command.string();
    options.unsetEnv.insert(options.unsetEnv.end(),
                            {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
    return options;
  }

  TempDir root;  // DESTDIR
  fs::path command = root.file("usr/bin/ferolt-monitor");
  fs::path programDir = root.file("usr/libexec/ferolt-monitor");
  TempDir dir;
  SimFiles sim{dir};
  fs::path logDir = dir.file("logs");
};

TEST_F(InstalledProgram, HoldsTheCommandItsModulesAndTheUdevRuleOnly) {
  std::set<std::string> installed;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root.path())) {
    if (!entry.is_directory()) installed.insert(entry.path().lexically_relative(root.path()));
  }
  EXPECT_EQ(installed,
            (std::set<std::string>{"usr/bin/ferolt-monitor", "usr/lib/udev/rules.d/70-ferolt.rules",
                                   "usr/libexec/ferolt-monitor/ferolt-monitor",
                                   "usr/libexec/ferolt-monitor/libferolt-cloud.so",
                                   "usr/libexec/ferolt-monitor/libferolt-ui.so"}));

  // A relative link: the staged tree works wherever it is unpacked.
  ASSERT_TRUE(fs::is_symlink(command));
  EXPECT_TRUE(fs::read_symlink(command).is_relative()) << fs::read_symlink(command);
  EXPECT_EQ(fs::canonical(command), fs::canonical(programDir / "ferolt-monitor"));

  // udev compares the attributes as sysfs writes them: four lower-case hex digits.
  const std::string rule = readFile(root.file("usr/lib/udev/rules.d/70-ferolt.rules"));
  EXPECT_THAT(rule,
              ::testing::HasSubstr(fmt::format(
                  R"(KERNEL=="hidraw*", ATTRS{{idVendor}}=="{:04x}", ATTRS{{idProduct}}=="{:04x}")",
                  kSensorVendorId, kSensorProductId)));
  EXPECT_THAT(rule, ::testing::HasSubstr(R"(TAG+="uaccess")"));
}

TEST_F(InstalledProgram, HelpNamesTheVersion) {
  ProcessOptions options = run({"-h"});
  options.preloadSim = false;
  Process p = start(options);
  const ExitStatus status = p.wait(kWait);
  EXPECT_EQ(status.code, 0) << describe(status);
  EXPECT_THAT(p.err(), ::testing::StartsWith("Использование " + command.string() +
                                             ":\nВерсия: 1.6.1\n  -bootloader\n"));
  EXPECT_EQ(p.out(), "");
}

TEST_F(InstalledProgram, ConsoleRunLogsReadingsUntilAReset) {
  sim.sensorReportingEvery(50);
  Process p = start(run({"-cli"}));
  awaitReadings(p);
  endConsoleRun(sim, p);
  sim.expectHandlesClosed();
}

TEST_F(InstalledProgram, WindowRunLoadsTheInstalledWindowModule) {
  sim.sensorReportingEvery(50);
  checkWindowRun(run({}), fs::canonical(programDir));
}

}  // namespace
}  // namespace ferolt::e2e
