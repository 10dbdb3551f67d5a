// The database endpoint rate limiter: the path categories, the client key (session user, API key,
// address), sliding windows on a manual clock, the configuration's floors, the bounded store,
// and admissions from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http/app.hpp"
#include "http/session.hpp"
#include "kernel/clock.hpp"
#include "ops/db_endpoint_rate_limiter.hpp"

namespace qv::ops {
namespace {

using namespace std::chrono_literals;

// The rows probe the edges of the patterns. A trailing slash turns db/query from db_sql into
// db_external, a row path with one more segment or an empty table name falls back to db_admin, and
// a database id must be all digits: 12 matches, 12x does not. GET, HEAD and OPTIONS have no
// category on paths that have one for POST, so they are never counted.
TEST(DbEndpointRateLimiter, PathCategories) {
  struct Case {
    const char* method;
    const char* path;
    const char* category;  // "" for none
  } cases[] = {
      {"POST", "/api/v1/admin/db/sql", "db_sql"},
      {"POST", "/api/v1/db/query", "db_sql"},
      {"POST", "/api/v1/db/query/", "db_external"},
      {"POST", "/api/v1/admin/db/table/items/rows", "db_mutate"},
      {"PATCH", "/api/v1/admin/db/table/items/rows/5", "db_mutate"},
      {"DELETE", "/api/v1/admin/db/table/items/rows/5", "db_mutate"},
      {"DELETE", "/api/v1/admin/db/table/items/rows/5/x", "db_admin"},
      {"POST", "/api/v1/admin/db/table//rows", "db_admin"},
      {"POST", "/api/v1/admin/db/table/items/rowsx", "db_admin"},
      {"PUT", "/api/v1/admin/services/orders/database", "db_mutate"},
      {"POST", "/api/v1/admin/services/orders/database/setup", "db_mutate"},
      {"POST", "/api/v1/admin/services/orders/database/install", "db_mutate"},
      {"POST", "/api/v1/admin/services/orders/database/validate", "db_mutate"},
      {"POST", "/api/v1/admin/services/orders/database/drop", ""},
      {"DELETE", "/api/v1/admin/databases/12", "db_mutate"},
      {"DELETE", "/api/v1/admin/databases/12x", ""},
      {"DELETE", "/api/v1/admin/databases/", ""},
      {"POST", "/api/v1/db/transaction", "db_mutate"},
      {"POST", "/api/v1/db/transaction/begin", "db_mutate"},
      {"POST", "/api/v1/db/transaction/abc/commit", "db_mutate"},
      {"POST", "/api/v1/db/transactions", "db_external"},
      {"POST", "/api/v1/admin/db/audit", "db_admin"},
      {"POST", "/api/v1/db/anything", "db_external"},
      {"POST", "/api/base/db/tables", ""},
      {"POST", "/api/v1/dbx/query", ""},
      {"POST", "/api/module/shop/api/v1/db/query", ""},
      {"GET", "/api/v1/db/query", ""},
      {"GET", "/api/v1/admin/db/sql", ""},
      {"HEAD", "/api/v1/db/transaction/begin", ""},
      {"OPTIONS", "/api/v1/db/query", ""},
  };
  for (const auto& c : cases) {
    // The path comes first in the call, though the table lists the method first. An empty result
    // is turned into "" to match the rows without a category.
    const auto got = db_rate_category(c.path, c.method);
    EXPECT_EQ(got ? std::string(category_name(*got)) : "", c.category) << c.method << " " << c.path;
  }
}

// A web application with the limiter's hook and routes that answer 200, signed sessions on.
class DbRateLimitHook : public ::testing::Test {
 protected:
  // An empty configuration leaves the limiter at its defaults, which tests with other needs
  // replace by calling build again.
  void SetUp() override { build(Json::object()); }
  // A second call replaces the application and the limiter, so all counts start from nothing,
  // while the clock keeps its time.
  void build(const Json& config, std::size_t max_keys = DbEndpointRateLimiter::DEFAULT_MAX_KEYS) {
    app_ = std::make_unique<http::App>();
    http::SessionSettings s;
    s.secret_key = kSecret;
    app_->set_session_settings(s);
    // The registering function is not given a cap, so a test that wants a small one gets a limiter
    // made directly. config is not read on that path; the numbers passed equal the defaults.
    if (max_keys == DbEndpointRateLimiter::DEFAULT_MAX_KEYS) {
      limiter_ = register_db_rate_limit_middleware(
          [&](http::BeforeHook h) { app_->before_request(std::move(h), http::HookMode::nonblocking); }, config, clock_);
    } else {
      limiter_ = std::make_shared<DbEndpointRateLimiter>(30, 60, 60, clock_, max_keys);
      app_->before_request(db_rate_limit_hook(limiter_), http::HookMode::nonblocking);
    }
    for (const char* path : {"/api/v1/db/query", "/api/v1/db/transaction/begin", "/api/v1/admin/db/sql"})
      app_->route(path, {"GET", "POST"}, [](http::RequestContext&) { return http::Response::text("ok"); });
  }
  // Sends one request through the whole application, hook included, and gives back its status. A
  // null session sends no cookie at all, which differs from a session without a user id.
  int post(const std::string& path, const std::string& key = "", const std::string& addr = "10.0.0.1",
           const Json& session = nullptr, http::Response* reply = nullptr) {
    http::Headers h;
    if (!key.empty()) h.add("X-API-Key", key);
    // Signed with the same secret the application was given; with another one the session would
    // not be accepted.
    if (!session.is_null()) h.add("Cookie", "session=" + http::sign_session(session, kSecret));
    auto req = http::Request::make("POST", path, "{}", h);
    // No socket is involved, so the address the limiter falls back on is set by hand.
    req.remote_addr = addr;
    auto r = app_->handle(std::move(req));
    if (reply) *reply = r;
    return r.status;
  }

  static constexpr const char* kSecret = "rate-secret";
  // Time moves only when a test advances it, so the edges of a window can be hit to the
  // millisecond without sleeping. The limiter shares this same object.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<http::App> app_;
  std::shared_ptr<DbEndpointRateLimiter> limiter_;
};

TEST_F(DbRateLimitHook, WindowPerCategoryAndClient) {
  // The first 24 characters are equal to those of the "-other" key used below; the difference lies
  // wholly behind them.
  const std::string key = std::string(24, 'a') + "-first";
  ASSERT_EQ(post("/api/v1/db/query", key), 200);
  clock_->advance(10s);
  // One request at 0 s and 29 at 10 s fill the limit of 30, so the first leaves the window before
  // the rest.
  for (int i = 1; i < 30; ++i) ASSERT_EQ(post("/api/v1/db/query", key), 200) << i;
  http::Response refused;
  EXPECT_EQ(post("/api/v1/db/query", key, "10.0.0.1", nullptr, &refused), 429);
  EXPECT_EQ(Json::parse(refused.body), (Json{{"success", false},
                                             {"error", "Превышен лимит запросов к DB API. Повторите позже."},
                                             {"code", "rate_limit_exceeded"}}));
  EXPECT_EQ(refused.headers.find("Retry-After"), nullptr);
  EXPECT_EQ(post("/api/v1/db/query", std::string(24, 'a') + "-other"), 429) << "the first 24 characters decide";
  EXPECT_EQ(post("/api/v1/db/query", std::string(24, 'b')), 200) << "another key has its own window";
  EXPECT_EQ(post("/api/v1/db/query", "", "10.0.0.1"), 200) << "without a key the address counts";
  EXPECT_EQ(post("/api/v1/db/transaction/begin", key), 200) << "begin counts apart, as db_mutate";
  http::Headers none;
  auto get = http::Request::make("GET", "/api/v1/db/query", "", none);
  EXPECT_EQ(app_->handle(std::move(get)).status, 200) << "a GET is not counted";

  // Refused requests do not extend the window: once the first is older than 60 s, one passes
  // (the other 29 are 10 s younger).
  clock_->advance(30s);
  EXPECT_EQ(post("/api/v1/db/query", key), 429);
  clock_->advance(20s);
  EXPECT_EQ(post("/api/v1/db/query", key), 429) << "exactly 60 s old is still inside";
  clock_->advance(1ms);
  EXPECT_EQ(post("/api/v1/db/query", key), 200);
  // The admission at 60.001 s took the single freed place: 29 + 1 is 30 again.
  EXPECT_EQ(post("/api/v1/db/query", key), 429);
}

TEST_F(DbRateLimitHook, SignedInAdministratorCountsAsUser) {
  // The id is the string "7" here and the number 7 below; both must lead to the same client.
  const Json admin{{"authenticated", true}, {"is_admin", true}, {"user_id", "7"}};
  for (int i = 0; i < 30; ++i) ASSERT_EQ(post("/api/v1/admin/db/sql", "key-1", "10.0.0.1", admin), 200) << i;
  // The key, the address and the other session fields all differ from the loop above, so only the
  // user id can join this request to the full window.
  EXPECT_EQ(post("/api/v1/admin/db/sql", "key-2", "10.0.0.2", Json{{"user_id", 7}}), 429) << "user:7 whatever the key";
  EXPECT_EQ(post("/api/v1/admin/db/sql", "key-1"), 200) << "the key alone is another client";
  EXPECT_EQ(post("/api/v1/admin/db/sql", "key-1", "10.0.0.1", Json{{"authenticated", false}}), 200)
      << "a session without a user id: the key counts";
}

TEST_F(DbRateLimitHook, ConfigurationFloorsAndDefaults) {
  // The limits may come as numbers or as text: "2" is read as 2.
  build(Json{{"security", {{"db_rate_limit", {{"sql_per_minute", 0}, {"mutate_per_minute", "2"}, {"window_seconds", 10}}}}}});
  EXPECT_EQ(limiter_->limit_of(DbRateCategory::db_sql), 1);
  // db_external takes its limit from the sql setting and db_admin from the mutate setting, so two
  // settings cover four categories.
  EXPECT_EQ(limiter_->limit_of(DbRateCategory::db_external), 1);
  EXPECT_EQ(limiter_->limit_of(DbRateCategory::db_mutate), 2);
  EXPECT_EQ(limiter_->limit_of(DbRateCategory::db_admin), 2);
  EXPECT_EQ(post("/api/v1/db/query"), 200);
  EXPECT_EQ(post("/api/v1/db/query"), 429) << "a limit of 0 acts as 1";
  // The configured window of 10 s applies, and the extra millisecond is needed because a request
  // exactly as old as the window still counts.
  clock_->advance(10s + 1ms);
  EXPECT_EQ(post("/api/v1/db/query"), 200);
  build(Json{{"security", {{"db_rate_limit", {{"sql_per_minute", "many"}}}}}});
  // Text that is not a number gives the default of 30, not the floor of 1. The mutate setting is
  // absent and gives 60.
  EXPECT_EQ(limiter_->limit_of(DbRateCategory::db_sql), 30);
  EXPECT_EQ(limiter_->limit_of(DbRateCategory::db_mutate), 60);
}

TEST_F(DbRateLimitHook, StoreStaysAtItsCap) {
  // A cap of 50 against 500 passing addresses forces the store to drop clients many times over.
  build(Json::object(), 50);
  // A limited client, then many others passing by: it stays limited while it keeps coming.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(post("/api/v1/db/query", "", "10.9.9.9"), 200);
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(post("/api/v1/db/query", "", "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)), 200);
    // At most 20 new addresses pass between two visits, fewer than the cap, so dropping the client
    // unseen for longest never hits this one. Were it dropped, its window would start empty and
    // the answer would be 200. The clock stands still, so nothing expires either.
    if (i % 20 == 0) {
      EXPECT_EQ(post("/api/v1/db/query", "", "10.9.9.9"), 429) << i;
    }
  }
  EXPECT_LE(limiter_->tracked_keys(), 50u);
}

TEST(DbEndpointRateLimiter, ParallelAdmissionsStopAtTheLimit) {
  // The clock is never advanced, so no admission ages out and the total has one right value.
  auto clock = std::make_shared<ManualClock>();
  DbEndpointRateLimiter limiter(30, 60, 60, clock);
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // 8 threads make 50 attempts each, 400 in all on one key, of which the limit admits 60.
        if (limiter.check(DbRateCategory::db_mutate, "apikey:same").first) ++allowed;
        // These calls add and update other clients in the same store meanwhile; their results do
        // not matter.
        limiter.check(DbRateCategory::db_sql, "ip:" + std::to_string(t));
      }
    });
  for (auto& t : threads) t.join();
  // More than 60 would mean that checking and counting are not one step, fewer that a place was
  // lost.
  EXPECT_EQ(allowed.load(), 60);
}

}  // namespace
}  // namespace qv::ops
