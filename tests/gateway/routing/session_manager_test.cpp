#include <gtest/gtest.h>

#include <charconv>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/routing/session_manager.hpp"
#include "http/request.hpp"
#include "kernel/clock.hpp"
#include "kernel/digest.hpp"

namespace qv::gateway {
namespace {

using namespace std::chrono_literals;
using Ids = std::vector<std::string>;

struct SessionManagerTest : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  SessionManager make(Json cfg = Json::object(), std::size_t cap = SessionManager::kDefaultMaxSessions) {
    return SessionManager(cfg, clock, std::make_shared<SeededRandomSource>(7), cap);
  }
};

TEST_F(SessionManagerTest, SessionIdFromCookieElseHeader) {
  auto sm = make(Json{{"cookie_name", "SID"}});
  struct Case {
    http::Headers headers;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {{{"Cookie", "SID=c1; other=x"}, {"X-Session-ID", "h1"}}, "c1"},
      {{{"Cookie", "SID=; other=x"}, {"X-Session-ID", "h1"}}, "h1"},
      {{{"Cookie", "QUILLVANE_SESSION=q"}, {"x-session-id", "h2"}}, "h2"},
      {{{"Cookie", "QUILLVANE_SESSION=q"}}, std::nullopt},
      {{{"X-Session-ID", ""}}, std::nullopt},
      {{{"X-Session-ID", "h3"}, {"Cookie", "SID=c3"}}, "c3"},
      {{{"x-session-id", "h4"}}, "h4"},
  };
  for (const auto& c : cases) {
    auto req = http::Request::make("GET", "/", {}, c.headers);
    EXPECT_EQ(sm.get_session_id(req), c.want);
    // The same from the fields a caller found itself.
    EXPECT_EQ(sm.session_id_of(req, req.headers.contains("Cookie"), req.headers.find("X-Session-ID")),
              c.want.value_or(""));
  }
}

TEST_F(SessionManagerTest, CreatedIdsAreHexAndDifferPerClient) {
  auto sm = make();
  const std::string a = sm.create_session_id("10.0.0.1", "ua");
  const std::string b = sm.create_session_id("10.0.0.2", "ua");
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
  EXPECT_NE(a, b);
  EXPECT_NE(a, sm.create_session_id("10.0.0.1", "other agent"));
  clock->advance(1ms);
  EXPECT_NE(a, sm.create_session_id("10.0.0.1", "ua"));
}

// The id is the first half of the hex SHA-256 of "<time>:<address>:<n>", n being the signed
// SipHash, under the manager's key, of time, address and agent joined by NUL bytes; the time
// is the Unix time as std::to_chars's shortest fixed text, with ".0" for a whole number.
TEST_F(SessionManagerTest, CreatedIdIsTheKeyedDerivationOfTimeAddressAndAgent) {
  auto sm = make();
  std::array<std::uint8_t, 16> key{};
  SeededRandomSource(7).fill(key.data(), key.size());  // the manager's first draw
  struct Case {
    std::chrono::nanoseconds advance;
    std::string address, agent;
  };
  const std::vector<Case> cases = {{0ms, "10.0.0.1", "ua"},
                                   {500ms, "::1", ""},
                                   {250ms, "10.0.0.2", std::string(300, 'x')},
                                   {125ms, "10.0.0.4", std::string(600, 'y')},
                                   {2ms, std::string(700, 'z'), "agent"},
                                   {1234567ns, "10.0.0.3", "agent/1.0"}};
  for (const auto& c : cases) {
    clock->advance(c.advance);
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, clock->unix_seconds(), std::chars_format::fixed);
    ASSERT_EQ(ec, std::errc());
    std::string time(buf, end);
    if (time.find('.') == std::string::npos) time += ".0";
    if (c.advance == 0ms) {
      EXPECT_EQ(time, "1700000000.0");
    }
    std::string material = time;
    material.push_back('\0');
    material += c.address;
    material.push_back('\0');
    material += c.agent;
    const auto n = static_cast<std::int64_t>(siphash24(key, material));
    const std::string want = sha256_hex(time + ":" + c.address + ":" + std::to_string(n)).substr(0, 32);
    EXPECT_EQ(sm.create_session_id(c.address, c.agent), want) << time;
    const auto made = sm.make_session_id(c.address, c.agent);
    EXPECT_EQ(std::string(made.begin(), made.end()), want) << time;
  }
}

// Ids written down once for a fixed key, time, address and agent: any change to how an id is
// made (time text, joining, hash input, digit text, hex) shows here, even one that the
// derivation test above would repeat.
TEST(SessionIdPins, FixedInputsGiveTheseIds) {
  using std::chrono::system_clock;
  const auto at = [](std::chrono::nanoseconds since_epoch) { return system_clock::time_point{since_epoch}; };
  struct Case {
    system_clock::time_point time;
    std::string address, agent, want;
  };
  const std::string long_agent(300, 'x');
  const std::string long_address(120, 'a');
  const std::vector<Case> cases = {
      {at(1700000000s), "10.0.0.1", "ua", "fce497cf6bb88567deb8bb9cd000fcd9"},
      {at(1700000000s + 500ms), "::1", "", "02bd744b2db4fac988924f15ebc95641"},
      {at(1700000000s + 501234567ns), "203.0.113.77", "curl/8.5.0", "342ff9af9daff64e16d70cfcf0d4b56a"},
      {at(1765800000s + 123456us), "2001:db8::1234:5678:9abc:def0", long_agent, "15cdee914ce304ea3bdee16539799125"},
      {at(1765800000s + 999999999ns), long_address, "agent/1.0", "f1928e6b7aca877512f92e72d89d3c2b"},
      {at(1765800000s + 42ms), std::string(700, 'b'), long_agent, "f021d1785376c7169fe89ae3107d2fd5"},
      {at(3s + 250ms), "127.0.0.1", "x", "4878871d80fbb81c91a332a26871f9a3"},  // before 2^26 s: the general time text
      {at(8589934591s + 1ns), "127.0.0.1", "x", "e5a50c724679042f73ea80b687c1b1f0"},  // past 2^32 s: fewer fraction digits
  };
  for (const auto& c : cases) {
    SessionManager sm(Json::object(), std::make_shared<ManualClock>(c.time), std::make_shared<SeededRandomSource>(7));
    const auto made = sm.make_session_id(c.address, c.agent);
    EXPECT_EQ(std::string(made.begin(), made.end()), c.want) << c.address << " " << c.agent.size();
    EXPECT_EQ(sm.create_session_id(c.address, c.agent), c.want);
  }
}

TEST_F(SessionManagerTest, LifetimesAndCookieSettings) {
  auto sm = make(Json{{"default_lifetime", 1000}, {"services", {{"a", {{"lifetime", 600}}}, {"z", {{"lifetime", 0}}}}}});
  EXPECT_EQ(sm.get_session_lifetime("a"), 600);
  EXPECT_EQ(sm.get_session_lifetime("z"), 1000);  // 0 means the default
  EXPECT_EQ(sm.get_session_lifetime("other"), 1000);
  EXPECT_EQ(sm.get_session_lifetime(), 1000);
  EXPECT_EQ(make().get_session_lifetime(), 3600);
  EXPECT_EQ(make().cookie_config_json(), Json::parse(R"({"name":"QUILLVANE_SESSION","path":"/","domain":null,
    "secure":false,"httponly":true,"samesite":"Lax"})"));
  EXPECT_EQ(make(Json{{"cookie_domain", "ex.org"}, {"cookie_secure", true}}).cookie_config_json()["domain"], "ex.org");

  // Lifetimes are held within a century, so the cookie's Max-Age is a whole number of seconds;
  // what is no number keeps the default.
  const double century = 100 * 365.25 * 86400, nan = std::numeric_limits<double>::quiet_NaN();
  auto huge = make(Json{{"default_lifetime", 1e300}, {"services", {{"a", {{"lifetime", -1e300}}}, {"n", {{"lifetime", nan}}}}}});
  EXPECT_EQ(huge.get_session_lifetime(), century);
  EXPECT_EQ(huge.get_session_lifetime("a"), -century);
  EXPECT_EQ(huge.get_session_lifetime("n"), century);
  EXPECT_EQ(make(Json{{"default_lifetime", nan}}).get_session_lifetime(), 3600);
  EXPECT_EQ(make(Json{{"default_lifetime", "60"}}).get_session_lifetime(), 3600);
}

TEST_F(SessionManagerTest, BindingSetsOneExpiryForTheWholeSession) {
  auto sm = make(Json{{"services", {{"a", {{"lifetime", 600}}}}}});
  sm.bind_session_to_endpoint("s", "b", "h:2", sm.get_session_lifetime("b"));  // 3600
  sm.bind_session_to_endpoint("s", "a", "h:1", sm.get_session_lifetime("a"));  // now the whole session: 600
  clock->advance(599s);
  EXPECT_TRUE(sm.is_session_valid("s"));
  EXPECT_EQ(sm.get_endpoint_for_session("s", "b"), "h:2");
  clock->advance(2s);
  EXPECT_FALSE(sm.is_session_valid("s"));
  // The lookup drops the expired record at once, before any sweep is due.
  EXPECT_EQ(sm.get_endpoint_for_session("s", "a"), std::nullopt);
  EXPECT_EQ(sm.session_count(), 0u);
  EXPECT_EQ(sm.get_sessions_for_endpoint("a", "h:1"), Ids{});

  sm.bind_session_to_endpoint("t", "a", "h:1", 10);
  clock->advance(9s);
  sm.extend_session("t", 10);
  sm.extend_session("unknown");
  clock->advance(9s);
  EXPECT_TRUE(sm.is_session_valid("t"));
  sm.remove_session("t");
  EXPECT_FALSE(sm.is_session_valid("t"));
  EXPECT_EQ(sm.get_sessions_for_endpoint("a", "h:1"), Ids{});
}

TEST_F(SessionManagerTest, ReverseIndexFollowsRebinding) {
  auto sm = make();
  sm.bind_session_to_endpoint("s1", "a", "h:1");
  sm.bind_session_to_endpoint("s2", "a", "h:1");
  sm.bind_session_to_endpoint("s1", "a", "h:1");  // same key: no duplicate
  EXPECT_EQ(sm.get_sessions_for_endpoint("a", "h:1"), (Ids{"s1", "s2"}));
  sm.bind_session_to_endpoint("s1", "a", "h:2");
  EXPECT_EQ(sm.get_sessions_for_endpoint("a", "h:1"), Ids{"s2"});
  EXPECT_EQ(sm.get_sessions_for_endpoint("a", "h:2"), Ids{"s1"});
  EXPECT_EQ(sm.get_session_count_for_endpoint("a", "h:2"), 1u);
  EXPECT_EQ(sm.get_endpoint_for_session("s1", "a"), "h:2");
  EXPECT_EQ(sm.get_endpoint_for_session("s1", "other"), std::nullopt);
}

TEST_F(SessionManagerTest, ExpiredRecordsStayUntilTheSweepIsDue) {
  auto sm = make();
  sm.bind_session_to_endpoint("old1", "a", "h:1", 10);
  sm.bind_session_to_endpoint("old2", "a", "h:1", 10);
  sm.bind_session_to_endpoint("live", "a", "h:1", 1000);
  clock->advance(299s);
  EXPECT_EQ(sm.get_session_count_for_endpoint("a", "h:1"), 3u);  // sweep not due yet
  clock->advance(1s);
  EXPECT_EQ(sm.get_session_count_for_endpoint("a", "h:1"), 1u);
  EXPECT_EQ(sm.session_count(), 1u);
  EXPECT_EQ(sm.get_sessions_for_endpoint("a", "h:1"), Ids{"live"});
}

TEST_F(SessionManagerTest, RecordsAreCappedOldestFirst) {
  auto sm = make(Json::object(), 3);
  for (const char* id : {"s1", "s2", "s3"}) sm.bind_session_to_endpoint(id, "a", "h:1");
  sm.bind_session_to_endpoint("s1", "b", "h:9");  // an existing record: nothing evicted
  EXPECT_EQ(sm.session_count(), 3u);
  sm.bind_session_to_endpoint("s4", "a", "h:2");
  EXPECT_EQ(sm.session_count(), 3u);
  EXPECT_FALSE(sm.is_session_valid("s1"));
  EXPECT_EQ(sm.get_sessions_for_endpoint("a", "h:1"), (Ids{"s2", "s3"}));
  EXPECT_EQ(sm.get_sessions_for_endpoint("b", "h:9"), Ids{});
  for (const char* id : {"s2", "s3", "s4"}) EXPECT_TRUE(sm.is_session_valid(id)) << id;

  // Many clients without a cookie: memory stays bounded.
  auto many = make(Json::object(), 100);
  for (int i = 0; i < 1000; ++i) many.bind_session_to_endpoint("x" + std::to_string(i), "a", "h:1");
  EXPECT_EQ(many.session_count(), 100u);
  EXPECT_EQ(many.get_session_count_for_endpoint("a", "h:1"), 100u);
  EXPECT_TRUE(many.is_session_valid("x999"));
  EXPECT_FALSE(many.is_session_valid("x899"));

  // A large full table drops about its oldest records: every one of the newest quarter lives,
  // none of the first fill does.
  constexpr int kCap = 8192;
  auto large = make(Json::object(), kCap);
  for (int i = 0; i < 3 * kCap; ++i) large.bind_session_to_endpoint("y" + std::to_string(i), "a", "h:1");
  EXPECT_EQ(large.session_count(), std::size_t(kCap));
  EXPECT_EQ(large.get_session_count_for_endpoint("a", "h:1"), std::size_t(kCap));
  int newest_gone = 0, first_kept = 0;
  for (int i = 3 * kCap - kCap / 4; i < 3 * kCap; ++i) newest_gone += !large.is_session_valid("y" + std::to_string(i));
  for (int i = 0; i < kCap; ++i) first_kept += large.is_session_valid("y" + std::to_string(i));
  EXPECT_EQ(newest_gone, 0);
  EXPECT_EQ(first_kept, 0);
}

// Io threads bind, look up and drop their own sessions at once, with and without the cap
// pressing: each finds its own bindings, and the records, the per-endpoint lists and the count
// agree.
TEST_F(SessionManagerTest, ConcurrentBindingsLookupsAndEvictions) {
  constexpr int kThreads = 4, kPerThread = 400;
  struct Case {
    std::size_t cap;
    bool remove_even;  // each thread removes every other session it bound
    std::size_t min_left, max_left;  // at the cap, one insert per thread may pass it at once
    int per_thread = kPerThread;
  };
  // The last: a table large enough that each shard gives up its own oldest records.
  const std::vector<Case> cases = {
      {SessionManager::kDefaultMaxSessions, true, kThreads * kPerThread / 2, kThreads * kPerThread / 2},
      {100, false, 100, 100 + kThreads - 1},
      {8192, false, 8192, 8192 + kThreads - 1, 4000}};
  for (const auto& c : cases) {
    auto sm = make(Json::object(), c.cap);
    const bool capped = c.cap < std::size_t(kThreads) * c.per_thread;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        const std::string key = "h:" + std::to_string(t);
        for (int i = 0; i < c.per_thread; ++i) {
          const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
          sm.bind_session_to_endpoint(id, "a", key);
          // At the cap another thread may already have evicted it.
          if (!capped && sm.get_endpoint_for_session(id, "a") != key) ++wrong[t];
          sm.extend_session(id);
          if (c.remove_even && i % 2 == 0) sm.remove_session(id);
        }
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
    std::size_t listed = 0;
    for (int t = 0; t < kThreads; ++t) {
      const Ids ids = sm.get_sessions_for_endpoint("a", "h:" + std::to_string(t));
      EXPECT_EQ(sm.get_session_count_for_endpoint("a", "h:" + std::to_string(t)), ids.size());
      // One thread's ids keep the order it bound them in.
      auto number = [](const std::string& id) { return std::stoi(id.substr(id.find('-') + 1)); };
      for (std::size_t j = 1; j < ids.size(); ++j) EXPECT_LT(number(ids[j - 1]), number(ids[j]));
      for (const auto& id : ids) EXPECT_TRUE(sm.is_session_valid(id)) << id;
      listed += ids.size();
    }
    EXPECT_EQ(listed, sm.session_count());
    EXPECT_GE(sm.session_count(), c.min_left);
    EXPECT_LE(sm.session_count(), c.max_left);
  }
}

}  // namespace
}  // namespace qv::gateway
