/*
 * Starts a benchmark program with posix_spawnp and follows it through a pidfd until its end is
 * recorded. start sets up the descriptors, signals, process group and environment, spawns, then
 * opens the pidfd. wait polls that pidfd and reaps with wait4, and kill signals the whole group
 * before reaping. The optional end_ is the state they share: once it is set, cpuTime gives
 * nullopt, reap, wait and kill return the stored end, and the destructor no longer kills.
 */
#include "child.h"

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

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

extern char** environ;

namespace ferolt::bench {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// Inherited entries without '=' are dropped. Removals run before the settings, so a name in both
// unsetEnv and env ends up with the env value.
Env buildEnv(const ChildOptions& options) {
  Env env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  // Replaces the first entry of that name in place, keeping the inherited order, or appends a new
  // one.
  auto set = [&env](const std::string& name, const std::string& value) {
    for (auto& [key, old] : env) {
      if (key == name) {
        old = value;
        return;
      }
    }
    env.emplace_back(name, value);
  };
  for (const std::string& name : options.unsetEnv) {
    std::erase_if(env, [&name](const auto& entry) { return entry.first == name; });
  }
  for (const auto& [name, value] : options.env) set(name, value);
  // The simulated library goes first, so an existing "libx.so" becomes "<sim>:libx.so".
  if (options.preloadSim) {
    std::string preload = FEROLT_SIM_LIBRARY;
    for (const auto& [key, value] : env) {
      if (key == "LD_PRELOAD" && !value.empty()) preload += ":" + value;
    }
    set("LD_PRELOAD", preload);
  }
  return env;
}

std::chrono::nanoseconds toNs(const timeval& tv) {
  return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

}  // namespace

// The exit code is checked before the signal. A timed-out run killed by signal 9 reads "timed out,
// killed by signal 9". A ChildEnd with neither set reads "still running".
std::string ChildEnd::describe() const {
  std::string text = timedOut ? "timed out, " : "";
  if (code >= 0) return text + fmt::format("exited with {}", code);
  if (signal != 0) return text + fmt::format("killed by signal {}", signal);
  return text + "still running";
}

Result<Child> Child::start(const ChildOptions& options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  auto output = [&](int fd, const std::filesystem::path& path) {
    if (path.empty()) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, fd, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    }
  };
  output(1, options.stdoutPath);
  output(2, options.stderrPath);
  // Only passFd is moved to 3. closefrom then closes everything from 4, or from 3 when nothing is
  // passed, so the child keeps only 0 to 2 and possibly 3.
  if (options.passFd >= 0) posix_spawn_file_actions_adddup2(&actions, options.passFd, 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, options.passFd >= 0 ? 4 : 3);
  if (!options.workingDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDir.c_str());
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Process group 0 makes the child lead a group of its own, which kill(-pid) reaches along with
  // its descendants. The empty mask and default dispositions stop this process's blocked or
  // ignored signals from carrying over.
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
  // the spawn call.
  auto pointers = [](std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  };
  std::vector<char*> argv = pointers(argStrings);
  std::vector<char*> envp = pointers(envStrings);

  Child child;
  child.startedAt_ = Steady::now();
  const int rc =
      posix_spawnp(&child.pid_, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // A pid of -1 keeps the destructor from killing anything.
    child.pid_ = -1;
    return Error("cannot start " + options.program + ": " + std::strerror(rc));
  }
  child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, child.pid_, 0));
  // Returning the error destroys the child, whose destructor kills the running process, because
  // pid_ is set and end_ is empty.
  if (child.pidfd_ < 0) return Error(std::string("pidfd_open: ") + std::strerror(errno));
  return child;
}

// The moved-from Child is left with -1 in both fields, so its destructor neither kills nor closes.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      startedAt_(other.startedAt_),
      end_(std::move(other.end_)) {}

Child::~Child() {
  if (pid_ > 0 && !end_) kill();
  if (pidfd_ >= 0) ::close(pidfd_);
}

std::optional<std::chrono::nanoseconds> Child::cpuTime() const {
  // After the end is recorded the pid has been reaped and may belong to another process, so it is
  // not read.
  if (end_ || pid_ <= 0) return std::nullopt;
  clockid_t clock;
  if (::clock_getcpuclockid(pid_, &clock) != 0) return std::nullopt;
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return std::nullopt;
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Returns false while the process still runs: WNOHANG makes wait4 return 0. ru_maxrss is in KiB on
// Linux. code stays -1 when a signal ended it.
bool Child::reap(bool block) {
  if (end_) return true;
  int raw = 0;
  rusage usage{};
  pid_t r;
  do {
    r = ::wait4(pid_, &raw, block ? 0 : WNOHANG, &usage);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  ChildEnd end;
  end.at = Steady::now();
  if (WIFEXITED(raw)) end.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) end.signal = WTERMSIG(raw);
  end.cpu = toNs(usage.ru_utime) + toNs(usage.ru_stime);
  end.peakRssKiB = usage.ru_maxrss;
  end_ = end;
  return true;
}

ChildEnd Child::wait(std::chrono::milliseconds timeout) {
  if (end_) return *end_;
  const auto deadline = Steady::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    if (left.count() <= 0) break;
    pollfd p{pidfd_, POLLIN, 0};
    // left is truncated to whole milliseconds, so 1 ms is added to let poll outlast the fraction.
    // For example, 5.7 ms left polls for 6 ms.
    const int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (n > 0) {
      // Seen ended now; the reap itself may come a moment later.
      const Steady::time_point seen = Steady::now();
      if (reap(true)) {
        // The end is dated at the moment the pidfd became readable, not when wait4 returned.
        end_->at = seen;
        return *end_;
      }
    }
    if (n < 0 && errno != EINTR) break;
  }
  kill();
  // If the kill could not reap the process, a default end stands in, and describe then says "still
  // running".
  if (!end_) end_ = ChildEnd{};
  end_->timedOut = true;
  return *end_;
}

ChildEnd Child::kill() {
  if (!end_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    reap(true);
  }
  return end_ ? *end_ : ChildEnd{};
}

std::string fileTail(const std::filesystem::path& path, std::size_t bytes) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A 1000-byte file with bytes 600 gives "..." and its last 600 bytes. A missing file gives an
  // empty string.
  if (text.size() > bytes) text = "..." + text.substr(text.size() - bytes);
  return text;
}

}  // namespace ferolt::bench
