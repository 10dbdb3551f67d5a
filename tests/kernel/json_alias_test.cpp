#include <gtest/gtest.h>

#include <stdexcept>

#include "kernel/json.hpp"

TEST(Json, KeepsInsertionOrder) {
  qv::Json j;
  j["b"] = 1;
  j["a"] = 2;
  EXPECT_EQ(j.dump(), R"({"b":1,"a":2})");
}

TEST(Json, ExceptionText) {
  struct Odd {};
  EXPECT_EQ(qv::exception_text(nullptr), "");
  EXPECT_EQ(qv::exception_text(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
  EXPECT_EQ(qv::exception_text(std::make_exception_ptr(Odd{})), "unknown error");
}
