#include "kernel/json_reader.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

std::string object_of(std::size_t keys, const std::string& repeated_tail = "") {
  std::string s = "{";
  for (std::size_t i = 0; i < keys; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return s + repeated_tail + "}";
}

// The reader gives what Json::parse gives: values, key order, repeated keys, texts of errors.
TEST(JsonReader, ReadsWhatJsonParseReads) {
  const char* texts[] = {
      "null", " true ", "-0", "1.5e3", "18446744073709551615", "-9223372036854775808", "\"\\u00e9\\ud83d\\ude00\"",
      "[]", "{}", "[1,[2,[3,{}]],{\"a\":[]}]", R"({"b": 1, "a": {"x": [true, null]}, "c": "т"})",
      // Repeated keys: the last value, at the first key's place; a container may replace a scalar.
      R"({"a": 1, "b": 2, "a": 3})", R"({"a": {"x": 1}, "a": [2], "b": 0})", R"({"a": [1], "a": {"y": {"z": 1}}})",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    auto got = qv::read_json(t);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->dump(), qv::Json::parse(t).dump());
  }
  // The same past the size where keys are found through the hash table, repeats spread over it.
  for (std::size_t keys : {15u, 16u, 17u, 40u, 200u, 5000u}) {
    std::string t = object_of(keys, ",\"k0\":\"again\",\"k" + std::to_string(keys - 1) + "\":[1],\"new\":1,\"k16\":{}");
    EXPECT_EQ(qv::read_json(t)->dump(), qv::Json::parse(t).dump()) << keys;
  }
  // Sibling objects at one depth do not share keys.
  const std::string siblings = "[" + object_of(30) + "," + object_of(3) + "," + object_of(20) + "]";
  EXPECT_EQ(qv::read_json(siblings)->dump(), qv::Json::parse(siblings).dump());

  for (const char* bad : {"", " ", "{", "[1,]", "{\"a\" 1}", "nul", "1 2", "\"\\x\"", "[1e999]", "{\"a\":1}}", "\"\x01\""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(qv::read_json(bad));
    std::string expected;
    try {
      (void)qv::Json::parse(bad);
    } catch (const qv::Json::exception& e) {
      expected = e.what();
    }
    try {
      (void)qv::read_json_or_throw(bad);
      ADD_FAILURE() << "no error";
    } catch (const qv::Json::exception& e) {
      EXPECT_EQ(e.what(), expected);
    }
  }
}

// A NUL byte ends Json::parse's input where it stands outside a string: what follows it would
// be ignored. The reader refuses such text whole, and says where.
TEST(JsonReader, RefusesTextWithANulByte) {
  const std::string texts[] = {std::string("{\"a\":1}\0{\"b\":2}", 15), std::string("6\0\0[[[", 7),
                               std::string("\0", 1), std::string("[\"a\0b\"]", 7)};
  for (const auto& t : texts) {
    SCOPED_TRACE(qv::Json(t).dump());
    EXPECT_FALSE(qv::read_json(t));
    EXPECT_THROW((void)qv::read_json_or_throw(t), qv::Json::parse_error);
  }
  EXPECT_TRUE(qv::read_json("{\"a\":\"\\u0000\"}"));  // an escaped NUL is a character like any other
}

TEST(JsonReader, BoundsNesting) {
  EXPECT_TRUE(qv::read_json(nested(qv::kJsonMaxDepth)));
  for (std::string text : {nested(qv::kJsonMaxDepth + 1), nested(50000), nested(200000),
                           std::string(200000, '['),  // never closed: refused at the depth, not at the end
                           "{\"a\":" + nested(qv::kJsonMaxDepth) + "}"}) {
    EXPECT_FALSE(qv::read_json(text)) << text.size();
    EXPECT_THROW((void)qv::read_json_or_throw(text), qv::Json::parse_error);
  }
  // Objects count as levels too; a smaller bound given by the caller holds.
  std::string objects;
  for (int i = 0; i < 4; ++i) objects += "{\"a\":";
  objects += "1}}}}";
  EXPECT_TRUE(qv::read_json(objects, 4));
  EXPECT_FALSE(qv::json_nesting_exceeds(objects, 4));
  EXPECT_TRUE(qv::json_nesting_exceeds(objects, 3));
  EXPECT_FALSE(qv::json_nesting_exceeds(R"(["[[[[", "\\"], "{{{{{"])", 1));
  EXPECT_FALSE(qv::read_json(objects, 3));
  try {
    (void)qv::read_json_or_throw(objects, 3);
  } catch (const qv::Json::parse_error& e) {
    EXPECT_STREQ(e.what(), "[json.exception.parse_error.101] parse error: nesting deeper than 3 levels");
  }
}

TEST(JsonReader, WideObjectsKeepEveryKeyInOrder) {
  const std::size_t keys = 500000;
  auto got = qv::read_json(object_of(keys, ",\"k7\":-1"));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), keys);
  std::size_t i = 0;
  for (const auto& [k, v] : got->items()) {
    if (k != "k" + std::to_string(i) || v != (i == 7 ? -1 : static_cast<int>(i))) {
      ADD_FAILURE() << "member " << i << " is " << k << ": " << v;
      break;
    }
    ++i;
  }
}

// Keys whose hashes share their low bits fall in one run of the reader's table, as a client
// that knows the hash can arrange: the object is read the same, repeated keys included.
TEST(JsonReader, ObjectsOfCollidingKeysReadTheSame) {
  std::vector<std::string> keys;
  const std::size_t target = std::hash<std::string_view>{}("k") & 0xfff;
  for (std::size_t n = 0; keys.size() < 300; ++n) {
    std::string k = "k" + std::to_string(n);
    if ((std::hash<std::string_view>{}(k) & 0xfff) == target) keys.push_back(std::move(k));
  }
  std::string text = "{";
  for (std::size_t i = 0; i < keys.size(); ++i) text += "\"" + keys[i] + "\":" + std::to_string(i) + ",\"o" + std::to_string(i) + "\":0,";
  text += "\"" + keys[3] + "\":-1,\"" + keys[250] + "\":-2,\"new\":1}";
  const auto got = qv::read_json(text);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, qv::Json::parse(text));
  EXPECT_EQ(got->size(), 2 * keys.size() + 1);
  EXPECT_EQ((*got)[keys[3]], -1);
  EXPECT_EQ(got->begin().key(), keys[0]);
}

}  // namespace
