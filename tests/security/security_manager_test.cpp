// The request-time checks of the IP lists and WAF rules over a snapshot built from table rows:
// ranges, address families, unparsable addresses, rule order and locations, the header text, bad
// stored patterns and a backtracking pattern against a long body.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kernel/clock.hpp"
#include "kernel/py_json.hpp"
#include "security/block_table.hpp"
#include "security/ip_address.hpp"
#include "security/security_manager.hpp"
#include "support/log_capture.hpp"

namespace qv::security {
namespace {

// Made per call: a logger kept from before a test's LogCapture would write past it.
Logger log() { return Logger("security.test"); }

Json entry(const std::string& address, const Json& range, const std::string& type) {
  return Json{{"ip_address", address}, {"ip_range", range}, {"list_type", type}};
}

Json rule(int64_t id, const std::string& pattern, const std::string& location, const std::string& action = "block",
          int64_t priority = 0) {
  return Json{{"id", id},           {"name", "r" + std::to_string(id)}, {"rule_type", "t"},
              {"pattern", pattern}, {"action", action},                 {"severity", "high"},
              {"match_location", location}, {"priority", priority}};
}

class FixedHeaders : public HeaderSource {
 public:
  explicit FixedHeaders(Json obj) : obj_(std::move(obj)) {}
  void write_json(std::string& out) const override {
    ++calls;
    out = py_json_dumps(obj_);
  }
  mutable int calls = 0;

 private:
  Json obj_;
};

TEST(IpAddress, RangesAndFamilies) {
  struct Case {
    const char* range;
    const char* address;
    bool inside;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/24", "10.0.0.200", true},  {"10.0.0.7/24", "10.0.0.1", true},  // host bits allowed
      {"10.0.0.0/24", "10.0.1.1", false},   {"10.0.0.0/0", "192.168.1.1", true},
      {"10.1.2.3", "10.1.2.3", true},       {"10.1.2.3", "10.1.2.4", false},
      {"10.0.0.0/25", "10.0.0.128", false}, {"2001:db8::/32", "2001:db8::1", true},
      {"2001:db8::5/64", "2001:db8::ffff", true}, {"2001:db8::/32", "2001:db9::1", false},
      {"::/0", "10.0.0.1", false},          {"0.0.0.0/0", "::1", false},  // families never mix
      {"::ffff:10.0.0.0/120", "10.0.0.1", false},
  };
  for (const auto& c : cases) {
    auto r = parse_ip_range(c.range);
    auto a = parse_ip(c.address);
    ASSERT_TRUE(r && a) << c.range << " " << c.address;
    EXPECT_EQ(r->contains(*a), c.inside) << c.range << " " << c.address;
  }
  for (const char* bad : {"", "10.0.0.0/33", "10.0.0/24", "10.0.0.0/", "10.0.0.0/2a", "::/129", "010.0.0.1",
                          "10.0.0.1 ", "10.0.0.0/24/1", "fe80::1%eth0", "unknown",
                          "1111:2222:3333:4444:5555:6666:7777:8888:9999:aaaa"})
    EXPECT_FALSE(parse_ip_range(bad)) << bad;
}

TEST(SecuritySnapshot, AccessLists) {
  test::LogCapture logs;
  struct Case {
    Json entries;
    const char* address;
    AccessVerdict verdict;
  };
  const Json none = Json::array();
  const std::vector<Case> cases = {
      {none, "10.0.0.1", AccessVerdict::allowed},
      {none, "not an address", AccessVerdict::allowed},
      {Json::array({entry("10.0.0.5", "10.0.0.0/24", "blacklist")}), "10.0.0.77", AccessVerdict::blacklisted},
      {Json::array({entry("10.0.0.5", nullptr, "blacklist")}), "10.0.0.6", AccessVerdict::allowed},
      {Json::array({entry("10.0.0.7", "10.0.0.7/24", "blacklist")}), "10.0.0.9", AccessVerdict::blacklisted},
      {Json::array({entry("10.0.0.5", nullptr, "whitelist")}), "10.0.0.6", AccessVerdict::not_whitelisted},
      {Json::array({entry("10.0.0.5", nullptr, "whitelist")}), "10.0.0.5", AccessVerdict::allowed},
      // An unparsable address: refused only where an allow list exists.
      {Json::array({entry("10.0.0.5", nullptr, "whitelist")}), "unknown", AccessVerdict::not_whitelisted},
      {Json::array({entry("10.0.0.5", nullptr, "blacklist")}), "unknown", AccessVerdict::allowed},
      {Json::array({entry("::1", "::/0", "blacklist")}), "10.0.0.1", AccessVerdict::allowed},
      {Json::array({entry("x", "not a range", "blacklist")}), "10.0.0.1", AccessVerdict::allowed},
      // The deny list goes first.
      {Json::array({entry("10.0.0.5", nullptr, "whitelist"), entry("10.0.0.5", nullptr, "blacklist")}), "10.0.0.5",
       AccessVerdict::blacklisted},
  };
  for (const auto& c : cases) {
    auto s = build_security_snapshot(c.entries, Json::array(), log());
    EXPECT_EQ(check_ip_access(*s, c.address, log()), c.verdict) << c.entries.dump() << " " << c.address;
  }
  EXPECT_TRUE(logs.contains("Неверный IP адрес: unknown"));
}

TEST(SecuritySnapshot, WafRules) {
  test::LogCapture logs;
  const Json rules = Json::array({rule(1, "(unclosed", "all"),  // stored bad pattern: skipped
                                  rule(2, "^/watch", "url", "log", 9), rule(3, "/watch|/admin", "url", "block", 5),
                                  rule(4, "evil-agent", "headers"), rule(5, "drop\\s+table", "body"),
                                  rule(6, "anything", "cookies")});
  auto s = build_security_snapshot(Json::array(), rules, log());
  EXPECT_TRUE(logs.contains("Неверный regex паттерн в WAF правиле 1: (unclosed"));
  ASSERT_EQ(s->rules.size(), 5u);

  FixedHeaders plain(Json{{"User-Agent", "curl/8"}, {"Host", "x"}});
  FixedHeaders evil(Json{{"User-Agent", "EVIL-Agent/1"}});
  std::string scratch;
  auto check = [&](std::string_view path, const HeaderSource& h, std::optional<std::string_view> body) {
    auto m = check_waf_rules(*s, path, h, body, scratch, 0, log());
    return m ? m->id : 0;
  };
  struct Case {
    const char* path;
    const HeaderSource* headers;
    std::optional<std::string_view> body;
    int64_t rule;
  };
  const std::vector<Case> cases = {
      {"/Watch/x", &plain, std::nullopt, 2},  // the higher priority decides, though it only logs
      {"/ADMIN", &plain, std::nullopt, 3},    // ignoring case
      {"/x", &evil, std::nullopt, 4},
      {"/x", &plain, "1; DROP  TABLE users", 5},
      {"/x", &plain, std::nullopt, 0},  // no body (a GET): body rules never match
      {"/x", &plain, "", 0},
      {"/anything", &plain, "anything", 0},  // an unknown location never matches
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.path, *c.headers, c.body), c.rule) << c.path;

  // The header text is made once per check, only when a rule reads headers.
  auto url_only = build_security_snapshot(Json::array(), Json::array({rule(7, "/x", "url")}), log());
  FixedHeaders counted(Json{{"A", "b"}});
  EXPECT_FALSE(check_waf_rules(*url_only, "/y", counted, std::nullopt, scratch, 0, log()));
  EXPECT_EQ(counted.calls, 0);
  auto two = build_security_snapshot(Json::array(), Json::array({rule(8, "p", "headers"), rule(9, "q", "headers")}),
                                     log());
  EXPECT_FALSE(check_waf_rules(*two, "/y", counted, std::nullopt, scratch, 0, log()));
  EXPECT_EQ(counted.calls, 1);
}

TEST(SecuritySnapshot, HeaderTextIsTheJsonObjectWithAsciiEscapes) {
  // A rule that anchors on the exact text sees names as received, ", " and ": " and \u escapes.
  const std::string text = py_json_dumps(Json{{"X-Name", "Jos\u00e9"}, {"Accept", "*/*"}});
  ASSERT_EQ(text, R"({"X-Name": "Jos\u00e9", "Accept": "*/*"})");
  auto s = build_security_snapshot(
      Json::array(), Json::array({rule(1, R"(^\{"X-Name": "Jos\\u00e9", "Accept": "\*/\*"\}$)", "headers")}), log());
  FixedHeaders h(Json{{"X-Name", "Jos\u00e9"}, {"Accept", "*/*"}});
  std::string scratch;
  EXPECT_TRUE(check_waf_rules(*s, "/", h, std::nullopt, scratch, 0, log()));
}

TEST(SecuritySnapshot, BacktrackingPatternEndsAsNoMatch) {
  test::LogCapture logs;
  auto s = build_security_snapshot(Json::array(), Json::array({rule(1, "(a+)+$", "body"), rule(2, "(x+x+)+y", "body")}),
                                   log());
  const std::string as(64 * 1024, 'a');
  std::string evil(64 * 1024, 'x');
  FixedHeaders h(Json::object());
  std::string scratch;
  const auto t0 = std::chrono::steady_clock::now();
  // Either answer will do for the first (a match, or the limit's no match): it must answer.
  (void)check_waf_rules(*s, "/", h, as, scratch, 0, log());
  EXPECT_FALSE(check_waf_rules(*s, "/", h, evil, scratch, 0, log()));
  EXPECT_FALSE(check_waf_rules(*s, "/", h, evil, scratch, 1, log()));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::seconds(5));  // bounded by the matcher's limit, not exponential
  // One warning per rule a minute.
  const std::string text = logs.text();
  std::size_t n = 0;
  for (std::size_t p = text.find("WAF правило 2"); p != std::string::npos; p = text.find("WAF правило 2", p + 1)) ++n;
  EXPECT_EQ(n, 1u);
}

TEST(SecurityManagerBlocks, TemporaryBlocksExpireAndSweep) {
  test::LogCapture logs;
  auto clock = std::make_shared<ManualClock>();
  SecurityManager m(clock);
  m.unblock_ip("10.0.0.1");
  EXPECT_FALSE(m.is_ip_blocked("10.0.0.1"));
  // No database: the event write fails, the block stays.
  auto r = m.block_ip_temporarily("10.0.0.1", 120);
  EXPECT_EQ(r["success"], true);
  EXPECT_TRUE(m.is_ip_blocked("10.0.0.1"));
  clock->advance(std::chrono::seconds(121));
  EXPECT_FALSE(m.is_ip_blocked("10.0.0.1"));  // expired reads as unblocked
  m.sweep_blocks();
  EXPECT_TRUE(logs.contains("IP 10.0.0.1 разблокирован автоматически"));
  m.block_ip_temporarily("10.0.0.2", 60);
  m.unblock_ip("10.0.0.2");
  EXPECT_FALSE(m.is_ip_blocked("10.0.0.2"));
}

// The block table through many sets, removals and sweeps against a plain map, with a small cap:
// the same blocks with the same ends, and when full the block that ends first goes.
TEST(SecurityManagerBlocks, TableAgreesWithAPlainMapAtAndBelowTheCap) {
  bool any = false;
  TemporaryBlocks blocks([&](bool b) { any = b; });
  std::map<std::string, double> model;
  std::vector<std::string> pool;
  for (int i = 0; i < 150; ++i) pool.push_back("10.0." + std::to_string(i / 7) + "." + std::to_string(i));
  for (int i = 0; i < 50; ++i) pool.push_back("2001:db8:85a3::8a2e:370:" + std::to_string(7000 + i));
  constexpr std::size_t kCap = 64;
  std::mt19937 rng(7);
  double now = 1000;
  for (int step = 0; step < 20000; ++step) {
    const std::string& address = pool[rng() % pool.size()];
    const unsigned op = rng() % 20;
    if (op < 12) {
      const double until = now + static_cast<double>(rng() % 600) + step * 1e-6;  // ends never tie
      if (!model.count(address) && model.size() >= kCap) {
        auto first = model.begin();
        for (auto it = model.begin(); it != model.end(); ++it)
          if (it->second < first->second) first = it;
        model.erase(first);
      }
      model[address] = until;
      blocks.set(address, until, kCap);
    } else if (op < 18) {
      ASSERT_EQ(blocks.erase(address), model.erase(address) > 0);
    } else {
      now += static_cast<double>(rng() % 120);
      std::vector<std::string> expected;
      for (auto it = model.begin(); it != model.end();)
        if (it->second <= now) {
          expected.push_back(it->first);
          it = model.erase(it);
        } else {
          ++it;
        }
      auto lifted = blocks.sweep(now);
      std::sort(lifted.begin(), lifted.end());
      ASSERT_EQ(lifted, expected);
    }
    const BlockTable& t = blocks.read();
    ASSERT_EQ(t.size(), model.size());
    if (!model.empty()) ASSERT_TRUE(any);
    if (step % 500 == 0 || t.empty()) {
      ASSERT_EQ(any, !model.empty());
      for (const auto& a : pool) {
        const auto m = model.find(a);
        ASSERT_EQ(t.find(a), m == model.end() ? std::nullopt : std::optional<double>(m->second)) << a;
      }
    }
  }
}

// Lists and rules republished while request threads check them, blocks are set (by the routes'
// operation and by critical events) and lifted, the sweep runs and the clock moves: every check
// sees one whole snapshot, and the block table stays consistent (run under ThreadSanitizer).
TEST(SecurityManagerConcurrency, RulesChangeWhileBlocksAreSetAndTheSweepRuns) {
  test::LogCapture logs;
  auto clock = std::make_shared<ManualClock>();
  SecurityManager m(clock);
  // A: 10.1.0.0/16 denied, a body rule that blocks; B: only 10.2.0.1 allowed, a path rule that logs.
  const auto a = build_security_snapshot(Json::array({entry("10.1.0.0", "10.1.0.0/16", "blacklist")}),
                                         Json::array({rule(1, "evil[0-9]+", "body")}), log());
  const auto b = build_security_snapshot(Json::array({entry("10.2.0.1", nullptr, "whitelist")}),
                                         Json::array({rule(2, "^/admin-x", "url", "log")}), log());
  m.publish(a);

  constexpr int kRounds = 400;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, checks{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      const FixedHeaders headers(Json{{"Host", "x"}});
      for (int i = 0; !done.load(std::memory_order_relaxed) || i < 50; ++i) {
        const std::string address = "10.1.0." + std::to_string((i + t) % 250);
        const AccessVerdict access = m.check_ip_access(address);
        // The match's views belong to the snapshot this thread read: copied at once.
        const auto match = m.check_waf_rules("/p", headers, std::string_view("x evil42 y"));
        const std::string name = match ? std::string(match->name) : "";
        if (access != AccessVerdict::blacklisted && access != AccessVerdict::not_whitelisted) ++torn;
        if (match ? name != "r1" || match->action != "block" : false) ++torn;
        if (!m.anything_in_force()) ++torn;  // both snapshots hold entries and rules
        (void)m.is_ip_blocked("10.9.0." + std::to_string(i % 16));
        (void)m.is_ip_blocked("10.8.0." + std::to_string(i % 16));
        checks.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) m.publish(i % 2 ? a : b);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      const std::string address = "10.9.0." + std::to_string(i % 16);
      m.block_ip_temporarily(address, 30);
      if (i % 3 == 0) m.unblock_ip(address);
      m.report_event(SecurityEventInput{"waf_rule_triggered", "10.8.0." + std::to_string(i % 16), "critical",
                                        std::nullopt, std::nullopt, std::nullopt, std::nullopt, Json()});
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      clock->advance(std::chrono::seconds(7));
      m.sweep_blocks();
    }
  });
  for (std::size_t i = 3; i < threads.size(); ++i) threads[i].join();
  done = true;
  for (int t = 0; t < 3; ++t) threads[t].join();
  m.flush_events();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(checks.load(), 0);
  // Every block ends: after the longest one the sweep leaves none.
  clock->advance(std::chrono::seconds(SecurityManager::kAutoBlockSeconds + 1));
  m.sweep_blocks();
  for (int i = 0; i < 16; ++i) {
    EXPECT_FALSE(m.is_ip_blocked("10.9.0." + std::to_string(i)));
    EXPECT_FALSE(m.is_ip_blocked("10.8.0." + std::to_string(i)));
  }
  // A block set now still takes effect.
  m.block_ip_temporarily("10.9.0.1", 30);
  EXPECT_TRUE(m.is_ip_blocked("10.9.0.1"));
}

}  // namespace
}  // namespace qv::security
