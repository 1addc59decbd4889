// One log line as the log recorder writes it: formatted by the process's Logger type
// and written by the real LogOutput to a log file in /tmp and handed to standard output's
// ConsoleWriter. Here standard output is a pipe that a thread drains, as a terminal or a
// pipeline would take the lines; it is put back before the benchmark returns.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "core/console_writer.h"
#include "core/log_setup.h"
#include "core/logger.h"

namespace ferolt {
namespace {

// Points fd 1 at a pipe drained by a thread (or at /dev/null) for its lifetime.
class DrainedStdout {
 public:
  explicit DrainedStdout(bool devNull = false) {
    std::cout.flush();
    std::fflush(stdout);
    if (devNull) {
      const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null < 0) return;
      saved_ = ::dup(STDOUT_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::close(null);
      return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    drain_ = std::thread([fd = fds[0]] {
      char buf[1 << 16];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      ::close(fd);
    });
  }
  ~DrainedStdout() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDOUT_FILENO);  // the pipe's last write end goes: the drain sees its end
    ::close(saved_);
    if (drain_.joinable()) drain_.join();
  }
  bool ok() const { return saved_ >= 0; }

 private:
  int saved_ = -1;
  std::thread drain_;
};

template <class Body>
void withLogFile(benchmark::State& st, bool devNull, Body body) {
  const std::string path = "/tmp/ferolt-bench-log-" + std::to_string(::getpid()) + ".log";
  ::unlink(path.c_str());
  auto file = LogFile::open(path);
  if (!file) {
    st.SkipWithError("cannot open the log file");
    return;
  }
  {
    DrainedStdout console(devNull);
    if (!console.ok()) {
      st.SkipWithError("cannot redirect standard output");
    } else {
      body(*file.value());
    }
  }
  file.value()->close();
  ::unlink(path.c_str());
}

void logLines(benchmark::State& st, LogFile& file) {
  ConsoleWriter console(std::make_unique<FdWriter>(STDOUT_FILENO));
  Logger logger;
  logger.setOutput(std::make_shared<LogOutput>(file.writer(), console));
  double t = 22.81;
  for (auto _ : st) {
    t += 0.01;
    logger.printf("Температура: {:.2f}°C; Влажность: {:.2f}%\n", t, 59.04);
  }
  logger.setOutput(nullptr);
  (void)console.flush(realClock(), realClock().steadyNow() + std::chrono::seconds(5));
}

void BM_LogLine(benchmark::State& st) {
  withLogFile(st, false, [&](LogFile& file) { logLines(st, file); });
}
BENCHMARK(BM_LogLine)->Unit(benchmark::kNanosecond);

// The same with standard output at /dev/null, where a write wakes no reader.
void BM_LogLineToDevNull(benchmark::State& st) {
  withLogFile(st, true, [&](LogFile& file) { logLines(st, file); });
}
BENCHMARK(BM_LogLineToDevNull)->Unit(benchmark::kNanosecond);

// The floor on this machine: the two write(2) calls of a finished line, to the same
// file and the same drained pipe, with nothing else.
void BM_TwoWritesOnly(benchmark::State& st) {
  withLogFile(st, false, [&](LogFile& file) {
    const std::string line =
        Logger::formatLine(WallTime{}, "Температура: 22.81°C; Влажность: 59.04%");
    FdWriter console(STDOUT_FILENO);
    for (auto _ : st) {
      (void)file.writer().write(line);
      (void)console.write(line);
    }
  });
}
BENCHMARK(BM_TwoWritesOnly)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace ferolt
