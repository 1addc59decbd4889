// The cloud upload of the real binary against a local HTTP(S) server: the start-up lines,
// the posts, a rejecting or untrusted service, and the write token and the URL's password
// kept out of every output.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "support/http_server.h"
#include "support/test_certificates.h"

namespace ferolt::e2e {
namespace {

using support::describe;
using support::ExitStatus;
using support::HttpServer;
using support::RecordedRequest;
using support::ScriptedReply;
using support::waitUntil;
using ::testing::Contains;

// The exact body every post must carry for the reports sensorReportingEvery produces.
constexpr std::string_view kBody = R"({"ty":1,"v1":23.45,"v2":59.04})";
// Printed as the third start-up line when the cloud period is below the 10 s request timeout, with
// the period shown to one decimal.
const std::string kShortPeriodWarning =
    "Предупреждение: cloud-period (0.5 с) меньше таймаута запроса (10 с); при недоступности "
    "сервера отправки могут не успевать";

class CloudRun : public ::testing::Test {
 protected:
  // Each test gets its own server. An ASSERT that fails here ends the test before its body runs.
  void SetUp() override {
    useZone();
    auto started = HttpServer::start();
    ASSERT_TRUE(started.ok()) << started.error().text();
    server = std::move(started).value();
  }

  // The log file, stdout and stderr of the run hold no part of the token.
  void expectTokenNowhere(const Process& p) {
    expectNoToken(p.out(), "standard output");
    expectNoToken(p.err(), "standard error");
    // Every file the run left in logDir is searched, whatever its name.
    for (const fs::path& file : filesIn(logDir)) expectNoToken(readFile(file), "the log file");
  }

  // Members are initialized in declaration order, so dir exists before sim and logDir use it.
  TempDir dir;
  SimFiles sim{dir};
  fs::path logDir = dir.file("logs");
  std::unique_ptr<HttpServer> server;
};

TEST_F(CloudRun, PostsEachReadingWithTheTokenAsBearer) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string printedUrl;
    std::string device;
    std::string target;
  };
  // server->url() with no path is what the command-line case prints, so "///" reduces to the bare
  // base.
  const std::string base = server->url();
  const std::vector<Case> cases = {
      {"settings from the environment",
       {"-cloud-period", "0.5"},
       {{"FEROLT_CLOUD_TOKEN", "  " + kToken + "\n"},
        {"FEROLT_CLOUD_URL", server->url("/api//")},
        {"FEROLT_CLOUD_DEVICE", " lab-7 "}},
       base + "/api",
       "lab-7",
       "/api/state/lab-7"},
      {"settings from the command line",
       {"-cloud-token", kToken, "-cloud-url", server->url("///"), "-cloud-period", "0.5"},
       {},
       base,
       "ferolt-1",
       "/state/ferolt-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share dir; the device name passed here sets the id in the target path.
    SimFiles files(dir, c.device);
    files.sensorReportingEvery(50);
    // Requests from earlier cases stay on the shared server, so only those after this index are
    // checked.
    const std::size_t before = server->requests().size();
    std::vector<std::string> args = {"-cli", "-period", "60", "-path", logDir.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessOptions options = monitor(files, args);
    options.env.insert(options.env.end(), c.env.begin(), c.env.end());
    Process p = start(options);
    // Two posts are awaited before announceReset ends the run.
    ASSERT_TRUE(server->waitForRequests(before + 2, kWait)) << p.out() << p.err();
    ASSERT_TRUE(files.announceReset());
    const ExitStatus status = p.wait(kWait);
    ASSERT_EQ(status.code, 0) << describe(status) << "\n" << p.err();

    const std::vector<std::string> msgs = messages(p.out());
    ASSERT_GE(msgs.size(), 3u) << p.out();
    // Only the first three lines are fixed: the log period, the cloud line with the cleaned URL
    // and device, then the warning for 0.5 s.
    EXPECT_EQ(std::vector<std::string>(msgs.begin(), msgs.begin() + 3),
              (std::vector<std::string>{"Период записи: 60.0 секунд",
                                        "Skivra запись включена: URL " + c.printedUrl +
                                            ", device_id " + c.device + ", период 0.5 секунд",
                                        kShortPeriodWarning}))
        << p.out();
    EXPECT_EQ(msgs.back(), kFinalLine);
    EXPECT_EQ(p.out().find("Ошибка"), std::string::npos) << p.out();
    const std::vector<RecordedRequest> requests = server->requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      const RecordedRequest& r = requests[i];
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.target, c.target);
      // Exactly one Authorization header, not only a matching one.
      EXPECT_EQ(r.headerCount("Authorization"), 1u);
      EXPECT_EQ(r.header("Authorization"), "Bearer " + kToken);
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      // The body is sent with a Content-Length equal to its size and no chunked encoding.
      EXPECT_EQ(r.header("Content-Length"), std::to_string(kBody.size()));
      EXPECT_FALSE(r.chunked);
      EXPECT_EQ(r.body, kBody);
    }
    // The shortest active period, the cloud's 0.5 s, set the sensor's interval to 500 ms.
    EXPECT_THAT(files.eventLines(), Contains("feature-send /dev/hidraw0 04f4010000000000"));
    files.expectHandlesClosed();
    expectTokenNowhere(p);
  }
}

TEST_F(CloudRun, WarnsOnlyOfPeriodsUnderTenSeconds) {
  // 10 is not below ten, so no warning. 9.9999999999 still warns although it prints as 10.0, so
  // the comparison uses the value, not its printed form.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10", ""},
      {"9.9999999999", "10.0"},
      {"5", "5.0"},
  };
  for (const auto& [period, warned] : cases) {
    SCOPED_TRACE(period);
    SimFiles files(dir, "p" + period);
    files.setScenario("0 add /dev/hidraw0\n0 report /dev/hidraw0 04 f0\n");
    Process p = start(monitor(files, {"-cli", "-path", logDir.string(), "-cloud-token", kToken,
                                      "-cloud-url", server->url(), "-cloud-period", period}));
    const ExitStatus status = p.wait(kWait);
    ASSERT_EQ(status.code, 0) << describe(status) << "\n" << p.err();
    const std::vector<std::string> msgs = messages(p.out());
    ASSERT_GE(msgs.size(), 3u) << p.out();
    // Without a warning, the third line is the first sensor line.
    const std::string third =
        warned.empty() ? "Найдено устройство по пути: /dev/hidraw0"
                       : "Предупреждение: cloud-period (" + warned +
                             " с) меньше таймаута запроса (10 с); при недоступности сервера "
                             "отправки могут не успевать";
    EXPECT_EQ(msgs[2], third);
    files.expectHandlesClosed();
    expectTokenNowhere(p);
  }
}

TEST_F(CloudRun, StartUpLineShowsNoPasswordOfTheUrl) {
  const std::string host = fmt::format("127.0.0.1:{}", server->port());
  const struct {
    std::string url, printed, password;
  } cases[] = {
      {"http://" + host + "/api/", "http://" + host + "/api", ""},
      {"http://lab@" + host + "/api", "http://lab@" + host + "/api", ""},
      {"http://lab:Secret-42@" + host + "/api//", "http://lab:***@" + host + "/api", "Secret-42"},
      {"http://lab:s%3Ac%2Fr%25t@" + host, "http://lab:***@" + host, "s%3Ac%2Fr%25t"},
      {"http://lab:p%40ss@" + host + "/", "http://lab:***@" + host, "p%40ss"},
      {"http://lab:@" + host, "http://lab:***@" + host, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The index of the case names a distinct device for each run.
    SimFiles files(dir, "u" + std::to_string(&c - cases));
    files.setScenario("0 add /dev/hidraw0\n0 report /dev/hidraw0 04 f0\n");
    Process p = start(monitor(
        files, {"-cli", "-path", logDir.string(), "-cloud-token", kToken, "-cloud-url", c.url}));
    const ExitStatus status = p.wait(kWait);
    ASSERT_EQ(status.code, 0) << describe(status) << "\n" << p.err();
    const std::vector<std::string> msgs = messages(p.out());
    ASSERT_GE(msgs.size(), 2u) << p.out();
    EXPECT_EQ(msgs[1], "Skivra запись включена: URL " + c.printed +
                           ", device_id ferolt-1, период 60.0 секунд");
    // With an empty password there is nothing to search for in the outputs.
    if (!c.password.empty()) {
      EXPECT_EQ(p.out().find(c.password), std::string::npos) << p.out();
      EXPECT_EQ(p.err().find(c.password), std::string::npos) << p.err();
      for (const fs::path& file : filesIn(logDir)) {
        EXPECT_EQ(readFile(file).find(c.password), std::string::npos) << file;
      }
    }
    files.expectHandlesClosed();
  }
}

// The monitor trusts the system's authorities only: a service whose certificate another
// authority signed gets no post, and the refusal is logged.
TEST_F(CloudRun, HttpsServiceOutsideTheSystemTrustGetsNothing) {
  // A fresh authority that is not in the system's trust store signs the service's certificate.
  auto authority = support::TestAuthority::create(dir.path());
  ASSERT_TRUE(authority) << authority.error().text();
  auto identity = authority.value().issue({.name = "service"});
  ASSERT_TRUE(identity) << identity.error().text();
  auto tls = HttpServer::startTls(identity.value());
  ASSERT_TRUE(tls) << tls.error().text();

  sim.sensorReportingEvery(50);
  Process p =
      start(monitor(sim, {"-cli", "-period", "60", "-path", logDir.string(), "-cloud-token", kToken,
                          "-cloud-url", tls.value()->url(), "-cloud-period", "0.3"}));
  // Only a prefix of the error line, matched as a substring by occurrences.
  const std::string refused = "Ошибка записи в skivra: ошибка cloud request: SSL certificate";
  ASSERT_TRUE(waitUntil([&] { return occurrences(p.out(), refused) >= 2; }, kWait))
      << p.out() << p.err();
  ASSERT_TRUE(sim.announceReset());
  const ExitStatus status = p.wait(kWait);
  ASSERT_EQ(status.code, 0) << describe(status) << "\n" << p.err();

  // The monitor connected at least twice, yet no request was recorded, so each attempt stopped at
  // the certificate check before any request was sent.
  EXPECT_GE(tls.value()->connections(), 2u);
  EXPECT_TRUE(tls.value()->requests().empty());
  sim.expectHandlesClosed();
  expectTokenNowhere(p);
}

TEST_F(CloudRun, ARejectedPostIsLoggedAndTheRunGoesOn) {
  // The blanks around the reply body do not appear in the logged failure, which ends with the
  // trimmed text.
  server->setDefaultReply(
      ScriptedReply::status(500, "Internal Server Error", " \tбаза недоступна\n"));
  sim.sensorReportingEvery(50);
  Process p = start(monitor(sim, {"-cli", "-period", "60", "-path", logDir.string(), "-cloud-token",
                                  kToken, "-cloud-url", server->url(), "-cloud-period", "0.3"}));
  const std::string failure =
      "Ошибка записи в skivra: cloud вернул 500 Internal Server Error: база недоступна";
  ASSERT_TRUE(waitUntil([&] { return occurrences(p.out(), failure) >= 1; }, kWait))
      << p.out() << p.err();
  // Later readings are still posted, and each rejection logged.
  ASSERT_TRUE(waitUntil([&] { return occurrences(p.out(), failure) >= 2; }, kWait)) << p.out();
  ASSERT_TRUE(sim.announceReset());
  const ExitStatus status = p.wait(kWait);
  ASSERT_EQ(status.code, 0) << describe(status) << "\n" << p.err();

  const std::vector<std::string> msgs = messages(p.out());
  // Every error line of the run is this same rejection, so no other failure took place.
  for (const std::string& m : msgs) {
    if (m.starts_with("Ошибка")) {
      EXPECT_EQ(m, failure);
    }
  }
  EXPECT_EQ(msgs.back(), kFinalLine);
  // Each logged rejection stands for a request the server received, so there are at least as many
  // requests.
  EXPECT_GE(server->requests().size(), countOf(msgs, failure));
  sim.expectHandlesClosed();
  expectTokenNowhere(p);
}

}  // namespace
}  // namespace ferolt::e2e
