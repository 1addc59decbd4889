/*
 * Starts the dialog program as a child process whose standard streams are the null device and
 * whose environment lacks the withheld variable, then blocks until it ends and turns the outcome
 * into a Status. isWithheldFromChildren filters the environment on both platforms. On Windows,
 * quoteWindowsArgument and windowsCommandLine build the one command-line string that
 * CreateProcessW takes. On POSIX, an argv array goes to posix_spawn instead.
 */
#include "ui/child_process.h"

#include <fmt/format.h>

#include <system_error>

#include "core/config.h"

#ifdef _WIN32
#include <windows.h>

#include "ui/windows_text.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

// Read on POSIX to build the child's envp.
extern char** environ;
#endif

namespace ferolt {

bool isWithheldFromChildren(std::string_view entry, bool ignoreCase) {
  // A leading '=' belongs to the name (Windows keeps "=C:=C:\\dir" entries).
  std::string_view name = entry.substr(0, entry.find('=', 1));
  // An entry without '=' is all name, since find returns npos and substr keeps the whole entry.
  if (name.size() != kEnvCloudToken.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char a = name[i];
    char b = kEnvCloudToken[i];
    // Only the entry's side is folded to upper case; kEnvCloudToken is compared exactly as
    // written.
    if (ignoreCase && a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (a != b) return false;
  }
  return true;
}

std::string quoteWindowsArgument(std::string_view arg) {
  // An empty argument falls through to be written as "", otherwise it would vanish from the
  // command line.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only before a double quote.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    out += c;
    backslashes = 0;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string windowsCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line += ' ';
    line += quoteWindowsArgument(arg);
  }
  return line;
}

#ifdef _WIN32

namespace {

// This process's environment block without the withheld variables: NUL-ended entries and one
// more NUL.
std::wstring childEnvironmentBlock() {
  std::wstring block;
  if (wchar_t* own = GetEnvironmentStringsW()) {
    // The block ends at an empty entry, that is at the second NUL in a row.
    for (const wchar_t* entry = own; *entry != L'\0';) {
      std::wstring_view text(entry);
      // Compared case-insensitively, as Windows treats variable names.
      if (!isWithheldFromChildren(toUtf8(text), true)) {
        block.append(text);
        block.push_back(L'\0');
      }
      entry += text.size() + 1;
    }
    FreeEnvironmentStringsW(own);
  }
  // An empty block still needs its two NULs.
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

}  // namespace

Status runDialogProgram(const std::string& path, std::string_view argv0,
                        const std::vector<std::string>& args) {
  std::vector<std::string> all{std::string(argv0)};
  all.insert(all.end(), args.begin(), args.end());
  std::wstring application = toWide(path);
  std::wstring commandLine = toWide(windowsCommandLine(all));

  // The handle must be inheritable, and CreateProcessW gets TRUE for inheritance, or the child
  // could not use it as its standard streams.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE null =
      CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  &inheritable, OPEN_EXISTING, 0, nullptr);
  if (null == INVALID_HANDLE_VALUE) {
    return Error(fmt::format("не удалось открыть NUL: код ошибки {}", GetLastError()));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null;
  startup.hStdOutput = null;
  startup.hStdError = null;
  PROCESS_INFORMATION process{};
  std::wstring environment = childEnvironmentBlock();
  BOOL started =
      CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup, &process);
  // Captured at once because CloseHandle below may overwrite the last error.
  DWORD startError = GetLastError();
  CloseHandle(null);
  if (!started) {
    return Error(fmt::format("не удалось запустить {}: код ошибки {}", path, startError));
  }
  // Only the process handle is needed for waiting.
  CloseHandle(process.hThread);

  DWORD exitCode = 0;
  bool waited = WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                GetExitCodeProcess(process.hProcess, &exitCode);
  // Read before CloseHandle for the same reason as startError.
  DWORD waitError = GetLastError();
  CloseHandle(process.hProcess);
  if (!waited) return Error(fmt::format("ожидание диалога не удалось: код ошибки {}", waitError));
  if (exitCode != 0) return Error(fmt::format("диалог завершился с кодом {}", exitCode));
  return std::nullopt;
}

#else

namespace {

Error spawnError(const std::string& path, int error) {
  return Error(
      fmt::format("не удалось запустить {}: {}", path, std::generic_category().message(error)));
}

}  // namespace

Status runDialogProgram(const std::string& path, std::string_view argv0,
                        const std::vector<std::string>& args) {
  std::vector<std::string> all{std::string(argv0)};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(all.size() + 1);
  // The pointers point into `all`, which must stay alive and unchanged until posix_spawn returns.
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Filtered, not unset: other threads may read this process's environment meanwhile.
  std::vector<char*> envp;
  // The pointers refer to this process's own strings; nothing is copied or changed.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!isWithheldFromChildren(*entry, false)) envp.push_back(*entry);
  }
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return spawnError(path, rc);
  int rc = 0;
  // After the first failure the remaining descriptors are skipped and rc keeps that error.
  for (int fd : {0, 1, 2}) {
    if (rc == 0) {
      rc = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                            fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // The child starts with no blocked signals and default handlers, whatever this process set.
  posix_spawnattr_t attributes;
  // Records whether init succeeded, so destroy runs only on initialised attributes.
  bool attributesMade = false;
  if (rc == 0) rc = posix_spawnattr_init(&attributes);
  if (rc == 0) {
    attributesMade = true;
    sigset_t none;
    sigset_t every;
    sigemptyset(&none);
    sigfillset(&every);
    rc = posix_spawnattr_setsigmask(&attributes, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes, &every);
    if (rc == 0)
      rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  pid_t pid = -1;
  if (rc == 0)
    rc = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), envp.data());
  // Both objects are released whether or not the spawn succeeded.
  if (attributesMade) posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return spawnError(path, rc);

  int status = 0;
  // Waiting is retried when a signal interrupts it; any other failure returns at once.
  while (waitpid(pid, &status, 0) < 0) {
    int error = errno;
    if (error != EINTR) {
      return Error(
          fmt::format("ожидание диалога не удалось: {}", std::generic_category().message(error)));
    }
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return Error(fmt::format("диалог завершился с кодом {}", WEXITSTATUS(status)));
  }
  // A status that is not a normal exit is reported as termination by a signal.
  return Error(fmt::format("диалог завершён сигналом {}", WTERMSIG(status)));
}

#endif

}  // namespace ferolt
