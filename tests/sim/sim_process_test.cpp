// The process runner that end-to-end tests and the benchmark driver start programs with.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace ferolt::support {
namespace {

using std::chrono::milliseconds;

// A process that fails to start leaves no Process to return, so the runner's text is recorded and
// the whole test binary aborts.
Process startOrFail(const ProcessOptions& options) {
  auto started = Process::start(options);
  if (!started.ok()) {
    ADD_FAILURE() << started.error().text();
    std::abort();
  }
  return std::move(started).value();
}

// Only the program and its arguments are set; every other field keeps its ProcessOptions default,
// including the sim preload.
ProcessOptions program(std::string name, std::vector<std::string> args = {}) {
  ProcessOptions options;
  options.program = std::move(name);
  options.args = std::move(args);
  return options;
}

TEST(ProcessRunner, EnvironmentIsInheritedWithChangesAndThePreload) {
  ProcessOptions options = program("env");
  // The non-ASCII value checks that bytes pass through unchanged. HOME overrides a variable the
  // child would otherwise inherit.
  options.env = {{"FEROLT_TEST_ADDED", "да"}, {"HOME", "/nowhere"}};
  options.unsetEnv = {"PATH"};
  Process p = startOrFail(options);
  ASSERT_EQ(p.wait(milliseconds(5000)).code, 0);
  std::string env = p.out();
  env.insert(env.begin(), '\n');  // every variable then starts after a line feed
  EXPECT_NE(env.find("\nFEROLT_TEST_ADDED=да\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nHOME=/nowhere\n"), std::string::npos) << env;
  // No second "\nHOME=" after the first proves the override replaced the inherited HOME rather
  // than adding another one.
  EXPECT_EQ(env.find("\nHOME=", env.find("\nHOME=") + 1), std::string::npos) << env;
  EXPECT_EQ(env.find("\nPATH="), std::string::npos) << env;
  // LD_PRELOAD is present although the options never asked for it, because preloadSim is on by
  // default.
  EXPECT_NE(env.find(std::string("\nLD_PRELOAD=") + FEROLT_SIM_LIBRARY), std::string::npos);

  // If this test runs under LD_PRELOAD itself, the child would inherit it, so its absence can only
  // be checked when the test has none.
  if (std::getenv("LD_PRELOAD") == nullptr) {
    options.preloadSim = false;
    Process plain = startOrFail(options);
    ASSERT_EQ(plain.wait(milliseconds(5000)).code, 0);
    EXPECT_EQ(plain.out().find("LD_PRELOAD="), std::string::npos);
  }
}

TEST(ProcessRunner, RunsInTheGivenWorkingDirectory) {
  TempDir dir;
  ProcessOptions options = program("pwd");
  options.workingDir = dir.path();
  Process p = startOrFail(options);
  ASSERT_EQ(p.wait(milliseconds(5000)).code, 0);
  // pwd may print the resolved path, so the expected text is the canonical form of the temporary
  // directory.
  EXPECT_EQ(p.out(), std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(ProcessRunner, ReportsHowTheProcessEnded) {
  Process failed = startOrFail(program("false"));
  ExitStatus status = failed.wait(milliseconds(5000));
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(describe(status), "exited with 1");

  Process signalled = startOrFail(program("sleep", {"10"}));
  EXPECT_TRUE(signalled.sendSignal(SIGTERM));
  status = signalled.wait(milliseconds(5000));
  EXPECT_FALSE(status.timedOut);
  EXPECT_EQ(status.signal, SIGTERM);
  // A process ended by a signal has code -1, and the signal number is reported instead.
  EXPECT_EQ(status.code, -1);
  // Once the process has been reaped, sending a signal fails.
  EXPECT_FALSE(signalled.sendSignal(SIGTERM));  // it has ended

  Process killed = startOrFail(program("sleep", {"10"}));
  status = killed.kill();
  EXPECT_FALSE(status.timedOut);
  EXPECT_EQ(status.signal, SIGKILL);
  EXPECT_TRUE(killed.ended());

  // Killed, not ended by itself ten seconds later; where it stood is told: by the kernel
  // first, which needs no tracing, then by gdb.
  Process stuck = startOrFail(program("sleep", {"10"}));
  // The 100 ms wait on a 10 s sleep times out. The runner then kills the process with SIGKILL and
  // records its stacks.
  status = stuck.wait(milliseconds(100));
  EXPECT_TRUE(status.timedOut);
  EXPECT_EQ(status.signal, SIGKILL);
  EXPECT_TRUE(describe(status).starts_with("timed out, killed by signal 9; its threads then:\n"))
      << describe(status);
  // The kernel's view comes first: thread id, command name in quotes, scheduler state and wait
  // channel.
  EXPECT_TRUE(status.stacks.starts_with(
      fmt::format("thread {} \"sleep\": S (sleeping), wchan ", stuck.pid())))
      << status.stacks;
  EXPECT_NE(status.stacks.find("\ngdb:\n"), std::string::npos) << status.stacks;
  // gdb gets nothing where tracing a process that is not its child is refused.
  if (status.stacks.find("\nThread 1 ") != std::string::npos) {
    EXPECT_NE(status.stacks.find("nanosleep"), std::string::npos) << status.stacks;
  }
}

// 33554432 bytes is 32 MiB; the shell holds it in x while it runs.
TEST(ProcessRunner, AccountsForTheRunAndTimesItsEnd) {
  // The shell keeps 32 MiB of output in memory, then idles for 200 ms.
  Process p = startOrFail(
      program("sh", {"-c", "x=$(head -c 33554432 /dev/zero | tr '\\0' a); exec sleep 0.2"}));
  // CPU time can be read while the process runs and is gone once it has been reaped.
  EXPECT_TRUE(p.cpuTime().has_value());
  const ExitStatus status = p.wait(milliseconds(10000));
  const auto now = std::chrono::steady_clock::now();
  ASSERT_TRUE(status.exitedCleanly()) << describe(status);
  // 32 * 1024 KiB is the 32 MiB string, so the peak RSS must be at least that.
  EXPECT_GE(status.peakRssKiB, 32 * 1024);
  EXPECT_GT(status.cpu.count(), 0);
  // exec sleep 0.2 keeps the process alive for at least 200 ms after its start.
  EXPECT_GE(status.at - p.startedAt(), milliseconds(200));
  EXPECT_LE(status.at, now);
  EXPECT_FALSE(p.cpuTime().has_value());
}

TEST(ProcessRunner, StreamsGoToGivenFilesAndADescriptorIsPassedOn) {
  TempDir dir;
  // The stale content is longer than the new output, so the check shows the file was truncated,
  // not overwritten in place.
  ASSERT_TRUE(writeFile(dir.file("out"), "stale, longer than what comes\n"));
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  // passFd shows up in the child as descriptor 3, the target of ">&3".
  ProcessOptions options = program("sh", {"-c", "echo out; echo err >&2; echo passed >&3"});
  options.stdoutPath = dir.file("out");
  options.stderrPath = dir.file("err");
  options.passFd = pipeFds[1];
  Process p = startOrFail(options);
  ::close(pipeFds[1]);
  const ExitStatus status = p.wait(milliseconds(5000));
  ASSERT_EQ(status.code, 0) << describe(status);
  EXPECT_EQ(readFile(dir.file("out")), "out\n");
  EXPECT_EQ(readFile(dir.file("err")), "err\n");
  // Both streams went to the given files, so the runner's own captures stay empty.
  EXPECT_EQ(p.out() + p.err(), "");
  char passed[16] = {};
  // Seven bytes is "passed\n"; the zeroed buffer gives the NUL that the string comparison needs.
  EXPECT_EQ(::read(pipeFds[0], passed, sizeof passed), 7);
  EXPECT_STREQ(passed, "passed\n");
  ::close(pipeFds[0]);
}

TEST(ProcessRunner, OutputCanBeReadWhileItRuns) {
  Process p = startOrFail(program("sh", {"-c", "echo out; echo err >&2; exec sleep 10"}));
  // "echo out" runs before "echo err", so once err is seen, out has been written too.
  ASSERT_TRUE(waitForText(p.errPath(), "err\n", milliseconds(5000)));
  EXPECT_EQ(p.out(), "out\n");
  EXPECT_TRUE(p.running());
}

TEST(ProcessRunner, StdoutCanStartClosed) {
  ProcessOptions options = program("echo", {"hello"});
  options.closeStdout = true;
  Process p = startOrFail(options);
  const ExitStatus status = p.wait(milliseconds(5000));
  // With stdout closed, echo's write fails, so it exits non-zero and complains on stderr.
  EXPECT_NE(status.code, 0) << describe(status);  // echo cannot write
  EXPECT_EQ(p.out(), "");
  EXPECT_NE(p.err(), "");
}

TEST(ProcessRunner, AProgramThatCannotStartIsAnError) {
  auto started = Process::start(program("/nonexistent/program"));
  ASSERT_FALSE(started.ok());
  // The error text joins the program path with the system's text for the failed start.
  EXPECT_EQ(started.error().text(), "cannot start /nonexistent/program: No such file or directory");
}

}  // namespace
}  // namespace ferolt::support
