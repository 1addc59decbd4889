// The run's end takes over exit() and _exit() in the process that set it. Each case runs
// in a child process of its own (a death test), since every one of them ends a process.
#include "core/run_end.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/wait_group.h"

namespace ferolt {
namespace {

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
