/*
 * Tests LoadBalancer by joining successive choices into short strings such as "abca" and comparing
 * them with worked-out sequences. Pool builds endpoint records and the candidates that point into
 * them, and picks calls choose_endpoint repeatedly. The tests then read the state kept per service
 * (round-robin index, connection counts, current weights) through get_statistics and
 * get_load_distribution. That state carries over between calls, so the order of calls inside a
 * test matters and independent checks start with a new balancer. The sticky-session tests add a
 * SessionManager driven by a ManualClock.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/routing/load_balancer.hpp"
#include "gateway/routing/session_manager.hpp"
#include "kernel/clock.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace qv::gateway {
namespace {

using namespace std::chrono_literals;

// Endpoints "<name>:80" built from JSON maps, with the health status a registry copy would carry.
struct Pool {
  std::vector<EndpointRecord> records;
  // Each candidate holds a pointer into records. Moving a Pool keeps the vector's buffer and so
  // the pointers; a copy's candidates would still point into the source's records.
  std::vector<BalancerCandidate> candidates;
  std::vector<std::string> statuses;  // kept alive for the string_views

  // Fills records completely before taking addresses, since a vector that grows moves its
  // elements. Health is matched to endpoints by position, and the list may be shorter than the
  // endpoints.
  explicit Pool(const std::vector<Json>& endpoints, std::vector<std::string> health = {}) : statuses(std::move(health)) {
    records.reserve(endpoints.size());
    for (const auto& e : endpoints) records.push_back(EndpointRecord::from_json(e));
    for (std::size_t i = 0; i < records.size(); ++i) {
      BalancerCandidate c{&records[i], std::nullopt};
      // A missing or empty status leaves nullopt, so the candidate carries no health information
      // at all.
      if (i < statuses.size() && !statuses[i].empty()) c.health_status = statuses[i];
      candidates.push_back(c);
    }
  }
  // Sets no weight field, so weighted tests on these pools supply a weights map keyed by
  // "host:port" or count on the default weight of 1.
  static Pool hosts(const std::vector<std::string>& names, std::vector<std::string> health = {}) {
    std::vector<Json> eps;
    for (const auto& n : names) eps.push_back(Json{{"host", n}, {"port", 80}});
    return Pool(eps, std::move(health));
  }
  std::span<const BalancerCandidate> span() const { return candidates; }
  std::string host(std::optional<std::size_t> i) const { return i ? records[*i].host : "<none>"; }
};

// Joins the hosts of count successive choices. It passes neither a client address nor a session,
// so ip_hash falls back to round robin here. The balancer's state moves on even when a test
// ignores the returned string.
std::string picks(LoadBalancer& lb, const Pool& pool, int count, const std::string& service = "svc",
                  const Json* service_config = nullptr, const std::optional<std::string>& algorithm = std::nullopt) {
  std::string out;
  for (int i = 0; i < count; ++i)
    out += pool.host(lb.choose_endpoint(service, pool.span(), algorithm, std::nullopt, service_config));
  return out;
}

TEST(LoadBalancer, RoundRobinKeepsItsIndexAcrossListChanges) {
  LoadBalancer lb(Json::object());
  auto three = Pool::hosts({"a", "b", "c"});
  auto two = Pool::hosts({"a", "b"});
  EXPECT_EQ(picks(lb, three, 4), "abca");
  // The stored index (1) is taken modulo the new length.
  EXPECT_EQ(picks(lb, two, 3), "bab");
  // From index 1 over two endpoints the picks use 1, 0, 1 and leave 0. The index is stored already
  // reduced; a plain counter would read 7 after these seven picks.
  EXPECT_EQ(lb.get_statistics("svc")["round_robin_index"], 0);
  // Another service has its own index.
  EXPECT_EQ(picks(lb, three, 1, "other"), "a");
}

TEST(LoadBalancer, LeastConnectionsTakesTheEarliestOnTies) {
  struct Case {
    std::vector<int> counts;
    std::string want;
  };
  // In {2,0,0} b and c tie at 0 and b comes first; in {0,5,0} a and c tie and a comes first.
  const std::vector<Case> cases = {{{2, 0, 0}, "b"}, {{1, 1, 1}, "a"}, {{3, 1, 2}, "b"}, {{0, 5, 0}, "a"}};
  for (const auto& c : cases) {
    // A new balancer per case, because counts raised for one case would add to those of the next.
    LoadBalancer lb(Json{{"default_algorithm", "least_connections"}});
    auto pool = Pool::hosts({"a", "b", "c"});
    for (std::size_t i = 0; i < c.counts.size(); ++i)
      for (int k = 0; k < c.counts[i]; ++k) lb.increment_connections("svc", pool.records[i].key);
    EXPECT_EQ(picks(lb, pool, 1), c.want) << ::testing::PrintToString(c.counts);
  }
  LoadBalancer lb(Json::object());
  lb.decrement_connections("svc", "a:80");  // no count: nothing happens
  lb.increment_connections("svc", "a:80");
  lb.decrement_connections("svc", "a:80");
  lb.decrement_connections("svc", "a:80");  // never below 0
  // The entry stays in the table at 0 after the last decrement instead of being removed.
  EXPECT_EQ(lb.get_statistics("svc")["connection_counts"], Json::parse(R"({"a:80":0})"));
}

// The same weights 5, 1, 1 arrive by three routes and must give the same sequence, so the source
// of a weight has no influence on the order.
TEST(LoadBalancer, WeightedRoundRobinSequenceFromEachWeightSource) {
  const Json weights = {{"a:80", 5}, {"b:80", 1}, {"c:80", 1}};
  // Adjacent literals join into 21 picks, three rounds of 5+1+1 = 7. Each round has five a's, one
  // b and one c, but the first round's order differs from the two that follow, so a test of one
  // round would not pin the steady order.
  const std::string want = "aabacaa" "abacaaa" "abacaaa";
  {  // weights from the settings
    LoadBalancer lb(Json{{"services", {{"svc", {{"algorithm", "weighted_round_robin"}, {"weights", weights}}}}}});
    EXPECT_EQ(picks(lb, Pool::hosts({"a", "b", "c"}), 21), want);
  }
  {  // weights from the service's metadata override
    LoadBalancer lb(Json::object());
    Json meta = {{"load_balancing", {{"algorithm", "weighted_round_robin"}, {"weights", weights}}}};
    EXPECT_EQ(picks(lb, Pool::hosts({"a", "b", "c"}), 21, "svc", &meta), want);
  }
  {  // no weight map: each endpoint's own weight field
    LoadBalancer lb(Json{{"default_algorithm", "weighted_round_robin"}});
    // c has no weight field and counts as 1, which makes the weights 5, 1, 1 again.
    Pool pool(std::vector<Json>{Json{{"host", "a"}, {"weight", 5}}, Json{{"host", "b"}, {"weight", 1}}, Json{{"host", "c"}}});
    EXPECT_EQ(picks(lb, pool, 21), want);
  }
}

TEST(LoadBalancer, WeightedRoundRobinSharesPerBlock) {
  LoadBalancer lb(Json{{"default_algorithm", "weighted_round_robin"},
                       {"services", {{"svc", {{"weights", {{"a:80", 1}, {"b:80", 8}, {"c:80", 6}, {"d:80", 1}}}}}}}});
  auto pool = Pool::hosts({"a", "b", "c", "d"});
  // A block is 1+8+6+1 = 16 picks. All six run on one balancer, so an error in the carried-over
  // current weights would show as a drifting share in a later block.
  for (int block = 0; block < 6; ++block) {
    std::map<char, int> share;
    for (char c : picks(lb, pool, 16)) ++share[c];
    EXPECT_EQ(share, (std::map<char, int>{{'a', 1}, {'b', 8}, {'c', 6}, {'d', 1}})) << "block " << block;
  }

  // An endpoint that joins later is served at its weight.
  LoadBalancer grow(Json{{"default_algorithm", "weighted_round_robin"}});
  Pool before(std::vector<Json>{Json{{"host", "a"}}, Json{{"host", "b"}}});
  // Leaves current weights behind for a and b, so that c joins a table already in use.
  picks(grow, before, 3);
  Pool after(std::vector<Json>{Json{{"host", "a"}}, Json{{"host", "b"}}, Json{{"host", "c"}, {"weight", 2}}});
  std::map<char, int> share;
  for (char c : picks(grow, after, 400)) ++share[c];
  // The weights are now 1, 1, 2, so 400 picks give c about 400*2/4 = 200 and a about 100. The
  // tolerance of 4 absorbs what the three earlier picks left behind.
  EXPECT_NEAR(share['c'], 200, 4);
  EXPECT_NEAR(share['a'], 100, 4);

  // New weights drop the current-weight table: the sequence starts afresh.
  LoadBalancer reset(Json{{"default_algorithm", "weighted_round_robin"}});
  auto abc = Pool::hosts({"a", "b", "c"});
  ASSERT_TRUE(reset.set_weights("svc", Json{{"a:80", 5}, {"b:80", 1}, {"c:80", 1}}));
  EXPECT_EQ(picks(reset, abc, 3), "aab");
  EXPECT_EQ(reset.get_statistics("svc")["weights"], Json::parse(R"({"a:80":6,"b:80":-3,"c:80":4})"));
  // Setting identical weights still clears the table. Without that, these picks would continue the
  // first round "aabacaa" at its fourth place and give "aca" instead of "aab".
  ASSERT_TRUE(reset.set_weights("svc", Json{{"a:80", 5}, {"b:80", 1}, {"c:80", 1}}));
  EXPECT_EQ(picks(reset, abc, 3), "aab");
}

TEST(LoadBalancer, IpHashIsStableAndFallsBackToRoundRobin) {
  LoadBalancer lb(Json{{"default_algorithm", "ip_hash"}});
  auto three = Pool::hosts({"a", "b", "c"});
  auto five = Pool::hosts({"a", "b", "c", "d", "e"});
  // MD5("service:client") as a big-endian number, modulo the number of endpoints.
  struct Case {
    std::string service, client;
    const Pool* pool;
    std::string want;
  };
  const std::vector<Case> cases = {{"svc", "10.0.0.1", &three, "b"},   {"svc", "10.0.0.1", &five, "a"},
                                   {"svc", "10.0.0.2", &five, "d"},    {"svc", "192.168.1.7", &five, "c"},
                                   {"other", "10.0.0.1", &five, "e"}};
  for (const auto& c : cases)
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(c.pool->host(lb.choose_endpoint(c.service, c.pool->span(), std::nullopt, c.client)), c.want)
          << c.service << ":" << c.client;
  // Without a client address: round robin with the service's index.
  EXPECT_EQ(picks(lb, three, 4), "abca");
  // The four fallback picks left the index at 1, and an explicit round_robin continues from there
  // with b: both routes share one index.
  EXPECT_EQ(picks(lb, three, 1, "svc", nullptr, "round_robin"), "b");
}

// The algorithm comes from the service's metadata override, then its settings entry, then
// default_algorithm, and finally round_robin. get_load_distribution with an empty list reports the
// resolved name without making a choice.
TEST(LoadBalancer, AlgorithmChoiceAndUnknownNames) {
  qv::test::LogCapture logs("DEBUG");
  LoadBalancer lb(Json{{"default_algorithm", "least_connections"}, {"services", {{"svc", {{"algorithm", "ip_hash"}}}}}});
  Json meta = {{"load_balancing", {{"algorithm", "weighted_round_robin"}}}};
  Json empty_override = {{"load_balancing", {{"algorithm", ""}}}};
  EXPECT_EQ(lb.get_load_distribution("svc", Json::array(), &meta)["algorithm"], "weighted_round_robin");
  EXPECT_EQ(lb.get_load_distribution("svc", Json::array(), &empty_override)["algorithm"], "ip_hash");
  EXPECT_EQ(lb.get_load_distribution("x", Json::array())["algorithm"], "least_connections");
  EXPECT_EQ(LoadBalancer(Json::object()).configured_algorithm("x"), "round_robin");

  auto pool = Pool::hosts({"a", "b", "c"});
  // An unknown name given with the call leads to round_robin, not back to the ip_hash configured
  // for svc.
  EXPECT_EQ(picks(lb, pool, 4, "svc", nullptr, "fastest"), "abca");
  EXPECT_TRUE(logs.contains("Unknown algorithm fastest, using round_robin"));

  EXPECT_FALSE(lb.set_algorithm("svc", "fastest"));
  EXPECT_TRUE(logs.contains("Invalid algorithm: fastest"));
  // The service had no settings entry before; a successful set_algorithm creates one holding just
  // the algorithm.
  EXPECT_TRUE(lb.set_algorithm("new", "random"));
  EXPECT_EQ(lb.settings()["services"]["new"], Json::parse(R"({"algorithm":"random"})"));
  EXPECT_TRUE(logs.contains("Algorithm set for service new: random"));
}

TEST(LoadBalancer, UnhealthyEndpointsAreSkippedUnlessAllAre) {
  LoadBalancer lb(Json::object());
  auto some = Pool::hosts({"a", "b", "c"}, {"unhealthy", "healthy", ""});
  // The index runs over the usable endpoints b and c, not over the whole list: 0 is b, 1 is c. c
  // has no status and still counts as usable.
  EXPECT_EQ(picks(lb, some, 4), "bcbc");
  LoadBalancer lb2(Json::object());
  auto all = Pool::hosts({"a", "b", "c"}, {"unhealthy", "unhealthy", "unhealthy"});
  // With no usable endpoint left the whole list is used again, so a choice is still made. Only an
  // empty list gives no choice.
  EXPECT_EQ(picks(lb2, all, 4), "abca");
  Pool empty(std::vector<Json>{});
  EXPECT_FALSE(lb2.choose_endpoint("svc", empty.span()));
}

// The weight "x" is not a number, so the weighted choice fails and is logged. The fallback still
// returns an endpoint but writes no session binding, so s1 is not tied to an endpoint picked by an
// error path.
TEST(LoadBalancer, BadWeightFallsBackToFirstUsableWithoutBinding) {
  qv::test::LogCapture logs("DEBUG");
  auto clock = std::make_shared<ManualClock>();
  SessionManager sessions(Json::object(), clock);
  LoadBalancer lb(Json{{"services", {{"svc", {{"algorithm", "weighted_round_robin"}, {"weights", {{"b:80", "x"}}}}}}}});
  // a comes first but is unhealthy, which tells the first usable endpoint (b) from the first in
  // the list.
  auto pool = Pool::hosts({"a", "b"}, {"unhealthy", ""});
  EXPECT_EQ(pool.host(lb.choose_endpoint("svc", pool.span(), std::nullopt, std::nullopt, nullptr, "s1", &sessions)), "b");
  EXPECT_EQ(sessions.session_count(), 0u);
  EXPECT_TRUE(logs.contains("Error in load balancing"));
}

TEST(LoadBalancer, StickyBindingWinsThenMovesWhenItsEndpointIsUnhealthy) {
  qv::test::LogCapture logs("DEBUG");
  auto clock = std::make_shared<ManualClock>();
  // The lifetime of 100 s is shorter than the 180 s the loop below advances. Without extension s1
  // would be expired at 120 s and the next choice would go to b.
  SessionManager sessions(Json{{"default_lifetime", 100}}, clock);
  LoadBalancer lb(Json::object());
  auto pool = Pool::hosts({"a", "b", "c"});
  auto choose = [&](const Pool& p, const std::string& sid) {
    return p.host(lb.choose_endpoint("svc", p.span(), std::nullopt, std::nullopt, nullptr, sid, &sessions));
  };
  EXPECT_EQ(choose(pool, "s1"), "a");
  EXPECT_EQ(sessions.get_endpoint_for_session("s1", "svc"), "a:80");
  // The binding wins over round robin and leaves the index alone.
  for (int i = 0; i < 3; ++i) {
    clock->advance(60s);  // each hit extends the session by its lifetime
    EXPECT_EQ(choose(pool, "s1"), "a");
  }
  // Only the first choice for s1 used round robin; the three bound hits did not. s2 therefore gets
  // index 1, which is b.
  EXPECT_EQ(lb.get_statistics("svc")["round_robin_index"], 1);
  EXPECT_EQ(choose(pool, "s2"), "b");

  auto a_down = Pool::hosts({"a", "b", "c"}, {"unhealthy", "healthy", "healthy"});
  // Index 2 over the two usable endpoints: b.
  EXPECT_EQ(choose(a_down, "s1"), "b");
  EXPECT_TRUE(logs.contains("Sticky session endpoint unavailable, selecting new endpoint"));
  EXPECT_EQ(sessions.get_endpoint_for_session("s1", "svc"), "b:80");
  EXPECT_EQ(sessions.get_sessions_for_endpoint("svc", "a:80"), std::vector<std::string>{});
  // Rebinding removes s1 from a's list and appends it to b's, behind s2, which was bound there
  // earlier.
  EXPECT_EQ(sessions.get_sessions_for_endpoint("svc", "b:80"), (std::vector<std::string>{"s2", "s1"}));
  // Round robin would now give c (index 1 of b and c), so b shows that the new binding is in
  // force.
  EXPECT_EQ(choose(a_down, "s1"), "b");
}

// With sessions disabled a binding is written but not used for the choice: the picks go "aba"
// where a binding that won would give "aaa". Each pick rebinds, so the last one, a, is what the
// lookup returns.
TEST(LoadBalancer, DisabledSessionsStillBind) {
  auto clock = std::make_shared<ManualClock>();
  SessionManager sessions(Json{{"enabled", false}}, clock);
  LoadBalancer lb(Json::object());
  auto pool = Pool::hosts({"a", "b"});
  std::string got;
  for (int i = 0; i < 3; ++i)
    got += pool.host(lb.choose_endpoint("svc", pool.span(), std::nullopt, std::nullopt, nullptr, "s", &sessions));
  EXPECT_EQ(got, "aba");
  EXPECT_EQ(sessions.get_endpoint_for_session("s", "svc"), "a:80");
}

TEST(LoadBalancer, StatisticsAndDistributionViews) {
  LoadBalancer lb(Json{{"services", {{"w", {{"algorithm", "weighted_round_robin"}, {"weights", {{"a:80", 3}}}}}}}});
  auto pool = Pool::hosts({"a", "b"});
  picks(lb, pool, 2, "rr");
  picks(lb, pool, 1, "w");
  lb.increment_connections("lc", "b:80");
  lb.increment_connections("lc", "a:80");
  lb.increment_connections("lc", "b:80");
  // Without a service name the report covers rr and lc but not w, which has made only weighted
  // picks. lc is listed although it has only had connections counted.
  EXPECT_EQ(lb.get_statistics(), Json::parse(R"({
    "algorithms": {"rr": "round_robin", "lc": "round_robin"},
    "connection_counts": {"rr": {}, "lc": {"b:80": 2, "a:80": 1}},
    "round_robin_indices": {"rr": 0, "lc": 0},
    "weights": {"rr": {}, "lc": {}}})"));
  // With a name, "weights" holds that service's current-weight table, not the configured weights:
  // a is configured as 3 and reads 2 after one pick.
  EXPECT_EQ(lb.get_statistics("w"), Json::parse(R"({"algorithms": {}, "connection_counts": {},
    "round_robin_indices": {}, "weights": {"a:80": 2, "b:80": 2}, "algorithm": "weighted_round_robin",
    "round_robin_index": 0})"));

  lb.increment_connections("w", "b:80");
  Json eps = Json::parse(R"([{"host":"a","port":80,"health":{"status":"healthy"}},
                             {"host":"b","port":80,"health":{"status":"unhealthy"}},
                             {"port":9}])");
  // The entry without a host gets the key ":9". Having no health it reads "unknown" and still
  // counts as healthy, hence 2 of 3. It has no current weight yet, so its plain weight 1 is shown.
  EXPECT_EQ(lb.get_load_distribution("w", eps), Json::parse(R"({"service_name": "w",
    "algorithm": "weighted_round_robin", "endpoints": [
      {"endpoint":"a:80","host":"a","port":80,"health":"healthy","weight":3,"connections":0,"current_weight":2},
      {"endpoint":"b:80","host":"b","port":80,"health":"unhealthy","weight":1,"connections":1,"current_weight":2},
      {"endpoint":":9","host":"","port":9,"health":"unknown","weight":1,"connections":0,"current_weight":1}],
    "total_connections": 1, "total_endpoints": 3, "healthy_endpoints": 2})"));
}

// Io threads pick at once: every pick still takes its own step of the sequence, so the shares
// over whole rounds are exact, and connection counts that each thread raises and lowers end at 0.
TEST(LoadBalancer, ConcurrentPicksKeepExactSharesAndCounts) {
  constexpr int kThreads = 4, kRounds = 500;  // kRounds a multiple of kThreads
  auto pool = Pool::hosts({"a", "b", "c", "d"});
  struct Case {
    Json settings;
    std::map<char, int> per_round;  // shares of one round (the sum of the weights)
  };
  const std::vector<Case> cases = {
      {Json::object(), {{'a', 1}, {'b', 1}, {'c', 1}, {'d', 1}}},
      {Json{{"default_algorithm", "weighted_round_robin"},
            {"services", {{"svc", {{"weights", {{"a:80", 1}, {"b:80", 8}, {"c:80", 6}, {"d:80", 1}}}}}}}},
       {{'a', 1}, {'b', 8}, {'c', 6}, {'d', 1}}},
  };
  for (const auto& c : cases) {
    LoadBalancer lb(c.settings);
    int round = 0;
    for (const auto& [host, share] : c.per_round) round += share;
    // Sized before the threads start, and each thread writes its own slot, so the results need no
    // lock. They are read after the joins.
    std::vector<std::string> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] { got[t] = picks(lb, pool, kRounds * round / kThreads); });
    for (auto& th : threads) th.join();
    std::map<char, int> share;
    for (const auto& g : got)
      for (char h : g) ++share[h];
    std::map<char, int> want = c.per_round;  // kRounds whole rounds in all
    // For the weighted case a round is 16 picks, so each thread makes 500*16/4 = 2000 of the 8000
    // and b must get exactly 500*8 = 4000.
    for (auto& [host, n] : want) n *= kRounds;
    EXPECT_EQ(share, want) << c.settings;
  }

  LoadBalancer lb(Json{{"default_algorithm", "least_connections"}});
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      // The statistics call reads the counts while other threads change them. choose_endpoint adds
      // no connection itself; otherwise the one decrement per pass would not bring the counts back
      // to 0.
      for (int i = 0; i < kRounds; ++i) {
        const auto at = lb.choose_endpoint("svc", pool.span());
        ASSERT_TRUE(at);
        const std::string& key = pool.records[*at].key;
        lb.increment_connections("svc", key);
        lb.get_statistics("svc");
        lb.decrement_connections("svc", key);
      }
    });
  for (auto& th : threads) th.join();
  const Json counts = lb.get_statistics("svc")["connection_counts"];
  // Guards the loop below, which would pass without checking anything if no counts had been
  // recorded.
  EXPECT_FALSE(counts.empty());
  for (const auto& [key, n] : counts.items()) EXPECT_EQ(n, 0) << key;
}

}  // namespace
}  // namespace qv::gateway
