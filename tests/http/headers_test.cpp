#include <gtest/gtest.h>

#include "http/folded_text.hpp"
#include "http/headers.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cctype>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qv::http {
namespace {

TEST(PercentEncoding, KeepsLettersDigitsAndTheGivenCharacters) {
  struct Case {
    std::string in, keep, want;
  } cases[] = {
      {"aZ09-._~", "-._~", "aZ09-._~"},
      {"a b/c?d=e&f", "-._~", "a%20b%2Fc%3Fd%3De%26f"},
      {"/v2/keys/a b", "-._~/", "/v2/keys/a%20b"},
      {"../x.y~z", "-_", "%2E%2E%2Fx%2Ey%7Ez"},
      {"\xc3\xa9", "-._~", "%C3%A9"},
      {std::string("a\0b", 3), "-._~", "a%00b"},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in, c.keep), c.want) << c.in;
  EXPECT_EQ(url_encode("a b~"), "a%20b~");
  EXPECT_EQ(url_decode(url_encode("x/y z%\xff")), "x/y z%\xff");
}

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields fields_of(const MultiDict& d) { return Fields(d.begin(), d.end()); }

const std::string kLong = "max-age=63072000; includeSubDomains; preload";
const std::string kLonger = std::string(300, 'v');

TEST(Headers, SetEraseAndMoveToBackKeepTheOrderOfTheRest) {
  Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("Content-Type", "application/json");
  h.add("set-cookie", "b=2");
  h.add("X-One", kLong);
  h.add(std::string("X-Two"), std::string(kLonger));

  Headers replaced = h;
  replaced.set("content-type", "text/plain");
  EXPECT_EQ(fields_of(replaced), (Fields{{"Set-Cookie", "a=1"},
                                        {"set-cookie", "b=2"},
                                        {"X-One", kLong},
                                        {"X-Two", kLonger},
                                        {"content-type", "text/plain"}}));
  replaced.erase("SET-COOKIE");
  replaced.erase("absent");
  EXPECT_EQ(fields_of(replaced), (Fields{{"X-One", kLong}, {"X-Two", kLonger}, {"content-type", "text/plain"}}));

  auto cookies = h.move_to_back("Set-Cookie");
  ASSERT_EQ(cookies.size(), 2u);
  for (auto& [name, value] : cookies) value += "; HttpOnly";
  EXPECT_EQ(fields_of(h), (Fields{{"Content-Type", "application/json"},
                                 {"X-One", kLong},
                                 {"X-Two", kLonger},
                                 {"Set-Cookie", "a=1; HttpOnly"},
                                 {"set-cookie", "b=2; HttpOnly"}}));
  EXPECT_TRUE(h.move_to_back("Vary").empty());
  EXPECT_EQ(h.size(), 5u);

  // The new value may be the text of an item that set replaces.
  Headers self;
  self.add("X-Long-Name-Of-A-Field", kLong);
  self.set(self.items()[0].first, self.items()[0].second);
  EXPECT_EQ(fields_of(self), (Fields{{"X-Long-Name-Of-A-Field", kLong}}));
}

TEST(Headers, FieldsStayIntactWhileTheirStorageIsReused) {
  // Dropped dictionaries hand their strings and lists on to later ones: those must start
  // empty and hold exactly what they are given, through copies, moves and clears.
  for (int round = 0; round < 3; ++round) {
    std::vector<Headers> many(40);
    for (std::size_t i = 0; i < many.size(); ++i) {
      for (std::size_t j = 0; j <= i % 20; ++j)
        many[i].add("X-Field-" + std::to_string(j), std::string(20 + (i * 7 + j) % 200, char('a' + j % 26)));
    }
    for (std::size_t i = 0; i < many.size(); ++i) {
      ASSERT_EQ(many[i].size(), i % 20 + 1);
      for (std::size_t j = 0; j <= i % 20; ++j)
        ASSERT_EQ(*many[i].find("x-field-" + std::to_string(j)), std::string(20 + (i * 7 + j) % 200, char('a' + j % 26)));
    }
    Headers copy = many[5];
    Headers moved = std::move(many[6]);
    many[7] = std::move(copy);
    EXPECT_EQ(fields_of(many[7]), fields_of(many[5]));
    EXPECT_EQ(moved.size(), 7u);
    many[8].clear();
    EXPECT_TRUE(many[8].empty());
    many[8].add("Vary", "Cookie");
    many[8].reserve(30);
    many[8].add("Referrer-Policy", "strict-origin-when-cross-origin");
    EXPECT_EQ(fields_of(many[8]), (Fields{{"Vary", "Cookie"}, {"Referrer-Policy", "strict-origin-when-cross-origin"}}));
  }
  EXPECT_EQ(spare_string("short"), "short");
  EXPECT_EQ(spare_string(kLonger), kLonger);
  std::string roomy = spare_string("a", 500);
  EXPECT_EQ(roomy, "a");
  EXPECT_GE(roomy.capacity(), 500u);
  // Case matters in a plain dictionary only.
  MultiDict plain{{"Key", "1"}};
  EXPECT_FALSE(plain.contains("key"));
  EXPECT_TRUE(Headers({{"Key", "1"}}).contains("KEY"));
}

TEST(Headers, ClearWorksWhileTheThreadEnds) {
  // A dictionary that outlives the thread's spares (made before them, so destroyed after them)
  // still empties on clear.
  std::atomic<int> left{-1};
  std::thread([&left] {
    struct Holder {
      std::atomic<int>* left = nullptr;
      Headers h;
      ~Holder() {
        h.clear();
        left->store(static_cast<int>(h.size()));
      }
    };
    thread_local Holder holder;
    holder.left = &left;
    holder.h.add("X-Long-Name-Of-A-Field", kLong);
  }).join();
  EXPECT_EQ(left.load(), 0);
}

TEST(FoldedText, EqualityIgnoresTheCaseOfLettersOnly) {
  // Every length up to 40 and every position: the other case of a letter compares equal; a byte
  // that differs in bit 0x20 but is no letter (the neighbours of the letter ranges, bytes from
  // 0x80 on) or differs in any other bit does not.
  const std::string pattern = "Ab@[`{Zz09-_:\xc1\xe1 ~\x80\xff\x01Mm";
  auto letter = [](char c) {
    const char lower = static_cast<char>(c | 0x20);
    return lower >= 'a' && lower <= 'z';
  };
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += pattern[(i * 7 + n) % pattern.size()];
    ASSERT_TRUE(iequals(text, text)) << n;
    for (std::size_t i = 0; i < n; ++i) {
      for (char bit : {'\x20', '\x01', '\x40', '\x80'}) {
        std::string other = text;
        other[i] = static_cast<char>(other[i] ^ bit);
        const bool want = bit == '\x20' && letter(text[i]);
        ASSERT_EQ(iequals(text, other), want) << "length " << n << " position " << i << " bit " << int(bit);
        ASSERT_EQ(iequals(other, text), want) << "length " << n << " position " << i << " bit " << int(bit);
      }
    }
  }
  std::string upper = "ACCESS-CONTROL-ALLOW-ORIGIN";
  EXPECT_TRUE(iequals(upper, "access-control-allow-origin"));
  EXPECT_FALSE(iequals(upper, "access-control-allow-origin "));
  EXPECT_FALSE(iequals("", "a"));
}

TEST(Headers, AddCopiesTextsOfItsOwnItemsWhileItGrows) {
  // Views of the list's own items, short and long, taken over every growth of the list.
  Headers h;
  h.add("Vary", "Cookie");
  h.add("X-Long-Name-Of-A-Field", kLong);
  for (int i = 0; i < 40; ++i) h.add(h.items()[i % 2].first, h.items()[i % 2].second);
  ASSERT_EQ(h.size(), 42u);
  for (std::size_t i = 0; i < h.size(); ++i)
    EXPECT_EQ(h.items()[i], h.items()[i % 2]) << i;
}

TEST(Headers, InsertPutsTheFieldsAtTheirPosition) {
  // Up to four items behind the position step aside, more are rotated: both ways are covered.
  const Fields base = {{"X-A", "1"},   {"Set-Cookie", kLong}, {"set-cookie", "b=2"},
                       {"X-B", kLong}, {"X-C", "3"},          {"Set-Cookie", "c=3"}};
  const std::pair<std::string, std::string> allow{"Access-Control-Allow-Headers",
                                                  "Authorization,Content-Type,X-API-Key,X-Requested-With"};
  const std::pair<std::string, std::string> owned{"X-D", kLonger};
  for (std::size_t pos = 0; pos <= base.size() + 1; ++pos) {
    Headers h;
    for (const auto& [k, v] : base) h.add(k, v);
    std::string name = owned.first, value = owned.second;
    Headers::Field fields[] = {{allow.first, std::string_view(allow.second)}, {std::move(name), std::move(value)}};
    h.insert(pos, fields);
    Fields want = base;
    want.insert(want.begin() + static_cast<std::ptrdiff_t>(std::min(pos, base.size())), {allow, owned});
    EXPECT_EQ(fields_of(h), want) << pos;
    h.insert(1, {});
    EXPECT_EQ(fields_of(h), want) << pos;
  }
  Headers empty;
  Headers::Field one[] = {{"Vary", "Cookie"}};
  empty.insert(0, one);
  EXPECT_EQ(fields_of(empty), (Fields{{"Vary", "Cookie"}}));
}

TEST(Headers, ReusedSlotsHoldExactlyTheItemsGiven) {
  // Dictionaries take over the lists (and strings) of dropped ones and keep them through erase
  // and clear: each operation, on lists full of stale texts of every length (equal, shorter,
  // longer, inline or not), must give what a plain list of pairs gives. Items made of constant
  // texts known valid keep that mark through every move of theirs, and only they have it.
  const std::vector<std::string> texts = {"",
                                          "a",
                                          "Set-Cookie",
                                          "set-cookie",
                                          "Content-Type",
                                          "application/json",
                                          "Access-Control-Allow-Origin",
                                          "*",
                                          kLong,
                                          kLong + "x",
                                          kLonger,
                                          std::string(1500, 'z')};
  std::uint64_t state = 12345;
  auto next = [&state](std::size_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>((state >> 33) % n);
  };
  auto text = [&] { return texts[next(texts.size())]; };
  auto name = [&] { return texts[2 + next(5)]; };  // names that repeat, in both cases
  // Constants known valid, of the names and texts above.
  constexpr FieldText kKnownNames[] = {known_name("Set-Cookie"), known_name("set-cookie"), known_name("Content-Type"),
                                       known_name("Access-Control-Allow-Origin")};
  constexpr FieldText kKnownValues[] = {known_value(""), known_value("*"), known_value("application/json"),
                                        known_value("max-age=63072000; includeSubDomains; preload")};
  // An item's texts: plain (viewed or owned), a known name with a plain value, or both known.
  enum Kind { kViewed, kOwned, kKnownName, kKnown };
  struct Texts {
    std::string k, v;  // what the item is to hold
    std::string owned_k, owned_v;
    Headers::Field field;  // as given
  };
  auto make = [&](Kind kind, Texts& t) {
    if (kind == kViewed || kind == kOwned) {
      t.k = name(), t.v = text();
      if (kind == kViewed) {
        t.field = {std::string_view(t.k), std::string_view(t.v)};
      } else {
        t.owned_k = t.k, t.owned_v = t.v;
        t.field = {std::move(t.owned_k), std::move(t.owned_v)};
      }
      return;
    }
    const FieldText kt = kKnownNames[next(4)];
    const FieldText vt = kind == kKnown ? kKnownValues[next(4)] : FieldText(texts[next(texts.size())]);
    t.k = kt.view(), t.v = vt.view();
    t.field = {kt, vt};
  };

  struct Model {
    Fields items;
    std::vector<bool> known;  // an item made of known texts, not since handed out for changing
  };
  std::vector<Headers> dicts(4);
  std::vector<Model> models(4);
  for (int step = 0; step < 20000; ++step) {
    const std::size_t d = next(dicts.size());
    Headers& h = dicts[d];
    Fields& m = models[d].items;
    std::vector<bool>& known = models[d].known;
    auto same_name = [](const std::string& a, const std::string& b) { return iequals(a, b); };
    auto erase_model = [&](const std::string& k) {
      for (std::size_t i = m.size(); i-- > 0;) {
        if (!same_name(m[i].first, k)) continue;
        m.erase(m.begin() + static_cast<std::ptrdiff_t>(i));
        known.erase(known.begin() + static_cast<std::ptrdiff_t>(i));
      }
    };
    switch (next(11)) {
      case 0: {
        const Kind kind = static_cast<Kind>(next(4));
        Texts t;
        make(kind, t);
        h.add(t.field.name, t.field.value);
        m.emplace_back(t.k, t.v);
        known.push_back(kind == kKnown);
        break;
      }
      case 1:
        if (!m.empty()) {  // views of the dictionary's own items
          const std::size_t i = next(m.size());
          h.add(h.items()[i].first, h.items()[i].second);
          m.push_back(m[i]);
          known.push_back(false);
        }
        break;
      case 2: {
        const std::string k = name(), v = text();
        h.add_value(k) = v;
        m.emplace_back(k, v);
        known.push_back(false);
        break;
      }
      case 3: {
        const std::size_t pos = next(m.size() + 2), count = next(4);
        std::vector<Texts> kept(count);  // the fields view or own their texts
        std::vector<Headers::Field> fields;
        Fields added;
        std::vector<bool> added_known;
        for (std::size_t i = 0; i < count; ++i) {
          const Kind kind = static_cast<Kind>(next(4));
          make(kind, kept[i]);
          fields.push_back(kept[i].field);
          added.emplace_back(kept[i].k, kept[i].v);
          added_known.push_back(kind == kKnown);
        }
        h.insert(pos, fields);
        const std::size_t at = std::min(pos, m.size());
        m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
        known.insert(known.begin() + static_cast<std::ptrdiff_t>(at), added_known.begin(), added_known.end());
        break;
      }
      case 4: {
        const Kind kind = static_cast<Kind>(next(4));
        Texts t;
        make(kind, t);
        h.set(t.field.name, t.field.value);
        erase_model(t.k);
        m.emplace_back(t.k, t.v);
        known.push_back(kind == kKnown);
        break;
      }
      case 5: {
        const std::string k = name();
        h.erase(k);
        erase_model(k);
        break;
      }
      case 6: {
        const std::string k = name(), tail = text();
        for (auto& [key, value] : h.move_to_back(k)) value += tail;
        Model moved;
        for (int back = 0; back < 2; ++back) {
          for (std::size_t i = 0; i < m.size(); ++i) {
            if (same_name(m[i].first, k) != (back == 1)) continue;
            moved.items.push_back(m[i]);
            if (back) moved.items.back().second += tail;
            moved.known.push_back(!back && known[i]);
          }
        }
        models[d] = std::move(moved);
        break;
      }
      case 7:
        if (next(4) == 0) {
          h.clear();
          models[d] = {};
        }
        break;
      case 8: {
        const std::size_t from = next(dicts.size());
        if (next(2)) {
          h = dicts[from];
        } else if (from != d) {
          h = std::move(dicts[from]);
          models[d] = models[from];
          models[from] = {};
          dicts[from] = Headers();  // a moved-from dictionary is used again as an empty one
          break;
        }
        models[d] = models[from];
        break;
      }
      case 9:
        h.reserve(next(70));
        break;
      case 10:
        if (next(3) == 0) {
          h = Headers();  // the old list goes to the thread's spares, for the next dictionary
          models[d] = {};
        }
        break;
    }
    ASSERT_EQ(fields_of(h), m) << "step " << step;
    ASSERT_EQ(h.size(), m.size());
    std::uint64_t want_known = 0;
    for (std::size_t i = 0; i < known.size() && i < 64; ++i) want_known |= std::uint64_t{known[i]} << i;
    ASSERT_EQ(h.known_valid(), want_known) << "step " << step;
    for (std::size_t n = 2; n < 7; ++n) {  // lookups see the items only, never the slots
      auto first = std::find_if(m.begin(), m.end(), [&](const auto& item) { return same_name(item.first, texts[n]); });
      const std::string* found = h.find(texts[n]);
      ASSERT_EQ(found == nullptr, first == m.end()) << "step " << step << " " << texts[n];
      if (found) {
        ASSERT_EQ(found, &h.items()[static_cast<std::size_t>(first - m.begin())].second);
      }
    }
  }
}

TEST(FoldedText, FindsTheWordAtEveryPositionOfTextsOfEveryLength) {
  // The word in alternating case at each position of a filler that holds no part of it, whole
  // (found) and with one byte changed (not found); an upper-case word is never found.
  for (std::string word : {"samesite=", "httponly", "secure", "text/html", "{x}", "s", "0123456789abcdefgh"}) {
    for (std::size_t n = word.size(); n <= 40; ++n) {
      for (std::size_t at = 0; at + word.size() <= n; ++at) {
        std::string text(n, '.');
        for (std::size_t j = 0; j < word.size(); ++j)
          text[at + j] = j % 2 ? static_cast<char>(std::toupper(static_cast<unsigned char>(word[j]))) : word[j];
        ASSERT_TRUE(contains_folded(text, word)) << text << " / " << word;
        for (std::size_t j = 0; j < word.size(); ++j) {
          std::string broken = text;
          broken[at + j] = '\x01';
          ASSERT_FALSE(contains_folded(broken, word)) << broken << " / " << word;
        }
        std::string upper = word;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (upper != word) {
          ASSERT_FALSE(contains_folded(text, upper)) << text << " / " << upper;
        }
      }
    }
  }
}

TEST(FoldedText, FindsTheLowerCaseWordInTextOfAnyCase) {
  struct Case {
    std::string text, word;
    bool want;
  } cases[] = {
      {"sid=1; SameSite=Lax", "samesite=", true},
      {"sid=1; SAMESITE=Lax", "samesite=", true},
      {"sid=1; Same-Site=Lax", "samesite=", false},
      {"sid=1; HttpOnly", "httponly", true},
      {"sid=1; HttpOnl", "httponly", false},
      {"httponly", "httponly", true},
      {"ssssecure", "secure", true},
      {"text/HTML; charset=utf-8", "text/html", true},
      {"a=1; {x}", "{x}", true},
      {"a=1; [x]", "{x}", false},
      {"", "", true},
      {"abc", "", true},
      {"ab", "abc", false},
      {"ABC", "ABC", false},  // the word must be lower case
      {"xxxxxxxxxxxxxxxxxxxxxxxxxSameSite=Lax", "samesite=", true},
      {"sssssssssssssssssssssssssssssamesite", "samesite", true},
      {"sssssssssssssssssssssssssssssamesit", "samesite", false},
      {"0123456789abcdefghijklmnopqrSECURE", "secure", true},
      {"0123456789abcdefghijklmnopqrSECUR", "secure", false},
      {"Secure; x=yyyyyyyyyyyyyy", "secure", true},
      {"sid=e3ff242420ec064b5d2813cf3ec3af36; Max-Age=3600; HttpOnly; Path=/; SameSite=Lax", "httponly", true},
      {"sid=e3ff242420ec064b5d2813cf3ec3af36; Max-Age=3600; HttpOnly; Path=/; SameSite=Lax", "secure", false},
      {"a[b[c[d[e[f[g[h[i[j[k{x}", "{x}", true},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_folded(c.text, c.word), c.want) << c.text << " / " << c.word;
}

}  // namespace
}  // namespace qv::http

namespace qv::http {
namespace {

// The view-based look-up gives what the parsed cookies give for the name: the first value over
// all Cookie fields, quotes and spaces taken off; nothing for a name that is only a prefix, an
// empty name or a part without '='.
TEST(Cookies, FindGivesTheFirstValueAsTheParseReadsIt) {
  struct Case {
    std::vector<std::string> fields;  // Cookie fields, in order
    std::string name;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"a=1; SID=x; SID=y"}, "SID", "x"},
      {{"SIDE=1; SID = \"q v\" ;"}, "SID", "q v"},
      {{"other=1", "SID=second-field"}, "SID", "second-field"},
      {{"SID", "=v; SID=; a=b"}, "SID", ""},
      {{"sid=lower"}, "SID", std::nullopt},
      {{"a=1;;; b=2"}, "", std::nullopt},
      {{""}, "SID", std::nullopt},
      {{"SID=\""}, "SID", "\""},
  };
  for (const auto& c : cases) {
    Headers h;
    h.add("Host", "x");
    for (const auto& f : c.fields) h.add(c.fields.size() > 1 && &f == &c.fields[1] ? "cookie" : "Cookie", f);
    const auto got = find_cookie(h, c.name);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want) << c.fields[0];
    // The same as the parse of every field.
    MultiDict all;
    for (const auto& f : c.fields)
      for (const auto& [k, v] : parse_cookies(f)) all.add(k, v);
    const std::string* parsed = all.find(c.name);
    EXPECT_EQ(parsed ? std::optional<std::string>(*parsed) : std::nullopt, c.want) << c.fields[0];
  }
}

}  // namespace
}  // namespace qv::http
