/*
 * Checks the JSON helpers that read configuration and other loosely typed values. The tests cover
 * key order and the object builder, the text taken from an exception, lookups that give null or a
 * fallback instead of failing, and conversion to whole numbers. Tables of cases hold the edges of
 * each conversion, mostly at the limits of int64 and int. A value that does not fit is expected to
 * come back as none.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>

#include "kernel/json.hpp"
#include "kernel/json_object_builder.hpp"

TEST(Json, KeepsInsertionOrder) {
  qv::Json j;
  j["b"] = 1;
  j["a"] = 2;
  EXPECT_EQ(j.dump(), R"({"b":1,"a":2})");
}

// The object comes out as Json's own operator[] would build it: first places, last values.
TEST(Json, ObjectBuilderKeepsFirstPlacesAndLastValues) {
  // Starting from an existing object, set on a new key appends and set on a present key replaces
  // the value in place, so "z" stays first although it is written last.
  qv::JsonObjectBuilder b(qv::Json::parse(R"({"z": 1, "a": {"k": 1}})"));
  b.set("m", 2);
  b.set("z", 3);
  b["a"]["k"] = 4;
  // Naming a key is enough to create it: "n" comes out as null.
  b["n"];
  ASSERT_NE(b.find("m"), nullptr);
  EXPECT_EQ(*b.find("m"), 2);
  EXPECT_EQ(b.find("missing"), nullptr);
  EXPECT_EQ(b.take().dump(), R"({"z":3,"a":{"k":4},"m":2,"n":null})");
  // A start value that is not an object is dropped and the builder begins empty.
  qv::JsonObjectBuilder from_text(qv::Json("not an object"));
  from_text["x"] = 1;
  EXPECT_EQ(from_text.take().dump(), R"({"x":1})");
}

TEST(Json, ExceptionText) {
  // Not derived from std::exception, so there is no what() to take a text from.
  struct Odd {};
  EXPECT_EQ(qv::exception_text(nullptr), "");
  EXPECT_EQ(qv::exception_text(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
  EXPECT_EQ(qv::exception_text(std::make_exception_ptr(Odd{})), "unknown error");
}

TEST(Json, MemberAndNumberLookups) {
  const qv::Json obj = qv::Json::parse(R"({"n": 2.5, "i": 3, "s": "7", "z": null, "o": {"k": 1}})");
  EXPECT_EQ(qv::json_member(obj, "o"), qv::Json::parse(R"({"k": 1})"));
  EXPECT_TRUE(qv::json_member(obj, "missing").is_null());
  EXPECT_TRUE(qv::json_member(qv::Json::array({1}), "o").is_null());
  EXPECT_TRUE(qv::json_member(qv::Json("o"), "o").is_null());

  struct Case {
    qv::Json v;
    const char* key;
    double want;
  } cases[] = {
      {obj, "n", 2.5}, {obj, "i", 3}, {obj, "s", -1}, {obj, "z", -1}, {obj, "missing", -1},
      {qv::Json::array({1, 2}), "n", -1}, {qv::Json(), "n", -1},
  };
  // The fallback -1 answers for text that looks like a number, for null, for a missing key and for
  // values that are not objects; "7" is not converted.
  for (const auto& c : cases) EXPECT_EQ(qv::json_number_or(c.v, c.key, -1), c.want) << c.v << " " << c.key;
}

TEST(Json, ObjectChains) {
  const qv::Json config = qv::Json::parse(R"({"services": {"svc": {"retry": {"max": 2}, "n": 1}}, "list": []})");
  // json_object_at takes and returns a pointer and passes null through, so lookups can be nested
  // and tested once at the end.
  const qv::Json* svc = qv::json_object_at(qv::json_object_at(&config, "services"), "svc");
  ASSERT_NE(svc, nullptr);
  const qv::Json* retry = qv::json_object_at(svc, "retry");
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ((*retry)["max"], 2);
  // Present but not an object gives null, just like an absent key.
  EXPECT_EQ(qv::json_object_at(svc, "n"), nullptr);
  EXPECT_EQ(qv::json_object_at(&config, "list"), nullptr);
  EXPECT_EQ(qv::json_object_at(qv::json_object_at(&config, "missing"), "svc"), nullptr);
  EXPECT_EQ(qv::json_object_at(nullptr, "x"), nullptr);
}

// The fraction is dropped, so -0.5 gives 0. The range is lopsided: -2^63 fits, 2^63 does not, and
// doubles are 1024 apart just below 2^63.
TEST(Json, WholeNumbersCutTowardZeroWithinInt64) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    double d;
    std::optional<int64_t> want;
  } cases[] = {
      {1.9, 1},
      {-1.9, -1},
      {-0.5, 0},
      {-0x1p63, INT64_MIN},
      {0x1p63 - 1024, INT64_MAX - 1023},  // the largest double below 2^63
      {0x1p63, std::nullopt},
      {-0x1p63 - 2048, std::nullopt},
      {1e42, std::nullopt},
      {-1e300, std::nullopt},
      {nan, std::nullopt},
      {inf, std::nullopt},
      {-inf, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::whole_part(c.d), c.want) << c.d;
    EXPECT_EQ(qv::json_whole_number(qv::Json(c.d)), c.want) << c.d;
  }
  EXPECT_EQ(qv::json_whole_number(qv::Json(" -42 ")), -42);
  // This is 2^64 - 1, above the int64 range, so it gives none and not -1.
  EXPECT_EQ(qv::json_whole_number(qv::Json(18446744073709551615ULL)), std::nullopt);
  EXPECT_EQ(qv::json_whole_number(qv::Json(true)), std::nullopt);
}

// Configuration numbers (ports, thread counts) read as int: out of range is none, never wrapped.
TEST(Json, WholeIntsStayWithinInt) {
  struct Case {
    qv::Json v;
    // whole is what json_whole_int gives and number what json_int gives. They differ on text: "
    // 8080 " is 8080 for the first and none for the second. Wrapping 4294975592 to 32 bits would
    // give 8296, a believable port, hence that case.
    std::optional<int> whole, number;
  } cases[] = {
      {qv::Json(8080), 8080, 8080},
      {qv::Json(" 8080 "), 8080, std::nullopt},
      {qv::Json(-5.7), -5, -5},
      {qv::Json(2147483647), INT_MAX, INT_MAX},
      {qv::Json(-2147483648LL), INT_MIN, INT_MIN},
      {qv::Json(2147483648LL), std::nullopt, std::nullopt},
      {qv::Json(4294975592ULL), std::nullopt, std::nullopt},  // 2^32 + 8296
      {qv::Json("4294975592"), std::nullopt, std::nullopt},
      {qv::Json(1e20), std::nullopt, std::nullopt},
      {qv::Json("80abc"), std::nullopt, std::nullopt},
      {qv::Json(true), std::nullopt, std::nullopt},
      {qv::Json(), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::json_whole_int(c.v), c.whole) << c.v.dump();
    EXPECT_EQ(qv::json_int(c.v), c.number) << c.v.dump();
  }
}
