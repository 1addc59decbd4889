// A test that needs a real component of the machine (an X server, a Wayland compositor,
// a Qt platform plugin) skips where it is missing, so a developer's machine without one
// still runs the rest. CI sets CI=true: there it fails instead, so a CI image that lost a
// package cannot pass with the test unrun.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace ferolt::support {

inline bool componentsRequired() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace ferolt::support

// Used as GTEST_SKIP(), in a function returning void:
//   if (!found) SKIP_WITHOUT_COMPONENT() << "no Xvfb (package xvfb)";
#define SKIP_WITHOUT_COMPONENT()                                                                \
  return ::testing::internal::AssertHelper(                                                     \
             ::ferolt::support::componentsRequired() ? ::testing::TestPartResult::kFatalFailure \
                                                     : ::testing::TestPartResult::kSkip,        \
             __FILE__, __LINE__,                                                                \
             ::ferolt::support::componentsRequired() ? "a component is missing under CI=true"   \
                                                     : "") = ::testing::Message()
