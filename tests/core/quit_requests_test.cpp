// Interrupt, terminate and hangup requests of a window run. The handlers are the
// process's, so each case runs in a child process of its own (a death test).
#include "core/quit_requests.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace ferolt {
namespace {

class QuitRequestsDeathTest : public ::testing::TestWithParam<int> {};

// The first request runs the action, on a thread of its own; more requests, while it runs
// or later, neither run it again nor end the process.
TEST_P(QuitRequestsDeathTest, TheFirstRequestRunsTheActionOnceAndLaterOnesChangeNothing) {
  const int signal = GetParam();
  EXPECT_EXIT(
      {
        ::alarm(20);
        static int requestSignal = 0;
        requestSignal = signal;
        QuitRequests* requests = QuitRequests::start();
        if (requests == nullptr) std::_Exit(99);
        requests->setAction([] { std::fputs("replaced;", stderr); });
        requests->setAction([] {
          std::fputs("action;", stderr);
          for (int s : {SIGINT, SIGTERM, SIGHUP, requestSignal}) ::raise(s);
          ::usleep(50'000);
          std::_Exit(3);
        });
        ::raise(signal);
        for (;;) ::pause();
      },
      ::testing::ExitedWithCode(3), "^action;$");
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitRequestsDeathTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& test) {
                           return std::string(sigabbrev_np(test.param));
                         });

// A request before the run's end exists waits for the action, then runs it.
TEST(QuitRequestsWaitDeathTest, ARequestBeforeAnyActionWaitsForOne) {
  EXPECT_EXIT(
      {
        ::alarm(20);
        QuitRequests* requests = QuitRequests::start();
        if (requests == nullptr) std::_Exit(99);
        ::raise(SIGTERM);
        ::usleep(50'000);
        std::fputs("alive;", stderr);
        requests->setAction([] { std::_Exit(4); });
        for (;;) ::pause();
      },
      ::testing::ExitedWithCode(4), "^alive;$");
}

class QuitRequestsIgnoredDeathTest : public ::testing::TestWithParam<int> {};

// Found ignored at start (nohup, a background job): still ignored, while the others are
// taken as before.
TEST_P(QuitRequestsIgnoredDeathTest, ASignalIgnoredAtStartStaysIgnored) {
  const int signal = GetParam();
  EXPECT_EXIT(
      {
        ::alarm(20);
        ::signal(signal, SIG_IGN);
        QuitRequests* requests = QuitRequests::start();
        if (requests == nullptr) std::_Exit(99);
        requests->setAction([] { std::_Exit(4); });
        ::raise(signal);
        struct sigaction now = {};
        ::sigaction(signal, nullptr, &now);
        if (now.sa_handler != SIG_IGN) std::_Exit(5);
        ::usleep(50'000);
        std::fputs("alive;", stderr);
        ::raise(SIGTERM);
        for (;;) ::pause();
      },
      ::testing::ExitedWithCode(4), "^alive;$");
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitRequestsIgnoredDeathTest, ::testing::Values(SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& test) {
                           return std::string(sigabbrev_np(test.param));
                         });

// Console mode: the signals do again what they did before, a default end or being ignored.
TEST(QuitRequestsStopDeathTest, StopHandlingGivesTheSignalsBackWhatTheyDidBefore) {
  EXPECT_EXIT(
      {
        ::alarm(20);
        QuitRequests* requests = QuitRequests::start();
        if (requests == nullptr) std::_Exit(99);
        requests->setAction([] { std::_Exit(5); });
        requests->stopHandling();
        ::raise(SIGTERM);
        std::_Exit(6);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EXIT(
      {
        ::alarm(20);
        ::signal(SIGHUP, SIG_IGN);
        QuitRequests* requests = QuitRequests::start();
        if (requests == nullptr) std::_Exit(99);
        requests->setAction([] { std::_Exit(5); });
        requests->stopHandling();
        ::raise(SIGHUP);
        ::usleep(50'000);
        std::_Exit(6);
      },
      ::testing::ExitedWithCode(6), "");
}

}  // namespace
}  // namespace ferolt
