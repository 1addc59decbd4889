// The window's fault guard. A fault on the building thread ends the run through its end,
// wired as the monitor wires it (quit requests, the run's end, the build fault named last
// but one); a fault elsewhere keeps its usual effect. Each case ends its process, so each
// runs in a child process of its own (a death test).
#include "ui/fault_guard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/build_fault.h"
#include "core/logger.h"
#include "core/quit_requests.h"
#include "core/run_end.h"

namespace ferolt {
namespace {

// The faults that the guard catches die with a core: none is left by the tests.
void noCoreDump() {
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

// A run's end set up as main sets it up before the window is built.
void setUpTheEnd() {
  QuitRequests* requests = QuitRequests::start();
  if (requests == nullptr) std::_Exit(99);
  setRunEnd([] {
    const int status = reportBuildFault();
    Logger::process().printLast("Приложение закрыто");
    return status;
  });
  requests->setAction(finishRun);
}

class FaultGuardDeathTest : public ::testing::TestWithParam<int> {};

TEST_P(FaultGuardDeathTest, AFaultOfTheBuilderIsNamedAndEndsTheRunWithStatusOne) {
  const int signal = GetParam();
  const std::string named = "Ошибка создания UI: сигнал SIG" + std::string(sigabbrev_np(signal));
  EXPECT_EXIT(
      {
        ::alarm(20);
        noCoreDump();
        setUpTheEnd();
        const ToolkitFaultGuard guard;
        ::raise(signal);
        std::_Exit(98);
      },
      ::testing::ExitedWithCode(1), "^[^\n]*" + named + "\n[^\n]* Приложение закрыто\n$");
}

TEST_P(FaultGuardDeathTest, AFaultOfAnotherThreadKeepsItsUsualEffect) {
  const int signal = GetParam();
  EXPECT_EXIT(
      {
        ::alarm(20);
        noCoreDump();
        setUpTheEnd();
        const ToolkitFaultGuard guard;
        std::thread([signal] { ::raise(signal); }).join();
        std::_Exit(98);
      },
      ::testing::KilledBySignal(signal), "^$");
}

// An end that never comes (its thread stuck) holds the builder for the bound only: the
// fault then takes its usual effect.
TEST_P(FaultGuardDeathTest, TheBuilderWaitsForTheEndForTheBoundOnly) {
  const int signal = GetParam();
  EXPECT_EXIT(
      {
        ::alarm(20);
        noCoreDump();
        QuitRequests* requests = QuitRequests::start();
        if (requests == nullptr) std::_Exit(99);
        requests->setAction([] {
          for (;;) ::pause();
        });
        const ToolkitFaultGuard guard(std::chrono::milliseconds(200));
        ::raise(signal);
        std::_Exit(98);
      },
      ::testing::KilledBySignal(signal), "^$");
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultGuardDeathTest, ::testing::Values(SIGSEGV, SIGBUS, SIGABRT),
                         [](const ::testing::TestParamInfo<int>& test) {
                           return std::string(sigabbrev_np(test.param));
                         });

}  // namespace
}  // namespace ferolt
