#include "ui/display_probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "missing_component.h"
#include "support/fake_compositor.h"
#include "support/temp_dir.h"
#include "support/x_client.h"
#include "ui/ui.h"

extern char** environ;

namespace ferolt {
namespace {

namespace fs = std::filesystem;

// A display number that no X server uses on this machine.
std::string unusedDisplay() {
  for (int n = 99;; ++n) {
    const std::string number = std::to_string(n);
    if (!fs::exists("/tmp/.X11-unix/X" + number) && !fs::exists("/tmp/.X" + number + "-lock")) {
      return ":" + number;
    }
  }
}

// A runtime directory with two Wayland sockets, one that answers and one that closes each
// connection, and two plugin directories: "built" holds a real platform plugin whose file
// name names none of the platforms it declares, as Qt 6's own libqwayland-generic.so
// serves "wayland"; "decoys" holds files named libq<name>.so that are no plugins at all.
class ProbeDirs {
 public:
  ProbeDirs() {
    fs::create_directories(runtimeDir());
    fs::create_directories(plugins("built"));
    fs::create_directories(plugins("decoys"));
    fs::copy_file(STUB_PLATFORM_PLUGIN,
                  plugins("built") + "/" + fs::path(STUB_PLATFORM_PLUGIN).filename().string());
    for (const char* name : {"xcb", "wayland", "offscreen", "minimal"}) {
      std::ofstream(plugins("decoys") + "/libq" + name + ".so");
    }
    compositors_.push_back(std::make_unique<support::FakeCompositor>(socketPath(), true));
    compositors_.push_back(
        std::make_unique<support::FakeCompositor>(runtimeDir() + "/wayland-closing", false));
    for (const auto& compositor : compositors_) EXPECT_TRUE(compositor->ok());
  }

  std::string runtimeDir() const { return root_ + "/run"; }
  std::string socketPath() const { return runtimeDir() + "/wayland-test"; }
  std::string plugins(const std::string& set) const { return root_ + "/" + set; }

 private:
  support::TempDir dir_;
  const std::string root_ = dir_.path().string();
  std::vector<std::unique_ptr<support::FakeCompositor>> compositors_;
};

struct ProbeCase {
  const char* name;
  std::optional<std::string> qpa, display, wayland;
  bool withRuntimeDir;
  const char* pluginSet;
  std::optional<std::string> chosen;    // the platform entry, or
  std::vector<std::string> errorParts;  // fragments of the error text
};

// "@X" stands for an unused X display, "@S" for the live Wayland socket's absolute path.
std::optional<std::string> expand(const std::optional<std::string>& value, const std::string& x,
                                  const std::string& socket) {
  if (!value) return value;
  if (*value == "@X") return x;
  if (*value == "@S") return socket;
  return value;
}

TEST(DisplayProbeTest, ChoosesTheFirstReachablePlatform) {
  const ProbeDirs dirs;
  const std::string x = unusedDisplay();
  const std::string none = "нет доступного графического дисплея";
  const std::vector<ProbeCase> cases = {
      {"nothing set",
       {},
       {},
       {},
       true,
       "built",
       {},
       {"нет доступного графического дисплея (DISPLAY и WAYLAND_DISPLAY не заданы)"}},
      {"offscreen asked for", "offscreen", {}, {}, true, "built", "offscreen", {}},
      {"options kept", "minimal:enable_fonts", {}, {}, true, "built", "minimal:enable_fonts", {}},
      {"list: first that works", "xcb;offscreen", "@X", {}, true, "built", "offscreen", {}},
      {"list: empty entries skipped", ";;offscreen;", {}, {}, true, "built", "offscreen", {}},
      {"list of nothing", ";", "@X", {}, true, "built", {}, {"QT_QPA_PLATFORM"}},
      {"plugin missing", "bogus", {}, {}, true, "built", {}, {none, "\"bogus\" не установлен"}},
      {"xcb without DISPLAY", "xcb", {}, {}, true, "built", {}, {"\"xcb\"", "DISPLAY"}},
      {"unreachable X display", {}, "@X", {}, true, "built", {}, {none, "X-серверу \"" + x + "\""}},
      {"wayland first", {}, "@X", "wayland-test", true, "built", "wayland", {}},
      {"wayland by absolute path", {}, {}, "@S", false, "built", "wayland", {}},
      {"wayland closing each connection, X unreachable",
       {},
       "@X",
       "wayland-closing",
       true,
       "built",
       {},
       {"\"wayland\"", "wayland-closing\" закрыл соединение", "\"xcb\"", x}},
      {"wayland socket missing, X unreachable",
       {},
       "@X",
       "wayland-gone",
       true,
       "built",
       {},
       {"\"wayland\"", "wayland-gone", "\"xcb\"", x}},
      {"wayland without runtime dir",
       {},
       {},
       "wayland-test",
       false,
       "built",
       {},
       {"XDG_RUNTIME_DIR"}},
      {"files named like plugins are not plugins",
       {},
       "@X",
       "wayland-test",
       true,
       "decoys",
       {},
       {"платформа \"wayland\": модуль платформы \"wayland\" не установлен",
        "платформа \"xcb\": модуль платформы \"xcb\" не установлен"}},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.name);
    DisplayEnvironment env;
    env.qpaPlatform = c.qpa;
    env.display = expand(c.display, x, dirs.socketPath());
    env.waylandDisplay = expand(c.wayland, x, dirs.socketPath());
    if (c.withRuntimeDir) env.xdgRuntimeDir = dirs.runtimeDir();
    env.pluginDirs = {"/nonexistent", dirs.plugins(c.pluginSet)};
    const Result<ChosenPlatform> chosen = chooseDisplayPlatform(env);
    if (c.chosen) {
      ASSERT_TRUE(chosen.ok()) << chosen.error().text();
      EXPECT_EQ(chosen.value().entry, *c.chosen);
    } else {
      ASSERT_FALSE(chosen.ok()) << chosen.value().entry;
      for (const std::string& part : c.errorParts) {
        EXPECT_NE(chosen.error().text().find(part), std::string::npos)
            << chosen.error().text() << " lacks " << part;
      }
    }
  }
}

// Qt's own Wayland plugins, as installed: libqwayland-generic.so and libqwayland-egl.so.
TEST(DisplayProbeTest, FindsTheInstalledWaylandPlugins) {
  DisplayEnvironment env = currentDisplayEnvironment();
  const std::string installed = env.pluginDirs.back();
  if (!fs::exists(installed + "/libqwayland-generic.so")) {
    SKIP_WITHOUT_COMPONENT() << "no Wayland platform plugin in " << installed
                             << " (package qt6-wayland)";
  }
  const ProbeDirs dirs;
  env.display.reset();
  env.waylandDisplay = dirs.socketPath();
  for (const char* platform : {"wayland", "wayland-egl"}) {
    SCOPED_TRACE(platform);
    env.qpaPlatform = platform;
    const Result<ChosenPlatform> chosen = chooseDisplayPlatform(env);
    ASSERT_TRUE(chosen.ok()) << chosen.error().text();
    EXPECT_EQ(chosen.value().entry, platform);
  }
}

// A real X server makes xcb reachable, and the probe's connection is held until the
// choice is let go: an X server with no other client resets when the last one leaves,
// and refuses a client that connects meanwhile (a few in a hundred here), as Qt's own
// connection did after the probe's now and then.
TEST(DisplayProbeTest, ReachesARunningXServerAndHoldsItUntilQtHasConnected) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) SKIP_WITHOUT_COMPONENT() << "no Xvfb (package xvfb)";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string fd = std::to_string(ready[1]);
  const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", nullptr};
  pid_t server = 0;
  ASSERT_EQ(::posix_spawn(&server, "/usr/bin/Xvfb", nullptr, nullptr,
                          const_cast<char* const*>(argv), environ),
            0);
  ::close(ready[1]);
  // The server writes its display number once it accepts connections.
  std::string number;
  char c;
  while (::read(ready[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(ready[0]);
  const std::shared_ptr<void> stopServer(nullptr, [server](void*) {
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
  });
  ASSERT_FALSE(number.empty());

  DisplayEnvironment env = currentDisplayEnvironment();
  env.qpaPlatform.reset();
  env.waylandDisplay.reset();
  env.display = ":" + number;
  Result<ChosenPlatform> chosen = chooseDisplayPlatform(env);
  ASSERT_TRUE(chosen.ok()) << chosen.error().text();
  EXPECT_EQ(chosen.value().entry, "xcb");
  ASSERT_NE(chosen.value().probeConnection, nullptr);

  // Clients that come and go while the probe's connection is held are all taken in.
  int refused = 0;
  for (int i = 0; i < 200; ++i) {
    auto client = support::XClient::connect(*env.display);
    if (!client) ++refused;
  }
  EXPECT_EQ(refused, 0);
  chosen.value().probeConnection.reset();
}

TEST(DisplayProbeTest, NewUIReportsAMissingDisplayInsteadOfAborting) {
  ::unsetenv("QT_QPA_PLATFORM");
  ::unsetenv("WAYLAND_DISPLAY");
  const std::string x = unusedDisplay();
  ::setenv("DISPLAY", x.c_str(), 1);
  const auto made = NewUI();
  ASSERT_FALSE(made.ok());
  EXPECT_TRUE(made.error().text().starts_with("не удалось инициализировать GUI: "))
      << made.error().text();
  EXPECT_NE(made.error().text().find(x), std::string::npos) << made.error().text();
}

}  // namespace
}  // namespace ferolt
