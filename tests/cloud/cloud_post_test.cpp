#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <string>

#include "cloud/cloud_client.h"
#include "cloud/cloud_settings.h"
#include "cloud_test_support.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace ferolt {
namespace {

using namespace std::chrono_literals;
using support::CertificateRequest;
using support::HttpServer;
using support::RecordedRequest;
using support::ScriptedReply;
using support::splitEvery;
using support::TestAuthority;

const std::string kBody = R"({"ty":1,"v1":23.45,"v2":41.2})";

SensorSample reading() {
  SensorSample s;
  s.Temperature = 23.45;
  s.Humidity = 41.2;
  s.HasHumidity = true;
  return s;
}

std::string textOf(const Status& s) {
  return s ? s->text() : "ok";
}

std::string lowered(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return s;
}

std::unique_ptr<HttpServer> startServer(const std::string& address = "127.0.0.1") {
  auto s = HttpServer::start(address);
  if (!s) {
    ADD_FAILURE() << s.error().text();
    return nullptr;
  }
  return std::move(s).value();
}

class CloudPost : public ::testing::Test {
 protected:
  void SetUp() override {
    support::clearProxyEnvironment();
    server = startServer();
    ASSERT_TRUE(server);
    client = makeClient(server->url("/api/"));
    ASSERT_TRUE(client);
  }

  std::shared_ptr<CloudClient> makeClient(const std::string& baseUrl) {
    auto c = NewCloudClient(baseUrl, "ferolt-1", token);
    if (!c) {
      ADD_FAILURE() << c.error().text();
      return nullptr;
    }
    return c.value();
  }

  // A client built as NewCloudClient builds it, trusting only the authority in `caFile`.
  std::shared_ptr<CloudClient> makeClientTrusting(const std::string& baseUrl,
                                                  const std::string& caFile) {
    Result<std::string> endpoint = cloudStateEndpoint(baseUrl, "ferolt-1");
    if (!endpoint) {
      ADD_FAILURE() << endpoint.error().text();
      return nullptr;
    }
    return std::make_shared<CloudClient>(endpoint.value(), token,
                                         std::make_unique<HttpClient>(caFile));
  }

  Status post(std::chrono::milliseconds deadline = 5s, SensorSample s = reading()) {
    Status result = client->PostSample(DeadlineContext::withTimeout(deadline), s);
    if (result) {
      EXPECT_FALSE(support::showsSecretPiece(result->text(), token))
          << "a piece of the token in: " << result->text();
    }
    return result;
  }

  // The request of one post to the base URL "/api/", exactly.
  void expectExactPost(const RecordedRequest& r) const {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/state/ferolt-1");
    EXPECT_EQ(r.headerCount("Authorization"), 1u);
    EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
    EXPECT_EQ(r.headerCount("Content-Type"), 1u);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(kBody.size()));
    EXPECT_FALSE(r.chunked);
    EXPECT_FALSE(r.header("Cookie"));
    EXPECT_EQ(r.body, kBody);
  }

  const std::string token = support::validCloudToken();
  std::unique_ptr<HttpServer> server;
  std::shared_ptr<CloudClient> client;
};

TEST_F(CloudPost, SendsTheBodyWithTheTokenAndJsonType) {
  server->enqueue(ScriptedReply::status(201, "Created"));
  server->enqueue(ScriptedReply::status(200, "OK"));
  EXPECT_EQ(textOf(post()), "ok");
  EXPECT_EQ(textOf(post()), "ok");

  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) expectExactPost(r);
  // The one handle keeps its connection between posts.
  EXPECT_EQ(server->connections(), 1u);
}

TEST_F(CloudPost, StatusAndBodyDecideTheOutcome) {
  ScriptedReply http10 = ScriptedReply::status(502, "Bad Gateway", "upstream");
  http10.statusLine = "HTTP/1.0 502 Bad Gateway";
  http10.contentLength = false;  // the body ends when the connection closes
  ScriptedReply chunked =
      ScriptedReply::status(500, "Internal Server Error", "4\r\nboom\r\n0\r\n\r\n");
  chunked.contentLength = false;
  chunked.headers.emplace_back("Transfer-Encoding", "chunked");

  struct Row {
    ScriptedReply reply;
    std::string want;
  } rows[] = {
      {ScriptedReply::status(200, "OK"), "ok"},
      {ScriptedReply::status(201, "Created", "{\"id\":7}"), "ok"},
      {ScriptedReply::status(204, "No Content"), "ok"},
      {ScriptedReply::status(299, "Odd", "ignored"), "ok"},
      {ScriptedReply::status(300, "Multiple Choices"), "cloud вернул 300 Multiple Choices"},
      {ScriptedReply::status(400, "Bad Request", "bad input"),
       "cloud вернул 400 Bad Request: bad input"},
      {ScriptedReply::status(401, "Unauthorized", " token revoked \r\n"),
       "cloud вернул 401 Unauthorized: token revoked"},
      {ScriptedReply::status(404, "Not Found"), "cloud вернул 404 Not Found"},
      {ScriptedReply::status(500, "Internal Server Error", "boom"),
       "cloud вернул 500 Internal Server Error: boom"},
      {ScriptedReply::status(503, "Service Unavailable", "down"),
       "cloud вернул 503 Service Unavailable: down"},
      // The reason phrase as sent; the standard one when none is sent.
      {ScriptedReply::status(404, "Nope, not here"), "cloud вернул 404 Nope, not here"},
      {ScriptedReply::status(503, ""), "cloud вернул 503 Service Unavailable"},
      {ScriptedReply::status(599, ""), "cloud вернул 599"},
      // White space only still gives the form with a body, ending in ": ".
      {ScriptedReply::status(500, "Internal Server Error", " \n\t "),
       "cloud вернул 500 Internal Server Error: "},
      {ScriptedReply::status(500, "Internal Server Error", "line1\nline2\n"),
       "cloud вернул 500 Internal Server Error: line1\nline2"},
      {ScriptedReply::status(500, "Internal Server Error", "\u00a0boom\u2003"),
       "cloud вернул 500 Internal Server Error: boom"},
      {http10, "cloud вернул 502 Bad Gateway: upstream"},
      {chunked, "cloud вернул 500 Internal Server Error: boom"},
  };
  for (const Row& r : rows) {
    server->enqueue(r.reply);
    EXPECT_EQ(textOf(post()), r.want) << r.reply.statusLine;
  }
  EXPECT_EQ(server->requests().size(), std::size(rows));
}

TEST_F(CloudPost, LongFailureBodyKeepsItsFirst4096BytesTrimmed) {
  const std::string kept = " " + std::string(4094, 'x') + " ";
  ASSERT_EQ(kept.size(), 4096u);
  server->enqueue(
      ScriptedReply::status(500, "Internal Server Error", kept + std::string(904, 'y')));
  EXPECT_EQ(textOf(post()), "cloud вернул 500 Internal Server Error: " + std::string(4094, 'x'));

  // The other 904 bytes were read to the end: the connection serves the next post.
  server->enqueue(ScriptedReply::status(200, "OK"));
  EXPECT_EQ(textOf(post()), "ok");
  EXPECT_EQ(server->connections(), 1u);
}

// Where a redirect leads: a POST that carries the reading is taken, a GET is answered,
// anything else is refused with its method.
ScriptedReply answerAtTheNewPlace(const RecordedRequest& r) {
  if (r.method == "POST" && r.body == kBody) return ScriptedReply::status(201, "Created");
  if (r.method == "GET" && r.body.empty()) return ScriptedReply::status(200, "OK", "see this");
  return ScriptedReply::status(405, "Method Not Allowed", r.method);
}

// A service may echo the token anywhere: in its reason phrase, its body, a redirect that
// libcurl turns into an error text, or a redirect whose target it then shows.
TEST_F(CloudPost, EchoedTokenNeverReachesTheErrorText) {
  const std::string t = token;
  const std::string longHost = std::string(200, 'h') + t;
  using Make = std::function<ScriptedReply(const RecordedRequest&)>;
  const auto fixed = [](ScriptedReply reply) {
    return [reply](const RecordedRequest&) { return reply; };
  };
  struct Row {
    const char* placement;
    Make reply;
    std::string want;
  } rows[] = {
      {"reason phrase", fixed(ScriptedReply::status(401, "Bearer " + t)),
       "cloud вернул 401 Bearer ***"},
      {"body start", fixed(ScriptedReply::status(401, "Unauthorized", t + " revoked")),
       "cloud вернул 401 Unauthorized: *** revoked"},
      {"body middle", fixed(ScriptedReply::status(403, "Forbidden", "{\"token\":\"" + t + "\"}")),
       "cloud вернул 403 Forbidden: {\"token\":\"***\"}"},
      {"body in other letter case", fixed(ScriptedReply::status(403, "Forbidden", lowered(t))),
       "cloud вернул 403 Forbidden: ***"},
      {"body straddling the cut",
       fixed(ScriptedReply::status(500, "Oops", std::string(4006, '.') + t)),
       "cloud вернул 500 Oops: " + std::string(4006, '.') + "***"},
      {"body straddling the cut, 8 kept",
       fixed(ScriptedReply::status(500, "Oops", std::string(4088, '.') + t)),
       "cloud вернул 500 Oops: " + std::string(4088, '.') + "***"},
      {"body straddling the cut, 7 kept",
       fixed(ScriptedReply::status(500, "Oops", std::string(4089, '.') + t)),
       "cloud вернул 500 Oops: " + std::string(4089, '.') + "***"},
      {"body straddling the cut, 1 kept",
       fixed(ScriptedReply::status(500, "Oops", std::string(4095, '.') + t)),
       "cloud вернул 500 Oops: " + std::string(4095, '.') + "***"},
      {"body beyond the cut", fixed(ScriptedReply::status(500, "Oops", std::string(4096, '.') + t)),
       "cloud вернул 500 Oops: " + std::string(4096, '.')},
      // Split by what a terminal does not show, the token is still found, and the span
      // goes with what split it.
      {"reason phrase split by colour resets",
       fixed(ScriptedReply::status(401, "Bearer " + splitEvery(t, 4, "\x1b[0m"))),
       "cloud вернул 401 Bearer ***"},
      {"body split by NUL",
       fixed(ScriptedReply::status(403, "Forbidden", splitEvery(t, 4, std::string_view("\0", 1)))),
       "cloud вернул 403 Forbidden: ***"},
      {"body split by zero width spaces and soft hyphens",
       fixed(ScriptedReply::status(403, "Forbidden",
                                   splitEvery(t, 3, "\u200b\u00ad"))),
       "cloud вернул 403 Forbidden: ***"},
      {"body split by letters and backspaces",
       fixed(ScriptedReply::status(403, "Forbidden", "<" + splitEvery(t, 4, "X\b") + ">")),
       "cloud вернул 403 Forbidden: <***>"},
      {"body split at the cut",
       fixed(ScriptedReply::status(500, "Oops", std::string(4090, '.') + splitEvery(t, 2, "\a"))),
       "cloud вернул 500 Oops: " + std::string(4090, '.') + "***"},
      // Written out as escapes, what a terminal would not show is read too.
      {"reason phrase as a window title",
       fixed(ScriptedReply::status(401, "\x1b]0;" + t + "\a")),
       R"(cloud вернул 401 \x1b]0;***\a)"},
      {"body in an unterminated window title",
       fixed(ScriptedReply::status(403, "Forbidden", "\x1b]0;" + t)),
       R"(cloud вернул 403 Forbidden: \x1b]0;***)"},
      {"body in device control and application strings",
       fixed(ScriptedReply::status(403, "Forbidden", "\x1bP" + t + "\x1b\\ \x1b_" + t)),
       R"(cloud вернул 403 Forbidden: \x1bP***\x1b\ \x1b_***)"},
      {"reason phrase in control sequence parameters",
       fixed(ScriptedReply::status(401, "\x1b[" + t + "m")), R"(cloud вернул 401 \x1b[***m)"},
      {"body followed by as many backspaces",
       fixed(ScriptedReply::status(403, "Forbidden", t + std::string(t.size(), '\b') + "ok")),
       "cloud вернул 403 Forbidden: ***" + [&] {
         std::string s;
         for (std::size_t i = 0; i < t.size(); ++i) s += R"(\b)";
         return s;
       }() + "ok"},
      {"body split by variation selectors and tags",
       fixed(ScriptedReply::status(403, "Forbidden", splitEvery(t, 2, "\ufe0f\U000e0020"))),
       "cloud вернул 403 Forbidden: ***"},
      {"body in a window title across the cut",
       fixed(ScriptedReply::status(500, "Oops", std::string(4090, '.') + "\x1b]0;" + t + "\a")),
       "cloud вернул 500 Oops: " + std::string(4090, '.') + R"(\x1b]0;***)"},
      // The reason phrase is cut at 4096 bytes like the body, the token across the cut.
      {"long reason phrase straddling the cut",
       fixed(ScriptedReply::status(500, std::string(4090, 'r') + t + std::string(90000, 'r'))),
       "cloud вернул 500 " + std::string(4090, 'r') + "***"},
      {"long reason phrase beyond the cut",
       fixed(ScriptedReply::status(500, std::string(4096, 'r') + t + std::string(90000, 'r'))),
       "cloud вернул 500 " + std::string(4096, 'r')},
      {"redirect host", fixed(ScriptedReply::redirect(302, "http://" + t + "/x")),
       "ошибка cloud request: Could not resolve host: ***"},
      // libcurl cuts its error text at 255 bytes, in the middle of the token.
      {"redirect host cut by libcurl",
       fixed(ScriptedReply::redirect(302, "http://" + longHost + "/")),
       "ошибка cloud request: Could not resolve host: " + std::string(200, 'h') + "***"},
      {"redirect path and query, shown by the next place",
       [t](const RecordedRequest& r) {
         return r.target.starts_with("/api/")
                    ? ScriptedReply::redirect(307, "/x/" + t + "?auth=" + t)
                    : ScriptedReply::status(404, "Not Found", "nothing at " + r.target);
       },
       "cloud вернул 404 Not Found: nothing at /x/***?auth=***"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.placement);
    server->setHandler(r.reply);
    EXPECT_EQ(textOf(post()), r.want);
  }
}

// The password of the URL's user information goes nowhere: the token's header stands in for
// the credentials libcurl would send, and an echo of it, as written or decoded, is masked.
TEST_F(CloudPost, PasswordOfTheUrlNeverReachesTheErrorText) {
  const std::string written = "Pa55w0rd-Q7x%2Az", decoded = "Pa55w0rd-Q7x*z";
  client = makeClient(
      fmt::format("http://user:{}@{}:{}/api/", written, server->address(), server->port()));
  ASSERT_TRUE(client);
  struct Row {
    const char* placement;
    ScriptedReply reply;
    std::string want;
  } rows[] = {
      {"body, decoded", ScriptedReply::status(401, "Unauthorized", "bad user:" + decoded),
       "cloud вернул 401 Unauthorized: bad user:***"},
      {"reason phrase, as written", ScriptedReply::status(401, "no " + written),
       "cloud вернул 401 no ***"},
      {"body in a window title, in other letter case",
       ScriptedReply::status(403, "Forbidden", "\x1b]0;" + lowered(decoded) + "\a"),
       R"(cloud вернул 403 Forbidden: \x1b]0;***\a)"},
      {"body split by hidden characters",
       ScriptedReply::status(403, "Forbidden", splitEvery(decoded, 3, "\u200b\b")),
       "cloud вернул 403 Forbidden: ***"},
      {"redirect host", ScriptedReply::redirect(302, "http://pa55w0rd-q7x.invalid/"),
       "ошибка cloud request: Could not resolve host: ***.invalid"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.placement);
    server->enqueue(r.reply);
    const std::string got = textOf(post());
    EXPECT_EQ(got, r.want);
    EXPECT_FALSE(support::showsSecretPiece(got, decoded)) << got;
    EXPECT_FALSE(support::showsSecretPiece(got, written)) << got;
  }
  for (const RecordedRequest& r : server->requests()) {
    EXPECT_EQ(r.headerCount("Authorization"), 1u);
    EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
  }
}

// What the service sends reaches the console and the log: nothing in it may act on a
// terminal or hide there. Those characters are escaped, and the rest stays as sent.
TEST_F(CloudPost, ControlAndInvisibleCharactersFromTheServiceAreEscaped) {
  struct Row {
    ScriptedReply reply;
    std::string want;
  } rows[] = {
      {ScriptedReply::status(500, "Oops\x1b[2K\x7f"), R"(cloud вернул 500 Oops\x1b[2K\x7f)"},
      {ScriptedReply::status(500, "Oops \u200bfine\u00ad\u202e"),
       R"(cloud вернул 500 Oops \u200bfine\u00ad\u202e)"},
      {ScriptedReply::status(500,
                             "Oops\xc2\x85 \x9b"
                             "1m"),
       R"(cloud вернул 500 Oops\u0085 \x9b1m)"},
      // Line feeds and CR LF pairs in the body stay, so does tab; a lone CR does not.
      {ScriptedReply::status(400, "Bad Request", "\x1b]0;pwned\a\tline1\r\nline2\rover\n"),
       "cloud вернул 400 Bad Request: \\x1b]0;pwned\\a\tline1\r\nline2\\rover"},
      {ScriptedReply::status(400, "Bad Request",
                             std::string("a\0b\bc\x01"
                                         "d",
                                         7)),
       R"(cloud вернул 400 Bad Request: a\x00b\bc\x01d)"},
      // Trimming comes first: white space around hidden characters stays inside.
      {ScriptedReply::status(400, "Bad Request", " \ufeff x \x1b "),
       R"(cloud вернул 400 Bad Request: \ufeff x \x1b)"},
      // Other bytes go as they are, invalid UTF-8 and backslashes included.
      {ScriptedReply::status(400, "Bad Request", "\xff\xc3 Привет \\x1b"),
       "cloud вернул 400 Bad Request: \xff\xc3 Привет \\x1b"},
  };
  for (const Row& r : rows) {
    server->enqueue(r.reply);
    EXPECT_EQ(textOf(post()), r.want) << r.reply.statusLine;
  }
}

TEST_F(CloudPost, RedirectedPostStaysAPostExceptAfterSeeOther) {
  auto elsewhere = HttpServer::start("127.0.0.2");
  struct Row {
    int code;
    std::string method, body;
  } rows[] = {
      {301, "POST", kBody}, {302, "POST", kBody}, {307, "POST", kBody},
      {308, "POST", kBody}, {303, "GET", ""},
  };
  for (const Row& r : rows) {
    for (const bool sameHost : {true, false}) {
      if (!sameHost && !elsewhere) continue;  // no second loopback address
      SCOPED_TRACE(fmt::format("{} to {}", r.code, sameHost ? "the same host" : "another host"));
      HttpServer& landing = sameHost ? *server : *elsewhere.value();
      const std::size_t sent = server->requests().size();
      const std::size_t before = landing.requests().size();
      const std::string location = sameHost ? "/moved" : landing.url("/moved");
      server->setHandler([code = r.code, location](const RecordedRequest& req) {
        return req.target == "/moved" ? answerAtTheNewPlace(req)
                                      : ScriptedReply::redirect(code, location);
      });
      if (!sameHost) landing.setHandler(answerAtTheNewPlace);

      EXPECT_EQ(textOf(post()), "ok");
      // Each post starts as a POST, also after one that ended in a GET.
      EXPECT_EQ(server->requests().at(sent).method, "POST");
      EXPECT_EQ(server->requests().at(sent).body, kBody);
      const std::vector<RecordedRequest> landed = landing.requests();
      ASSERT_EQ(landed.size(), before + (sameHost ? 2 : 1));
      const RecordedRequest& last = landed.back();
      EXPECT_EQ(last.target, "/moved");
      EXPECT_EQ(last.method, r.method);
      EXPECT_EQ(last.body, r.body);
      EXPECT_EQ(last.header("Content-Type"), "application/json");
      // The token stays with the host and port it was written for.
      if (sameHost) {
        EXPECT_EQ(last.header("Authorization"), "Bearer " + token);
      } else {
        EXPECT_FALSE(last.header("Authorization"));
      }
    }
  }

  // The outcome is the final response's.
  server->setHandler({});
  server->enqueue(ScriptedReply::redirect(307, "/moved"));
  server->enqueue(ScriptedReply::status(503, "Service Unavailable", "down"));
  EXPECT_EQ(textOf(post()), "cloud вернул 503 Service Unavailable: down");

  if (!elsewhere) GTEST_SKIP() << "no second loopback address: " << elsewhere.error().text();
}

TEST_F(CloudPost, RedirectsThatAreNotFollowedAreRequestErrors) {
  struct Row {
    std::string location;  // "{}" stands for the server's port
    std::size_t requests;
  } rows[] = {
      // Pointed at the HTTP server itself: an FTP client would connect and wait there.
      {"ftp://127.0.0.1:{}/x", 1},
      {"file:///etc/hostname", 1},
      {"/loop", 11},  // ten redirects are followed, the eleventh is refused
  };
  for (const Row& r : rows) {
    server.reset();
    server = startServer();
    ASSERT_TRUE(server);
    client = makeClient(server->url("/api"));
    std::string location = r.location;
    if (const std::size_t at = location.find("{}"); at != std::string::npos) {
      location.replace(at, 2, std::to_string(server->port()));
    }
    server->setDefaultReply(ScriptedReply::redirect(302, location));

    const std::string got = textOf(post(2s));
    EXPECT_TRUE(got.starts_with("ошибка cloud request: ")) << location << ": " << got;
    EXPECT_EQ(server->requests().size(), r.requests) << location;
    EXPECT_EQ(server->connections(), 1u) << location;
  }
}

TEST_F(CloudPost, UnreachableServiceIsARequestError) {
  const std::string url = server->url("/api");
  server.reset();  // the port is closed now
  client = makeClient(url);
  const std::string got = textOf(post());
  EXPECT_TRUE(got.starts_with("ошибка cloud request: ")) << got;
  EXPECT_GT(got.size(), std::string("ошибка cloud request: ").size());
}

TEST_F(CloudPost, DeadlineThatHasPassedSendsNothing) {
  const Status got =
      client->PostSample(DeadlineContext(std::chrono::steady_clock::now() - 1ms), reading());
  EXPECT_EQ(textOf(got), "ошибка cloud request: Timeout was reached");
  EXPECT_FALSE(server->waitForRequests(1, 200ms));
}

TEST_F(CloudPost, DeadlineWhileTheBodyArrives) {
  auto slow = [](int code, std::string_view reason, std::string body, std::size_t piece,
                 std::chrono::milliseconds bodyDelay, std::chrono::milliseconds pieceDelay) {
    ScriptedReply r = ScriptedReply::status(code, reason, std::move(body));
    r.pieceSize = piece;
    r.bodyDelay = bodyDelay;
    r.pieceDelay = pieceDelay;
    return r;
  };
  struct Row {
    ScriptedReply reply;
    std::string want;
  } rows[] = {
      // A success stays a success.
      {slow(200, "OK", std::string(40, 'z'), 1, 0ms, 100ms), "ok"},
      // A failure keeps the bytes that came in time, or takes the form without a body.
      {slow(404, "Not Found", "partial and the rest", 7, 0ms, 5s),
       "cloud вернул 404 Not Found: partial"},
      {slow(500, "Internal Server Error", "late", 0, 5s, 0ms),
       "cloud вернул 500 Internal Server Error"},
  };
  for (const Row& r : rows) {
    server->enqueue(r.reply);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(textOf(post(400ms)), r.want);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 350ms) << r.want;
    // Well short of the 5 s the slow replies would take: the deadline cut them.
    EXPECT_LT(took, 4s) << r.want;
  }
}

TEST_F(CloudPost, PayloadThatCannotBeEncodedIsNotSent) {
  SensorSample s = reading();
  s.Temperature = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(textOf(post(5s, s)), "ошибка формирования cloud payload: unsupported value: NaN");
  EXPECT_FALSE(server->waitForRequests(1, 200ms));
}

// Takes about ten seconds: the fixed deadline of PostSampleWithTimeout.
TEST_F(CloudPost, SilentServerEndsThePostAfterTenSeconds) {
  server->setDefaultReply(ScriptedReply::hang());
  const auto start = std::chrono::steady_clock::now();
  const Status got = client->PostSampleWithTimeout(reading());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->text().starts_with("ошибка cloud request: ")) << got->text();
  EXPECT_NE(got->text().find("timed out"), std::string::npos) << got->text();
  EXPECT_GE(took, 9900ms);
  // The server never answers: only the deadline ends the post. The margin is for a busy
  // machine.
  EXPECT_LT(took, 13s);
  EXPECT_EQ(server->requests().size(), 1u);
}

// HTTPS against the local server, with certificates made for the test: the client trusts
// the test's authority only.
class CloudPostTls : public CloudPost {
 protected:
  void SetUp() override {
    CloudPost::SetUp();
    auto made = TestAuthority::create(dir.path());
    ASSERT_TRUE(made) << made.error().text();
    authority = std::make_unique<TestAuthority>(std::move(made).value());
  }

  std::unique_ptr<HttpServer> startTls(const CertificateRequest& request) {
    auto identity = authority->issue(request);
    if (!identity) {
      ADD_FAILURE() << identity.error().text();
      return nullptr;
    }
    auto started = HttpServer::startTls(identity.value());
    if (!started) {
      ADD_FAILURE() << started.error().text();
      return nullptr;
    }
    return std::move(started).value();
  }

  support::TempDir dir;
  std::unique_ptr<TestAuthority> authority;
};

TEST_F(CloudPostTls, PostOverATrustedChainSendsTheExactRequest) {
  std::unique_ptr<HttpServer> tls = startTls({.name = "service"});
  ASSERT_TRUE(tls);
  tls->enqueue(ScriptedReply::status(201, "Created"));
  tls->enqueue(ScriptedReply::status(500, "Internal Server Error", "over tls"));
  client = makeClientTrusting(tls->url("/api/"), authority->certFile());

  EXPECT_EQ(textOf(post()), "ok");
  EXPECT_EQ(textOf(post()), "cloud вернул 500 Internal Server Error: over tls");
  const auto requests = tls->requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const RecordedRequest& r : requests) expectExactPost(r);
  EXPECT_EQ(tls->connections(), 1u);
}

TEST_F(CloudPostTls, CertificateThatCannotBeTrustedIsRefusedBeforeAnythingIsSent) {
  struct Row {
    CertificateRequest certificate;
    std::string reason;  // part of libcurl's error text
  } rows[] = {
      {{.name = "self-signed", .selfSigned = true}, "self-signed certificate"},
      {{.name = "other-host", .host = "other.example"}, "subject name"},
      {{.name = "expired", .expired = true}, "certificate has expired"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.certificate.name);
    std::unique_ptr<HttpServer> tls = startTls(r.certificate);
    ASSERT_TRUE(tls);
    client = makeClientTrusting(tls->url("/api"), authority->certFile());

    const std::string got = textOf(post());
    EXPECT_TRUE(got.starts_with("ошибка cloud request: ")) << got;
    EXPECT_THAT(got, ::testing::HasSubstr(r.reason));
    EXPECT_GE(tls->connections(), 1u);  // refused in the handshake, not unreachable
    EXPECT_TRUE(tls->requests().empty());
  }
}

// libcurl's texts may carry what the service chose too, such as the name in its
// certificate: written escaped, with no piece of the token, also where a terminal would
// not show it.
TEST_F(CloudPostTls, NameInTheCertificateIsShownEscapedAndScrubbed) {
  struct Row {
    const char* name;
    std::string commonName;
    std::string shown;  // what the error text holds between quotes
  } rows[] = {
      {"escapes", "svc\x1b[2J\u200b.example", R"(svc\x1b[2J\u200b.example)"},
      {"the token in a window title", "\x1b]0;" + token + "\a", R"(\x1b]0;***\a)"},
      {"the token in an unterminated title", "x\x1b]2;" + token, R"(x\x1b]2;***)"},
      {"the token and as many backspaces", token + std::string(token.size(), '\b'),
       "***" +
           [&] {
             std::string s;
             for (std::size_t i = 0; i < token.size(); ++i) s += R"(\b)";
             return s;
           }()},
      {"a piece of the token split by variation selectors",
       splitEvery(token.substr(30, 20), 2, "\ufe0f"), "***"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::unique_ptr<HttpServer> tls = startTls({.name = "odd-name", .commonName = r.commonName});
    ASSERT_TRUE(tls);
    client = makeClientTrusting(tls->url("/api"), authority->certFile());

    const std::string got = textOf(post());
    EXPECT_TRUE(got.starts_with("ошибка cloud request: ")) << got;
    EXPECT_THAT(got, ::testing::HasSubstr("'" + r.shown + "'"));
    EXPECT_TRUE(tls->requests().empty());
  }
}

}  // namespace
}  // namespace ferolt
