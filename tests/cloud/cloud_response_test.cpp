#include "cloud/cloud_response.h"

#include <gtest/gtest.h>

namespace ferolt {
namespace {

TEST(CloudResponse, StatusLineGivesCodeAndReason) {
  struct Case {
    const char* line;
    int code;
    const char* text;
  } cases[] = {
      {"HTTP/1.1 404 Not Found", 404, "404 Not Found"},
      {"HTTP/1.1 500 Kaputt", 500, "500 Kaputt"},  // the server's own phrase wins
      {"HTTP/2 503", 503, "503 Service Unavailable"},
      {"HTTP/1.1 404 ", 404, "404 Not Found"},
      {"HTTP/1.0 599", 599, "599"},  // unknown code, no phrase
  };
  for (const Case& c : cases) {
    const auto status = parseStatusLine(c.line);
    ASSERT_TRUE(status.has_value()) << c.line;
    EXPECT_EQ(status->code, c.code) << c.line;
    EXPECT_EQ(status->text, c.text) << c.line;
  }
  for (const char* bad : {"HTTP/1.1", "HTTP/1.1 20", "HTTP/1.1 2000 x", "garbage"}) {
    EXPECT_FALSE(parseStatusLine(bad).has_value()) << bad;
  }
}

TEST(CloudResponse, ErrorFormDependsOnTheBytesRead) {
  struct Case {
    int code;
    const char* body;
    const char* error;  // null: success
  } cases[] = {
      {200, "whatever", nullptr},
      {299, "", nullptr},
      {300, "", "cloud вернул 300 Multiple Choices"},
      {500, " boom \n", "cloud вернул 500 Internal Server Error: boom"},
      {503, " \t\n", "cloud вернул 503 Service Unavailable: "},
      {401, "a\nb", "cloud вернул 401 Unauthorized: a\nb"},
      // Trimmed, then escaped: white space that would be escaped goes first.
      {400, "\v\u2028\x1b[1m bold\u2029\r", R"(cloud вернул 400 Bad Request: \x1b[1m bold)"},
  };
  for (const Case& c : cases) {
    const Status error = cloudResponseError(c.code, statusTextFor(c.code, ""), c.body);
    if (c.error == nullptr) {
      EXPECT_FALSE(error.has_value()) << c.code;
    } else {
      ASSERT_TRUE(error.has_value()) << c.code;
      EXPECT_EQ(error->text(), c.error);
    }
  }
}

}  // namespace
}  // namespace ferolt
