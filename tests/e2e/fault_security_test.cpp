// The write token under the real monitor, where the other end misbehaves or the command
// line is wrong: no piece of it reaches any output (standard output, standard error, the
// log file), and no request to another place than the configured service carries it.
#include <fmt/format.h>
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
    // Flags C0 controls other than tab, line feed and carriage return, and DEL; bytes at or above
    // 0x80 are not checked, so the UTF-8 Cyrillic of the log lines passes.
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
      // Shows up to 80 bytes around the hit, starting 40 before it: a hit at 100 prints bytes 60
      // to 139, and a hit before 40 prints from the start.
      ADD_FAILURE() << "a raw control character in " << where
                    << " near: " << text.substr(at < 40 ? 0 : at - 40, 80);
      // Only the first hit is reported, so an output full of controls gives one failure instead of
      // thousands.
      return;
    }
  }
}

// No piece of the token, nor of `password` when given, as the text stands or without
// its escapes.
void expectNoSecret(std::string_view text, std::string_view where, std::string_view password) {
  expectNoToken(text, where);
  EXPECT_FALSE(showsSecretPiece(text, kToken)) << "the write token shows in " << where << ":\n"
                                               << text;
  if (!password.empty()) {
    EXPECT_FALSE(showsSecretPiece(text, password))
        << "the URL's password shows in " << where << ":\n"
        << text;
  }
}

// Runs the monitor against `url` until it has logged `failures` failed posts, then ends
// it with a reset announcement. Returns standard output; the outputs hold no token, no
// piece of `password` and no raw control character.
std::string runUntilFailedPosts(const std::string& url, std::size_t failures,
                                const std::vector<std::pair<std::string, std::string>>& env = {},
                                std::string_view password = {}) {
  // Each run has its own directory, so log files from one case never reach the checks of the next.
  TempDir dir;
  e2e::SimFiles sim(dir);
  sim.sensorReportingEvery(50);
  ProcessOptions options =
      e2e::monitor(sim, {"-cli", "-period", "60", "-path", dir.file("logs").string(), "-cloud-url",
                         url, "-cloud-period", "0.2"});
  // The token comes only through the environment, so none of it is on the command line for the
  // outputs to repeat.
  options.env.emplace_back("FEROLT_CLOUD_TOKEN", kToken);
  // Extra variables follow the token; the TLS test passes OPENSSL_CONF this way.
  options.env.insert(options.env.end(), env.begin(), env.end());
  Process p = startProcess(options);
  // Also stops when the monitor exits early, so a crash fails the checks below at once instead of
  // waiting the full 20 s.
  EXPECT_TRUE(waitUntil(
      [&] { return occurrences(p.out(), "Ошибка записи в skivra") >= failures || !p.running(); },
      20s))
      << p.out() << p.err();
  // EXPECT rather than ASSERT, so the outputs are still searched for the token when the ending
  // goes wrong.
  EXPECT_TRUE(sim.announceReset());
  const ExitStatus status = p.wait(20s);
  EXPECT_EQ(status.code, 0) << describe(status) << "\n" << p.err();

  // Standard error is searched for secrets but, unlike standard output and the log files, not for
  // raw controls.
  expectNoSecret(p.out(), "standard output", password);
  expectNoSecret(p.err(), "standard error", password);
  expectNoRawControls(p.out(), "standard output");
  for (const auto& file : e2e::filesIn(dir.file("logs"))) {
    expectNoSecret(readFile(file), "the log file", password);
    expectNoRawControls(readFile(file), "the log file");
  }
  // The caller counts its own expected lines in this text.
  return p.out();
}

// Each case builds a reply from the token the server actually received, and the expected log line
// shows every piece of it masked as ***.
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
         // The expected line keeps all 4006 dots and has no line feed after ***, so it matches
         // whatever the monitor writes after the mask.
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
         // The expected line ends in a line feed right after ***, so none of the 90000 r's after
         // the token may reach the log.
         reply.statusLine = "HTTP/1.1 500 " + std::string(4050, 'r') + t + std::string(90000, 'r');
         return reply;
       },
       "Ошибка записи в skivra: cloud вернул 500 " + std::string(4050, 'r') + "***\n"},
      {"the token inside escape sequences, and followed by as many backspaces",
       [](const std::string& t) {
         ScriptedReply reply;
         reply.statusLine = "HTTP/1.1 401 \x1b]0;" + t + "\a";
         // As many backspaces as the token has characters follow it; in the log each one shows as
         // the text \b.
         reply.body = "\x1bP" + t + "\x1b\\ \x1b[" + t + "m " + t + std::string(t.size(), '\b') +
                      " \x1b_" + t;
         return reply;
       },
       "Ошибка записи в skivra: cloud вернул 401 \\x1b]0;***\\a: \\x1bP***\\x1b\\ "
       "\\x1b[***m ***" +
           [] {
             std::string s;
             for (std::size_t i = 0; i < kToken.size(); ++i) s += "\\b";
             return s;
           }() +
           " \\x1b_***\n"},
      {"the token split by variation selectors, tags and fillers",
       [](const std::string& t) {
         return ScriptedReply::status(
             403, "Forbidden",
             splitEvery(t, 2, "\ufe0f") + " " + splitEvery(t, 3, "\U000e0001\U000e0020") + " " +
                 splitEvery(t, 4, "\u3164\u2028\u180e\ufffb\u034f\u061c\u206a\U000e0100"));
       },
       "Ошибка записи в skivra: cloud вернул 403 Forbidden: *** *** ***\n"},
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
    // At least twice, since the run goes on until two failed posts are logged.
    EXPECT_GE(occurrences(out, c.line), 2u) << out;
    ASSERT_GE(server.value()->requests().size(), 2u);
    EXPECT_EQ(server.value()->requests()[0].header("Authorization"), "Bearer " + kToken);
  }
}

// The password of the URL's user information is never sent (the token's header stands in
// for it), and a service or libcurl that shows it anyway does not bring it into the log.
TEST(FaultSecurity, ServiceThatEchoesTheUrlPasswordDoesNotBringItIntoTheLog) {
  // The URL carries the percent-encoded form; %2A decodes to '*', and the decoded form is what the
  // handler echoes in the body.
  const std::string password = "Pa55w0rd-Q7x%2Az", decoded = "Pa55w0rd-Q7x*z";
  auto server = HttpServer::start();
  ASSERT_TRUE(server) << server.error().text();
  // Only the state path answers 401 with the password; any other target gets a plain 404.
  server.value()->setHandler([&](const RecordedRequest& r) {
    return r.target == "/api/state/ferolt-1"
               ? ScriptedReply::status(401, "No " + password, "\x1b]0;user:" + decoded + "\a")
               : ScriptedReply::status(404, "Not Found");
  });
  const std::string url = fmt::format("http://user:{}@{}:{}/api", password,
                                      server.value()->address(), server.value()->port());
  // The decoded password is searched in every output; the next line also checks standard output
  // for the encoded form.
  const std::string out = runUntilFailedPosts(url, 2, {}, decoded);
  EXPECT_FALSE(showsSecretPiece(out, password)) << out;
  EXPECT_GE(occurrences(out,
                        "Ошибка записи в skivra: cloud вернул 401 No ***: "
                        "\\x1b]0;user:***\\a\n"),
            2u)
      << out;
  // The logged URL keeps the user name but masks the password.
  EXPECT_GE(occurrences(out, "URL http://user:***@"), 1u) << out;
  for (const RecordedRequest& r : server.value()->requests()) {
    // Exactly one Authorization header, the bearer one, so the URL's user information never turns
    // into a second one.
    EXPECT_EQ(r.headerCount("Authorization"), 1u);
    EXPECT_EQ(r.header("Authorization"), "Bearer " + kToken);
  }
}

TEST(FaultSecurity, RedirectToAnotherPortCarriesNoToken) {
  auto service = HttpServer::start();
  auto elsewhere = HttpServer::start();
  ASSERT_TRUE(service && elsewhere);
  // Every post to the service is redirected with 307 to the other server, on its own port.
  service.value()->setDefaultReply(ScriptedReply::redirect(307, elsewhere.value()->url("/take")));
  elsewhere.value()->setDefaultReply(ScriptedReply::status(403, "Forbidden", "no"));

  const std::string out = runUntilFailedPosts(service.value()->url("/api"), 2);
  EXPECT_GE(occurrences(out, "Ошибка записи в skivra: cloud вернул 403 Forbidden: no"), 2u) << out;
  // The service itself always gets the token.
  for (const RecordedRequest& r : service.value()->requests()) {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + kToken);
  }
  const std::vector<RecordedRequest> landed = elsewhere.value()->requests();
  ASSERT_GE(landed.size(), 2u);
  for (const RecordedRequest& r : landed) {
    EXPECT_EQ(r.target, "/take");
    // Google Test builds the failure message only when the check fails, so the dereference runs
    // only when the header is there.
    EXPECT_FALSE(r.header("Authorization")) << *r.header("Authorization");
  }
}

// A system whose OpenSSL configuration allows TLS 1.0 and 1.1 still gets no post over them:
// the handshake fails on the protocol version (not on the certificate, which the monitor
// does not trust either), and no request arrives.
TEST(FaultSecurity, TlsBelow12IsRefusedWhateverTheSystemAllows) {
  TempDir dir;
  const std::string config = dir.file("openssl.cnf").string();
  // The permissive configuration reaches the monitor only through OPENSSL_CONF below.
  ASSERT_TRUE(writeFile(config, kPermissiveOpenSslConfig));
  auto authority = TestAuthority::create(dir.path());
  ASSERT_TRUE(authority) << authority.error().text();
  auto identity = authority.value().issue({.name = "service"});
  ASSERT_TRUE(identity) << identity.error().text();
  // The server speaks at most TLS1_1_VERSION, so any handshake that refuses older versions must
  // fail.
  auto server = HttpServer::startTls(identity.value(), "127.0.0.1", TLS1_1_VERSION);
  ASSERT_TRUE(server) << server.error().text();

  const std::string out =
      runUntilFailedPosts(server.value()->url("/api"), 2, {{"OPENSSL_CONF", config}});
  EXPECT_GE(occurrences(out, "Ошибка записи в skivra: ошибка cloud request: "), 2u) << out;
  // The error line ends in "protocol version", so a certificate failure would not match.
  EXPECT_GE(occurrences(out, "protocol version\n"), 2u) << out;
  // Connections were made but no HTTP request arrived: the failure comes in the handshake, before
  // any header is sent.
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
    // Help and errors both go to standard error, and standard output must stay empty.
    EXPECT_NE(p.err(), "");
    EXPECT_EQ(p.out(), "");
    expectNoToken(p.err(), "standard error");
  }
}

}  // namespace
}  // namespace ferolt::support
