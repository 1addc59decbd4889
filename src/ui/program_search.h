// Finding a program by its bare name on the PATH, without ever taking it implicitly from the
// working directory. The searches are pure (the file system is reached only through the test
// the caller passes), so both rule sets are checked on every platform. No shared state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ferolt {

// Tells whether a candidate path names a file the search may pick.
using FileTest = std::function<bool(const std::string& path)>;

// POSIX rules: `pathVariable` is split at ':'; entries are tried in order and only absolute
// ones count (an empty or relative entry would mean the working directory). The first
// "<dir>/<name>" that `usable` accepts wins.
std::optional<std::string> findOnPosixPath(std::string_view name, std::string_view pathVariable,
                                           const FileTest& usable);

#ifndef _WIN32
// A regular file (after following symbolic links) that this process may execute.
bool isExecutableFile(const std::string& path);
#endif

// What a Windows search looks at: the two variables (absent when not set) and the absolute
// working directory.
struct WindowsSearchContext {
  std::optional<std::string> path;
  std::optional<std::string> pathext;
  std::string workingDirectory;
};

// Windows rules for a `name` without directory and extension: PATH is split at ';' (a double-
// quoted part may hold ';'), empty and non-absolute entries are skipped, and in each directory
// the extensions of PATHEXT (".com;.exe;.bat;.cmd" when not set) are tried in order; `exists`
// tells whether a file is there. When the working directory holds the program too, the result
// stands only if it is that very file; otherwise, and when nothing is found, it is an error.
Result<std::string> findOnWindowsPath(std::string_view name, const WindowsSearchContext& context,
                                      const FileTest& exists);

#ifdef _WIN32
// The calling process's PATH, PATHEXT and working directory.
WindowsSearchContext currentWindowsSearchContext();
// An existing file that is not a directory.
bool windowsFileExists(const std::string& path);
#endif

}  // namespace ferolt
