#include "cloud/cloud_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferolt {
namespace {

TEST(ParseUrl, SplitsTheTextIntoItsParts) {
  struct Row {
    std::string text;
    std::string scheme, opaque, host, hostName, path;
    bool hasQuery;
    std::string query, fragment;
  } rows[] = {
      {"HTTPS://u:p@h:8080/a/b?x=1#top", "https", "", "h:8080", "h", "/a/b", true, "x=1", "top"},
      // Without a scheme, a host name and port read as a scheme and an opaque part.
      {"api.example.com:8080", "api.example.com", "8080", "", "", "", false, "", ""},
      {"https:h/x", "https", "h/x", "", "", "", false, "", ""},
      {"Web+X-1.2:rest", "web+x-1.2", "rest", "", "", "", false, "", ""},
      {"https://h/x?", "https", "", "h", "h", "/x", true, "", ""},
      {"https://h/x#", "https", "", "h", "h", "/x", false, "", ""},
      {"https://h/x#a?b", "https", "", "h", "h", "/x", false, "", "a?b"},
      {"https://h?q/r", "https", "", "h", "h", "", true, "q/r", ""},
      {"https://[::1]:80/", "https", "", "[::1]:80", "::1", "/", false, "", ""},
      {"a/b:c", "", "", "", "", "a/b:c", false, "", ""},
      {"//h/x", "", "", "", "", "//h/x", false, "", ""},
  };
  for (const Row& r : rows) {
    Result<ParsedUrl> u = parseUrl(r.text);
    ASSERT_TRUE(u) << r.text << ": " << u.error().text();
    EXPECT_EQ(u.value().scheme, r.scheme) << r.text;
    EXPECT_EQ(u.value().opaque, r.opaque) << r.text;
    EXPECT_EQ(u.value().host, r.host) << r.text;
    EXPECT_EQ(u.value().hostName, r.hostName) << r.text;
    EXPECT_EQ(u.value().rawPath, r.path) << r.text;
    EXPECT_EQ(u.value().hasQuery, r.hasQuery) << r.text;
    EXPECT_EQ(u.value().rawQuery, r.query) << r.text;
    EXPECT_EQ(u.value().fragment, r.fragment) << r.text;
  }
}

TEST(ParseUrl, RefusesMalformedTexts) {
  struct Row {
    std::string text, error;
  } rows[] = {
      {":x", "missing protocol scheme"},
      {"1.2.3.4:80", "first path segment in URL cannot contain colon"},
      {"a_b:c", "first path segment in URL cannot contain colon"},
      {"http://h/\t", "invalid control character in URL"},
      {"http://h/%g0", "invalid URL escape \"%g0\""},
      {"http://h/%", "invalid URL escape \"%\""},
      {"http://h#%x", "invalid URL escape \"%x\""},
      {"http://h:8o/", "invalid port \":8o\" after host"},
      {"http://h{/", "invalid character \"{\" in host name"},
      {"http://a:b:80/", "invalid character \":\" in host name"},
      {"http://u^@h/", "invalid userinfo"},
  };
  for (const Row& r : rows) {
    Result<ParsedUrl> u = parseUrl(r.text);
    ASSERT_FALSE(u) << r.text;
    EXPECT_EQ(u.error().text(), r.error) << r.text;
  }
  // Control characters after the "#" belong to the fragment.
  EXPECT_TRUE(parseUrl("http://h/x#\x01"));
}

// The password is shown as stars, and handed to the scrub in the forms an echo may take.
TEST(MaskUrlPassword, ShowsThePasswordAsStarsAndNamesItForTheScrub) {
  using Forms = std::vector<std::string>;
  struct Row {
    std::string url, want;
    Forms passwords;
  } rows[] = {
      {"https://user:secret@h/api", "https://user:***@h/api", {"secret"}},
      {"HTTPS://user:secret@h:8443", "HTTPS://user:***@h:8443", {"secret"}},
      // Escaped "@" and ":": as written and decoded.
      {"https://user:p%40ss%3Aw@h/x", "https://user:***@h/x", {"p%40ss%3Aw", "p@ss:w"}},
      {"https://user:pa:ss@h/x", "https://user:***@h/x", {"pa:ss"}},  // the first ":" starts it
      {"https://user:@h/x", "https://user:***@h/x", {}},              // empty, but written
      {"https://:secret@h", "https://:***@h", {"secret"}},
      {"https://user@h/x", "https://user@h/x", {}},
      {"https://h/x", "https://h/x", {}},
      {"https://h:8080/a@b:c", "https://h:8080/a@b:c", {}},  // "@" in the path only
      {"https://h/x?u=a:b@c", "https://h/x?u=a:b@c", {}},
      {"https://h#a:b@c", "https://h#a:b@c", {}},
      {"h:8080", "h:8080", {}},
      {"", "", {}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(maskUrlPassword(r.url), r.want) << r.url;
    EXPECT_EQ(urlPasswords(r.url), r.passwords) << r.url;
  }
}

}  // namespace
}  // namespace ferolt
