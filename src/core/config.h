// Configuration of one run: the nine command-line options, their parser and usage text,
// the four cloud environment variables, and the period checks. Everything here runs once
// on the main thread during start-up, before any other thread exists; it keeps no state
// and writes nothing.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ferolt {

inline constexpr std::string_view kDefaultCloudUrl = "https://api.skivra.example";
inline constexpr std::string_view kDefaultCloudDevice = "ferolt-1";

inline constexpr std::string_view kEnvCloudToken = "FEROLT_CLOUD_TOKEN";
inline constexpr std::string_view kEnvCloudUrl = "FEROLT_CLOUD_URL";
inline constexpr std::string_view kEnvCloudDevice = "FEROLT_CLOUD_DEVICE";
inline constexpr std::string_view kEnvCloudPeriod = "FEROLT_CLOUD_PERIOD";

enum class OptionKind { Switch, Text, Number };

struct OptionInfo {
  std::string_view name;
  OptionKind kind;
  std::string_view help;
};

// The options in definition order.
inline constexpr std::array<OptionInfo, 9> kOptionTable{{
    {"cli", OptionKind::Switch, "запуск без GUI"},
    {"path", OptionKind::Text, "переопределяет путь записи лога"},
    {"silent", OptionKind::Switch, "не писать лог"},
    {"period", OptionKind::Number, "период записи в секундах"},
    {"cloud-token", OptionKind::Text,
     "write_token для записи показаний в skivra (или env FEROLT_CLOUD_TOKEN)"},
    {"cloud-period", OptionKind::Number,
     "период записи показаний в skivra в секундах (или env FEROLT_CLOUD_PERIOD)"},
    {"cloud-url", OptionKind::Text, "base URL skivra (или env FEROLT_CLOUD_URL)"},
    {"cloud-device", OptionKind::Text, "device_id для skivra (или env FEROLT_CLOUD_DEVICE)"},
    {"bootloader", OptionKind::Switch, "перевести устройство в загрузчик и выйти"},
}};

// Option values as parsed; the initial values are the defaults.
struct Options {
  bool cli = false;
  std::string path;
  bool silent = false;
  double period = 60;
  std::string cloudToken;
  double cloudPeriod = 60;
  std::string cloudUrl{kDefaultCloudUrl};
  std::string cloudDevice{kDefaultCloudDevice};
  bool bootloader = false;
  // Names the parser set from the command line, in order, repeats included.
  std::vector<std::string> setOptions;
};

enum class ParseStatus { Ok, Help, Error };

struct ParseOutcome {
  ParseStatus status = ParseStatus::Ok;
  Options options;
  // For Help: the usage text. For Error: the parser's line, "\n", then the usage text.
  // Exactly the bytes to write to standard error.
  std::string diagnostics;
};

// Parses args[1..]; args[0] is the program path, shown in the usage text. Writes nothing.
// Stops at the first argument that is not an option, at "--", at a request for help
// (-h, -help) and at the first error.
ParseOutcome parseCommandLine(std::span<const std::string> args);

// The usage text: program path, version, and the options sorted by name.
std::string usageText(std::string_view programPath);

// The names of the options given on the command line, each once.
std::set<std::string> markExplicitOptions(const Options& options);

// The trimmed variable `key`, or `def` unchanged when that is empty (absent or blank).
std::string envOrDefault(std::string_view key, std::string_view def);

// The trimmed variable `key` read by the number syntax; `def` when it is empty. A text that
// does not convert gives the error "<key>: <quoted text> не является числом".
Result<double> envFloat64(std::string_view key, double def);

// A period in seconds as whole nanoseconds; positive, finite, below 2^63 ns and at least 1 ms.
Result<std::int64_t> validatePeriod(double seconds);

struct CloudSettings {
  std::string writeToken;
  std::string baseUrl;
  std::string deviceId;
  double periodSeconds = 60;
  bool uploadOn = false;
};

// The four cloud settings: an option given on the command line wins over its variable
// (even when empty), the variable over the option's default. Reads the real environment.
// Fails only when FEROLT_CLOUD_PERIOD is read and does not convert.
Result<CloudSettings> resolveCloudSettings(const Options& options);
Result<CloudSettings> resolveCloudSettings(const Options& options,
                                           const std::set<std::string>& explicitOptions);

// The shortest active period: the smaller of the two with the cloud upload on, else the log period.
std::int64_t deviceSamplePeriod(std::int64_t logPeriod, std::int64_t cloudPeriod,
                                bool cloudUploadOn);

}  // namespace ferolt
