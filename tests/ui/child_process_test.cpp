/*
 * Checks quoteWindowsArgument against a table of arguments and their expected quoting, and
 * windowsCommandLine on one joined command.
 */
#include "ui/child_process.h"

#include <gtest/gtest.h>

#include <string>

namespace ferolt {
namespace {

// An argument without blanks, tabs, newlines or quotes stays bare; otherwise it is quoted, each
// quote escaped, and backslashes doubled only before a quote, so a\"b becomes "a\\\"b".
TEST(WindowsCommandLine, QuotesEachArgumentForTheRuntimeSplitter) {
  const struct {
    std::string arg;
    std::string quoted;
  } cases[] = {
      {"-Command", "-Command"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {"line\nfeed", "\"line\nfeed\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir\file)", R"(C:\dir\file)"},   // backslashes alone are literal
      {R"(C:\my dir\)", R"("C:\my dir\\")"},  // ...except before the closing quote
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(a\\b c)", R"("a\\b c")"},
      {"Монитор FEROLT-1", "\"Монитор FEROLT-1\""},
  };
  // Streaming the argument names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(quoteWindowsArgument(c.arg), c.quoted) << c.arg;
}

// Only the third argument contains blanks, so it alone gets quotes.
TEST(WindowsCommandLine, JoinsQuotedArgumentsWithBlanks) {
  EXPECT_EQ(windowsCommandLine({"powershell", "-Command", "Show('a', 'b')"}),
            R"x(powershell -Command "Show('a', 'b')")x");
}

}  // namespace
}  // namespace ferolt
