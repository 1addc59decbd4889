// One log line as the log recorder writes it: formatted by the process's Logger type
// and written by the real LogOutput to a log file in /tmp and handed to standard output's
// ConsoleWriter. Here standard output is a pipe that a thread drains, as a terminal or a
// pipeline would take the lines; it is put back before the benchmark returns.
//
// Beside it, the floor of a line on the logging thread: the same line done bare.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/console_writer.h"
#include "core/log_setup.h"
#include "core/logger.h"

namespace ferolt {
namespace {

// Points fd 1 at a pipe drained by a thread for its lifetime.
class DrainedStdout {
 public:
  DrainedStdout() {
    std::cout.flush();
    std::fflush(stdout);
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

// Runs `body` with a fresh log file in /tmp and standard output on a drained pipe.
template <class Body>
void withLogFile(benchmark::State& st, Body body) {
  const std::string path = "/tmp/ferolt-bench-log-" + std::to_string(::getpid()) + ".log";
  ::unlink(path.c_str());
  auto file = LogFile::open(path);
  if (!file) {
    st.SkipWithError("cannot open the log file");
    return;
  }
  {
    DrainedStdout console;
    if (!console.ok()) {
      st.SkipWithError("cannot redirect standard output");
    } else {
      body(file.value()->writer());
    }
  }
  file.value()->close();
  ::unlink(path.c_str());
}

void BM_LogLine(benchmark::State& st) {
  withLogFile(st, [&](LineWriter& file) {
    ConsoleWriter console(std::make_unique<FdWriter>(STDOUT_FILENO));
    Logger logger;
    logger.setOutput(std::make_shared<LogOutput>(file, console));
    double t = 22.81;
    for (auto _ : st) {
      t += 0.01;
      logger.printf("Температура: {:.2f}°C; Влажность: {:.2f}%\n", t, 59.04);
    }
    logger.setOutput(nullptr);
    (void)console.flush(realClock(), realClock().steadyNow() + std::chrono::seconds(5));
  });
}
BENCHMARK(BM_LogLine)->Unit(benchmark::kNanosecond);

// A thread that sleeps on a futex until it is woken, then sleeps again: what handing a
// line to another thread needs at least.
class Sleeper {
 public:
  Sleeper()
      : thread_([this] {
          for (std::uint32_t seen = 0; !stop_.load(); seen = wake_.load()) wake_.wait(seen);
        }) {}
  ~Sleeper() {
    stop_.store(true);
    wake();
    thread_.join();
  }
  void wake() {
    wake_.fetch_add(1);
    wake_.notify_one();
  }

 private:
  std::atomic<std::uint32_t> wake_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The log line for `temperature`, stamped with the local time, formatted by one {fmt}
// call into `buf`.
std::string_view bareLine(char (&buf)[256], double temperature) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  ::localtime_r(&now.tv_sec, &local);
  const auto out = fmt::format_to_n(
      buf, sizeof buf,
      "{:04}/{:02}/{:02} {:02}:{:02}:{:02} Температура: {:.2f}°C; Влажность: {:.2f}%\n",
      local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
      local.tm_sec, temperature, 59.04);
  return {buf, out.size};
}

// The floor of a line on the logging thread: made bare, written with one write(2) to the
// same file, and handed over as bare as can be (one wake of a sleeping thread).
void BM_BareLine(benchmark::State& st) {
  withLogFile(st, [&](LineWriter& file) {
    Sleeper console;
    char buf[256];
    double t = 22.81;
    for (auto _ : st) {
      t += 0.01;
      (void)file.write(bareLine(buf, t));
      console.wake();
    }
  });
}
BENCHMARK(BM_BareLine)->Unit(benchmark::kNanosecond);

// The write(2) alone.
void BM_FileWriteOnly(benchmark::State& st) {
  withLogFile(st, [&](LineWriter& file) {
    char buf[256];
    const std::string_view line = bareLine(buf, 22.81);
    for (auto _ : st) (void)file.write(line);
  });
}
BENCHMARK(BM_FileWriteOnly)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace ferolt
