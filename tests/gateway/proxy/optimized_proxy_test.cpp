/*
 * Checks two things about upstream replies: how the proxy sorts them into JSON, text or raw bytes,
 * and which JSON texts a quick scan may pass on without rewriting. For the scan, the JSON library
 * serves as the reference: a text counts as compact when parsing it and writing it again gives the
 * same bytes. Fixed examples, seeded random texts and a sweep over string offsets are held against
 * that reference, and a false acceptance fails in each of them.
 */
#include <gtest/gtest.h>

#include <random>

#include "kernel/compact_json.hpp"
#include "gateway/proxy/optimized_proxy.hpp"

namespace qv::gateway {
namespace {

// Writes without indentation and keeps non-ASCII characters as they are. The replace handler puts
// a substitute for invalid UTF-8 instead of throwing, so a bad byte shows up as a changed text.
// The parse itself still throws on broken JSON, so callers check that first.
std::string rewritten(const std::string& text) {
  return Json::parse(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

TEST(OptimizedProxy, ClassifiesRepliesByDeclaredTypeAndLength) {
  struct Case {
    const char* name;
    Json settings;
    http::HeaderList headers;
    std::string body;
    ProxyResult::Kind kind;
    bool compact;
  };
  const std::string big(40, 'x');
  // The length 18446744073709551617 is 2^64 + 1: a 64-bit parse that wraps would read it as 1 and
  // put it below the threshold of 10. With streaming disabled, the threshold of 10 plays no part
  // and the small object is classified by its content type.
  const std::vector<Case> cases = {
      {"lower-case header name", Json::object(), {{"content-type", "application/json"}}, R"({"a":1})",
       ProxyResult::Kind::json, true},
      {"blanks are parsed and rewritten", Json::object(), {{"Content-Type", "application/json; charset=utf-8"}},
       R"({"a": 1})", ProxyResult::Kind::json, false},
      {"an array is JSON but not a map", Json::object(), {{"Content-Type", "application/json"}}, "[1,2]",
       ProxyResult::Kind::json, false},
      {"declared JSON that does not parse", Json::object(), {{"Content-Type", "application/json"}}, "{oops",
       ProxyResult::Kind::text, false},
      {"no content type", Json::object(), {}, R"({"a":1})", ProxyResult::Kind::bytes, false},
      {"over the threshold", Json{{"large_response_threshold", 10}},
       {{"Content-Type", "application/json"}, {"Content-Length", "40"}}, big, ProxyResult::Kind::bytes, false},
      {"a length past 64 bits is over the threshold", Json{{"large_response_threshold", 10}},
       {{"Content-Type", "application/json"}, {"Content-Length", "18446744073709551617"}}, R"({"k":"v"})",
       ProxyResult::Kind::bytes, false},
      {"over the threshold without streaming", Json{{"large_response_threshold", 10}, {"enable_streaming", false}},
       {{"Content-Type", "application/json"}, {"Content-Length", "9"}}, R"({"k":"v"})", ProxyResult::Kind::json, true},
  };
  for (const auto& c : cases) {
    OptimizedProxy p(c.settings);
    ProxyResult r = p.classify(200, c.headers, c.body);
    EXPECT_EQ(r.kind, c.kind) << c.name;
    EXPECT_EQ(r.compact_object, c.compact) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    // The parsed value is compared just for JSON that is not a compact object; for compact ones
    // the flag and the unchanged body are what the test relies on.
    if (r.kind == ProxyResult::Kind::json && !r.compact_object) {
      EXPECT_EQ(r.json, Json::parse(c.body)) << c.name;
    }
  }
}

TEST(OptimizedProxy, CompactObjectsAreExactlyThoseThatRewriteUnchanged) {
  const std::vector<std::string> texts = {
      R"({})", R"({"a":1,"b":[true,false,null],"c":{"d":"é"}})", R"({"a":1,"a":2})", R"({"a":-0})",
      R"({"a":0.5})", R"({"a":1e3})", R"({"a":01})", R"({"s":"\/"})", R"({"s":"\u0041"})", R"({"s":"\n\t\"\\"})",
      R"( {"a":1})", R"({"a":1} )", R"({"a" :1})", "{\"a\":\"\xC3\"}", "{\"a\":\"\xE0\x80\x80\"}",
      "{\"a\":\"\xF0\x9F\x98\x80\"}", R"({"n":123456789012345678})", R"({"n":1234567890123456789})", R"([1])",
      R"({"a":[]})", R"({"a":{}})", "\xEF\xBB\xBF{}", R"({"a":tru})", R"({"a":1,})", "{\"a\":\"\x01\"}",
      "{\"a\":\"\x7F~ \"}", R"({"a":false,"b":nul})", R"({"a":fals})", R"({"a":"x)",
  };
  for (const auto& t : texts) {
    bool compact = is_compact_json_object(t);
    // With exceptions switched off, broken input gives a discarded value that the branches below
    // can test.
    Json parsed = Json::parse(t, nullptr, false);
    if (compact) {
      ASSERT_FALSE(parsed.is_discarded()) << t;
      EXPECT_TRUE(parsed.is_object()) << t;
      EXPECT_EQ(rewritten(t), t) << t;
    } else if (!parsed.is_discarded() && parsed.is_object()) {
      // Refusing is always safe; but these plain forms must not be refused.
      EXPECT_FALSE(t == R"({})" || t == R"({"a":1,"b":[true,false,null],"c":{"d":"é"}})") << t;
    }
  }

  // Random texts built from JSON pieces: whatever the scan accepts rewrites unchanged.
  std::mt19937 rng(12345);
  // The key piece stands in the list twice, which doubles its odds to 2 in 21 and makes
  // well-formed members such as "k":1 turn up more often.
  const std::vector<std::string> pieces = {"{", "}", "[", "]", ",", ":", "\"k\"", "\"v\"", "\"k\"", "1", "-1",
                                           "0",  "10", "1.5", "true", "false", "null", " ", "\"\\n\"", "\"\\/\"", "\"\xC3\xA9\""};
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string t = "{";
    int n = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) t += pieces[rng() % pieces.size()];
    t += "}";
    if (!is_compact_json_object(t)) continue;
    ++accepted;
    Json parsed = Json::parse(t, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << t;
    ASSERT_EQ(rewritten(t), t) << t;
  }
  // Without this, a scan that refused everything would pass the loop above without a single
  // comparison.
  EXPECT_GT(accepted, 0);
}

// Accepted exactly when parsing and writing the text again gives it back unchanged.
bool rewrites_unchanged(const std::string& t) {
  Json parsed = Json::parse(t, nullptr, false);
  // The order of the tests matters: rewritten parses again with exceptions on, so it may run only
  // after the text is known to parse.
  return !parsed.is_discarded() && parsed.is_object() && rewritten(t) == t;
}

TEST(OptimizedProxy, CompactScanFindsEveryStopInsideAndAcrossWords) {
  // Each special piece at every offset 0..17 of a string value, with 0..9 plain bytes after it
  // (so the string ends inside, at and past the next word), and the string itself at two
  // different offsets in the text.
  const std::vector<std::string> specials = {
      "\"",       "\\\"",         "\\\\",    "\\n",          "\\/",  "\\u0041", "\\",     std::string(1, '\0'),
      "\x01",     "\x1F",         " ",         "\x7F",         "~",    "\xC3\xA9", "\xC3",   "\xE0\x80\x80",
      "\xF0\x9F\x98\x80", "\xF0\x9F\x98", "\xFF",  "\x80",
  };
  for (const std::string& lead : {std::string(R"({"k":")"), std::string(R"({"key":1,"k":")")}) {
    for (const std::string& special : specials) {
      for (std::size_t before = 0; before <= 17; ++before) {
        for (std::size_t after = 0; after <= 9; ++after) {
          // Two leads, 20 specials, 18 offsets and 10 tails give 7200 texts. Here the scan must
          // agree with the reference in both directions, so an unneeded refusal fails too.
          const std::string t = lead + std::string(before, 'a') + special + std::string(after, 'b') + "\"}";
          ASSERT_EQ(is_compact_json_object(t), rewrites_unchanged(t)) << testing::PrintToString(t);
        }
      }
    }
  }
  // Keys go through the same scan; a key that stops early leaves a text that does not parse.
  for (std::size_t len = 0; len <= 17; ++len) {
    const std::string key(len, 'k');
    EXPECT_TRUE(is_compact_json_object("{\"" + key + "\":1}")) << len;
    // A raw control byte is not allowed in a JSON string, whereas the escaped quote on the next
    // line is legal and already in the form the writer would produce.
    EXPECT_FALSE(is_compact_json_object("{\"" + key + "\x01\":1}")) << len;
    EXPECT_TRUE(is_compact_json_object("{\"" + key + "\\\"\":1}")) << len;
  }
  // Texts that end inside a string, shorter and longer than a word, end or no end of escape.
  for (std::size_t len = 0; len <= 17; ++len) {
    // The ending with a quote closes the string but not the object, so it has to be refused as
    // well; the closing brace in the last check is what makes the text whole.
    const std::string open = R"({"k":")" + std::string(len, 'v');
    for (const std::string& end : {std::string(), std::string("\\"), std::string("\xC3"), std::string("\"")}) {
      EXPECT_FALSE(is_compact_json_object(open + end)) << testing::PrintToString(open + end);
    }
    EXPECT_TRUE(is_compact_json_object(open + "\"}")) << len;
  }
  // Whole texts shorter than a word.
  for (const std::string& t : {std::string("{}"), std::string(R"({"":1})"), std::string(R"({"a":""})"),
                               std::string(R"({"a":"x"})")})
    EXPECT_TRUE(is_compact_json_object(t)) << t;
  for (const std::string& t : {std::string("{"), std::string(R"({")"), std::string(R"({"a)"), std::string(R"({"a")"),
                               std::string(R"({"a":")")})
    EXPECT_FALSE(is_compact_json_object(t)) << t;
}

}  // namespace
}  // namespace qv::gateway
