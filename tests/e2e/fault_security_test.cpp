// The write token under the real monitor, where the other end misbehaves or the command
// line is wrong: it reaches no output (standard output, standard error, the log file), and
// no request to another place than the configured service carries it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "fault_support.h"
#include "support/http_server.h"

namespace ferolt::testing {
namespace {

using namespace std::chrono_literals;
using e2e::expectNoToken;
using e2e::kToken;
using e2e::occurrences;

// Runs the monitor against `url` until it has logged `failures` failed posts, then ends
// it with a reset announcement. Returns standard output; the outputs hold no token.
std::string runUntilFailedPosts(const std::string& url, std::size_t failures) {
  TempDir dir;
  e2e::SimFiles sim(dir);
  sim.sensorReportingEvery(50);
  ProcessOptions options =
      e2e::monitor(sim, {"-cli", "-period", "60", "-path", dir.file("logs").string(), "-cloud-url",
                         url, "-cloud-period", "0.2"});
  options.env.emplace_back("FEROLT_CLOUD_TOKEN", kToken);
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
  for (const auto& file : e2e::filesIn(dir.file("logs"))) {
    expectNoToken(readFile(file), "the log file");
  }
  return p.out();
}

TEST(FaultSecurity, ServiceThatEchoesTheTokenDoesNotBringItIntoTheLog) {
  auto server = HttpServer::start();
  ASSERT_TRUE(server) << server.error().text();
  // A reason phrase and a body that repeat the Authorization header they were sent.
  server.value()->setHandler([](const RecordedRequest& r) {
    const std::string auth = r.header("Authorization").value_or("");
    ScriptedReply reply;
    reply.statusLine = "HTTP/1.1 401 " + auth;
    reply.body = "{\"error\":\"rejected: " + auth + "\"}";
    return reply;
  });
  const std::string out = runUntilFailedPosts(server.value()->url("/api"), 2);
  EXPECT_GE(occurrences(out,
                        "Ошибка записи в skivra: cloud вернул 401 Bearer ***: "
                        "{\"error\":\"rejected: Bearer ***\"}"),
            2u)
      << out;
  ASSERT_GE(server.value()->requests().size(), 2u);
  EXPECT_EQ(server.value()->requests()[0].header("Authorization"), "Bearer " + kToken);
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
}  // namespace ferolt::testing
