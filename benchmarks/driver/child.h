// A program started for a measurement, with what a benchmark needs to know of it: its
// CPU time while it runs (the kernel's per-process CPU clock, all threads, in ns), the
// steady-clock instant it was started and the instant its end was seen (a pidfd, so
// the end is noticed within microseconds), and on its end the kernel's account of it
// (wait4: CPU time and peak resident set).
//
// The child runs in a process group of its own, with standard input from /dev/null and
// standard output and error in files; the destructor of a Child still running kills
// its group. A Child is used from one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace ferolt::bench {

using Steady = std::chrono::steady_clock;

struct ChildOptions {
  std::string program;
  std::vector<std::string> args;  // without the program name
  // Variables set in the child's environment (replacing inherited ones), and inherited
  // ones removed.
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> unsetEnv;
  // Puts the simulated sensor first in LD_PRELOAD.
  bool preloadSim = false;
  std::filesystem::path stdoutPath;  // empty: /dev/null
  std::filesystem::path stderrPath;  // empty: /dev/null
  std::filesystem::path workingDir;  // empty: this process's
  // A descriptor of this process handed to the child as its descriptor 3 (-1: none).
  int passFd = -1;
};

struct ChildEnd {
  bool timedOut = false;            // the wait gave up and killed it
  int code = -1;                    // exit status, or -1
  int signal = 0;                   // the signal that ended it, or 0
  Steady::time_point at;            // when the end was seen
  std::chrono::nanoseconds cpu{0};  // user + system time of the whole run
  std::int64_t peakRssKiB = 0;      // the largest resident set it had

  bool exitedCleanly() const { return code == 0 && !timedOut; }
  std::string describe() const;
};

class Child {
 public:
  static Result<Child> start(const ChildOptions& options);

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  Steady::time_point startedAt() const { return startedAt_; }
  // CPU time used so far by all its threads, living and ended; nullopt once it has ended.
  std::optional<std::chrono::nanoseconds> cpuTime() const;
  // Waits for its end; on timeout kills its group and reports that.
  ChildEnd wait(std::chrono::milliseconds timeout);
  // Kills its group and reaps it.
  ChildEnd kill();
  bool ended() const { return end_.has_value(); }

 private:
  Child() = default;
  bool reap(bool block);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  Steady::time_point startedAt_;
  std::optional<ChildEnd> end_;
};

// Appends the tail (up to `bytes`) of a file, for diagnostics.
std::string fileTail(const std::filesystem::path& path, std::size_t bytes = 600);

}  // namespace ferolt::bench
