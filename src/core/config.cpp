/*
 * Parses the command line into Options, builds the usage text from kOptionTable, and combines
 * options with environment variables into cloud settings. Each table name must appear in the field
 * lookup for its kind, because callers dereference the returned pointer without a check. Parsing,
 * defaults and usage all go through those same names. Results come back as values or Errors, and
 * nothing here writes output.
 */
#include "core/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "core/number_syntax.h"
#include "core/text.h"
#include "core/version.h"

namespace ferolt {
namespace {

// Where each option's value lives in Options.
bool* switchField(Options& o, std::string_view name) {
  if (name == "cli") return &o.cli;
  if (name == "silent") return &o.silent;
  if (name == "bootloader") return &o.bootloader;
  return nullptr;
}

std::string* textField(Options& o, std::string_view name) {
  if (name == "path") return &o.path;
  if (name == "cloud-token") return &o.cloudToken;
  if (name == "cloud-url") return &o.cloudUrl;
  if (name == "cloud-device") return &o.cloudDevice;
  return nullptr;
}

double* numberField(Options& o, std::string_view name) {
  if (name == "period") return &o.period;
  if (name == "cloud-period") return &o.cloudPeriod;
  return nullptr;
}

const OptionInfo* findOption(std::string_view name) {
  for (const OptionInfo& info : kOptionTable) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

// The default as the usage text shows it; empty for the zero value of the kind.
std::string defaultText(const OptionInfo& info) {
  // A fresh Options holds the defaults, so each default is read from the same field the parser
  // writes. For example, period 60 shows as "(default 60)", and silent, which is false, shows
  // nothing.
  Options defaults;
  switch (info.kind) {
    case OptionKind::Switch:
      return *switchField(defaults, info.name) ? "true" : "";
    case OptionKind::Text: {
      const std::string& v = *textField(defaults, info.name);
      return v.empty() ? "" : quoteQ(v);
    }
    case OptionKind::Number: {
      const double v = *numberField(defaults, info.name);
      return v == 0 ? "" : formatShortest(v);
    }
  }
  return "";
}

std::optional<bool> parseSwitchValue(std::string_view v) {
  // Only these six spellings per value are accepted; anything else, such as "yes" or "on", is a
  // syntax error.
  for (std::string_view on : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == on) return true;
  }
  for (std::string_view off : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == off) return false;
  }
  return std::nullopt;
}

std::string badValueLine(std::string_view value, std::string_view name, std::string_view cause) {
  return fmt::format("invalid value {} for flag -{}: {}", quoteQ(value), name, cause);
}

std::string getenvText(std::string_view key) {
  const char* v = std::getenv(std::string(key).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

std::string usageText(std::string_view programPath) {
  std::string out = fmt::format("Использование {}:\n", programPath);
  out += fmt::format("Версия: {}\n", kVersion);
  // The sort runs on a copy, so kOptionTable keeps definition order; bootloader comes first and
  // silent last.
  std::array<OptionInfo, kOptionTable.size()> sorted = kOptionTable;
  std::sort(sorted.begin(), sorted.end(),
            [](const OptionInfo& a, const OptionInfo& b) { return a.name < b.name; });
  for (const OptionInfo& info : sorted) {
    out += "  -";
    out += info.name;
    if (info.kind == OptionKind::Text) out += " string";
    if (info.kind == OptionKind::Number) out += " float";
    out += "\n    \t";
    for (char c : info.help) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    const std::string def = defaultText(info);
    if (!def.empty()) out += fmt::format(" (default {})", def);
    out += '\n';
  }
  return out;
}

ParseOutcome parseCommandLine(std::span<const std::string> args) {
  ParseOutcome out;
  const std::string_view program = args.empty() ? std::string_view() : std::string_view(args[0]);
  auto fail = [&](const std::string& line) {
    out.status = ParseStatus::Error;
    out.diagnostics = line + "\n" + usageText(program);
    return out;
  };
  Options& o = out.options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-", a word without a leading dash, or "--" ends option parsing, and the arguments
    // after it are left unread.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string_view rest(arg);
    rest.remove_prefix(1);
    if (rest[0] == '-') rest.remove_prefix(1);
    // One or two leading dashes are accepted. After them, a further dash, an empty name or a
    // leading '=' is bad syntax, as in "---x" or "-=1".
    if (rest.empty() || rest[0] == '-' || rest[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", arg));
    }
    std::string_view name = rest;
    std::optional<std::string_view> attached;
    // Only the first '=' splits, so "-path=a=b" sets path to "a=b". A switch takes a value only
    // this way, never from the next argument.
    if (const auto eq = rest.find('='); eq != std::string_view::npos) {
      name = rest.substr(0, eq);
      attached = rest.substr(eq + 1);
    }
    const OptionInfo* info = findOption(name);
    if (info == nullptr) {
      // Help is checked only after a table miss, so it acts where it stands: options before it are
      // parsed, and an error before it wins.
      if (name == "help" || name == "h") {
        out.status = ParseStatus::Help;
        out.diagnostics = usageText(program);
        return out;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (info->kind == OptionKind::Switch) {
      bool on = true;
      if (attached) {
        const auto v = parseSwitchValue(*attached);
        if (!v) return fail(badValueLine(*attached, name, kInvalidSyntax));
        on = *v;
      }
      *switchField(o, name) = on;
    } else {
      std::string_view value;
      if (attached) {
        value = *attached;
      } else if (i + 1 < args.size()) {
        // The next argument is taken as the value even when it starts with a dash, so "-path -cli"
        // sets path to "-cli".
        value = args[++i];
      } else {
        return fail(fmt::format("flag needs an argument: -{}", name));
      }
      if (info->kind == OptionKind::Text) {
        *textField(o, name) = std::string(value);
      } else {
        const Result<double> v = parseNumber(value);
        if (!v) return fail(badValueLine(value, name, v.error().text()));
        *numberField(o, name) = v.value();
      }
    }
    // Records the table name after its field is set, so a value given on the command line can be
    // told from a default even when the two are equal.
    o.setOptions.emplace_back(name);
  }
  return out;
}

std::set<std::string> markExplicitOptions(const Options& options) {
  return std::set<std::string>(options.setOptions.begin(), options.setOptions.end());
}

std::string envOrDefault(std::string_view key, std::string_view def) {
  std::string v = trimSpace(getenvText(key));
  if (v.empty()) return std::string(def);
  return v;
}

Result<double> envFloat64(std::string_view key, double def) {
  const std::string v = trimSpace(getenvText(key));
  if (v.empty()) return def;
  const Result<double> n = parseNumber(v);
  if (!n) return Error(fmt::format("{}: {} не является числом", key, quoteQ(v)));
  return n.value();
}

Result<std::int64_t> validatePeriod(double seconds) {
  if (std::isnan(seconds) || std::isinf(seconds) || seconds <= 0) {
    return Error("period должен быть положительным числом");
  }
  // The double nearest to 2^63 ns in seconds; below it the product fits an int64.
  if (seconds >= 9223372036.854776) return Error("period слишком большой");
  // The conversion truncates toward zero; 0.0005 s gives 500000 ns, which falls below the 1 ms
  // minimum and is refused.
  const auto nanoseconds = static_cast<std::int64_t>(seconds * 1e9);
  if (nanoseconds < 1'000'000) {
    return Error(fmt::format("period должен быть не меньше {:.3f} секунды", 0.001));
  }
  return nanoseconds;
}

Result<CloudSettings> resolveCloudSettings(const Options& options) {
  return resolveCloudSettings(options, markExplicitOptions(options));
}

Result<CloudSettings> resolveCloudSettings(const Options& options,
                                           const std::set<std::string>& explicitOptions) {
  const auto given = [&](std::string_view name) {
    // A name counts as given whenever it is in the set, whatever its value, so an explicit empty
    // token turns the upload off even with the variable set.
    return explicitOptions.count(std::string(name)) != 0;
  };
  CloudSettings s;
  s.writeToken =
      given("cloud-token") ? trimSpace(options.cloudToken) : trimSpace(getenvText(kEnvCloudToken));
  s.baseUrl = trimSpace(options.cloudUrl);
  if (!given("cloud-url")) s.baseUrl = envOrDefault(kEnvCloudUrl, s.baseUrl);
  s.deviceId = trimSpace(options.cloudDevice);
  if (!given("cloud-device")) s.deviceId = envOrDefault(kEnvCloudDevice, s.deviceId);
  s.periodSeconds = options.cloudPeriod;
  if (!given("cloud-period")) {
    const Result<double> p = envFloat64(kEnvCloudPeriod, s.periodSeconds);
    if (!p) return p.error();
    s.periodSeconds = p.value();
  }
  // Upload is on exactly when a token remains after trimming; the URL, device and period are not
  // checked here.
  s.uploadOn = !s.writeToken.empty();
  return s;
}

std::int64_t deviceSamplePeriod(std::int64_t logPeriod, std::int64_t cloudPeriod,
                                bool cloudUploadOn) {
  // A log period of 60 s and a cloud period of 10 s with upload on give 10 s. With upload off, the
  // cloud period is ignored and 60 s is used.
  if (cloudUploadOn && cloudPeriod < logPeriod) return cloudPeriod;
  return logPeriod;
}

}  // namespace ferolt
