// The write token under the real monitor, where the other end misbehaves or the command
// line is wrong: no piece of it reaches any output (standard output, standard error, the
// log file), and no request to another place than the configured service carries it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud/cloud_test_support.h"
#include "e2e/e2e_support.h"
#include "fault_support.h"
#include "support/http_server.h"
#include "support/test_certificates.h"

namespace ferolt::support {
namespace {

using namespace std::chrono_literals;
using e2e::expectNoToken;
using e2e::kToken;
using e2e::occurrences;

// No control character that a terminal would act on: tab, line feed and carriage return
// only.
void expectNoRawControls(std::string_view text, std::string_view where) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
      ADD_FAILURE() << "a raw control character in " << where
                    << " near: " << text.substr(at < 40 ? 0 : at - 40, 80);
      return;
    }
  }
}

// Runs the monitor against `url` until it has logged `failures` failed posts, then ends
// it with a reset announcement. Returns standard output; the outputs hold no token and no
// raw control character.
std::string runUntilFailedPosts(const std::string& url, std::size_t failures,
                                const std::vector<std::pair<std::string, std::string>>& env = {}) {
  TempDir dir;
  e2e::SimFiles sim(dir);
  sim.sensorReportingEvery(50);
  ProcessOptions options =
      e2e::monitor(sim, {"-cli", "-period", "60", "-path", dir.file("logs").string(), "-cloud-url",
                         url, "-cloud-period", "0.2"});
  options.env.emplace_back("FEROLT_CLOUD_TOKEN", kToken);
  options.env.insert(options.env.end(), env.begin(), env.end());
  Process p = startProcess(options);
  EXPECT_TRUE(waitUntil(
      [&] { return occurrences(p.out(), "Ошибка записи в skivra") >= failures || !p.running(); },
      20s))
      << p.out() << p.err();
  EXPECT_TRUE(sim.announceReset());
  const ExitStatus status = p.wait(20s);
  EXPECT_EQ(status.code, 0) << describe(status) << "\n" << p.err();

  expectNoToken(p.out(), "standard output");
  expectNoToken(p.err(), "standard error");
  expectNoRawControls(p.out(), "standard output");
  for (const auto& file : e2e::filesIn(dir.file("logs"))) {
    expectNoToken(readFile(file), "the log file");
    expectNoRawControls(readFile(file), "the log file");
  }
  return p.out();
}

TEST(FaultSecurity, ServiceThatEchoesTheTokenDoesNotBringItIntoTheLog) {
  using Echo = std::function<ScriptedReply(const std::string& token)>;
  const struct {
    const char* name;
    Echo reply;
    std::string line;
  } cases[] = {
      {"reason phrase and body",
       [](const std::string& t) {
         ScriptedReply reply;
         reply.statusLine = "HTTP/1.1 401 Bearer " + t;
         reply.body = "{\"error\":\"rejected: Bearer " + t + "\"}";
         return reply;
       },
       "Ошибка записи в skivra: cloud вернул 401 Bearer ***: {\"error\":\"rejected: Bearer "
       "***\"}"},
      {"the token across the cut of the body",
       [](const std::string& t) {
         return ScriptedReply::status(500, "Internal Server Error", std::string(4006, '.') + t);
       },
       "Ошибка записи в skivra: cloud вернул 500 Internal Server Error: " + std::string(4006, '.') +
           "***"},
      {"the token split by what a terminal does not show",
       [](const std::string& t) {
         ScriptedReply reply;
         reply.statusLine = "HTTP/1.1 401 Bearer " + splitEvery(t, 5, "\x1b[0m");
         reply.body = splitEvery(t, 3, "\u200b") + " " +
                      splitEvery(t, 4, std::string_view("\0", 1)) + " " + splitEvery(t, 6, "x\b") +
                      "\a\x1b[2K";
         return reply;
       },
       "Ошибка записи в skivra: cloud вернул 401 Bearer ***: *** *** ***\\a\\x1b[2K"},
      {"the token across the cut of a reason phrase of 90 KB",
       [](const std::string& t) {
         ScriptedReply reply;
         reply.statusLine = "HTTP/1.1 500 " + std::string(4050, 'r') + t + std::string(90000, 'r');
         return reply;
       },
       "Ошибка записи в skivra: cloud вернул 500 " + std::string(4050, 'r') + "***\n"},
      {"a redirect to the token as a host name",
       [](const std::string& t) { return ScriptedReply::redirect(302, "http://" + t + "/x"); },
       "Ошибка записи в skivra: ошибка cloud request: Could not resolve host: ***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = HttpServer::start();
    ASSERT_TRUE(server) << server.error().text();
    // The service echoes the token it was sent.
    server.value()->setHandler([echo = c.reply](const RecordedRequest& r) {
      std::string auth = r.header("Authorization").value_or("");
      return echo(auth.substr(std::min(auth.size(), std::string("Bearer ").size())));
    });
    const std::string out = runUntilFailedPosts(server.value()->url("/api"), 2);
    EXPECT_GE(occurrences(out, c.line), 2u) << out;
    ASSERT_GE(server.value()->requests().size(), 2u);
    EXPECT_EQ(server.value()->requests()[0].header("Authorization"), "Bearer " + kToken);
  }
}

TEST(FaultSecurity, RedirectToAnotherPortCarriesNoToken) {
  auto service = HttpServer::start();
  auto elsewhere = HttpServer::start();
  ASSERT_TRUE(service && elsewhere);
  service.value()->setDefaultReply(ScriptedReply::redirect(307, elsewhere.value()->url("/take")));
  elsewhere.value()->setDefaultReply(ScriptedReply::status(403, "Forbidden", "no"));

  const std::string out = runUntilFailedPosts(service.value()->url("/api"), 2);
  EXPECT_GE(occurrences(out, "Ошибка записи в skivra: cloud вернул 403 Forbidden: no"), 2u) << out;
  for (const RecordedRequest& r : service.value()->requests()) {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + kToken);
  }
  const std::vector<RecordedRequest> landed = elsewhere.value()->requests();
  ASSERT_GE(landed.size(), 2u);
  for (const RecordedRequest& r : landed) {
    EXPECT_EQ(r.target, "/take");
    EXPECT_FALSE(r.header("Authorization")) << *r.header("Authorization");
  }
}

// A system whose OpenSSL configuration allows TLS 1.0 and 1.1 still gets no post over them:
// the handshake fails on the protocol version (not on the certificate, which the monitor
// does not trust either), and no request arrives.
TEST(FaultSecurity, TlsBelow12IsRefusedWhateverTheSystemAllows) {
  TempDir dir;
  const std::string config = dir.file("openssl.cnf").string();
  ASSERT_TRUE(writeFile(config, kPermissiveOpenSslConfig));
  auto authority = TestAuthority::create(dir.path());
  ASSERT_TRUE(authority) << authority.error().text();
  auto identity = authority.value().issue({.name = "service"});
  ASSERT_TRUE(identity) << identity.error().text();
  auto server = HttpServer::startTls(identity.value(), "127.0.0.1", TLS1_1_VERSION);
  ASSERT_TRUE(server) << server.error().text();

  const std::string out =
      runUntilFailedPosts(server.value()->url("/api"), 2, {{"OPENSSL_CONF", config}});
  EXPECT_GE(occurrences(out, "Ошибка записи в skivra: ошибка cloud request: "), 2u) << out;
  EXPECT_GE(occurrences(out, "protocol version\n"), 2u) << out;
  EXPECT_GE(server.value()->connections(), 2u);
  EXPECT_TRUE(server.value()->requests().empty());
}

TEST(FaultSecurity, HelpAndParserErrorsNeverShowTheToken) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {"help after the token", {"-cloud-token", kToken, "-help"}, 0},
      {"unknown option after the token", {"-cloud-token", kToken, "-nosuch"}, 2},
      {"bad number after the token", {"-cloud-token=" + kToken, "-cloud-period", "abc"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    e2e::SimFiles sim(dir);
    sim.sensorReportingEvery(50);
    Process p = startProcess(e2e::monitor(sim, c.args));
    const ExitStatus status = p.wait(20s);
    EXPECT_EQ(status.code, c.code) << describe(status);
    EXPECT_NE(p.err(), "");
    EXPECT_EQ(p.out(), "");
    expectNoToken(p.err(), "standard error");
  }
}

}  // namespace
}  // namespace ferolt::support
