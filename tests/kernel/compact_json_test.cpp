#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kernel/compact_json.hpp"
#include "kernel/json.hpp"

// The scan's edges: 64-byte blocks and 4 KiB batches of its first pass, escapes and characters
// across them, nesting, keys, truncation. Every answer is checked against parsing and writing
// the text again, on every classification path the CPU has.

namespace qv {
namespace {

using compact_json::Path;

bool gives_itself_back(const std::string& t) {
  const Json parsed = Json::parse(t, nullptr, false);
  return !parsed.is_discarded() && parsed.is_object() && parsed.dump(-1, ' ', false, Json::error_handler_t::replace) == t;
}

// The answer of the widest path; each other path must give the same.
bool scan(const std::string& t) {
  const bool best = is_compact_json_object(t);
  for (Path p : {Path::portable, Path::sse2, Path::avx2})
    if (compact_json::has_path(p)) {
      EXPECT_EQ(compact_json::is_compact_object(t, p), best) << "path " << int(p) << ": " << testing::PrintToString(t);
    }
  return best;
}

void expect_oracle(const std::string& t) { EXPECT_EQ(scan(t), gives_itself_back(t)) << testing::PrintToString(t); }

// Block and batch edges of the first pass, and one block either side.
const std::vector<std::size_t> kEdges = {0, 1, 2, 31, 32, 33, 62, 63, 64, 65, 66, 126, 127, 128, 129, 4094, 4095, 4096, 4097};

TEST(CompactJson, PiecesInsideStringsMeetEveryBlockEdge) {
  // Each piece placed so that it starts a little before, at and after each edge of the text.
  const std::vector<std::string> pieces = {
      "\"",        "\\\"",      "\\\\",     "\\\\\\\"", "\\n",         "\\t\\r\\b\\f", "\\/",         "\\u0041",
      "\\",        "\\x",       "\x01",     "\x1F",     std::string(1, '\0'), "\x7F",     "\xC3\xA9",    "\xE2\x82\xAC",
      "\xF0\x9F\x98\x80", "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80",
      "\xFF",
  };
  const std::string lead = R"({"k":")";
  for (const std::string& piece : pieces) {
    for (std::size_t edge : kEdges) {
      for (std::size_t back = 0; back <= 4; ++back) {
        if (edge < lead.size() + back) continue;
        const std::size_t fill = edge - lead.size() - back;
        expect_oracle(lead + std::string(fill, 'a') + piece + "b\"}");
        expect_oracle(lead + std::string(fill, 'a') + piece + "\"}");
        // The same piece in a key, with the value after it.
        expect_oracle("{\"" + std::string(fill + 3, 'a') + piece + "\":1}");
      }
    }
  }
}

TEST(CompactJson, OneOddByteAtEveryPlaceOfTheFirstBlocks) {
  // Blocks of plain text are told apart from those holding a byte that needs a closer look; each
  // such byte alone, at every place of the first blocks, in a value and in a key.
  const std::vector<std::string> odd = {
      "\x01", "\x1F", std::string(1, '\0'), " ",  "\x7F", "\x80", "\xFF",     "\xC3\xA9", "\xC3",
      "\\n",  "\\u0041", "\\x",   "\\\\", "\"", "\\\"", "\xE2\x82\xAC", "\xED\xA0\x80",
  };
  for (const std::string& piece : odd) {
    for (std::size_t at = 0; at <= 200; ++at) {
      expect_oracle(R"({"k":")" + std::string(at, 'a') + piece + std::string(200 - at, 'b') + "\"}");
      expect_oracle("{\"" + std::string(at, 'a') + piece + "\":1}");
    }
  }
}

TEST(CompactJson, StringsOfArrayObjectsEndInLaterBlocks) {
  // Objects read against the one before them, with strings that end in their own block, the
  // next one or further on, escaped quotes and characters near those ends.
  const std::vector<std::string> tails = {"", "\\\"", "\\\\", "\xC3\xA9", "\x01", "\\u0041"};
  for (std::size_t len : {0u, 1u, 30u, 55u, 56u, 57u, 63u, 64u, 65u, 70u, 127u, 128u, 129u, 200u}) {
    for (const std::string& tail : tails) {
      const std::string name = std::string(len, 'n') + tail;
      std::string t = R"({"items":[)";
      for (int i = 0; i < 6; ++i)
        t += R"({"id":)" + std::to_string(i * 7) + R"(,"name":")" + (i % 2 ? name : "x" + name) + R"(","ok":true},)";
      t += R"({"id":0,"name":")" + name + R"(","ok":false}],"count":7})";
      expect_oracle(t);
    }
  }
}

TEST(CompactJson, RunsOfBackslashesEndStringsByTheirParity) {
  // An even run escapes itself and the quote after it ends the string; an odd one escapes it.
  for (std::size_t offset : {5u, 40u, 60u, 63u, 64u, 120u, 4090u}) {
    const std::string lead = R"({"k":")" + std::string(offset - 5, 'a');
    for (std::size_t run = 1; run <= 140; ++run) {
      const std::string bs(run, '\\');
      expect_oracle(lead + bs + "\"}");
      expect_oracle(lead + bs + "\"\"}");
      expect_oracle(lead + bs + "n\"}");
      expect_oracle(lead + bs + "\",\"b\":1}");
    }
  }
}

TEST(CompactJson, TextsOfEveryLengthAroundTheEdges) {
  // Each text ends exactly at, before and after a block or batch edge.
  for (std::size_t edge : kEdges) {
    for (std::size_t len = std::max<std::size_t>(edge, 17) - 8; len <= edge + 8; ++len) {
      // {"k":"vvv"} and {"n":[1,1,1]} (10 first for an even count) of exactly len bytes.
      const std::size_t m = len - 8;
      std::string numbers = m % 2 ? "1" : "10";
      while (numbers.size() < m) numbers += ",1";
      for (const std::string& t : {R"({"k":")" + std::string(m, 'v') + "\"}", R"({"n":[)" + numbers + "]}"}) {
        ASSERT_EQ(t.size(), len);
        EXPECT_TRUE(scan(t)) << len;
        EXPECT_TRUE(gives_itself_back(t)) << len;
      }
    }
  }
  // Many short strings: the quotes run through several blocks and batches.
  std::string many = R"({"items":[)";
  for (int i = 0; i < 400; ++i) many += R"({"id":)" + std::to_string(i) + R"(,"name":"item-é\n","ok":true},)";
  many += R"(null],"count":400})";
  EXPECT_TRUE(scan(many));
  EXPECT_TRUE(gives_itself_back(many));
  // A fault in a later batch is still found.
  for (const std::string& fault : {std::string("\x01"), std::string("\\u0041"), std::string("\xC3"), std::string(" ")}) {
    std::string t = many;
    t.insert(t.size() - 300, fault);
    expect_oracle(t);
  }
}

TEST(CompactJson, TruncatedTextsAreRefused) {
  const std::string full =
      R"({"a":[1,-2,0,{"b":"x\"y\\z\n"},[],{}],"é€😀":"ÿ","t":true,"f":false,"n":null,"s":")" +
      std::string(70, 'q') + R"("})";
  ASSERT_TRUE(scan(full));
  for (std::size_t len = 0; len < full.size(); ++len) {
    const std::string prefix = full.substr(0, len);
    EXPECT_FALSE(scan(prefix)) << testing::PrintToString(prefix);
    expect_oracle(prefix + "}");
  }
}

TEST(CompactJson, ContainersNestAndCloseInTheirOwnOrder) {
  const std::vector<std::string> texts = {
      R"({"a":{},"b":[],"c":[[]],"d":[{}],"e":{"f":{}}})", R"({"a":[[],[[]],{}]})", R"({"a":{}})", R"({"a":[]})",
      R"({"a":{})", R"({"a":[})", R"({"a":{]})", R"({"a":[}]})", R"({"a":[1,]})", R"({"a":[,1]})", R"({"a":[1 ]})",
      R"({"a":{},})", R"({,"a":1})", R"({"a"})", R"({"a":})", R"({"a"::1})", R"({"a":1}})", R"({"a":1}{})",
      R"({}{})", R"({}})", R"({"a":1]})", R"({"a":"b":1})", R"({"a":{"b":1,"b":2}})", R"({"a":{"b":1},"b":{"b":2}})",
      R"({"a":{"b":1},"a":2})", R"({"x":[{"a":1},{"a":1}]})", R"({"ab":1,"ac":2,"a":3,"":4})", R"({"":1,"":2})",
      R"({"a\"":1,"a\"":2})", R"({"\n":1,"\\n":2})", R"({"a":[{"a":1,"b":2},{"b":1,"a":2}],"b":0})",
      R"({"a":-})", R"({"a":-a})", R"({"a":01})", R"({"a":-01})", R"({"a":1.5e2})", R"({"a":1e2})", R"({"a":1E2})",
      R"({"a":-1})", R"({"a":tru})", R"({"a":truee})", R"({"a":nul})", R"({"a":falsey})", R"({"a":true1})",
      R"({"a":"x"1})", R"({"a":1"x"})", R"({"a":"x""y"})", R"({"a":\"x"})",
      R"({"n":-12345678901234567})", R"({"n":123456789012345678})", R"({"n":-9})", R"({"n":[0,-0]})",
  };
  for (const std::string& t : texts) expect_oracle(t);

  // Nesting down to the deepest level the scan takes, then one past it (parsed instead).
  for (int depth = 1; depth <= 64; ++depth) {
    std::string arrays = R"({"a":)", objects = "{";
    for (int d = 1; d < depth; ++d) arrays += '[', objects += R"("a":{)";
    arrays += depth < 64 ? "[1]" : "[]";
    objects += R"("a":1)";
    for (int d = 1; d < depth; ++d) arrays += ']', objects += '}';
    arrays += '}', objects += '}';
    EXPECT_TRUE(scan(arrays)) << depth;
    EXPECT_TRUE(scan(objects)) << depth;
    EXPECT_TRUE(gives_itself_back(objects)) << depth;
  }
  EXPECT_FALSE(scan(R"({"a":)" + std::string(64, '[') + "1" + std::string(64, ']') + "}"));
  EXPECT_FALSE(scan("{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}"));
  EXPECT_FALSE(scan(std::string(100000, '{')));

  // 64 keys in one object, each nested object with its own 64.
  std::string wide = "{";
  for (int k = 0; k < 64; ++k) {
    std::string inner = "{";
    for (int j = 0; j < 64; ++j) inner += (j ? ",\"" : "\"") + std::to_string(j) + "\":" + std::to_string(k);
    wide += (k ? ",\"" : "\"") + std::to_string(k) + "\":" + inner + "}";
  }
  wide += "}";
  EXPECT_TRUE(scan(wide));
  EXPECT_TRUE(gives_itself_back(wide));
}

TEST(CompactJson, ObjectsReadAgainstTheKeysOfTheObjectBefore) {
  // The second object of each pair is read against the keys of the first: the last object closed
  // at its depth. Keys that match, fall short, run past, repeat, change order or shape.
  const std::string k40 = std::string(40, 'k');
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {R"({"a":1,"b":2})", R"({"a":3,"b":4})"},
      {R"({"a":1,"b":2})", R"({"a":3})"},
      {R"({"a":1,"b":2})", R"({"a":3,"b":4,"c":5})"},
      {R"({"a":1,"b":2})", R"({"b":3,"a":4})"},
      {R"({"a":1,"b":2})", R"({"a":3,"a":4})"},
      {R"({"a":1,"b":2})", R"({"a":3,"b":4,"a":5})"},
      {R"({"a":1,"b":2})", R"({"a":3,"b":4,"b":5})"},
      {R"({"a":1,"b":2,"c":3})", R"({"a":1,"c":2,"c":3})"},
      {R"({"a":1,"b":2,"c":3})", R"({"a":1,"b":2,"a":3})"},
      {R"({"ab":1})", R"({"a":1})"},
      {R"({"a":1})", R"({"ab":1})"},
      {R"({"a":1})", R"({"A":1})"},
      {R"({"a":1})", R"({"a" :1})"},
      {R"({"a":1})", R"({"a"1})"},
      {R"({"a":1})", R"({"a":})"},
      {R"({"a":1})", R"({"a":1,})"},
      {R"({"a":1})", R"({"a":1)"},
      {R"({"a":1})", R"({"a":{}})"},
      {R"({"":1})", R"({"":2,"":3})"},
      // Keys of 5, 6, 13, 14 and 40 bytes: the compare takes one word, two, or more.
      {R"({"abcde":1,"abcdef":2})", R"({"abcde":1,"abcdef":2})"},
      {R"({"abcde":1,"abcdef":2})", R"({"abcde":1,"abcdeg":2})"},
      {R"({"abcde":1,"abcdef":2})", R"({"abcde":1,"abcde":2})"},
      {R"({"abcdefghijklm":1,"abcdefghijklmn":2})", R"({"abcdefghijklm":1,"abcdefghijklmn":2})"},
      {R"({"abcdefghijklm":1,"abcdefghijklmn":2})", R"({"abcdefghijklm":1,"abcdefghijklm":2})"},
      {R"({"abcdefghijklm":1,"abcdefghijklmn":2})", R"({"abcdefghijklm":1,"abcdefghijklmo":2})"},
      {"{\"" + k40 + "\":1,\"x\":2}", "{\"" + k40 + "\":3,\"x\":4}"},
      {"{\"" + k40 + "\":1,\"x\":2}", "{\"" + k40 + "\":3,\"" + k40 + "\":4}"},
      // Escapes and characters inside the keys.
      {R"({"a\"b":1,"a\\":2})", R"({"a\"b":3,"a\\":4})"},
      {R"({"a\"b":1})", R"({"a\"b":3,"a\"b":4})"},
      {R"({"a\\":1})", R"({"a\\":1,"a\\\\":2})"},
      {R"({"é":1,"€😀":2})", R"({"é":3,"€😀":4,"é":5})"},
      // Objects inside the values: their keys are read and kept while the outer one still matches.
      {R"({"a":{"x":1},"c":2})", R"({"a":{"x":1},"c":2})"},
      {R"({"a":{"x":1},"c":2})", R"({"a":{"a":1},"a":2})"},
      {R"({"a":{"x":1},"c":2})", R"({"a":{"c":1},"c":2})"},
      {R"({"a":{"x":1},"c":2})", R"({"a":{"x":1,"x":2},"c":2})"},
      {R"({"a":[{"x":1}],"c":2})", R"({"a":[{"x":1},{"x":2,"x":3}],"c":2})"},
      {R"({"a":[{"x":1}],"c":2})", R"({"a":[{"x":1},{"y":2}],"c":2,"a":3})"},
  };
  // Placements: neighbours in an array, in two arrays at the same depth, apart, values of one
  // object, the second ending just before the text's end (fewer than eight bytes left).
  const std::vector<std::pair<std::string, std::string>> around = {
      {R"({"k":[)", ","}, {R"({"k":[[)", "],["}, {R"({"k":[)", ",1,"}, {R"({"k":)", R"(,"l":)"},
  };
  const std::vector<std::string> closing = {"]}", "]]}", "]}", "}"};
  for (std::size_t pad : {0u, 20u, 53u, 60u}) {
    const std::string lead = pad ? R"({"p":")" + std::string(pad, 'p') + R"(","q":)" : "";
    const std::string tail = pad ? "}" : "";
    for (const auto& [first, second] : pairs) {
      for (std::size_t i = 0; i < around.size(); ++i) {
        expect_oracle(lead + around[i].first + first + around[i].second + second + closing[i] + tail);
        // The second object's keys become the template in turn.
        expect_oracle(lead + around[i].first + first + around[i].second + second + around[i].second + first +
                      closing[i] + tail);
      }
    }
  }

  // Templates keep 32 keys: past them, keys are read one by one and still compared with all
  // the keys before, matched ones included.
  auto object = [](int keys, int repeat_at, int repeats) {
    std::string o = "{";
    for (int k = 0; k < keys; ++k) o += (k ? ",\"key" : "\"key") + std::to_string(k == repeat_at ? repeats : k) + "\":1";
    return o + "}";
  };
  for (int keys : {31, 32, 33, 40, 64}) {
    const std::string plain = object(keys, -1, 0);
    expect_oracle(R"({"a":[)" + plain + "," + plain + "," + plain + "]}");
    for (int at : {1, 30, 31, 32, 33, 39, 63}) {
      if (at >= keys) continue;
      for (int repeats : {0, at - 1}) {
        const std::string twice = object(keys, at, repeats);
        expect_oracle(R"({"a":[)" + plain + "," + twice + "]}");
      }
    }
  }
}

TEST(CompactJson, OnlyAnArraysObjectsFollowOneAnother) {
  // An object read against the one before it is followed by a third with no key before it:
  // right in an array, wrong in an object, at any depth.
  for (const std::string x : {R"({"x":1})", R"({"id":1,"name":"a","ok":true})", R"({"a":{"b":1}})"}) {
    for (const std::string& t : {"{\"a\":" + x + ",\"b\":" + x + "," + x + "}",
                                 "{\"a\":" + x + ",\"b\":" + x + "," + x + "," + x + "}",
                                 "{\"a\":[" + x + "],\"b\":" + x + "," + x + "}",
                                 "{\"a\":[" + x + "," + x + "],\"b\":" + x + "," + x + "}",
                                 "{\"o\":{\"a\":" + x + ",\"b\":" + x + "," + x + "}}",
                                 "{\"a\":[" + x + "," + x + "," + x + "]}",
                                 "{\"a\":[[" + x + "," + x + "]," + x + "," + x + "]}"}) {
      expect_oracle(t);
    }
  }
}

TEST(CompactJson, ArraysOfLikeObjectsAreReadAsTheFirstOneRepeated) {
  // Objects after the first of an array are read as runs of its bytes between the numbers and
  // strings, which are read on their own. Each second object departs from the first somewhere:
  // in a value's kind or form, in its keys, in its end; placed once, twice, after and before
  // the first again, as the array's last and with more text after it.
  const std::vector<std::string> seconds = {
      R"({"id":2,"name":"bb","ok":true})",
      R"({"id":123456789012345678,"name":"","ok":true})",
      R"({"id":123456789012345678901,"name":"b","ok":true})",
      R"({"id":-12345678901234567,"name":"b","ok":true})",
      R"({"id":-2,"name":"b","ok":true})",
      R"({"id":0,"name":"b","ok":true})",
      R"({"id":-0,"name":"b","ok":true})",
      R"({"id":01,"name":"b","ok":true})",
      R"({"id":1.50,"name":"b","ok":true})",
      R"({"id":1.50,"name":"b","ok":true})",
      R"({"id":-,"name":"b","ok":true})",
      R"({"id":"2","name":"b","ok":true})",
      R"({"id":true,"name":"b","ok":true})",
      R"({"id":null,"name":"b","ok":true})",
      R"({"id":{},"name":"b","ok":true})",
      R"({"id":[1],"name":"b","ok":true})",
      R"({"id":{"id":1,"name":"a","ok":true},"name":"b","ok":true})",
      R"({"id":2,"name":3,"ok":true})",
      R"({"id":2,"name":"a\"b","ok":true})",
      R"({"id":2,"name":"\\","ok":true})",
      R"({"id":2,"name":"é€","ok":true})",
      R"({"id":2,"name":"\u0041","ok":true})",
      R"({"id":2,"name":"b","ok":false})",
      R"({"id":2,"name":"b","ok":null})",
      R"({"id":2,"name":"b","ok":1})",
      R"({"id":2,"name":"b","ok":"true"})",
      R"({"id":2,"name":"b","ok":tru})",
      R"({"id":2,"name":"b"})",
      R"({"id":2})",
      R"({"id":2,"name":"b","ok":true,"more":1})",
      R"({"id":2,"name":"b","ok":true,"id":3})",
      R"({"id":2,"name":"b","ok":true,"name":"c"})",
      R"({"id":2,"id":"b","ok":true})",
      R"({"id":2,"name":"b","name":true})",
      R"({"name":"b","id":2,"ok":true})",
      R"({"ok":true})",
      R"({"id":2,"name":"b","ok":true )",
      R"({"id":2,"name":"b" ,"ok":true})",
      R"({"id" :2,"name":"b","ok":true})",
      R"({})",
      R"({"":1})",
  };
  // The same with keys long enough that the last run and the first no longer fit in one
  // compare across "},{".
  auto long_keys = [](std::string t) {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"\"id\"", "\"identifier-of-it\""},
                                   {"\"ok\"", "\"is-it-all-right\""}}) {
      for (std::size_t at = t.find(from); at != std::string::npos; at = t.find(from, at + to.size()))
        t.replace(at, from.size(), to);
    }
    return t;
  };
  const std::string first = R"({"id":1,"name":"a","ok":true})";
  const std::string more = R"(,"after":")" + std::string(40, 'x') + R"("})";
  for (bool longer : {false, true}) {
    const std::string x = longer ? long_keys(first) : first;
    for (const std::string& plain : seconds) {
      const std::string y = longer ? long_keys(plain) : plain;
      for (const std::string& list : {x + "," + y, x + "," + y + "," + y, x + "," + y + "," + x + "," + y,
                                      x + "," + x + "," + y + "," + x, "[" + x + "]," + y, x + ",1," + y}) {
        expect_oracle(R"({"a":[)" + list + "]}");
        expect_oracle(R"({"a":[)" + list + "]" + more);
        expect_oracle(R"({"a":[)" + list + "],\"b\":[" + list + "]}");
      }
    }
  }
}

TEST(CompactJson, AnObjectDifferingFromItsNeighbourInOnePlace) {
  // Objects of an array that repeat the one before byte for byte but in value strings and number
  // digits are passed over in bulk; one among them changes a single byte to each kind of byte, at
  // each of its places: keys, quotes, escapes, characters, signs, digits (a leading zero, an
  // exponent or a fraction), literals, nesting. Texts long enough that the objects are compared,
  // with the changed one second, in the middle or last, the array meeting block edges at
  // several offsets.
  const std::vector<std::string> objects = {
      R"({"id":17,"name":"item-017","ok":true,"n":-5,"z":0},)",
      R"({"s":"a\"b\\c\n","e":"é€","o":{"k":"v"},"a":[1,"x",-20]},)",
      R"({"id":1,"name":"item-001"},)",
  };
  const std::string bytes = std::string("019a\"\\ :,-+.eE{}[]tn/") + '\x01' + '\x7F' + '\x80' + '\xC3';
  for (const std::string& x : objects) {
    for (std::size_t pad : {0u, 7u, 33u}) {
      const std::string lead = R"({"p":")" + std::string(pad, 'p') + R"(","items":[)";
      const std::string tail = R"({"id":0}],"after":")" + std::string(70, 'x') + R"("})";
      for (std::size_t at = 0; at + 1 < x.size(); ++at) {
        for (char b : bytes) {
          std::string y = x;
          y[at] = b;
          for (const std::string& list : {x + y + x + x, x + x + x + y + x + x, x + x + x + y})
            expect_oracle(lead + list + tail);
        }
      }
    }
  }
  // Same-sized objects that differ in shape: keys in another order, a longer or shorter string or
  // number beside a shorter or longer one, an object where a string was.
  const std::vector<std::pair<std::string, std::string>> reshaped = {
      {R"({"id":17,"name":"item-017"},)", R"({"name":"item-017","id":17},)"},
      {R"({"id":17,"name":"item-017"},)", R"({"id":170,"name":"item-07"},)"},
      {R"({"id":17,"name":"item-017"},)", R"({"id":1,"name":"item-0017"},)"},
      {R"({"id":17,"name":"item-017"},)", R"({"id":17,"name":{"i":"17"}},)"},
      {R"({"id":17,"name":"item-017"},)", R"({"id":17,"nam":"eitem-017"},)"},
      {R"({"id":17,"name":"item-017"},)", R"({"id":17,"id":"item-0017"},)"},
      {R"({"id":17,"name":"item-017"},)", R"({"id":-1,"name":"item-017"},)"},
      {R"({"id":17,"name":"item-017"},)", R"({"id":1e7,"name":"item-017"},)"},
      {R"({"id":17,"name":"item-017"},)", R"({"id":17,"name":"item\"017"},)"},
      {R"({"id":17,"name":"item-017"},)", R"({"id":17,"name":"item\u017"},)"},
      {R"({"id":17,"name":"item-017"},)", R"({"id":17,"name":"item\\017"},)"},
      {R"({"id":17,"name":"it\"m-017"},)", R"({"id":17,"name":"it\\m-017"},)"},
      {R"({"id":17,"name":"it\\m-017"},)", R"({"id":17,"name":"it\\\"-017"},)"},
      {R"({"id":17,"name":"it\nm-017"},)", R"({"id":17,"name":"it\qm-017"},)"},
      {R"({"id":17,"name":"item-é7"},)", std::string("{\"id\":17,\"name\":\"item-\xC3") + "A7\"},"},
      {R"({"a":[1,2],"b":"x"},)", R"({"a":[12],"b":"xx"},)"},
      {R"({"a":[1,2],"b":"x"},)", R"({"a":{"":2},"b":"x"},)"},
      {R"({"a":{"b":1},"c":2},)", R"({"a":{"c":1},"c":2},)"},
      {R"({"a":{"b":1},"c":2},)", R"({"a":{"b":1,"b":2}},)"},
  };
  for (const auto& [x, y] : reshaped) {
    const std::string tail = R"({"id":0}],"after":")" + std::string(70, 'x') + R"("})";
    for (const std::string& list : {x + y + x + x, x + x + y + y + x, x + x + x + y})
      expect_oracle(R"({"items":[)" + list + tail);
  }
}

TEST(CompactJson, CountersGrowingOrShrinkingADigitAmongLikeObjects) {
  // Arrays of objects alike but for counters, one more (or less) each time: where a counter gains
  // a digit the object is one byte longer and the bytes after it move on. Counters alone and in
  // pairs, in arrays, nested objects, beside escapes and characters, signed, at 17 to 19
  // characters (19 are left to the parser), with the first grown digit then made another byte.
  const std::vector<std::string> shapes = {
      R"({"id":#,"name":"item-007","ok":true})", R"({"a":[#,2],"b":"x"})",   R"({"s":"a\"b\\","n":#})",
      R"({"é":"€","n":#,"m":#})",                R"({"n":#})",                R"({"o":{"n":#},"k":1})",
      R"({"s":"12","n":#,"t":"9"})",
  };
  const std::vector<long long> starts = {0,  7,  8,  9, 98, 99, -8, -9, -11, 99999999999999997, 999999999999999997,
                                         -9999999999999997, -99999999999999997, 1000000000000000001};
  for (const std::string& shape : shapes)
    for (long long start : starts)
      for (int step : {1, -1})
        for (char odd : {'\0', '0', '-', 'a', '"', ' '}) {
          std::string list;
          bool too_long = false, changed = false;
          for (int i = 0; i < 6; ++i) {
            const std::string n = std::to_string(start + step * i);
            too_long |= n.size() > 18;
            std::string o = shape;
            for (std::size_t at; (at = o.find('#')) != std::string::npos;) o.replace(at, 1, n);
            if (odd && !changed && i > 0 && std::to_string(start + step * (i - 1)).size() < n.size()) {
              o[shape.find('#') + (n[0] == '-')] = odd;  // the counter's first digit
              changed = true;
            }
            list += (i ? "," : "") + o;
          }
          if (odd && !changed) continue;
          // The last object is read in full (nothing follows it to compare): a short counter.
          std::string last = shape;
          for (std::size_t at; (at = last.find('#')) != std::string::npos;) last.replace(at, 1, "0");
          const std::string tail = "," + last + R"(],"after":")" + std::string(70, 'x') + R"("})";
          for (const std::string& text : {R"({"items":[)" + list + tail, R"({"p":"pp","a":[[)" + list + "]" + tail})
            EXPECT_EQ(scan(text), gives_itself_back(text) && !too_long) << testing::PrintToString(text);
        }
}

TEST(CompactJson, ArraysOfObjectsNestedThreeDeepWithKeysInTurn) {
  // Objects inside objects inside an array's objects, made of the same few keys in changing order
  // and now and then twice: each depth keeps the keys of its last object to read the next one
  // against, and the depths take turns. Every answer checked against parsing and writing again.
  std::mt19937 rng(20261216);
  auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  std::function<std::string(int)> object = [&](int depth) {
    static const char* const keys[] = {"a", "b", "c", "p"};
    std::string o = "{";
    for (unsigned i = 0, n = 1 + pick(3); i < n; ++i)
      o += std::string(i ? "," : "") + "\"" + keys[pick(i == 0 ? 2 : 4)] + "\":" +
           (depth < 4 && pick(2) ? object(depth + 1) : std::to_string(pick(3)));
    return o + "}";
  };
  for (int round = 0; round < 2000; ++round) {
    const std::string first = object(2);
    std::string list = first;
    for (int i = 0, n = 2 + static_cast<int>(pick(8)); i < n; ++i) list += "," + (pick(3) ? first : object(2));
    expect_oracle(R"({"items":[)" + list + "]}");
  }
}

TEST(CompactJson, GeneratedArraysOfLikeObjects) {
  // Arrays of objects made from one, with numbers and strings changed in place (as counters and
  // names do) and, now and then, a byte changed, a number written in another form, or another
  // object; placed in arrays, nested arrays and objects. Every answer checked against parsing and
  // writing again.
  std::mt19937 rng(20261215);
  auto pick = [&](unsigned n) { return static_cast<int>(rng() % n); };
  std::function<std::string(int)> object;
  auto value = [&](int depth) -> std::string {
    static const char* const strings[] = {"\"\"", "\"item-042\"", "\"a\\\"b\"", "\"\\\\\"", "\"\\n\\t\"", "\"é€\"",
                                          "\"12\"", "\"x/y\""};
    static const char* const numbers[] = {"0", "7", "-3", "42", "-120", "100000", "123456789012345678"};
    switch (pick(depth > 2 ? 4 : 6)) {
      case 0:
        return numbers[pick(7)];
      case 1:
      case 2:
        return strings[pick(8)];
      case 3:
        return pick(2) ? "true" : "null";
      case 4:
        return object(depth + 1);
      default:
        return "[" + std::string(numbers[pick(7)]) + "," + object(depth + 1) + "]";
    }
  };
  object = [&](int depth) {
    static const char* const keys[] = {"id", "name", "ok", "a\\\"b", "é", "", "n"};
    std::string o = "{";
    for (int i = 0, n = pick(5); i < n; ++i) o += std::string(i ? "," : "") + "\"" + keys[pick(7)] + "\":" + value(depth);
    return o + "}";
  };
  const std::string odd = std::string("0123456789a\"\\ ,:{}[]-.eE") + '\x01' + '\x80';
  for (int round = 0; round < 3000; ++round) {
    const std::string base = object(1);
    const int changes = std::vector<int>{0, 3, 15}[pick(3)];  // in a hundred objects
    std::string list;
    for (int i = 0, n = 3 + pick(20); i < n; ++i) {
      std::string o = base;
      if (pick(100) < changes) {
        switch (pick(3)) {
          case 0:
            o[pick(static_cast<unsigned>(o.size()))] = odd[pick(static_cast<unsigned>(odd.size()))];
            break;
          case 1:
            for (char& c : o)
              if (c >= '0' && c <= '9') c = "01e-"[pick(4)];
            break;
          default:
            o = object(1);
        }
      } else {
        for (char& c : o) {
          if (c >= '0' && c <= '9' && pick(3) == 0) c = static_cast<char>('0' + pick(10));
          if (c >= 'a' && c <= 'z' && pick(5) == 0) c = static_cast<char>('a' + pick(26));
        }
      }
      list += (i ? "," : "") + o;
    }
    const std::string after = R"(,"after":")" + std::string(pick(80), 'x') + "\"}";
    switch (pick(3)) {
      case 0:
        expect_oracle(R"({"items":[)" + list + "]" + after);
        break;
      case 1:
        expect_oracle(R"({"p":")" + std::string(pick(64), 'p') + R"(","a":[[)" + list + "],[" + list + "]]" + after);
        break;
      default:
        expect_oracle(R"({"o":{"items":[)" + list + "]}" + after);
    }
  }
}

}  // namespace
}  // namespace qv
