#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>

#include "cloud/cloud_client.h"
#include "cloud_test_support.h"
#include "support/http_server.h"

extern char** environ;

namespace ferolt {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::ScriptedReply;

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
    testing::clearProxyEnvironment();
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

  Status post(std::chrono::milliseconds deadline = 5s, SensorSample s = reading()) {
    Status result = client->PostSample(DeadlineContext::withTimeout(deadline), s);
    if (result) {
      EXPECT_EQ(result->text().find(token.substr(5)), std::string::npos) << "token in error";
    }
    return result;
  }

  const std::string token = testing::validCloudToken();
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
  for (const auto& r : requests) {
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

TEST_F(CloudPost, RedirectOnTheSameHostCountsByTheFinalStatus) {
  server->enqueue(ScriptedReply::redirect(307, "/moved"));
  server->enqueue(ScriptedReply::status(201, "Created"));
  EXPECT_EQ(textOf(post()), "ok");

  server->enqueue(ScriptedReply::redirect(303, server->url("/elsewhere")));
  server->enqueue(ScriptedReply::status(503, "Service Unavailable", "down"));
  EXPECT_EQ(textOf(post()), "cloud вернул 503 Service Unavailable: down");

  // After a redirect that changed the method, the next post is a POST again.
  server->enqueue(ScriptedReply::status(200, "OK"));
  EXPECT_EQ(textOf(post()), "ok");

  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[1].method, "POST");  // 307 keeps the method and the body
  EXPECT_EQ(requests[1].target, "/moved");
  EXPECT_EQ(requests[1].body, kBody);
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer " + token);
  EXPECT_EQ(requests[3].target, "/elsewhere");
  EXPECT_EQ(requests[4].method, "POST");
  EXPECT_EQ(requests[4].target, "/api/state/ferolt-1");
  EXPECT_EQ(requests[4].body, kBody);
}

TEST_F(CloudPost, RedirectToAnotherHostDropsTheToken) {
  auto other = HttpServer::start("127.0.0.2");
  if (!other) GTEST_SKIP() << "no second loopback address: " << other.error().text();
  server->enqueue(ScriptedReply::redirect(307, other.value()->url("/landing")));
  other.value()->enqueue(ScriptedReply::status(404, "Not Found"));

  EXPECT_EQ(textOf(post()), "cloud вернул 404 Not Found");

  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(server->requests()[0].header("Authorization"), "Bearer " + token);
  const auto landed = other.value()->requests();
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(landed[0].target, "/landing");
  EXPECT_EQ(landed[0].body, kBody);
  EXPECT_FALSE(landed[0].header("Authorization"));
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
    EXPECT_LT(took, 2s) << r.want;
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
  EXPECT_LT(took, 11s);
  EXPECT_EQ(server->requests().size(), 1u);
}

// An HTTPS service whose certificate no trusted authority signed.
class SelfSignedTlsServer {
 public:
  // Empty port when openssl is not available.
  SelfSignedTlsServer() {
    char dirTemplate[] = "/tmp/ferolt-tls-XXXXXX";
    if (!::mkdtemp(dirTemplate)) return;
    dir_ = dirTemplate;
    const std::string key = dir_ + "/key.pem", cert = dir_ + "/cert.pem";
    if (run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
             "-addext", "subjectAltName=IP:127.0.0.1"}) != 0) {
      return;
    }
    int out[2];
    if (::pipe(out) != 0) return;
    server_ =
        spawn({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key, "-www"},
              out[1]);
    ::close(out[1]);
    // s_server prints "ACCEPT 127.0.0.1:<port>" once it listens, after other lines.
    std::string text;
    char buf[256];
    ssize_t n;
    std::size_t accept = std::string::npos;
    while (((accept = text.find("ACCEPT ")) == std::string::npos ||
            text.find('\n', accept) == std::string::npos) &&
           (n = ::read(out[0], buf, sizeof buf)) > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (accept != std::string::npos) {
      const std::size_t colon = text.find(':', accept);
      if (colon != std::string::npos) port_ = std::atoi(text.c_str() + colon + 1);
    }
  }

  ~SelfSignedTlsServer() {
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  int port() const { return port_; }

 private:
  static pid_t spawn(const std::vector<std::string>& args, int stdoutFd) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdoutFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  static int run(const std::vector<std::string>& args) {
    const pid_t pid = spawn(args, -1);
    if (pid < 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir_;
  pid_t server_ = -1;
  int port_ = 0;
};

TEST_F(CloudPost, SelfSignedCertificateIsRefused) {
  SelfSignedTlsServer tls;
  if (tls.port() == 0) GTEST_SKIP() << "openssl could not start a TLS server";
  client = makeClient("https://127.0.0.1:" + std::to_string(tls.port()));
  ASSERT_TRUE(client);
  const std::string got = textOf(post());
  EXPECT_TRUE(got.starts_with("ошибка cloud request: ")) << got;
  EXPECT_NE(got.find("certificate"), std::string::npos) << got;
}

}  // namespace
}  // namespace ferolt
