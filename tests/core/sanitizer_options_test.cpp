// The AddressSanitizer options and leak suppressions the executable carries, linked into
// this program too: its death tests see what the monitor's reports would show.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "missing_component.h"
#include "support/process.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace ferolt {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

#if defined(__SANITIZE_ADDRESS__)

__attribute__((noinline)) int readAfterFree() {
  int* value = new int(7);
  delete value;
  return *static_cast<volatile int*>(value);
}

// Connects as the display probe does (libxcb loaded at run time) and closes the
// connection only when told to.
__attribute__((noinline)) void connectAsTheProbeDoes(const char* display, bool close) {
  void* lib = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  struct Connection;
  using ConnectFn = Connection* (*)(const char*, int*);
  using HasErrorFn = int (*)(Connection*);
  using DisconnectFn = void (*)(Connection*);
  auto connect = reinterpret_cast<ConnectFn>(::dlsym(lib, "xcb_connect"));
  auto hasError = reinterpret_cast<HasErrorFn>(::dlsym(lib, "xcb_connection_has_error"));
  auto disconnect = reinterpret_cast<DisconnectFn>(::dlsym(lib, "xcb_disconnect"));
  ASSERT_TRUE(connect != nullptr && hasError != nullptr && disconnect != nullptr);
  Connection* c = connect(display, nullptr);
  ASSERT_EQ(hasError(c), 0) << "no connection to " << display;
  if (close) disconnect(c);
}

// Ends as the monitor's end does: the leak check first, which ends the process itself
// (status 1) when it finds a leak.
[[noreturn]] void checkLeaksAndEnd() {
  __lsan_do_leak_check();
  std::_Exit(0);
}

class SanitizerOptions : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SanitizerOptions, AnErrorReportNamesTheFunctions) {
  EXPECT_EXIT(readAfterFree(), ::testing::ExitedWithCode(1),
              AllOf(HasSubstr("heap-use-after-free"), HasSubstr("in readAfterFree"),
                    HasSubstr("sanitizer_options_test.cpp:")));
}

// The suppressions cover what Qt's libraries keep, not libxcb: a connection of ours that
// is never closed is reported, with the function that made it.
TEST_F(SanitizerOptions, AnXConnectionLeftOpenIsReportedWithItsCaller) {
  support::ProcessOptions options;
  options.program = "Xvfb";
  options.args = {"-displayfd", "1", "-nolisten", "tcp"};
  options.preloadSim = false;
  Result<support::Process> started = support::Process::start(options);
  if (!started) SKIP_WITHOUT_COMPONENT() << "no Xvfb (package xvfb): " << started.error().text();
  support::Process& xvfb = started.value();
  ASSERT_TRUE(support::waitUntil(
      [&] { return xvfb.out().find('\n') != std::string::npos || !xvfb.running(); },
      std::chrono::seconds(30)));
  const std::string display = ":" + xvfb.out().substr(0, xvfb.out().find('\n'));
  ASSERT_TRUE(xvfb.running()) << xvfb.err();

  EXPECT_EXIT(
      {
        connectAsTheProbeDoes(display.c_str(), false);
        checkLeaksAndEnd();
      },
      ::testing::ExitedWithCode(1),
      AllOf(HasSubstr("LeakSanitizer: detected memory leaks"), HasSubstr("xcb_connect_to_fd"),
            HasSubstr("connectAsTheProbeDoes")));
  // Closed, the same connection leaves nothing to report.
  EXPECT_EXIT(
      {
        connectAsTheProbeDoes(display.c_str(), true);
        checkLeaksAndEnd();
      },
      ::testing::ExitedWithCode(0), Not(HasSubstr("LeakSanitizer")));
}

#endif

}  // namespace
}  // namespace ferolt
