/*
 * Starts a program as a child process with posix_spawnp, in a process group of its own, with
 * standard input from /dev/null, standard output and error sent to files, and an environment built
 * from this process's plus the caller's changes, then opens a pidfd for it. wait polls that pidfd
 * until a deadline and reaps the child with wait4, which records its exit code or signal, CPU time
 * and peak resident set. kill, running and the destructor also go through reap, and reaped_ keeps
 * the status from being taken twice. Helpers describe where a hung child's threads stand and poll
 * for a condition or for text in a file.
 */
#include "support/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace ferolt::support {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// Copies environ into name/value pairs, then applies unsetEnv, then options.env, then the preload
// changes; a name both unset and set therefore ends up with the set value.
Env buildEnv(const ProcessOptions& options) {
  Env env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    // An entry with no '=' is dropped.
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  // Replaces the first entry with that name in place, keeping its position, or appends a new one.
  auto set = [&env](const std::string& name, const std::string& value) {
    for (auto& [key, old] : env) {
      if (key == name) {
        old = value;
        return;
      }
    }
    env.emplace_back(name, value);
  };
  auto find = [&env](const std::string& name) -> const std::string* {
    for (const auto& [key, value] : env) {
      if (key == name) return &value;
    }
    return nullptr;
  };
  for (const std::string& name : options.unsetEnv) {
    std::erase_if(env, [&name](const auto& entry) { return entry.first == name; });
  }
  for (const auto& [name, value] : options.env) set(name, value);
  // Puts the sensor library first: an inherited LD_PRELOAD of "a.so" becomes "<sim library>:a.so",
  // while a missing or empty one becomes the library alone.
  if (options.preloadSim) {
    const std::string* preload = find("LD_PRELOAD");
    set("LD_PRELOAD", std::string(FEROLT_SIM_LIBRARY) +
                          (preload && !preload->empty() ? ":" + *preload : std::string()));
    // A sanitizer build checks that its runtime comes first; the preloaded sensor does.
    const std::string* asan = find("ASAN_OPTIONS");
    set("ASAN_OPTIONS",
        (asan && !asan->empty() ? *asan + ":" : std::string()) + "verify_asan_link_order=0");
  }
  return env;
}

// wait4 reports CPU time as seconds plus microseconds.
std::chrono::nanoseconds toNs(const timeval& tv) {
  return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

}  // namespace

// code is tested first, so a reaped exit wins; with neither a code nor a signal the process has
// not been reaped. A timed-out wait that killed gives "timed out, killed by signal 9".
std::string describe(const ExitStatus& status) {
  std::string text = status.timedOut ? "timed out, " : "";
  if (status.code >= 0) {
    text += fmt::format("exited with {}", status.code);
  } else if (status.signal != 0) {
    text += fmt::format("killed by signal {}", status.signal);
  } else {
    text += "still running";
  }
  if (!status.stacks.empty()) text += "; its threads then:\n" + status.stacks;
  return text;
}

namespace {

// The user-space stacks of `pid`'s threads from gdb, or why there are none.
std::string gdbStacks(pid_t pid) {
  // The directory and its file are removed when this returns, after readFile has taken the text.
  const TempDir dir;
  const std::filesystem::path out = dir.file("stacks");
  // When gdb is missing the file just says "no gdb"; timeout bounds gdb at 60 seconds, and all
  // output goes to the file, so the file's text is the whole answer.
  const std::string command = fmt::format(
      "command -v gdb >/dev/null || {{ echo 'no gdb'; exit; }}; timeout 60 gdb -p {} -batch -nx "
      "-ex 'thread apply all bt' 2>&1",
      pid);
  const std::string shell = fmt::format("{{ {} ; }} >'{}' 2>&1", command, out.string());
  (void)std::system(shell.c_str());
  return readFile(out);
}

// Strips the trailing newline that /proc's comm and wchan files end with.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

Result<Process> Process::start(const ProcessOptions& options) {
  Process p;
  // Standard output is captured unless it is closed or a path is given, standard error unless a
  // path is given; the temporary directory is made only when something is captured.
  const bool captureOut = !options.closeStdout && options.stdoutPath.empty();
  const bool captureErr = options.stderrPath.empty();
  if (captureOut || captureErr) p.outputDir_ = std::make_unique<TempDir>();
  if (captureOut) p.outPath_ = p.outputDir_->file("stdout");
  if (captureErr) p.errPath_ = p.outputDir_->file("stderr");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Opens the caller's path, or else this Process's own capture file, truncated, mode 0644.
  auto output = [&](int fd, const std::filesystem::path& given, const std::filesystem::path& own) {
    const std::filesystem::path& path = given.empty() ? own : given;
    posix_spawn_file_actions_addopen(&actions, fd, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  };
  if (options.closeStdout) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    output(1, options.stdoutPath, p.outPath_);
  }
  output(2, options.stderrPath, p.errPath_);
  // The dup2 runs before the closefrom, so descriptors 0 to 2 and, when passed, 3 are the only
  // ones the child inherits.
  if (options.passFd >= 0) posix_spawn_file_actions_adddup2(&actions, options.passFd, 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, options.passFd >= 0 ? 4 : 3);
  if (!options.workingDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDir.c_str());
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group id of 0 makes the child lead a new group whose id is its pid, which lets
  // kill(-pid) reach it and everything it starts that stays in the group. An empty mask and
  // default handling for all signals keep this process's blocked or ignored signals from carrying
  // over.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attr, &signals);
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&attr, &signals);

  std::vector<std::string> argStrings{options.program};
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : buildEnv(options)) envStrings.push_back(name + "=" + value);
  // The pointers point into the strings' own buffers, so argStrings and envStrings must outlive
  // the spawn.
  auto pointers = [](std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  };
  std::vector<char*> argv = pointers(argStrings);
  std::vector<char*> envp = pointers(envStrings);

  // Taken before the spawn, so time measured from it includes the spawn itself.
  p.startedAt_ = std::chrono::steady_clock::now();
  // posix_spawnp returns its error number instead of setting errno, hence strerror(rc).
  const int rc =
      posix_spawnp(&p.pid_, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // With pid -1 the destructor of p kills nothing.
    p.pid_ = -1;
    return Error("cannot start " + options.program + ": " + std::strerror(rc));
  }
  // The pidfd becomes readable when the child ends, which is what wait polls. If opening it fails,
  // returning the Error destroys p, and the destructor kills and reaps the child.
  p.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, p.pid_, 0));
  if (p.pidfd_ < 0) return Error(std::string("pidfd_open: ") + std::strerror(errno));
  return p;
}

// The source is left with pid and pidfd at -1, so its destructor neither kills the child nor
// closes the descriptor.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      startedAt_(other.startedAt_),
      reaped_(other.reaped_),
      status_(other.status_),
      outputDir_(std::move(other.outputDir_)),
      outPath_(std::move(other.outPath_)),
      errPath_(std::move(other.errPath_)) {}

Process::~Process() {
  kill();
  if (pidfd_ >= 0) ::close(pidfd_);
}

// Once reaped, the pid may belong to another process, so no clock is read.
std::optional<std::chrono::nanoseconds> Process::cpuTime() const {
  if (reaped_ || pid_ <= 0) return std::nullopt;
  clockid_t clock;
  if (::clock_getcpuclockid(pid_, &clock) != 0) return std::nullopt;
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return std::nullopt;
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// flags is WNOHANG (return false while the child runs) or 0 (block). wait4 is retried on EINTR;
// any other result than the pid leaves nothing recorded. ru_maxrss is in kibibytes on Linux.
bool Process::reap(int flags) {
  if (reaped_) return true;
  if (pid_ <= 0) return false;
  int raw = 0;
  rusage usage{};
  pid_t r;
  do {
    r = ::wait4(pid_, &raw, flags, &usage);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  reaped_ = true;
  status_.at = std::chrono::steady_clock::now();
  if (WIFEXITED(raw)) status_.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status_.signal = WTERMSIG(raw);
  status_.cpu = toNs(usage.ru_utime) + toNs(usage.ru_stime);
  status_.peakRssKiB = usage.ru_maxrss;
  return true;
}

ExitStatus Process::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reap(WNOHANG)) {
    // Rounded up, so 0.3 ms left still polls for 1 ms instead of spinning with a timeout of 0.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      status_.timedOut = true;
      // The report is taken before the kill, while the threads still exist.
      status_.stacks = threadReport(pid_);
      return kill();
    }
    pollfd p{pidfd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
      // Seen ended now; the reap itself comes a moment later.
      const auto seen = std::chrono::steady_clock::now();
      // The child has ended, so this blocking reap returns at once; at is moved back to the moment
      // the pidfd fired.
      if (reap(0)) status_.at = seen;
    }
  }
  return status_;
}

ExitStatus Process::kill() {
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    reap(0);
  }
  return status_;
}

bool Process::running() {
  // Reaps as a side effect, so a finished child is recorded here.
  return pid_ > 0 && !reap(WNOHANG);
}

bool Process::sendSignal(int signal) {
  return running() && ::kill(pid_, signal) == 0;
}

// With no capture the path is empty and readFile gives an empty string.
std::string Process::out() const {
  return readFile(outPath_);
}
std::string Process::err() const {
  return readFile(errPath_);
}

std::string threadStates(pid_t pid) {
  const std::filesystem::path tasks = fmt::format("/proc/{}/task", pid);
  std::vector<std::filesystem::path> threads;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
    threads.push_back(entry.path());
  }
  if (ec) return fmt::format("{}: {}\n", tasks.string(), ec.message());
  // Sorted by numeric thread id, so thread 100 comes after thread 99 rather than before it as in
  // text order.
  std::sort(threads.begin(), threads.end(), [](const auto& a, const auto& b) {
    return std::stol(a.filename().string()) < std::stol(b.filename().string());
  });
  std::string out;
  for (const std::filesystem::path& task : threads) {
    // "State:\tS (sleeping)"
    const std::string status = readFile(task / "status");
    // "\nState:\t" is 8 characters; the state is what follows it up to the next newline, e.g. "S
    // (sleeping)". A thread that has gone leaves an empty status file, hence "gone".
    const std::size_t at = status.find("\nState:\t");
    const std::string state = at == std::string::npos
                                  ? "gone"
                                  : status.substr(at + 8, status.find('\n', at + 1) - at - 8);
    out += fmt::format("thread {} \"{}\": {}, wchan {}\n", task.filename().string(),
                       trimmed(readFile(task / "comm")), state, trimmed(readFile(task / "wchan")));
    const std::string stack = readFile(task / "stack");
    out += stack.empty() ? "  (kernel stack not readable)\n" : stack;
  }
  return out;
}

std::string threadReport(pid_t pid) {
  return threadStates(pid) + "gdb:\n" + gdbStacks(pid);
}

// Looks every 5 ms, then once more after the deadline so a condition that turned true during the
// last sleep still counts; a zero timeout means a single look.
bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return predicate();
}

bool waitForText(const std::filesystem::path& file, std::string_view text,
                 std::chrono::milliseconds timeout) {
  // Rereads the whole file on each look.
  return waitUntil([&] { return readFile(file).find(text) != std::string::npos; }, timeout);
}

}  // namespace ferolt::support
