/*
 * Finds the running executable's directory through /proc/self/exe and loads a module's symbol from
 * there by absolute path; each loadModuleSymbol call asks for the directory again.
 */
#include "core/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace ferolt {

Result<std::string> executableDirectory() {
  // readlink does not say when the buffer was too short: grow it until the link fits.
  std::vector<char> buffer(512);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) {
      return Error("readlink /proc/self/exe: " + std::generic_category().message(errno));
    }
    // A result that fills the buffer may be truncated, so only a shorter one is trusted; otherwise
    // the size doubles, 512 to 1024 and on.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      std::string path(buffer.data(), static_cast<std::size_t>(n));
      const std::size_t slash = path.rfind('/');
      if (path.empty() || path.front() != '/' || slash == std::string::npos) {
        return Error("readlink /proc/self/exe: not an absolute path: " + path);
      }
      // Cutting at the last slash keeps "/" for an executable at the root ("/ferolt" gives "/"),
      // hence the trailing-slash check when joining below.
      path.resize(slash == 0 ? 1 : slash);
      return path;
    }
    buffer.resize(buffer.size() * 2);
  }
}

Result<void*> loadModuleSymbol(std::string_view fileName, const char* name) {
  Result<std::string> dir = executableDirectory();
  if (!dir) return dir.error();
  const std::string& base = dir.value();
  const std::string path = base + (base.back() == '/' ? "" : "/") + std::string(fileName);

  // Never closed: see the header.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Error(why != nullptr ? why : path + ": cannot be loaded");
  }
  (void)::dlerror();
  // The dlerror call just before clears any older error, so a null result without error text means
  // the symbol's value itself is null.
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    const char* why = ::dlerror();
    return Error(why != nullptr ? why : path + ": " + name + " is null");
  }
  return symbol;
}

}  // namespace ferolt
