#include "ui/display_probe.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLibrary>
#include <QLibraryInfo>
#include <QPluginLoader>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

namespace ferolt {
namespace {

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

constexpr std::string_view kPlatformPluginIid =
    "org.qt-project.Qt.QPA.QPlatformIntegrationFactoryInterface.5.3";

// Reads each plugin's metadata without loading it; QPluginLoader leaves out files that
// are no plugin or were built for another Qt, as Qt's own lookup does.
bool pluginInstalled(const DisplayEnvironment& env, const std::string& name) {
  const QString key = QString::fromStdString(name);
  for (const std::string& dir : env.pluginDirs) {
    const QDir folder(QString::fromStdString(dir));
    for (const QFileInfo& file : folder.entryInfoList(QDir::Files, QDir::Name)) {
      if (!QLibrary::isLibrary(file.fileName())) continue;
      const QJsonObject meta = QPluginLoader(file.absoluteFilePath()).metaData();
      if (meta.value("IID").toString() != QLatin1StringView(kPlatformPluginIid)) continue;
      const QJsonArray keys = meta.value("MetaData").toObject().value("Keys").toArray();
      for (const auto& declared : keys) {
        // Qt matches platform names without regard to case.
        if (declared.toString().compare(key, Qt::CaseInsensitive) == 0) return true;
      }
    }
  }
  return false;
}

// The probe's connection when an X server answers on the display.
Result<std::shared_ptr<void>> probeXcb(const DisplayEnvironment& env) {
  if (!env.display) return Error("DISPLAY не задан");
  // Loaded at run time so that the program starts where libxcb is missing.
  void* lib = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return Error(fmt::format("не удалось загрузить libxcb.so.1: {}", why ? why : ""));
  }
  struct Connection;
  using ConnectFn = Connection* (*)(const char*, int*);
  using HasErrorFn = int (*)(Connection*);
  using DisconnectFn = void (*)(Connection*);
  auto connect = reinterpret_cast<ConnectFn>(::dlsym(lib, "xcb_connect"));
  auto hasError = reinterpret_cast<HasErrorFn>(::dlsym(lib, "xcb_connection_has_error"));
  auto disconnect = reinterpret_cast<DisconnectFn>(::dlsym(lib, "xcb_disconnect"));
  if (connect == nullptr || hasError == nullptr || disconnect == nullptr) {
    ::dlclose(lib);
    return Error("в libxcb.so.1 нет нужных функций");
  }
  // A failed connect still returns an object that must be released.
  std::shared_ptr<void> held(connect(env.display->c_str(), nullptr), [lib, disconnect](void* c) {
    if (c != nullptr) disconnect(static_cast<Connection*>(c));
    ::dlclose(lib);
  });
  if (held == nullptr || hasError(static_cast<Connection*>(held.get())) != 0) {
    return Error(fmt::format("нет подключения к X-серверу \"{}\"", *env.display));
  }
  return held;
}

// A socket that takes connections may belong to a compositor that is going away and
// closes each one; Qt would then end the process. So the probe asks for one round trip
// (wl_display.sync, in the protocol's wire format) and wants an answer, not the end of
// the connection. A compositor that stays silent for kWaylandAnswerWait is left to Qt.
constexpr int kWaylandAnswerWait = 5000;  // ms

bool waylandServerAnswers(int fd) {
  // Object 1 (wl_display), opcode 0 (sync), 12 bytes, new callback id 2; native order.
  const std::uint32_t sync[3] = {1, (12u << 16) | 0u, 2};
  if (::send(fd, sync, sizeof sync, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof sync)) {
    return false;
  }
  pollfd answer{.fd = fd, .events = POLLIN, .revents = 0};
  int ready = 0;
  while ((ready = ::poll(&answer, 1, kWaylandAnswerWait)) < 0 && errno == EINTR) {
  }
  if (ready == 0) return true;
  char byte = 0;
  return ready > 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 1;
}

Status probeWayland(const DisplayEnvironment& env) {
  // libwayland's own default when WAYLAND_DISPLAY is unset.
  const std::string name = env.waylandDisplay.value_or("wayland-0");
  std::string path;
  if (!name.empty() && name.front() == '/') {
    path = name;
  } else {
    if (!env.xdgRuntimeDir) return Error("XDG_RUNTIME_DIR не задан");
    path = *env.xdgRuntimeDir + "/" + name;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    return Error(fmt::format("слишком длинный путь сокета Wayland \"{}\"", path));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return Error(fmt::format("нет подключения к Wayland-серверу \"{}\": {}", path,
                             std::generic_category().message(errno)));
  }
  Status result;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    result = Error(fmt::format("нет подключения к Wayland-серверу \"{}\": {}", path,
                               std::generic_category().message(errno)));
  } else if (!waylandServerAnswers(fd)) {
    result = Error(fmt::format("Wayland-сервер \"{}\" закрыл соединение", path));
  }
  ::close(fd);
  return result;
}

// The probe's connection where one is held (xcb), else none.
Result<std::shared_ptr<void>> probePlatform(const DisplayEnvironment& env,
                                            const std::string& name) {
  if (!pluginInstalled(env, name)) {
    return Error(fmt::format("модуль платформы \"{}\" не установлен", name));
  }
  if (name == "xcb") return probeXcb(env);
  if (name.starts_with("wayland")) {
    if (Status failure = probeWayland(env)) return *failure;
  }
  return std::shared_ptr<void>();
}

}  // namespace

DisplayEnvironment currentDisplayEnvironment() {
  DisplayEnvironment env;
  env.qpaPlatform = environmentValue("QT_QPA_PLATFORM");
  env.display = environmentValue("DISPLAY");
  env.waylandDisplay = environmentValue("WAYLAND_DISPLAY");
  env.xdgRuntimeDir = environmentValue("XDG_RUNTIME_DIR");
  // Where Qt looks for platform plugins, in its order.
  if (auto dir = environmentValue("QT_QPA_PLATFORM_PLUGIN_PATH")) env.pluginDirs.push_back(*dir);
  if (auto paths = environmentValue("QT_PLUGIN_PATH")) {
    for (const std::string& dir : split(*paths, ':')) env.pluginDirs.push_back(dir + "/platforms");
  }
  env.pluginDirs.push_back(QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString() +
                           "/platforms");
  return env;
}

Result<ChosenPlatform> chooseDisplayPlatform(const DisplayEnvironment& env) {
  std::vector<std::string> candidates;
  if (env.qpaPlatform) {
    candidates = split(*env.qpaPlatform, ';');
    if (candidates.empty()) return Error("QT_QPA_PLATFORM не называет ни одной платформы");
  } else {
    if (env.waylandDisplay) candidates.emplace_back("wayland");
    if (env.display) candidates.emplace_back("xcb");
  }
  if (candidates.empty()) {
    return Error("нет доступного графического дисплея (DISPLAY и WAYLAND_DISPLAY не заданы)");
  }
  std::string reasons;
  for (const std::string& entry : candidates) {
    const std::string name = entry.substr(0, entry.find(':'));
    Result<std::shared_ptr<void>> probed = probePlatform(env, name);
    if (probed) return ChosenPlatform{entry, std::move(probed).value()};
    if (!reasons.empty()) reasons += "; ";
    reasons += fmt::format("платформа \"{}\": {}", name, probed.error().text());
  }
  return Error("нет доступного графического дисплея: " + reasons);
}

}  // namespace ferolt
