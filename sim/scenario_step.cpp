/*
 * Turns a step's text into a Step and runs it. parseStep trims and tokenizes the text, looks the
 * first token up in the kCommands table, takes a device path when the command wants one, then
 * parseArgs fills the Step's fields according to the command's Arg kind. runStep later resolves
 * the path to a device number with findDevice, logs the step and calls the command's run function.
 * A Step points into kCommands, a static table, so the pointer stays valid for the whole run.
 */
#include "scenario_step.h"

#include <charconv>
#include <vector>

#include "sim_event_log.h"
#include "sim_text.h"

namespace fsim::detail {

// How the tokens after the path are read: None takes nothing, Ids an optional vendor and product
// id pair, Hex a report, IntervalHex an interval then a report, Count an optional count, Text the
// rest of the line as a message.
enum class Arg { None, Ids, Hex, IntervalHex, Count, Text };

// defaultText is the message a Text step gets when written without one; run receives the step and
// the device number runStep found.
struct Command {
  std::string_view name;
  bool takesPath;
  Arg arg;
  const wchar_t* defaultText;
  void (*run)(const Step& step, int device);  // `device` is -1 when no path is taken
};

namespace {

// parseStep keeps the last entry whose name equals the first token, so names must stay distinct
// for each to be reachable.
constexpr Command kCommands[] = {
    {"add", true, Arg::Ids, nullptr,
     [](const Step& s, int) { addDevice(s.path, s.vendorId, s.productId); }},
    {"unplug", true, Arg::None, nullptr, [](const Step&, int d) { unplug(d); }},
    {"replug", true, Arg::None, nullptr, [](const Step&, int d) { replug(d); }},
    {"report", true, Arg::Hex, nullptr, [](const Step& s, int d) { queueReport(d, s.bytes); }},
    {"periodic", true, Arg::IntervalHex, nullptr,
     [](const Step& s, int d) { startPeriodicReports(d, s.bytes, s.number); }},
    {"stop-periodic", true, Arg::None, nullptr, [](const Step&, int d) { stopPeriodicReports(d); }},
    {"timeout", true, Arg::Count, nullptr, [](const Step& s, int d) { queueTimeout(d, s.number); }},
    {"read-error", true, Arg::Text, L"read failed",
     [](const Step& s, int d) { queueReadError(d, s.text); }},
    {"feature", true, Arg::Hex, nullptr,
     [](const Step& s, int d) { setFeatureReport(d, s.bytes); }},
    {"fail-init", false, Arg::Text, L"init failed",
     [](const Step& s, int) { failInit(true, s.text); }},
    {"unfail-init", false, Arg::None, nullptr, [](const Step&, int) { failInit(false); }},
    {"fail-open", true, Arg::Text, L"open refused",
     [](const Step& s, int d) { failOpen(d, true, s.text); }},
    {"unfail-open", true, Arg::None, nullptr, [](const Step&, int d) { failOpen(d, false); }},
    {"fail-get", true, Arg::Text, L"get failed",
     [](const Step& s, int d) { failGetFeature(d, true, s.text); }},
    {"unfail-get", true, Arg::None, nullptr, [](const Step&, int d) { failGetFeature(d, false); }},
    {"fail-send", true, Arg::Text, L"send failed",
     [](const Step& s, int d) { failSendFeature(d, true, s.text); }},
    {"unfail-send", true, Arg::None, nullptr,
     [](const Step&, int d) { failSendFeature(d, false); }},
    {"fail-write", true, Arg::Text, L"write failed",
     [](const Step& s, int d) { failWrite(d, true, s.text); }},
    {"unfail-write", true, Arg::None, nullptr, [](const Step&, int d) { failWrite(d, false); }},
    {"dump", false, Arg::None, nullptr, [](const Step&, int) { logEvent(countersLine()); }},
};

// The limit parseHex enforces; its error text spells out the same 1 to 64, so both must change
// together.
constexpr std::size_t kMaxReport = 64;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

struct Token {
  std::string_view text;
  std::size_t offset;  // where it starts in the line
};

// Splits on the same blanks as isSpace and records each token's offset, so a Text argument can be
// cut from the line with its inner blanks kept. Example: "fail-open  /dev/x  no way" gives offsets
// 0, 11, 19 and 22, and the message becomes "no way".
std::vector<Token> tokenize(std::string_view line) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    // Trailing blanks leave start equal to i, and no empty token is pushed.
    if (i > start) tokens.push_back({line.substr(start, i - start), start});
  }
  return tokens;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string quoted(std::string_view text) {
  std::string out(1, '"');
  out.append(text);
  out.push_back('"');
  return out;
}

// Hex digits two per byte; blanks between bytes or groups are allowed.
std::optional<std::string> parseHex(const std::vector<Token>& tokens, std::size_t from,
                                    Bytes& out) {
  for (std::size_t t = from; t < tokens.size(); ++t) {
    std::string_view digits = tokens[t].text;
    if (digits.size() % 2 != 0) return "odd number of hex digits in " + quoted(digits);
    for (std::size_t i = 0; i < digits.size(); i += 2) {
      const int hi = hexDigit(digits[i]);
      const int lo = hexDigit(digits[i + 1]);
      if (hi < 0 || lo < 0) return "not hex: " + quoted(digits);
      out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
  }
  if (out.empty() || out.size() > kMaxReport) {
    return "a report has 1 to 64 bytes, not " + decimal(static_cast<long long>(out.size()));
  }
  return std::nullopt;
}

// Only a whole decimal that fits an int passes: "5ms" or an overflowing value fails, while "-3"
// parses and is left for the caller to reject.
std::optional<int> parseDecimal(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An optional 0x prefix, then hex up to 0xFFFF; "0x" alone leaves the text empty and fails, as
// does any value that overflows unsigned.
std::optional<std::uint16_t> parseId(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 0xFFFF) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::string> parseArgs(const std::vector<Token>& tokens, std::size_t first,
                                     std::string_view line, Step& step) {
  // first never exceeds tokens.size(), since parseStep moves past the path only after checking
  // that it exists.
  const std::size_t count = tokens.size() - first;
  switch (step.command->arg) {
    case Arg::None:
      if (count != 0) return "unexpected " + quoted(tokens[first].text);
      return std::nullopt;
    case Arg::Ids: {
      // Without ids the Step keeps the default vendor and product ids from its declaration.
      if (count == 0) return std::nullopt;
      if (count != 2) return "expected a vendor id and a product id in hex";
      const auto vendor = parseId(tokens[first].text);
      const auto product = parseId(tokens[first + 1].text);
      if (!vendor || !product) return "expected a vendor id and a product id in hex";
      step.vendorId = *vendor;
      step.productId = *product;
      return std::nullopt;
    }
    case Arg::Hex:
      return parseHex(tokens, first, step.bytes);
    case Arg::IntervalHex: {
      // "periodic /dev/x 100 01" sets number to 100 and bytes to 01; a zero or negative interval
      // is refused.
      const auto ms = count > 0 ? parseDecimal(tokens[first].text) : std::nullopt;
      if (!ms || *ms < 1) return "expected an interval in ms (1 or more), then the report";
      step.number = *ms;
      return parseHex(tokens, first + 1, step.bytes);
    }
    case Arg::Count: {
      // Without a count the Step keeps number at its default of 1.
      if (count == 0) return std::nullopt;
      const auto n = parseDecimal(tokens[first].text);
      if (count != 1 || !n || *n < 1) return "expected a count (1 or more)";
      step.number = *n;
      return std::nullopt;
    }
    case Arg::Text: {
      // The message is the rest of the line from the first argument: nothing gives the command's
      // default, "null" no text at all, "empty" an empty string, anything else the text converted
      // from UTF-8.
      const std::string_view rest =
          count == 0 ? std::string_view() : trim(line.substr(tokens[first].offset));
      if (rest.empty()) {
        step.text = std::wstring(step.command->defaultText);
      } else if (rest == "null") {
        step.text = std::nullopt;
      } else if (rest == "empty") {
        step.text = std::wstring();
      } else {
        step.text = wideFromUtf8(rest);
      }
      return std::nullopt;
    }
  }
  // Reached only if arg holds a value outside the enumerators handled above.
  return std::nullopt;
}

}  // namespace

std::string_view trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool isBlankOrComment(std::string_view line) {
  line = trim(line);
  return line.empty() || line.front() == '#';
}

std::variant<Step, std::string> parseStep(std::string_view text) {
  text = trim(text);
  const std::vector<Token> tokens = tokenize(text);
  if (tokens.empty()) return std::string("empty step");
  Step step;
  step.source = std::string(text);
  // The whole table is scanned, with no early break, so later entries win.
  for (const Command& c : kCommands) {
    if (c.name == tokens[0].text) step.command = &c;
  }
  if (step.command == nullptr) return "unknown step " + quoted(tokens[0].text);
  std::size_t next = 1;
  if (step.command->takesPath) {
    if (tokens.size() < 2) return "expected a device path after " + quoted(tokens[0].text);
    step.path = std::string(tokens[1].text);
    next = 2;
  }
  // The trimmed text is passed, because the token offsets were counted in it; passing the
  // untrimmed input would shift Text arguments.
  if (auto error = parseArgs(tokens, next, text, step)) return *error;
  return step;
}

const std::string& stepPath(const Step& step) {
  return step.path;
}
bool stepAddsDevice(const Step& step) {
  return step.command->name == "add";
}
bool stepNamesDevice(const Step& step) {
  return step.command->takesPath;
}

// The device is checked again here, since parsing happened earlier and the simulated state may
// have changed since; steps without a path run with device -1.
std::optional<std::string> runStep(const Step& step) {
  int id = -1;
  if (stepAddsDevice(step)) {
    if (findDevice(step.path) >= 0) return "device " + step.path + " already added";
  } else if (step.command->takesPath) {
    id = findDevice(step.path);
    if (id < 0) return "no device " + step.path;
  }
  // Logged before it runs, so the line comes before every event the step causes, even
  // when the process ends right after.
  logEvent("step " + step.source);
  step.command->run(step, id);
  return std::nullopt;
}

}  // namespace fsim::detail
