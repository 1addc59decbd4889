/*
 * Resolves a bare program name to a file path under POSIX or Windows rules, reaching the file
 * system only through the test the caller passes. The helpers split path lists, recognise absolute
 * Windows directories, join a directory with a file name and fold paths for comparison. The
 * Windows search first notes which file the working directory would supply. It then walks PATH and
 * refuses a hit that is not that same file.
 */
#include "ui/program_search.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "ui/windows_text.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ferolt {

namespace {

// Empty parts are kept: "a::b" gives "a", "" and "b", and an empty list gives one empty part. The
// last part is taken with end at npos, which substr clamps to the rest of the list.
std::vector<std::string> splitAt(std::string_view list, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = list.find(separator, start);
    parts.emplace_back(list.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// PATH entries on Windows: ';' separates them except inside double quotes, which are dropped.
std::vector<std::string> splitWindowsPathList(std::string_view list) {
  // Starting with one part means an empty list or a trailing ';' yields an empty entry, which the
  // caller skips. After an unbalanced quote, every later ';' stays literal.
  std::vector<std::string> parts(1);
  bool quoted = false;
  for (char c : list) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

bool isWindowsSeparator(char c) {
  return c == '\\' || c == '/';
}

bool isAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// "C:\dir" and "\\server\share" are absolute; "dir", ".", "C:dir" and "\dir" depend on the
// working directory or the current drive.
bool isAbsoluteWindowsDirectory(std::string_view dir) {
  if (dir.size() >= 3 && isAsciiLetter(dir[0]) && dir[1] == ':' && isWindowsSeparator(dir[2])) {
    return true;
  }
  return dir.size() >= 2 && isWindowsSeparator(dir[0]) && isWindowsSeparator(dir[1]);
}

std::string joinWindows(std::string_view dir, std::string_view file) {
  std::string joined(dir);
  // No separator is added to an empty directory or to one that already ends in either slash: "C:\"
  // with "a.exe" gives "C:\a.exe".
  if (!joined.empty() && !isWindowsSeparator(joined.back())) joined += '\\';
  joined += file;
  return joined;
}

// A spelling of a path for comparing two of them the way the Windows file system does for
// plain ASCII: case folded, either slash, repeated separators after a UNC start collapsed.
// Spellings that still differ count as different files, which refuses the start.
std::string comparableWindowsPath(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (isWindowsSeparator(c)) {
      // From index 2 on, a separator that follows another is dropped. The two leading separators
      // of a UNC start therefore survive, while C:\\dir//a.exe compares as c:\dir\a.exe.
      if (i >= 2 && !out.empty() && out.back() == '\\') continue;
      out += '\\';
    } else {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> findOnPosixPath(std::string_view name, std::string_view pathVariable,
                                           const FileTest& usable) {
  for (const std::string& dir : splitAt(pathVariable, ':')) {
    // The front() check also ensures the entry is nonempty before back() is read below.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = dir;
    // "/usr/bin" and "/usr/bin/" both give "/usr/bin/zenity".
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (usable(candidate)) return candidate;
  }
  return std::nullopt;
}

#ifndef _WIN32
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes, while a directory with
  // execute permission fails.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Effective ids, as exec checks them.
  return faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}
#endif

Result<std::string> findOnWindowsPath(std::string_view name, const WindowsSearchContext& context,
                                      const FileTest& exists) {
  std::vector<std::string> extensions{".com", ".exe", ".bat", ".cmd"};
  if (context.pathext) {
    // A set PATHEXT replaces the defaults entirely, with its empty entries removed: ".EXE;;.BAT;"
    // gives ".EXE" and ".BAT". A PATHEXT that is set but empty leaves no extensions, so nothing is
    // found.
    extensions = splitAt(*context.pathext, ';');
    std::erase(extensions, std::string());
  }

  // The file the platform would take from the working directory, if there is one.
  std::optional<std::string> inWorkingDirectory;
  if (!context.workingDirectory.empty()) {
    for (const std::string& ext : extensions) {
      std::string candidate = joinWindows(context.workingDirectory, std::string(name) + ext);
      if (exists(candidate)) {
        inWorkingDirectory = std::move(candidate);
        break;
      }
    }
  }

  for (const std::string& dir : splitWindowsPathList(context.path.value_or(""))) {
    if (!isAbsoluteWindowsDirectory(dir)) continue;
    for (const std::string& ext : extensions) {
      std::string candidate = joinWindows(dir, std::string(name) + ext);
      if (!exists(candidate)) continue;
      // A PATH hit stands only if it names the working directory's file. For example,
      // C:\Tools\x.exe found on PATH while the working directory is C:\Tools passes, and any other
      // file refuses the start.
      if (inWorkingDirectory &&
          comparableWindowsPath(*inWorkingDirectory) != comparableWindowsPath(candidate)) {
        return Error(
            fmt::format("программа {} в рабочем каталоге не совпадает с найденной в PATH", name));
      }
      return candidate;
    }
  }
  return Error(fmt::format("программа {} не найдена в PATH", name));
}

#ifdef _WIN32
WindowsSearchContext currentWindowsSearchContext() {
  auto variable = [](const wchar_t* name) -> std::optional<std::string> {
    DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return std::nullopt;  // not set
    // The first call reports the size including the terminating null. The second returns the
    // length without it, and the resize drops the null.
    std::wstring value(size, L'\0');
    size = GetEnvironmentVariableW(name, value.data(), size);
    value.resize(size);
    return toUtf8(value);
  };
  WindowsSearchContext context;
  context.path = variable(L"PATH");
  context.pathext = variable(L"PATHEXT");
  DWORD size = GetCurrentDirectoryW(0, nullptr);
  if (size != 0) {
    std::wstring dir(size, L'\0');
    size = GetCurrentDirectoryW(size, dir.data());
    dir.resize(size);
    context.workingDirectory = toUtf8(dir);
  }
  return context;
}

bool windowsFileExists(const std::string& path) {
  DWORD attributes = GetFileAttributesW(toWide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}
#endif

}  // namespace ferolt
