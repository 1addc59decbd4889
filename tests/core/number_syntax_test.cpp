/*
 * Tests parseNumber, which turns text into a double or returns an error whose text is
 * kInvalidSyntax or kValueOutOfRange. Accepted forms are an optional sign, a decimal or hex
 * mantissa, an exponent that is optional after e and required after p, single underscores between
 * digits, and inf, infinity and nan in any letter case. Results are compared bit for bit with the
 * nearest double under ties-to-even. Surrounding or inner space, misplaced or doubled underscores,
 * other bases and stray suffixes are refused.
 */
#include "core/number_syntax.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace ferolt {
namespace {

// The positive infinity used by the inf cases.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Bit-exact, so signed zeros and the last bit of rounding count.
TEST(ParseNumber, AcceptedTextsGiveTheNearestDouble) {
  struct Case {
    std::string in;
    double want;
  };
  // 9007199254740993 is 2^53 + 1, halfway between 2^53 and 2^53 + 2, and 2^53 has the even
  // mantissa. 9007199254740995 lies between 2^53 + 2 and 2^53 + 4, and the latter is even.
  // 0x1.00000000000008p0 is 1 + 2^-53, halfway between 1 and the next double, so it gives 1.
  // Underscores are dropped: 1_2.3_4e1_0 reads as 12.34e10. A zero mantissa gives 0 even with
  // exponent 999999.
  const Case cases[] = {
      {"5", 5},
      {"+5", 5},
      {"-5", -5},
      {"5.", 5},
      {".5", 0.5},
      {"-.5e1", -5},
      {"1.1", 1.1},
      {"2E+3", 2000},
      {"1e-3", 0.001},
      {"007", 7},
      {"1_000", 1000},
      {"1_2.3_4e1_0", 12.34e10},
      {"0x1p4", 16},
      {"0X1P-2", 0.25},
      {"0x1.8p1", 3},
      {"0xA_bp0", 171},
      {"0x_1p0", 1},
      {"0x.8p1", 1},
      {"0x1p1_0", 1024},
      {"inf", kInf},
      {"+Infinity", kInf},
      {"-INF", -kInf},
      // Halfway between two doubles: the one with the even mantissa wins.
      {"9007199254740993", 9007199254740992.0},
      {"9007199254740995", 9007199254740996.0},
      {"0x1.00000000000008p0", 1.0},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      // Below half the smallest subnormal: zero, keeping the sign.
      {"4.9e-325", 0.0},
      {"-4.9e-325", -0.0},
      {"1e-99999999999999999999", 0.0},
      {"2.4703282292062328e-324", std::numeric_limits<double>::denorm_min()},
      {"0e999999", 0.0},
  };
  for (const Case& c : cases) {
    const Result<double> r = parseNumber(c.in);
    // The streamed text, with r.error(), is only evaluated when the assertion fails, that is when
    // r holds an error.
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
    // Comparing the bit patterns tells -0.0 from 0.0 and catches a result one unit off in the last
    // place.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(r.value()), std::bit_cast<std::uint64_t>(c.want))
        << c.in << " gave " << r.value();
  }
}

TEST(ParseNumber, NanOnlyWithoutSign) {
  // nan is accepted in any letter case, but only without a sign; a signed NaN is a syntax error,
  // not a range error.
  for (const char* in : {"nan", "NaN", "nAN"}) {
    const Result<double> r = parseNumber(in);
    ASSERT_TRUE(r.ok()) << in;
    EXPECT_TRUE(std::isnan(r.value())) << in;
  }
  for (const char* in : {"-nan", "+NaN"}) {
    const Result<double> r = parseNumber(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().text(), kInvalidSyntax);
  }
}

TEST(ParseNumber, RefusedTexts) {
  struct Case {
    std::string in;
    std::string_view error;
  };
  // Range errors cover values above the largest finite double. 1.7976931348623159e308 rounds up to
  // 2^1024. 0x1.fffffffffffff8p1023 is halfway between the largest double, whose mantissa is odd,
  // and 2^1024, so ties-to-even also picks 2^1024. 0.0000001e400 is 1e393. Every other entry is a
  // syntax error.
  const Case cases[] = {
      {"", kInvalidSyntax},
      {"+", kInvalidSyntax},
      {".", kInvalidSyntax},
      {"e5", kInvalidSyntax},
      {"1e", kInvalidSyntax},
      {"1e+", kInvalidSyntax},
      {"1.2.3", kInvalidSyntax},
      {"--1", kInvalidSyntax},
      {"1,5", kInvalidSyntax},
      {" 1", kInvalidSyntax},
      {"1 ", kInvalidSyntax},
      {"1 0", kInvalidSyntax},
      {"1\t", kInvalidSyntax},
      {"1__0", kInvalidSyntax},
      {"_1", kInvalidSyntax},
      {"1_", kInvalidSyntax},
      {"1_.5", kInvalidSyntax},
      {"1._5", kInvalidSyntax},
      {"1_e5", kInvalidSyntax},
      {"1e_5", kInvalidSyntax},
      {"-_1", kInvalidSyntax},
      {"0_x1p0", kInvalidSyntax},
      {"0x__1p0", kInvalidSyntax},
      {"0x1_p0", kInvalidSyntax},
      {"0x_p0", kInvalidSyntax},
      {"0x1", kInvalidSyntax},
      {"0x1.8", kInvalidSyntax},
      {"0xp1", kInvalidSyntax},
      {"0x1pA", kInvalidSyntax},
      {"0x1e5", kInvalidSyntax},
      {"1p5", kInvalidSyntax},
      {"infinit", kInvalidSyntax},
      {"infx", kInvalidSyntax},
      {"nan(1)", kInvalidSyntax},
      {"0b101", kInvalidSyntax},
      // Beyond the largest finite double, also when it rounds up to 2^1024.
      {"1e400", kValueOutOfRange},
      {"-1e400", kValueOutOfRange},
      {"1.7976931348623159e308", kValueOutOfRange},
      {"0x1p1024", kValueOutOfRange},
      {"0x1.fffffffffffff8p1023", kValueOutOfRange},
      {"1e99999999999999999999", kValueOutOfRange},
      {"0.0000001e400", kValueOutOfRange},
  };
  for (const Case& c : cases) {
    const Result<double> r = parseNumber(c.in);
    // The streamed message, with r.value(), is only evaluated when the assertion fails, that is
    // when r holds a value.
    ASSERT_FALSE(r.ok()) << '"' << c.in << "\" gave " << r.value();
    EXPECT_EQ(r.error().text(), c.error) << c.in;
  }
}

}  // namespace
}  // namespace ferolt
