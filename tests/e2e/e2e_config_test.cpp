// Configuration errors of the real binary: the exit status, the one plain line on
// standard error (no date prefix), nothing made, the sensor untouched and the write
// token never shown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_support.h"

namespace ferolt::e2e {
namespace {

using support::describe;
using support::ExitStatus;
using ::testing::IsEmpty;

struct Outcome {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs the monitor to its end in an empty working directory, which must stay empty.
Outcome runToEnd(std::vector<std::string> args,
                 std::vector<std::pair<std::string, std::string>> env = {}) {
  TempDir dir;
  // This working directory is kept apart from dir, which holds the simulator's files. That way the
  // emptiness check below sees only what the monitor itself created.
  TempDir work;
  SimFiles sim(dir);
  sim.sensorReportingEvery(50);
  ProcessOptions options = monitor(sim, std::move(args));
  // The caller's variables are appended after the ones monitor() already set, not put in their
  // place.
  options.env.insert(options.env.end(), env.begin(), env.end());
  options.workingDir = work.path();
  Process p = start(options);
  // Braced initializers are evaluated left to right, so the wait happens before standard output
  // and standard error are read.
  Outcome outcome{p.wait(kWait), p.out(), p.err()};
  // These are non-fatal checks, so the outcome is still returned and checked by the caller when a
  // file appears or the sensor is initialised.
  EXPECT_THAT(filesIn(work.path()), IsEmpty());
  EXPECT_THAT(sim.eventLines(), ::testing::Not(::testing::Contains("init")))
      << "the sensor is not touched before the configuration holds";
  return outcome;
}

std::string usageText() {
  // The expected usage text comes from a live -h run rather than being written into the test, so
  // the parse-error cases compare against exactly what the binary prints.
  const Outcome help = runToEnd({"-h"});
  EXPECT_EQ(help.status.code, 0) << describe(help.status);
  return help.err;
}

TEST(ConfigurationErrors, HelpPrintsTheUsageAlone) {
  const std::string usage = usageText();
  // The usage line names the program by the path it was started with, which here is FEROLT_BINARY.
  EXPECT_THAT(usage, ::testing::StartsWith("Использование " + std::string(FEROLT_BINARY) +
                                           ":\nВерсия: 1.6.1\n  -bootloader\n"));
  EXPECT_THAT(usage, ::testing::EndsWith("  -silent\n    \tне писать лог\n"));
  const Outcome help = runToEnd({"--help"});
  EXPECT_EQ(help.status.code, 0);
  // --help must print the same bytes as -h, and write nothing to standard output.
  EXPECT_EQ(help.err, usage);
  EXPECT_EQ(help.out, "");
}

TEST(ConfigurationErrors, ParseErrorsPrintTheParserLineAndTheUsage) {
  const std::string usage = usageText();
  // Each line names the problem: the option, the value, the whole malformed argument.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"-x", {"-x"}}, {"-cli=no", {"-cli", "\"no\""}}, {"---cli", {"---cli"}}};
  for (const auto& [arg, named] : cases) {
    SCOPED_TRACE(arg);
    const Outcome o = runToEnd({arg});
    EXPECT_EQ(o.status.code, 2) << describe(o.status);
    EXPECT_EQ(o.out, "");
    ASSERT_THAT(o.err, ::testing::EndsWith(usage));
    // The assertion above guarantees that err ends with usage, so this subtraction cannot
    // underflow. What remains is the parser's own text, for example the line naming -x.
    const std::string line = o.err.substr(0, o.err.size() - usage.size());
    EXPECT_EQ(splitLines(line).size(), 1u) << line;
    // Every listed part must appear in that line. For -cli=no that means both the option name and
    // the quoted value.
    for (const std::string& part : named) EXPECT_NE(line.find(part), std::string::npos) << line;
    EXPECT_FALSE(hasDatePrefix(line)) << line;
  }
}

TEST(ConfigurationErrors, EachEndsWithStatus2AndOnePlainLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string line;
  };
  // The last character is replaced with '=', which keeps the length of the valid token. Only the
  // character differs, and the expected line reports a bad character rather than the format error.
  std::string badCharacter = kToken;
  badCharacter.back() = '=';
  const std::vector<Case> cases = {
      {"log period 0",
       {"-cli", "-period", "0"},
       {},
       "Ошибка: period должен быть положительным числом"},
      {"log period too short",
       {"-cli", "-period", "0.0009"},
       {},
       "Ошибка: period должен быть не меньше 0.001 секунды"},
      {"cloud period variable malformed, no token",
       {"-cli"},
       {{"FEROLT_CLOUD_PERIOD", "abc"}},
       "Ошибка: FEROLT_CLOUD_PERIOD: \"abc\" не является числом"},
      {"cloud period variable malformed, with a token",
       {"-cli"},
       {{"FEROLT_CLOUD_PERIOD", " 1e400 "}, {"FEROLT_CLOUD_TOKEN", kToken}},
       "Ошибка: FEROLT_CLOUD_PERIOD: \"1e400\" не является числом"},
      {"cloud period 0",
       {"-cli", "-cloud-token", kToken, "-cloud-period", "0"},
       {},
       "Ошибка cloud-period: period должен быть положительным числом"},
      {"cloud period from the variable too short",
       {"-cli"},
       {{"FEROLT_CLOUD_TOKEN", kToken}, {"FEROLT_CLOUD_PERIOD", "5e-4"}},
       "Ошибка cloud-period: period должен быть не меньше 0.001 секунды"},
      {"token with a bad character",
       {"-cli", "-cloud-token", badCharacter},
       {},
       "Ошибка cloud-настроек: write_token содержит недопустимый символ"},
      {"token cut short",
       {"-cli"},
       {{"FEROLT_CLOUD_TOKEN", kToken.substr(0, 90)}},
       "Ошибка cloud-настроек: write_token должен иметь формат skv1_ + 86 символов base64url"},
      {"URL without http",
       {"-cli", "-cloud-token", kToken, "-cloud-url", "ftp://h/x"},
       {},
       "Ошибка cloud-настроек: cloud URL должен начинаться с http:// или https://"},
      {"URL with a query",
       {"-cli"},
       {{"FEROLT_CLOUD_TOKEN", kToken}, {"FEROLT_CLOUD_URL", "https://h/x?"}},
       "Ошибка cloud-настроек: cloud URL не должен содержать query string или fragment"},
      {"bad device id",
       {"-cli", "-cloud-token", kToken, "-cloud-device", "lab 7"},
       {},
       "Ошибка cloud-настроек: device_id может содержать только A-Z, a-z, 0-9, '_' и '-'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = runToEnd(c.args, c.env);
    EXPECT_EQ(o.status.code, 2) << describe(o.status);
    // Standard error must hold exactly one line plus a newline: no usage text follows a
    // configuration error.
    EXPECT_EQ(o.err, c.line + "\n");
    EXPECT_EQ(o.out, "");
    // This also covers the cases where the token came only from the environment.
    expectNoToken(o.err, "standard error");
  }
}

// The cloud options are all invalid, but with no usable token they are never checked. The scenario
// adds one device, sends it one report, and the run must then end with status 0.
TEST(ConfigurationErrors, BadCloudSettingsGoUnnoticedWithoutAToken) {
  TempDir dir;
  SimFiles sim(dir);
  sim.setScenario("0 add /dev/hidraw0\n0 report /dev/hidraw0 04 f0\n");
  ProcessOptions options =
      monitor(sim, {"-cli", "-cloud-url", "ftp://h", "-cloud-period", "0", "-cloud-device", "lab 7",
                    "-path", dir.file("logs").string()});
  // A value of only a space and a tab counts as no token, which is why no upload line is expected
  // below.
  options.env.emplace_back("FEROLT_CLOUD_TOKEN", " \t");
  Process p = start(options);
  const ExitStatus status = p.wait(kWait);
  EXPECT_EQ(status.code, 0) << describe(status) << "\n" << p.err();
  // The first message shows the default log period of 60.0 seconds, so the rejected -cloud-period
  // 0 did not leak into the log period.
  EXPECT_EQ(messages(p.out()).front(), "Период записи: 60.0 секунд");
  EXPECT_EQ(p.out().find("Skivra"), std::string::npos);
  sim.expectHandlesClosed();
}

}  // namespace
}  // namespace ferolt::e2e
