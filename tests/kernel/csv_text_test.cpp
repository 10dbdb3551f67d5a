/*
 * Checks csv_row's output: a comma, quote or line break gets the field quoted, inner quotes are
 * doubled, and an empty list still gives "\r\n".
 */
#include <gtest/gtest.h>

#include "kernel/csv_text.hpp"

namespace qv {
namespace {

TEST(CsvText, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::vector<std::string> fields;
    std::string row;
  };
  for (const Case& c : {Case{{}, "\r\n"}, Case{{"a", "", "b c"}, "a,,b c\r\n"}, Case{{"x=1,y=2"}, "\"x=1,y=2\"\r\n"},
                        Case{{"say \"hi\"", "z"}, "\"say \"\"hi\"\"\",z\r\n"}, Case{{"l1\nl2", "r\r"}, "\"l1\nl2\",\"r\r\"\r\n"}})
    EXPECT_EQ(csv_row(c.fields), c.row);
}

}  // namespace
}  // namespace qv
