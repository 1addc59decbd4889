// The run's end takes over exit() and _exit() in the process that set it. Each case runs
// in a child process of its own (a death test), since every one of them ends a process.
#include "core/run_end.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/wait_group.h"

namespace ferolt {
namespace {

// The abort of a bounded end leaves a core: none is left by the tests.
void noCoreDump() {
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

void noteAtexit() {
  std::fputs("atexit;", stderr);
}

// Qt calls exit() or _exit() on its UI thread and on its event thread at once.
TEST(RunEndDeathTest, EveryExitRunsTheEndOnceAndEndsWithItsStatus) {
  EXPECT_EXIT(
      {
        std::atexit(noteAtexit);
        setRunEnd([] {
          // Slow, so the other callers come while it runs.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          std::fputs("end;", stderr);
          return 7;
        });
        std::thread([] { ::_exit(1); }).detach();
        std::thread([] { ::exit(1); }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        finishRun();
      },
      ::testing::ExitedWithCode(7), "^end;$");
}

// A thread that the end waits for (the reading loop, the UI refresher) calls exit(): the
// end must not run on it, where it would wait for itself. Either it is the first caller,
// or the end already runs on the main thread and waits for it.
TEST(RunEndDeathTest, AnExitOnAWaitedThreadNeverRunsTheEndThere) {
  for (const bool endRunsAlready : {false, true}) {
    SCOPED_TRACE(endRunsAlready ? "the end waits for it" : "the first caller");
    EXPECT_EXIT(
        {
          ::alarm(20);  // a thread waiting for itself would hang the test
          static WaitGroup waited;
          static std::atomic<bool> ending{false};
          setRunEnd([] {
            ending = true;
            waited.wait();
            std::fputs("end;", stderr);
            return 7;
          });
          waited.add();
          std::thread([endRunsAlready] {
            const WaitGroupDone done(waited);
            while (endRunsAlready && !ending) std::this_thread::yield();
            ::exit(1);
          }).detach();
          if (endRunsAlready) finishRun();
          for (;;) ::pause();
        },
        ::testing::ExitedWithCode(7), "^end;$");
  }
}

// An end held for ever (a thread stuck with what the end needs) ends by its bound: one
// line on standard error, then SIGABRT's default action, also where SIGABRT was handled
// and blocked. Other callers of the end change nothing.
TEST(RunEndDeathTest, AnEndThatNeverReturnsEndsByItsBound) {
  EXPECT_EXIT(
      {
        ::alarm(20);
        noCoreDump();
        std::signal(SIGABRT, SIG_IGN);
        sigset_t abort;
        sigemptyset(&abort);
        sigaddset(&abort, SIGABRT);
        ::pthread_sigmask(SIG_BLOCK, &abort, nullptr);
        setRunEnd(
            [] {
              for (;;) ::pause();
              return 0;
            },
            std::chrono::milliseconds(200));
        std::thread([] { ::exit(1); }).detach();
        finishRun();
      },
      ::testing::KilledBySignal(SIGABRT),
      "^Завершение работы не уложилось в 0.2 с: аварийный останов\n$");
}

// A thread of some library blocked in a stdio write to a standard error that nobody reads
// holds that stream's lock: the end neither waits for it nor for the lock.
TEST(RunEndDeathTest, AThreadStuckWritingToStandardErrorDoesNotHoldUpTheEnd) {
  EXPECT_EXIT(
      {
        ::alarm(20);
        int unread[2];
        if (::pipe(unread) != 0) std::_Exit(99);
        const int size = ::fcntl(unread[1], F_SETPIPE_SZ, 4096);
        ::dup2(unread[1], STDERR_FILENO);
        std::thread([] {
          const std::string text(65536, 'x');
          std::fputs(text.c_str(), stderr);
        }).detach();
        int pending = 0;
        while (::ioctl(unread[0], FIONREAD, &pending) != 0 || pending < size) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        setRunEnd([] { return 7; });
        finishRun();
      },
      ::testing::ExitedWithCode(7), "");
}

struct PassCase {
  const char* name;
  bool endSet;
  bool inForkedChild;
  bool underscore;  // _exit() rather than exit()
  int status;
  const char* stderrPattern;
};

// Without an end set, or in a child forked after it was set, both go on as the C library's.
TEST(RunEndDeathTest, ExitsPassThroughWhereNoEndIsSet) {
  const PassCase cases[] = {
      {"exit, no end set", false, false, false, 3, "^atexit;$"},
      {"_exit, no end set", false, false, true, 4, "^$"},
      {"exit in a forked child", true, true, false, 5, "^atexit;$"},
      {"_exit in a forked child", true, true, true, 6, "^$"},
  };
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          std::atexit(noteAtexit);
          if (c.endSet) setRunEnd([] { return 0; });
          pid_t child = 0;
          if (c.inForkedChild && (child = ::fork()) > 0) {
            int wstatus = 0;
            ::waitpid(child, &wstatus, 0);
            std::_Exit(WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 99);
          }
          if (c.underscore) ::_exit(c.status);
          ::exit(c.status);
        },
        ::testing::ExitedWithCode(c.status), c.stderrPattern);
  }
}

}  // namespace
}  // namespace ferolt
