// Any command line: the input split at NUL bytes into the arguments after the program.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/number_syntax.h"
#include "fuzz_support.h"

using namespace ferolt;

namespace {

constexpr std::string_view kProgram = "ferolt-monitor";

// Puts the program name first, then each piece between NUL bytes, so "a\0b" gives
// {"ferolt-monitor", "a", "b"}; an empty input still gives one empty argument, and a trailing NUL
// gives an empty last one.
std::vector<std::string> splitArguments(std::string_view input) {
  std::vector<std::string> args{std::string(kProgram)};
  while (true) {
    const std::size_t nul = input.find('\0');
    args.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }
  return args;
}

// True only for a name listed in kOptionTable.
bool isOption(std::string_view name) {
  return std::any_of(kOptionTable.begin(), kOptionTable.end(),
                     [&](const OptionInfo& o) { return o.name == name; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> args =
      splitArguments(std::string_view(reinterpret_cast<const char*>(data), size));
  const ParseOutcome out = parseCommandLine(args);
  const std::string usage = usageText(kProgram);

  switch (out.status) {
    case ParseStatus::Ok:
      FUZZ_CHECK(out.diagnostics.empty(), "diagnostics on success: {}", out.diagnostics);
      break;
    case ParseStatus::Help:
      FUZZ_CHECK(out.diagnostics == usage, "help gave {}", out.diagnostics);
      break;
    case ParseStatus::Error: {
      // One line, then the usage text.
      FUZZ_CHECK(out.diagnostics.size() > usage.size() + 1 && out.diagnostics.ends_with(usage),
                 "error gave {}", out.diagnostics);
      const std::string_view line(out.diagnostics.data(), out.diagnostics.size() - usage.size());
      FUZZ_CHECK(line.back() == '\n', "error line {} without its end", line);
      break;
    }
  }

  // At most one option per argument.
  const Options& o = out.options;
  // The program name counts in args, so fewer set options than args allows at most one option per
  // argument after it.
  FUZZ_CHECK(o.setOptions.size() < args.size(), "{} options from {} arguments", o.setOptions.size(),
             args.size() - 1);
  for (const std::string& name : o.setOptions) {
    FUZZ_CHECK(isOption(name), "set an unknown option {}", name);
  }
  // A number option that was not given keeps its default.
  const auto given = [&](std::string_view name) {
    return std::find(o.setOptions.begin(), o.setOptions.end(), name) != o.setOptions.end();
  };
  // A default-constructed Options holds the values that a missing option must leave in place.
  const Options defaults;
  if (!given("period")) FUZZ_CHECK(o.period == defaults.period, "period {}", o.period);
  if (!given("cloud-period")) {
    FUZZ_CHECK(o.cloudPeriod == defaults.cloudPeriod, "cloud period {}", o.cloudPeriod);
  }
  // The cloud URL is a string, but it must keep its default in the same way when it is not given.
  if (!given("cloud-url")) FUZZ_CHECK(o.cloudUrl == defaults.cloudUrl, "cloud url {}", o.cloudUrl);
  return 0;
}
