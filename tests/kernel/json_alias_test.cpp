#include <gtest/gtest.h>

#include "kernel/json.hpp"

TEST(Json, KeepsInsertionOrder) {
  qv::Json j;
  j["b"] = 1;
  j["a"] = 2;
  EXPECT_EQ(j.dump(), R"({"b":1,"a":2})");
}
