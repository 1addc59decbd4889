// Starts a program (by default the real monitor with the simulated sensor preloaded)
// as a child process for end-to-end tests, with its standard output and error captured
// in files that can be read while it runs.
//
// The child runs in a process group of its own; a wait that times out, and the
// destructor of a Process still running, kill that whole group with SIGKILL, so
// nothing a test started outlives it. No shell is involved (posix_spawn).
// A Process is used from one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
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
  // Opens this existing file (a FIFO, say) write-only as descriptor 1 instead of
  // capturing it; out() is then empty.
  std::filesystem::path stdoutPath;
};

struct ExitStatus {
  bool timedOut = false;  // the wait gave up and killed the process
  int code = -1;          // the exit status when it exited, else -1
  int signal = 0;         // the signal that ended it, else 0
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
  // Waits for the end; on timeout kills the process group with SIGKILL and reports it.
  ExitStatus wait(std::chrono::milliseconds timeout);
  bool running();
  // Sends `signal` to the process (not its group). False when it has ended.
  bool sendSignal(int signal);

  // What it has written so far.
  std::string out() const;
  std::string err() const;
  const std::filesystem::path& outPath() const { return outPath_; }
  const std::filesystem::path& errPath() const { return errPath_; }

 private:
  Process() = default;
  bool reap(int flags);

  pid_t pid_ = -1;
  bool reaped_ = false;
  ExitStatus status_;
  std::unique_ptr<TempDir> outputDir_;
  std::filesystem::path outPath_;
  std::filesystem::path errPath_;
};

// Polls `predicate` every few milliseconds until it holds (true) or `timeout` has passed
// (false, after one last look).
bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);
// Waits until the file contains `text`.
bool waitForText(const std::filesystem::path& file, std::string_view text,
                 std::chrono::milliseconds timeout);

}  // namespace ferolt::support
