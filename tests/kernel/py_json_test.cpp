/*
 * Compares the serializer's text with fixed expected strings, in JSON form and in the repr and str
 * forms. The tables pair a value with its exact output, so spacing, key order, escapes and number
 * formatting all count. The two forms differ on purpose: a not-a-number is NaN in JSON text and
 * nan in str, and true becomes True.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kernel/py_json.hpp"

using qv::Json;
using qv::PyJsonOptions;

// Expected texts are what the other runtime's json.dumps prints for the same value.
TEST(PyJson, MatchesTheOtherRuntimeByteForByte) {
  const double inf = std::numeric_limits<double>::infinity();
  Json nested = Json::object();
  // The two-byte character sits inside a nested object, so escaping is checked below the top level
  // as well.
  nested["b"] = Json::array({1, Json{{"x", "\xc3\xa9"}}});
  nested["a"] = "\xf0\x9f\x98\x80\x7f\x01\"\\\n\t\xe2\x80\xa8";
  Json sortable = Json::object();
  // Inserted in an order that is neither sorted nor reversed. By code point Z (0x5A) comes before
  // a (0x61), then z (0x7A), then the accented letter (0xE9).
  sortable["\xc3\xa9"] = 1;
  sortable["z"] = 2;
  sortable["Z"] = 3;
  sortable["a"] = 4;
  Json pretty = Json::object();
  pretty["b"] = Json::array({1, Json{{"x", "\xc3\xa9"}}});
  pretty["a"] = Json::object();
  pretty["c"] = Json::array();

  struct Case {
    const char* name;
    Json value;
    PyJsonOptions options;
    std::string expected;
  };
  const PyJsonOptions raw{.ensure_ascii = false};
  const std::vector<Case> cases = {
      {"null", nullptr, {}, "null"},
      {"true", true, {}, "true"},
      {"negative int", -7, {}, "-7"},
      {"max unsigned", std::numeric_limits<uint64_t>::max(), {}, "18446744073709551615"},
      {"integral float", 1.0, {}, "1.0"},
      {"negative zero", -0.0, {}, "-0.0"},
      {"short fraction", 0.1, {}, "0.1"},
      {"hundred", 100.0, {}, "100.0"},
      {"1e15 stays fixed", 1e15, {}, "1000000000000000.0"},
      {"1e16 goes exponent", 1e16, {}, "1e+16"},
      {"1.5e16", 1.5e16, {}, "1.5e+16"},
      {"17 digits", 123456789012345678.0, {}, "1.2345678901234568e+17"},
      {"0.0001 stays fixed", 0.0001, {}, "0.0001"},
      {"1e-05 goes exponent", 1e-05, {}, "1e-05"},
      {"0.000123", 0.000123, {}, "0.000123"},
      {"max double", std::numeric_limits<double>::max(), {}, "1.7976931348623157e+308"},
      {"denormal", 5e-324, {}, "5e-324"},
      {"nan", std::nan(""), {}, "NaN"},
      {"inf", inf, {}, "Infinity"},
      {"-inf", -inf, {}, "-Infinity"},
      {"empty containers", Json{{"l", Json::array()}, {"o", Json::object()}}, {}, R"({"l": [], "o": {}})"},
      {"escapes ascii", nested, {},
       R"({"b": [1, {"x": "\u00e9"}], "a": "\ud83d\ude00\u007f\u0001\"\\\n\t\u2028"})"},
      {"escapes off", nested, raw,
       "{\"b\": [1, {\"x\": \"\xc3\xa9\"}], \"a\": \"\xf0\x9f\x98\x80\x7f\\u0001\\\"\\\\\\n\\t\xe2\x80\xa8\"}"},
      {"sort by code point", sortable, {.sort_keys = true}, R"({"Z": 3, "a": 4, "z": 2, "\u00e9": 1})"},
      {"kept order", sortable, {}, R"({"\u00e9": 1, "z": 2, "Z": 3, "a": 4})"},
      {"indent 2 sorted raw", pretty, {.sort_keys = true, .ensure_ascii = false, .indent = 2},
       "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"x\": \"\xc3\xa9\"\n    }\n  ],\n  \"c\": []\n}"},
      {"invalid utf-8 replaced", "a\xff" "b\xc3", {}, R"("a\ufffdb\ufffd")"},
      {"overlong replaced", "\xc0\xaf", raw, "\"\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::py_json_dumps(c.value, c.options), c.expected) << c.name;
}

TEST(PyJson, BinaryHasNoText) {
  EXPECT_THROW(qv::py_json_dumps(Json::binary({1, 2})), std::invalid_argument);
}

// Expected texts are what the other runtime's repr() and str() print.
TEST(PyJson, TextRepr) {
  // Single quotes are the default; double quotes are used only when the text holds ' and no ".
  // With both present, the single quotes stay and the inner ' gets a backslash.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"svc", "'svc'"},
      {"", "''"},
      {"it's", R"("it's")"},
      {R"(say "hi")", R"('say "hi"')"},
      {R"(both ' and ")", R"('both \' and "')"},
      {"back\\slash", R"('back\\slash')"},
      {"a\nb\rc\td", R"('a\nb\rc\td')"},
      {std::string("\x01\x1f\x7f", 3), R"('\x01\x1f\x7f')"},
      {"\xc3\xa9t\xc3\xa9", "'\xc3\xa9t\xc3\xa9'"},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::py_text_repr(c.in), c.want) << c.in;
  std::string out = "(";
  // The text is added after what the string already holds, so the opening bracket must survive.
  qv::append_py_text_repr(out, "x");
  EXPECT_EQ(out, "('x'");
}

TEST(PyJson, StrAndReprOfValues) {
  const Json nested = Json::parse(R"({"a": [1, 2.5, "t", null, true], "it's": {"k": false}})");
  EXPECT_EQ(qv::py_str(nested), R"({'a': [1, 2.5, 't', None, True], "it's": {'k': False}})");
  // The two forms agree on containers, whose inner texts are quoted either way; they part only for
  // a text at the top level, as the next two checks show.
  EXPECT_EQ(qv::py_repr(nested), qv::py_str(nested));
  EXPECT_EQ(qv::py_str(Json("text")), "text");
  EXPECT_EQ(qv::py_repr(Json("text")), "'text'");
  EXPECT_EQ(qv::py_str(Json(1.0)), "1.0");
  EXPECT_EQ(qv::py_str(Json(-3)), "-3");
  EXPECT_EQ(qv::py_str(Json(std::numeric_limits<double>::quiet_NaN())), "nan");
  EXPECT_EQ(qv::py_repr(Json::array({-std::numeric_limits<double>::infinity()})), "[-inf]");
}
