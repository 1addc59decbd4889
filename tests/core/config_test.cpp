/*
 * Tests the monitor's command-line parsing, usage text, period checks, environment lookups and
 * cloud settings resolution. Each parse case goes through the parse helper, which puts the program
 * path in front as argv would. The describe helper turns Options into one string, so a failing
 * comparison shows which field differs. The CloudEnv fixture saves the four cloud variables before
 * each case and restores them after it; its set function clears all four before setting the ones a
 * case gives. The locale test switches the whole process to a comma locale and restores the
 * previous one at its end.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/number_syntax.h"
#include "core/text.h"

namespace ferolt {
namespace {

// Expected as the cloud period for "inf", and given to validatePeriod as an input it must reject.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Also appears in the first line of the usage text, so kUsage names the same path.
constexpr const char* kProgram = "/opt/ferolt/ferolt-monitor";

// Golden text that help and error output are compared against byte for byte. Options appear in
// alphabetical order, each with a tab-indented description line, so changing any flag's wording or
// default means changing it here too.
constexpr std::string_view kUsage =
    "Использование /opt/ferolt/ferolt-monitor:\n"
    "Версия: 1.6.1\n"
    "  -bootloader\n"
    "    \tперевести устройство в загрузчик и выйти\n"
    "  -cli\n"
    "    \tзапуск без GUI\n"
    "  -cloud-device string\n"
    "    \tdevice_id для skivra (или env FEROLT_CLOUD_DEVICE) (default \"ferolt-1\")\n"
    "  -cloud-period float\n"
    "    \tпериод записи показаний в skivra в секундах (или env FEROLT_CLOUD_PERIOD) (default "
    "60)\n"
    "  -cloud-token string\n"
    "    \twrite_token для записи показаний в skivra (или env FEROLT_CLOUD_TOKEN)\n"
    "  -cloud-url string\n"
    "    \tbase URL skivra (или env FEROLT_CLOUD_URL) (default \"https://api.skivra.example\")\n"
    "  -path string\n"
    "    \tпереопределяет путь записи лога\n"
    "  -period float\n"
    "    \tпериод записи в секундах (default 60)\n"
    "  -silent\n"
    "    \tне писать лог\n";

// Takes the arguments by value so the program path can be inserted without touching the caller's
// vector.
ParseOutcome parse(std::vector<std::string> args) {
  args.insert(args.begin(), kProgram);
  return parseCommandLine(args);
}

// Every field, so a comparison shows which one differs.
std::string describe(const Options& o) {
  // Strings go through quoteQ, so leading and trailing blanks stay visible in a failure message.
  // Booleans print as 0 or 1.
  std::string s = "cli=" + std::to_string(o.cli) + " path=" + quoteQ(o.path) +
                  " silent=" + std::to_string(o.silent) + " period=" + formatShortest(o.period) +
                  " cloudToken=" + quoteQ(o.cloudToken) +
                  " cloudPeriod=" + formatShortest(o.cloudPeriod) +
                  " cloudUrl=" + quoteQ(o.cloudUrl) + " cloudDevice=" + quoteQ(o.cloudDevice) +
                  " bootloader=" + std::to_string(o.bootloader) + " set=[";
  // Every recorded option is listed in order, so the order and any duplicates are compared as
  // well.
  for (const std::string& n : o.setOptions) s += n + ",";
  return s + "]";
}

TEST(UsageText, GoldenText) {
  EXPECT_EQ(usageText(kProgram), kUsage);
}

TEST(ParseCommandLine, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    // Each case states only how the expected Options differ from a default-constructed one.
    std::function<void(Options&)> change;  // applied to the defaults
  };
  const Case cases[] = {
      {{}, [](Options&) {}},
      {{"-period", "5"}, [](Options& o) { o.period = 5, o.setOptions = {"period"}; }},
      {{"-period=5"}, [](Options& o) { o.period = 5, o.setOptions = {"period"}; }},
      {{"--period=5"}, [](Options& o) { o.period = 5, o.setOptions = {"period"}; }},
      {{"--period", "5"}, [](Options& o) { o.period = 5, o.setOptions = {"period"}; }},
      // A switch never takes the next argument; "false" ends parsing.
      {{"-cli", "false", "-silent"}, [](Options& o) { o.cli = true, o.setOptions = {"cli"}; }},
      {{"-cli=false"}, [](Options& o) { o.setOptions = {"cli"}; }},
      {{"-cli=true", "-cli=0"},
       [](Options& o) {
         // The second value sets cli back to false, the default, but both occurrences are still
         // recorded.
         o.setOptions = {"cli", "cli"};
       }},
      {{"-silent=T", "--bootloader=1", "-cli=True"},
       [](Options& o) {
         // "T", "1" and "True" are all accepted as true.
         o.silent = o.bootloader = o.cli = true;
         o.setOptions = {"silent", "bootloader", "cli"};
       }},
      // A text or number option takes the next argument whatever it is.
      {{"-path", "-cli"}, [](Options& o) { o.path = "-cli", o.setOptions = {"path"}; }},
      {{"-period", "-5"}, [](Options& o) { o.period = -5, o.setOptions = {"period"}; }},
      {{"-path= x", "-cloud-device", " dev "},
       [](Options& o) {
         // Values are kept verbatim, blanks included; trimming happens only later, in
         // resolveCloudSettings.
         o.path = " x", o.cloudDevice = " dev ";
         o.setOptions = {"path", "cloud-device"};
       }},
      {{"-path=a=b"}, [](Options& o) { o.path = "a=b", o.setOptions = {"path"}; }},
      {{"-cloud-token="}, [](Options& o) { o.setOptions = {"cloud-token"}; }},
      {{"-cloud-url", ""}, [](Options& o) { o.cloudUrl = "", o.setOptions = {"cloud-url"}; }},
      // Where parsing ends.
      {{"run", "-cli"}, [](Options&) {}},
      {{"-", "-cli"}, [](Options&) {}},
      {{"--", "-cli"}, [](Options&) {}},
      {{"-silent", "--", "-cli"}, [](Options& o) { o.silent = true, o.setOptions = {"silent"}; }},
      {{"-silent", "x", "-undefined"},
       [](Options& o) { o.silent = true, o.setOptions = {"silent"}; }},
      // The last value counts; every occurrence is recorded.
      {{"-period=5", "-period", "7"},
       [](Options& o) {
         // The later "7" wins over "=5", and setOptions holds "period" twice.
         o.period = 7, o.setOptions = {"period", "period"};
       }},
      {{"-period=1_000"}, [](Options& o) { o.period = 1000, o.setOptions = {"period"}; }},
      {{"-period=0x1p4"}, [](Options& o) { o.period = 16, o.setOptions = {"period"}; }},
      {{"-cloud-period=inf"},
       [](Options& o) { o.cloudPeriod = kInf, o.setOptions = {"cloud-period"}; }},
  };
  for (const Case& c : cases) {
    const ParseOutcome got = parse(c.args);
    Options want;
    c.change(want);
    std::string label;
    // The quoted arguments name the failing case in the output.
    for (const std::string& a : c.args) label += quoteQ(a) + " ";
    // A successful parse must leave diagnostics empty, not just return Ok.
    EXPECT_EQ(got.status, ParseStatus::Ok) << label << got.diagnostics;
    EXPECT_EQ(got.diagnostics, "") << label;
    EXPECT_EQ(describe(got.options), describe(want)) << label;
  }
}

// Help wins even when it comes after a valid switch and before an undefined flag, and "-help=x"
// still counts as help.
TEST(ParseCommandLine, HelpGivesTheUsageTextAlone) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"--help"}, {"-help"}, {"--h"}, {"-help=x"}, {"-cli", "-h", "-undefined"},
  };
  for (const auto& args : cases) {
    const ParseOutcome got = parse(args);
    EXPECT_EQ(got.status, ParseStatus::Help) << args[0];
    // Help output is the usage text alone, with no line in front of it.
    EXPECT_EQ(got.diagnostics, kUsage) << args[0];
  }
}

// Only the first bad argument is reported. A name is reported with one dash and without its
// "=value", and names are case-sensitive. A value too large for a double is reported as out of
// range rather than as invalid syntax.
TEST(ParseCommandLine, ErrorsGiveOneLineThenTheUsageText) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=5"}, "flag provided but not defined: -x"},
      {{"-Cli"}, "flag provided but not defined: -Cli"},
      {{"-cli", "-x", "-y"}, "flag provided but not defined: -x"},
      {{"-cli=no"}, R"(invalid value "no" for flag -cli: invalid syntax)"},
      {{"-cli="}, R"(invalid value "" for flag -cli: invalid syntax)"},
      {{"-period="}, R"(invalid value "" for flag -period: invalid syntax)"},
      {{"-period=1e400"}, R"(invalid value "1e400" for flag -period: value out of range)"},
      {{"-period", "1 0"}, R"(invalid value "1 0" for flag -period: invalid syntax)"},
      {{"-cloud-period= 5"}, R"(invalid value " 5" for flag -cloud-period: invalid syntax)"},
      {{"-period=2,5"}, R"(invalid value "2,5" for flag -period: invalid syntax)"},
      {{"-period=\t\xff"}, R"(invalid value "\t\xff" for flag -period: invalid syntax)"},
      {{"-period"}, "flag needs an argument: -period"},
      {{"-cli", "--path"}, "flag needs an argument: -path"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const Case& c : cases) {
    const ParseOutcome got = parse(c.args);
    EXPECT_EQ(got.status, ParseStatus::Error) << c.args[0];
    // The message line is followed by a newline and then the whole usage text.
    EXPECT_EQ(got.diagnostics, c.line + "\n" + std::string(kUsage)) << c.args[0];
  }
}

TEST(MarkExplicitOptions, HoldsEachGivenOptionOnce) {
  const ParseOutcome got = parse({"-period=60", "-cli", "-period", "60"});
  // Turns setOptions into a set: "period", given twice, appears once.
  EXPECT_EQ(markExplicitOptions(got.options), (std::set<std::string>{"cli", "period"}));
  EXPECT_TRUE(markExplicitOptions(Options{}).empty());
}

// validatePeriod converts seconds to int64 nanoseconds. For example, 9223372036 s gives
// 9'223'372'036'000'000'000 ns, which is still below the int64 maximum of
// 9'223'372'036'854'775'807.
TEST(ValidatePeriod, Nanoseconds) {
  struct Case {
    double seconds;
    std::int64_t want;
  };
  const Case cases[] = {
      {60, 60'000'000'000},
      {1.1, 1'100'000'000},
      {0.001, 1'000'000},
      {9223372036, 9'223'372'036'000'000'000},
      // The largest double below the bound still fits.
      {std::nextafter(9223372036.854776, 0.0), 9'223'372'036'854'774'784},
  };
  for (const Case& c : cases) {
    const Result<std::int64_t> r = validatePeriod(c.seconds);
    ASSERT_TRUE(r.ok()) << c.seconds << ": " << r.error().text();
    EXPECT_EQ(r.value(), c.want) << c.seconds;
  }
}

// Zero, -0.0, negatives, infinities and NaN all get the positive message, so +inf is never
// reported as too large. Values above the int64 bound get the large message, and anything below
// 0.001 s, down to the smallest denormal, gets the small one.
TEST(ValidatePeriod, Errors) {
  const std::string positive = "period должен быть положительным числом";
  const std::string large = "period слишком большой";
  const std::string small = "period должен быть не меньше 0.001 секунды";
  struct Case {
    double seconds;
    std::string want;
  };
  const Case cases[] = {
      {0, positive},
      {-0.0, positive},
      {-5, positive},
      {kInf, positive},
      {-kInf, positive},
      {std::numeric_limits<double>::quiet_NaN(), positive},
      {1e10, large},
      {9223372036.854776, large},
      {0.0009, small},
      {1e-7, small},
      {std::numeric_limits<double>::denorm_min(), small},
  };
  for (const Case& c : cases) {
    const Result<std::int64_t> r = validatePeriod(c.seconds);
    ASSERT_FALSE(r.ok()) << c.seconds;
    EXPECT_EQ(r.error().text(), c.want) << c.seconds;
    // Each of these errors is a leaf, with no wrapped cause.
    EXPECT_EQ(r.error().cause(), nullptr);
  }
}

// With true the smaller of the first two arguments is returned, otherwise the first one: (60, 30,
// true) gives 30 and (10, 1, false) gives 10.
TEST(DeviceSamplePeriod, ShortestActivePeriod) {
  EXPECT_EQ(deviceSamplePeriod(60, 30, true), 30);
  EXPECT_EQ(deviceSamplePeriod(60, 30, false), 60);
  EXPECT_EQ(deviceSamplePeriod(30, 60, true), 30);
  EXPECT_EQ(deviceSamplePeriod(10, 1, false), 10);
}

// Sets the four cloud variables for one case and restores them afterwards.
class CloudEnv : public ::testing::Test {
 protected:
  using Env = std::map<std::string, std::string>;
  // These four names are the variables the fixture saves, clears and restores.
  static constexpr std::string_view kKeys[] = {kEnvCloudToken, kEnvCloudUrl, kEnvCloudDevice,
                                               kEnvCloudPeriod};

  // Only variables that are present are saved, so TearDown's set leaves the absent ones unset
  // again.
  void SetUp() override {
    for (std::string_view k : kKeys) {
      const char* v = std::getenv(std::string(k).c_str());
      if (v != nullptr) saved_[std::string(k)] = v;
    }
  }
  void TearDown() override { set(saved_); }

  // Exactly the given variables are set.
  static void set(const Env& env) {
    // Clearing all four first keeps a value from the real environment or from an earlier case out
    // of the current one.
    for (std::string_view k : kKeys) unsetenv(std::string(k).c_str());
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  Env saved_;
};

// Values are trimmed of ASCII and Unicode blanks such as no-break space, U+0085 and ideographic
// space. A value that is unset or blank returns the default unchanged; " def " is not trimmed.
TEST_F(CloudEnv, EnvOrDefault) {
  struct Case {
    std::optional<std::string> value;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, " def "}, {"", " def "},          {" \t\u00a0", " def "},
      {" x y ", "x y"},        {"\u0085x\u3000", "x"},
  };
  for (const Case& c : cases) {
    set(c.value ? Env{{"FEROLT_CLOUD_URL", *c.value}} : Env{});
    EXPECT_EQ(envOrDefault("FEROLT_CLOUD_URL", " def "), c.want) << quoteQ(c.value.value_or("-"));
  }
}

TEST_F(CloudEnv, EnvFloat64) {
  struct Case {
    std::optional<std::string> value;
    double want;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, 42, ""},
      {"", 42, ""},
      {" \t ", 42, ""},
      {" 30 ", 30, ""},
      {"\u00a01_5\n", 15, ""},
      {"0", 0, ""},
      {"abc", 0, R"(FEROLT_CLOUD_PERIOD: "abc" не является числом)"},
      {" 1 0 ", 0, R"(FEROLT_CLOUD_PERIOD: "1 0" не является числом)"},
      {"1e400", 0, R"(FEROLT_CLOUD_PERIOD: "1e400" не является числом)"},
      {"3,5", 0, R"(FEROLT_CLOUD_PERIOD: "3,5" не является числом)"},
  };
  for (const Case& c : cases) {
    set(c.value ? Env{{"FEROLT_CLOUD_PERIOD", *c.value}} : Env{});
    const Result<double> r = envFloat64("FEROLT_CLOUD_PERIOD", 42);
    const std::string label = quoteQ(c.value.value_or("-"));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << label << ": " << r.error().text();
      EXPECT_EQ(r.value(), c.want) << label;
    } else {
      ASSERT_FALSE(r.ok()) << label;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

// A given option beats its variable even when the option is empty, and the variable is then not
// read at all: a malformed "abc" is ignored. uploadOn is true only for a token that is non-empty
// after trimming.
TEST_F(CloudEnv, ResolveCloudSettings) {
  const std::string url(kDefaultCloudUrl);
  const std::string device(kDefaultCloudDevice);
  struct Case {
    const char* label;
    std::vector<std::string> args;
    Env env;
    CloudSettings want;
  };
  // Fields in the order writeToken, baseUrl, deviceId, periodSeconds, uploadOn.
  const Case cases[] = {
      {"defaults", {}, {}, {"", url, device, 60, false}},
      {"token from the variable, trimmed",
       {},
       {{"FEROLT_CLOUD_TOKEN", " tok\t"}},
       {"tok", url, device, 60, true}},
      {"blank token variable",
       {},
       {{"FEROLT_CLOUD_TOKEN", " \u00a0"}},
       {"", url, device, 60, false}},
      {"empty token option wins",
       {"-cloud-token="},
       {{"FEROLT_CLOUD_TOKEN", "tok"}},
       {"", url, device, 60, false}},
      {"token option trimmed",
       {"-cloud-token", " opt "},
       {{"FEROLT_CLOUD_TOKEN", "env"}},
       {"opt", url, device, 60, true}},
      {"blank url variable", {}, {{"FEROLT_CLOUD_URL", "  "}}, {"", url, device, 60, false}},
      {"url variable trimmed",
       {},
       {{"FEROLT_CLOUD_URL", " https://h/x/ "}},
       {"", "https://h/x/", device, 60, false}},
      {"empty url option wins",
       {"-cloud-url="},
       {{"FEROLT_CLOUD_URL", "https://h"}},
       {"", "", device, 60, false}},
      {"url option trimmed, variable unread",
       {"-cloud-url", "\thttps://o "},
       {{"FEROLT_CLOUD_URL", "https://h"}},
       {"", "https://o", device, 60, false}},
      {"device option trimmed",
       {"-cloud-device= d1 "},
       {{"FEROLT_CLOUD_DEVICE", "e1"}},
       {"", url, "d1", 60, false}},
      {"device variable", {}, {{"FEROLT_CLOUD_DEVICE", " e1 "}}, {"", url, "e1", 60, false}},
      {"period variable", {}, {{"FEROLT_CLOUD_PERIOD", " 30 "}}, {"", url, device, 30, false}},
      {"blank period variable", {}, {{"FEROLT_CLOUD_PERIOD", " "}}, {"", url, device, 60, false}},
      {"zero period passes the resolution",
       {},
       {{"FEROLT_CLOUD_PERIOD", "0"}},
       {"", url, device, 0, false}},
      {"period option: the variable is not read",
       {"-cloud-period=5"},
       {{"FEROLT_CLOUD_PERIOD", "abc"}},
       {"", url, device, 5, false}},
      {"period option default value still wins",
       {"-cloud-period", "60"},
       {{"FEROLT_CLOUD_PERIOD", "30"}},
       {"", url, device, 60, false}},
  };
  for (const Case& c : cases) {
    set(c.env);
    const ParseOutcome parsed = parse(c.args);
    ASSERT_EQ(parsed.status, ParseStatus::Ok) << c.label;
    const Result<CloudSettings> r = resolveCloudSettings(parsed.options);
    ASSERT_TRUE(r.ok()) << c.label << ": " << r.error().text();
    EXPECT_EQ(r.value().writeToken, c.want.writeToken) << c.label;
    EXPECT_EQ(r.value().baseUrl, c.want.baseUrl) << c.label;
    EXPECT_EQ(r.value().deviceId, c.want.deviceId) << c.label;
    EXPECT_EQ(r.value().periodSeconds, c.want.periodSeconds) << c.label;
    EXPECT_EQ(r.value().uploadOn, c.want.uploadOn) << c.label;
  }
}

// The period variable is parsed even when there is no token, so a malformed value fails resolution
// on its own.
TEST_F(CloudEnv, MalformedPeriodVariableFailsEvenWithoutToken) {
  for (const char* bad : {"abc", "1e400"}) {
    set({{"FEROLT_CLOUD_PERIOD", bad}});
    const Result<CloudSettings> r = resolveCloudSettings(Options{});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text(),
              std::string("FEROLT_CLOUD_PERIOD: \"") + bad + "\" не является числом");
  }
}

// Qt switches the process to the user's locale; numbers must keep the full stop.
TEST(CommaLocale, NumbersKeepTheFullStop) {
  // Copied into a string, because the pointer setlocale returns may be overwritten by the calls
  // that follow.
  std::string previous = std::setlocale(LC_ALL, nullptr);
  bool comma = false;
  // The first installed locale whose decimal point is a comma is used.
  for (const char* name : {"ru_RU.UTF-8", "de_DE.UTF-8"}) {
    if (std::setlocale(LC_ALL, name) != nullptr &&
        std::string_view(std::localeconv()->decimal_point) == ",") {
      comma = true;
      break;
    }
  }
  // The previous locale is restored before skipping, so later tests in the process do not run
  // under a changed locale.
  if (!comma) {
    std::setlocale(LC_ALL, previous.c_str());
    GTEST_SKIP() << "no comma locale installed";
  }
  const ParseOutcome parsed = parse({"-period=1.5", "-cloud-period", "0.25"});
  EXPECT_EQ(parsed.status, ParseStatus::Ok);
  EXPECT_EQ(parsed.options.period, 1.5);
  EXPECT_EQ(parsed.options.cloudPeriod, 0.25);
  // A comma stays invalid even under a comma locale.
  EXPECT_EQ(parse({"-period=1,5"}).status, ParseStatus::Error);
  EXPECT_EQ(formatShortest(0.5), "0.5");
  // The 0.001 in the message must keep its full stop too.
  EXPECT_EQ(validatePeriod(0.0009).error().text(), "period должен быть не меньше 0.001 секунды");
  EXPECT_EQ(usageText(kProgram), kUsage);
  // Restores the locale saved at the start for the rest of the process.
  std::setlocale(LC_ALL, previous.c_str());
}

}  // namespace
}  // namespace ferolt
