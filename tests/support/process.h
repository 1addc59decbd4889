// Starts a program (by default the real monitor with the simulated sensor preloaded)
// as a child process for end-to-end tests and the benchmark driver, with its standard
// output and error captured in files that can be read while it runs, or sent where the
// caller says.
//
// What a measurement needs comes with it: the instant it was started, its CPU time while
// it runs (the kernel's per-process CPU clock, all threads), the instant its end was
// seen (a pidfd, so the end is noticed within microseconds) and, once it has ended, the
// kernel's account of it (wait4: CPU time and peak resident set).
//
// The child runs in a process group of its own, with standard input from /dev/null; a
// wait that times out, kill(), and the destructor of a Process still running kill that
// whole group with SIGKILL, so nothing started outlives it. No shell is involved
// (posix_spawn). A Process is used from one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "support/temp_dir.h"

namespace ferolt::support {

struct ProcessOptions {
  std::string program = FEROLT_BINARY;  // a path, or a name looked up in PATH
  std::vector<std::string> args;        // without the program name
  // Variables set in the child's environment, replacing inherited ones.
  std::vector<std::pair<std::string, std::string>> env;
  // Inherited variables removed from the child's environment.
  std::vector<std::string> unsetEnv;
  // Puts the simulated sensor (FEROLT_SIM_LIBRARY) first in LD_PRELOAD.
  bool preloadSim = true;
  // The child's working directory; empty keeps this process's.
  std::filesystem::path workingDir;
  // Starts the child with file descriptor 1 closed instead of captured.
  bool closeStdout = false;
  // Opens this file (made if missing; a FIFO, /dev/null) write-only as descriptor 1
  // instead of capturing it; out() is then empty.
  std::filesystem::path stdoutPath;
  // The same for descriptor 2 and err().
  std::filesystem::path stderrPath;
  // A descriptor of this process handed to the child as its descriptor 3 (-1: none).
  int passFd = -1;
};

struct ExitStatus {
  bool timedOut = false;                     // the wait gave up and killed the process
  int code = -1;                             // the exit status when it exited, else -1
  int signal = 0;                            // the signal that ended it, else 0
  std::chrono::steady_clock::time_point at;  // when its end was seen
  std::chrono::nanoseconds cpu{0};           // user + system time of the whole run
  std::int64_t peakRssKiB = 0;               // the largest resident set it had
  std::string stacks;  // where its threads stood when a wait gave up (see threadReport)

  bool exitedCleanly() const { return code == 0 && !timedOut; }
};
// "exited with 0", "killed by signal 9", "timed out, killed by signal 9".
std::string describe(const ExitStatus& status);

class Process {
 public:
  static Result<Process> start(const ProcessOptions& options);

  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  // Taken just before the spawn.
  std::chrono::steady_clock::time_point startedAt() const { return startedAt_; }
  // CPU time used so far by all its threads, living and ended; nullopt once it has ended.
  std::optional<std::chrono::nanoseconds> cpuTime() const;

  // Waits for the end; on timeout kills the process group with SIGKILL and reports it.
  ExitStatus wait(std::chrono::milliseconds timeout);
  // Kills the process group (if it still runs) and reaps it.
  ExitStatus kill();
  bool running();
  // Its end has been seen, by wait, kill or running.
  bool ended() const { return reaped_; }
  // Sends `signal` to the process (not its group). False when it has ended.
  bool sendSignal(int signal);

  // What it has written so far to the captured streams.
  std::string out() const;
  std::string err() const;
  const std::filesystem::path& errPath() const { return errPath_; }

 private:
  Process() = default;
  bool reap(int flags);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::chrono::steady_clock::time_point startedAt_;
  bool reaped_ = false;
  ExitStatus status_;
  std::unique_ptr<TempDir> outputDir_;  // only while a stream is captured
  std::filesystem::path outPath_;
  std::filesystem::path errPath_;
};

// Where each thread of process `pid` stands, as the kernel tells without stopping it:
// name, state, wait channel and kernel stack, a thread a line plus its stack (where the
// stack cannot be read, a line says so).
std::string threadStates(pid_t pid);
// threadStates, then the threads' own stacks from gdb, which gets nothing where tracing
// a process that is not its child is refused (its output then says why).
std::string threadReport(pid_t pid);

// Polls `predicate` every few milliseconds until it holds (true) or `timeout` has passed
// (false, after one last look).
bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);
// Waits until the file contains `text`.
bool waitForText(const std::filesystem::path& file, std::string_view text,
                 std::chrono::milliseconds timeout);

}  // namespace ferolt::support
