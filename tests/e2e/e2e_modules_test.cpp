// The window and the cloud upload are modules beside the executable: a run maps Qt only in
// window mode and libcurl only with the upload on, and the modules come from the
// executable's own directory. Without them the run goes on as when the window cannot be
// built, or ends as with a wrong cloud setting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "e2e/e2e_support.h"
#include "support/http_server.h"

namespace ferolt::e2e {
namespace {

using support::describe;
using support::ExitStatus;
using support::HttpServer;
using ::testing::StartsWith;

const fs::path kBinaryDir = fs::path(FEROLT_BINARY).parent_path();

class LoadedModules : public ::testing::Test {
 protected:
  void SetUp() override { useZone(); }

  ProcessOptions run(std::vector<std::string> args) {
    args.insert(args.end(), {"-period", "0.2", "-path", logDir.string()});
    ProcessOptions options = monitor(sim, std::move(args));
    options.unsetEnv.insert(options.unsetEnv.end(),
                            {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
    return options;
  }

  TempDir dir;
  SimFiles sim{dir};
  fs::path logDir = dir.file("logs");
};

TEST_F(LoadedModules, ConsoleRunMapsNeitherQtNorCurlUnlessTheUploadIsOn) {
  sim.sensorReportingEvery(50);
  Process p = start(run({"-cli"}));
  awaitReadings(p);
  expectMapped(p.pid(), {.window = false, .cloud = false}, kBinaryDir);
  endConsoleRun(sim, p);
}

TEST_F(LoadedModules, UploadMapsCurlAndNotQt) {
  auto server = HttpServer::start();
  ASSERT_TRUE(server.ok()) << server.error().text();
  sim.sensorReportingEvery(50);
  Process p = start(run({"-cli", "-cloud-token", kToken, "-cloud-url", server.value()->url(),
                         "-cloud-period", "0.5"}));
  ASSERT_TRUE(server.value()->waitForRequests(1, kWait)) << p.out() << p.err();
  awaitReadings(p);
  expectMapped(p.pid(), {.window = false, .cloud = true}, kBinaryDir);
  endConsoleRun(sim, p);
  EXPECT_EQ(p.out().find("Ошибка"), std::string::npos) << p.out();
}

TEST_F(LoadedModules, WindowRunMapsQtAndNotCurl) {
  sim.sensorReportingEvery(50);
  checkWindowRun(run({}), kBinaryDir);
}

// The executable alone in a directory. It is started from the build directory, which holds
// the modules, with that directory on the library path too: neither is looked at.
class MissingModules : public LoadedModules {
 protected:
  void SetUp() override {
    LoadedModules::SetUp();
    fs::copy_file(FEROLT_BINARY, copy);
    fs::permissions(copy, fs::perms::owner_all);
  }

  ProcessOptions runCopy(std::vector<std::string> args) {
    ProcessOptions options = run(std::move(args));
    options.program = copy.string();
    options.workingDir = kBinaryDir;
    options.env.emplace_back("LD_LIBRARY_PATH", kBinaryDir.string());
    // No dialog program to find: the fallback box is not what this looks at.
    options.env.emplace_back("PATH", bin.path().string());
    return options;
  }

  TempDir alone;
  TempDir bin;
  fs::path copy = alone.file("ferolt-monitor");
};

TEST_F(MissingModules, WithoutTheWindowModuleTheRunGoesOnInConsoleMode) {
  sim.sensorReportingEvery(50);
  Process p = start(runCopy({}));
  awaitReadings(p);
  expectMapped(p.pid(), {.window = false, .cloud = false}, kBinaryDir);
  endConsoleRun(sim, p);

  const std::vector<std::string> msgs = messages(p.out());
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs[0], "Период записи: 0.2 секунд");
  // The loader's own reason, naming the module where it was looked for.
  EXPECT_THAT(msgs[1], StartsWith("Ошибка создания UI: не удалось инициализировать GUI: " +
                                  alone.file("libferolt-ui.so").string() + ": "));
  EXPECT_THAT(msgs[1], ::testing::EndsWith(", переключение в CLI режим"));
  EXPECT_EQ(msgs[2], "Найдено устройство по пути: /dev/hidraw0");
  sim.expectHandlesClosed();
}

TEST_F(MissingModules, WithoutTheCloudModuleAnUploadRunEndsAsWithAWrongSetting) {
  sim.sensorReportingEvery(50);
  Process p = start(runCopy({"-cli", "-cloud-token", kToken}));
  const ExitStatus status = p.wait(kWait);
  EXPECT_EQ(status.code, 2) << describe(status);
  const std::vector<std::string> lines = splitLines(p.err());
  ASSERT_EQ(lines.size(), 1u) << p.err();
  EXPECT_THAT(
      p.err(),
      StartsWith("Ошибка cloud-настроек: " + alone.file("libferolt-cloud.so").string() + ": "));
  EXPECT_TRUE(p.err().ends_with("\n"));
  // Nothing started: no log, no sensor search.
  EXPECT_EQ(p.out(), "");
  EXPECT_FALSE(fs::exists(logDir));
  EXPECT_EQ(sim.eventText().find("enumerate"), std::string::npos) << sim.eventText();
  // Without a token the same executable runs.
  Process plain = start(runCopy({"-cli"}));
  awaitReadings(plain);
  endConsoleRun(sim, plain);
}

}  // namespace
}  // namespace ferolt::e2e
