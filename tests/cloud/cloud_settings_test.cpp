#include "cloud/cloud_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "cloud/cloud_client.h"
#include "cloud_test_support.h"

namespace ferolt {
namespace {

using support::validCloudToken;

const std::string kIdEmpty = "device_id не должен быть пустым";
const std::string kIdLength = "device_id должен быть не длиннее 64 байт";
const std::string kIdChars = "device_id может содержать только A-Z, a-z, 0-9, '_' и '-'";
const std::string kTokenEmpty = "write_token не должен быть пустым";
const std::string kTokenFormat = "write_token должен иметь формат skv1_ + 86 символов base64url";
const std::string kTokenChar = "write_token содержит недопустимый символ";
const std::string kUrlEmpty = "cloud URL не должен быть пустым";
const std::string kUrlScheme = "cloud URL должен начинаться с http:// или https://";
const std::string kUrlHost = "cloud URL должен содержать host";
const std::string kUrlQuery = "cloud URL не должен содержать query string или fragment";

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string textOf(const Status& s) {
  return s ? s->text() : "ok";
}

struct Case {
  std::string input;
  std::string want;  // error text, or "ok"
};

TEST(CloudDeviceId, AcceptsOrRefusesWithTheFirstFailingRule) {
  const Case cases[] = {
      {"", kIdEmpty},
      {"ferolt-1", "ok"},
      {"AZaz09_-", "ok"},
      {repeat("a", 64), "ok"},
      {repeat("a", 65), kIdLength},
      {repeat("ж", 40), kIdLength},  // 80 bytes: the length decides first
      {repeat("ж", 30), kIdChars},   // 60 bytes
      {"a b", kIdChars},
      {"a.b", kIdChars},
      {"a/b", kIdChars},
      {"a\nb", kIdChars},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(textOf(validateCloudDeviceID(c.input)), c.want) << c.input;
  }
}

TEST(CloudWriteToken, AcceptsOrRefusesWithTheFirstFailingRule) {
  const std::string good = validCloudToken();
  ASSERT_EQ(good.size(), 91u);
  auto with = [&](std::size_t at, char c) {
    std::string t = good;
    t[at] = c;
    return t;
  };
  const Case cases[] = {
      {"", kTokenEmpty},
      {good, "ok"},
      {"SKV1_" + good.substr(5), kTokenFormat},  // letter case of the prefix counts
      {"skv2_" + good.substr(5), kTokenFormat},
      {good.substr(0, 90), kTokenFormat},
      {good + "A", kTokenFormat},
      {"skv1", kTokenFormat},
      {"s", kTokenFormat},
      {with(5, '='), kTokenChar},
      {with(90, '='), kTokenChar},
      {with(40, '/'), kTokenChar},
      {with(40, '+'), kTokenChar},
      {with(40, ' '), kTokenChar},
      {good.substr(0, 89) + "ж", kTokenChar},  // 91 bytes, the last two not ASCII
  };
  for (const Case& c : cases) {
    EXPECT_EQ(textOf(validateCloudWriteToken(c.input)), c.want) << c.input;
  }
}

TEST(CloudEndpoint, BaseUrlOutcomes) {
  const std::string H = "api.example.com";
  const std::string tail = "/state/ferolt-1";
  const Case cases[] = {
      {"", kUrlEmpty},
      {" \t\n\u00a0", kUrlEmpty},
      {"HTTPS://" + H + "/api//", "https://" + H + "/api" + tail},
      {"http://" + H + ":8080", "http://" + H + ":8080" + tail},
      {"https://" + H + "/x#", "https://" + H + "/x" + tail},
      {"https://" + H + "/a b", "https://" + H + "/a%20b" + tail},
      {"  https://" + H + "/  ", "https://" + H + tail},
      {"https://" + H + "///", "https://" + H + tail},
      {"hTTp://" + H, "http://" + H + tail},
      // A valid escaped path is kept as written; only bytes that may not stand are escaped.
      {"https://" + H + "/a%2fb/caf%C3%A9", "https://" + H + "/a%2fb/caf%C3%A9" + tail},
      {"https://" + H + "/café x%20y", "https://" + H + "/caf%C3%A9%20x%20y" + tail},
      {"https://" + H + "/a\"<>", "https://" + H + "/a%22%3C%3E" + tail},
      {"https://u:p@" + H + "/x", "https://u:p@" + H + "/x" + tail},
      {"http://[::1]:8080/", "http://[::1]:8080" + tail},
      {"ftp://" + H + "/x", kUrlScheme},
      {H + "/x", kUrlScheme},
      {H + ":8080", kUrlScheme},
      {"//" + H + "/x", kUrlScheme},
      {"192.168.1.10:8080", "неверный cloud URL: first path segment in URL cannot contain colon"},
      {"https:" + H, kUrlHost},
      {"https:///x", kUrlHost},
      {"https:/x", kUrlHost},
      {"https://?a=1", kUrlHost},
      {"https://:8080/x", kUrlHost},
      {"https://" + H + "/x?a=1", kUrlQuery},
      {"https://" + H + "/x?", kUrlQuery},
      {"https://" + H + "/x#top", kUrlQuery},
      {"://" + H, "неверный cloud URL: missing protocol scheme"},
      {"https://" + H + ":port/", "неверный cloud URL: invalid port \":port\" after host"},
      {"https://" + H + "/a%zz", "неверный cloud URL: invalid URL escape \"%zz\""},
      {"https://" + H + "/a%4", "неверный cloud URL: invalid URL escape \"%4\""},
      {"https://" + H + "/a\x01", "неверный cloud URL: invalid control character in URL"},
      {"https://" + H + "/a\x7f", "неверный cloud URL: invalid control character in URL"},
      {"https://a b/x", "неверный cloud URL: invalid character \" \" in host name"},
      {"https://[::1/x", "неверный cloud URL: missing ']' in host"},
      // What stands between "//" and an "@" after it may be a password: a refusal names
      // the kind of fault only.
      {"http://user:S3c/retPw@host", "неверный cloud URL: invalid port after host"},
      {"http://user:S3c?retPw@host", "неверный cloud URL: invalid port after host"},
      {"http://user:S3c#retPw@host", "неверный cloud URL: invalid port after host"},
      {"http://user:ab%zz@host", "неверный cloud URL: invalid URL escape"},
      {"http://user:ab%zz@host/x", "неверный cloud URL: invalid URL escape"},
      {"http://us{er/x@host", "неверный cloud URL: invalid character in host name"},
      {"http://user:pw@" + H + "/a%zz", "неверный cloud URL: invalid URL escape"},
      {"http://user:pw@" + H + ":port/", "неверный cloud URL: invalid port after host"},
      {"http://" + H + "/a%zz#@", "неверный cloud URL: invalid URL escape"},
      {"https://user@" + H + "/a\x01", "неверный cloud URL: invalid control character in URL"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = cloudStateEndpoint(c.input, "ferolt-1");
    EXPECT_EQ(r ? r.value() : r.error().text(), c.want) << c.input;
  }
}

TEST(CloudEndpoint, ParserErrorIsKeptAsTheCause) {
  Result<std::string> r = cloudStateEndpoint("://h", "ferolt-1");
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->text(), "missing protocol scheme");
}

TEST(CloudEndpoint, DeviceIdIsEscapedAsOneSegment) {
  Result<std::string> r = cloudStateEndpoint("https://h/api", "a/b c");
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value(), "https://h/api/state/a%2Fb%20c");
}

TEST(NewCloudClient, ChecksDeviceIdThenTokenThenUrl) {
  const std::string goodUrl = "https://h/api";
  const std::string goodId = "ferolt-1";
  const std::string goodToken = validCloudToken();
  struct Row {
    std::string url, id, token, want;
  } rows[] = {
      {"ftp://h", "", "bad", kIdEmpty},           {"ftp://h", goodId, "bad", kTokenFormat},
      {"ftp://h", goodId, goodToken, kUrlScheme}, {goodUrl, "a.b", goodToken, kIdChars},
      {goodUrl, goodId, "", kTokenEmpty},
  };
  for (const Row& r : rows) {
    auto client = NewCloudClient(r.url, r.id, r.token);
    ASSERT_FALSE(client) << r.want;
    EXPECT_EQ(client.error().text(), r.want);
  }

  auto client = NewCloudClient("  HTTPS://h/api/ ", goodId, goodToken);
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ(client.value()->endpointUrl(), "https://h/api/state/ferolt-1");
}

}  // namespace
}  // namespace ferolt
