// Finds the GUI platform the window can use before the application object is made.
// Qt aborts the process when its platform cannot be started, so the choice is made and
// checked here first: the first platform whose plugin is installed and whose display
// server answers is pinned for Qt, and when none does the window is not built at all.
// A platform's plugin is installed when a plugin in one of the directories declares the
// platform's name among its keys, as Qt itself looks them up: file names say nothing
// (Qt 6 serves "wayland" from libqwayland-generic.so).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace ferolt {

// What decides the platform. Empty environment values count as unset.
struct DisplayEnvironment {
  std::optional<std::string> qpaPlatform;     // QT_QPA_PLATFORM: ';'-separated, name[:options]
  std::optional<std::string> display;         // DISPLAY
  std::optional<std::string> waylandDisplay;  // WAYLAND_DISPLAY: a socket name or an absolute path
  std::optional<std::string> xdgRuntimeDir;   // XDG_RUNTIME_DIR
  std::vector<std::string> pluginDirs;        // Qt's platform plugin directories, in its order
};

// The process's environment and Qt's platform plugin directories.
DisplayEnvironment currentDisplayEnvironment();

// The platform chosen: its QT_QPA_PLATFORM entry (name and options), and for xcb the
// probe's connection to the X server, to be let go once the application object has made
// its own. An X server resets when its last client leaves (Xvfb, xvfb-run) and refuses a
// client that connects meanwhile: Qt's connection must not follow the probe's end.
struct ChosenPlatform {
  std::string entry;
  std::shared_ptr<void> probeConnection;  // none but for xcb
};

// The first reachable platform. Without QT_QPA_PLATFORM the candidates are wayland (when
// WAYLAND_DISPLAY is set), then xcb (when DISPLAY is set). offscreen and minimal need no
// server; other platforms than xcb and wayland count as reachable once their plugin is
// installed.
Result<ChosenPlatform> chooseDisplayPlatform(const DisplayEnvironment& env);

}  // namespace ferolt
