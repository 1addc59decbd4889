// Any text through the number syntax. Where the syntax matches std::from_chars (decimal
// text without underscores) both must agree; underscores and a sign must not change the
// value they stand beside.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "core/number_syntax.h"
#include "fuzz_support.h"

using namespace ferolt;

namespace {

std::uint64_t bits(double v) {
  return std::bit_cast<std::uint64_t>(v);
}

std::string show(const Result<double>& r) {
  return r ? fmt::format("{} ({:#x})", r.value(), bits(r.value())) : r.error().text();
}

bool sameOutcome(const Result<double>& a, const Result<double>& b) {
  if (a.ok() != b.ok()) return false;
  if (!a.ok()) return a.error().text() == b.error().text();
  if (std::isnan(a.value())) return std::isnan(b.value());
  return bits(a.value()) == bits(b.value());
}

bool equalsNoCase(std::string_view s, std::string_view lower) {
  return s.size() == lower.size() &&
         std::equal(s.begin(), s.end(), lower.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a | 0x20) : a) == b;
         });
}

// Decimal text: the syntax and std::from_chars read the same numbers the same way. The
// syntax takes a leading "+", which from_chars does not; from_chars takes "nan(...)" and
// a signed NaN, which the syntax does not.
void compareWithFromChars(std::string_view text, const Result<double>& got) {
  std::string_view s = text;
  if (s.size() >= 2 && s[0] == '+' && s[1] != '+' && s[1] != '-') s.remove_prefix(1);
  double value = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  const bool whole = ptr == s.data() + s.size();

  if (ec == std::errc() && whole) {
    if (std::isnan(value)) {
      const bool plainNan = equalsNoCase(text, "nan");
      FUZZ_CHECK(plainNan ? got && std::isnan(got.value()) : !got, "{:?}: {}", text, show(got));
      return;
    }
    FUZZ_CHECK(got && bits(got.value()) == bits(value), "{:?}: {} but from_chars {}", text,
               show(got), value);
  } else if (ec == std::errc::result_out_of_range && whole) {
    // Too large is an error; too small is a zero that keeps its sign.
    const bool negative = s[0] == '-';
    FUZZ_CHECK(got ? got.value() == 0 && std::signbit(got.value()) == negative
                   : got.error().text() == kValueOutOfRange,
               "{:?}: {} but out of range for from_chars", text, show(got));
  } else {
    FUZZ_CHECK(!got && got.error().text() == kInvalidSyntax, "{:?}: {} but from_chars refuses",
               text, show(got));
  }
}

// Hex text that the syntax accepts reads the same with from_chars.
void compareHexWithFromChars(std::string_view text, double got) {
  std::string_view s = text;
  if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
  s.remove_prefix(2);  // 0x
  double value = 0;
  const auto [ptr, ec] =
      std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::hex);
  FUZZ_CHECK(ptr == s.data() + s.size(), "{:?} accepted, from_chars stops early", text);
  if (ec == std::errc::result_out_of_range) {
    FUZZ_CHECK(got == 0, "{:?}: {} but out of range for from_chars", text, got);
  } else {
    FUZZ_CHECK(ec == std::errc() && std::fabs(got) == value, "{:?}: {} but from_chars {}", text,
               got, value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Result<double> got = parseNumber(text);
  if (!got) {
    FUZZ_CHECK(got.error().text() == kInvalidSyntax || got.error().text() == kValueOutOfRange,
               "{:?}: error {}", text, got.error().text());
  }

  const bool underscores = text.find('_') != std::string_view::npos;
  const std::size_t body = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  const bool hex = text.size() >= body + 2 && text[body] == '0' &&
                   (text[body + 1] == 'x' || text[body + 1] == 'X');
  if (!underscores && !hex) compareWithFromChars(text, got);
  if (got && hex && !underscores) compareHexWithFromChars(text, got.value());

  if (got && underscores) {
    std::string plain(text);
    std::erase(plain, '_');
    const Result<double> again = parseNumber(plain);
    FUZZ_CHECK(sameOutcome(got, again), "{:?}: {} but without underscores {}", text, show(got),
               show(again));
  }

  if (body == 0 && !(got && std::isnan(got.value()))) {
    const std::string minus = "-" + std::string(text);
    const Result<double> negated = parseNumber(minus);
    const Result<double> want = got ? Result<double>(-got.value()) : got;
    FUZZ_CHECK(sameOutcome(negated, want), "{:?}: {} but {:?}: {}", text, show(got), minus,
               show(negated));
    const Result<double> plus = parseNumber("+" + std::string(text));
    FUZZ_CHECK(sameOutcome(plus, got), "{:?}: {} but with a plus {}", text, show(got), show(plus));
  }
  return 0;
}
