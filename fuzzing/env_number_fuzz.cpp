// Any value of a number variable (up to its first NUL byte, as the environment holds it).
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/number_syntax.h"
#include "core/text.h"
#include "fuzz_support.h"

using namespace ferolt;

namespace {

constexpr const char* kKey = "FEROLT_FUZZ_NUMBER";
constexpr double kDefault = 42.5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string value(reinterpret_cast<const char*>(data), size);
  // The environment holds a C string, so the value is cut at its first NUL to match what getenv
  // will return.
  value.resize(value.find('\0') == std::string::npos ? value.size() : value.find('\0'));
  // Returning -1 tells libFuzzer not to keep this input in its corpus.
  if (::setenv(kKey, value.c_str(), 1) != 0) return -1;

  const Result<double> got = envFloat64(kKey, kDefault);
  const std::string trimmed = trimSpace(value);
  // A value that is empty after trimSpace must give the default and no error.
  if (trimmed.empty()) {
    FUZZ_CHECK(got && got.value() == kDefault, "blank {:?} did not give the default", value);
    return 0;
  }
  // parseNumber on the trimmed text is the reference: the bit patterns must match, so 0.0 and -0.0
  // count as different, while any NaN matches any NaN.
  const Result<double> want = parseNumber(trimmed);
  if (want) {
    FUZZ_CHECK(got && (std::bit_cast<std::uint64_t>(got.value()) ==
                           std::bit_cast<std::uint64_t>(want.value()) ||
                       (std::isnan(got.value()) && std::isnan(want.value()))),
               "{:?} read differently from {:?}", value, trimmed);
    return 0;
  }
  // A value that parseNumber rejects must be rejected with exactly this message.
  FUZZ_CHECK(!got, "{:?} accepted", value);
  const std::string& text = got.error().text();
  FUZZ_CHECK(text == std::string(kKey) + ": " + quoteQ(trimmed) + " не является числом", "error {}",
             text);
  // The quoted value keeps the message on one line whatever the variable holds.
  FUZZ_CHECK(text.find('\n') == std::string::npos && fuzz::isValidUtf8(text), "error {:?}", text);
  return 0;
}
