#include <gtest/gtest.h>

#include <cmath>

#include "kernel/number_text.hpp"

namespace qv {
namespace {

TEST(NumberText, WholeNumbersAsIntReadsThem) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  for (const Case& c : {Case{"10", 10}, Case{" 10\n", 10}, Case{"+7", 7}, Case{"-3", -3}, Case{"0", 0},
                        Case{"9223372036854775807", INT64_MAX}, Case{"", std::nullopt}, Case{"  ", std::nullopt},
                        Case{"1.5", std::nullopt}, Case{"12abc", std::nullopt}, Case{"+-1", std::nullopt},
                        Case{"+", std::nullopt}, Case{"1 2", std::nullopt}, Case{"9223372036854775808", std::nullopt}})
    EXPECT_EQ(parse_whole_number(c.text), c.want) << '"' << c.text << '"';
}

TEST(NumberText, DecimalNumbersAsFloatReadsThem) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  for (const Case& c : {Case{"1.5", 1.5}, Case{" 2 ", 2.0}, Case{"+.5", 0.5}, Case{"-3e2", -300.0}, Case{"7.", 7.0},
                        Case{"1700000000.25", 1700000000.25}, Case{"", std::nullopt}, Case{"abc", std::nullopt},
                        Case{"1.5x", std::nullopt}, Case{"+-1", std::nullopt}, Case{"++1", std::nullopt},
                        Case{"1 2", std::nullopt}, Case{"0x10", std::nullopt}})
    EXPECT_EQ(parse_decimal_number(c.text), c.want) << '"' << c.text << '"';
  EXPECT_TRUE(std::isinf(*parse_decimal_number("inf")));
  EXPECT_TRUE(std::isnan(*parse_decimal_number("nan")));
}

}  // namespace
}  // namespace qv
