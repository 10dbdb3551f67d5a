/*
 * Sorts each request into a rate category by method and path, works out who sent it, and asks a
 * sliding-window store whether that client still has room in that category. The hook calls
 * check_request(), which stops at once for requests without a category and otherwise joins
 * category and client into one store key for check(). All counts live in the limiter's store, so
 * the hook and the caller of the register function see the same state through one shared pointer.
 * The path rules overlap, so their order decides the result.
 */
#include "ops/db_endpoint_rate_limiter.hpp"

#include <algorithm>

#include "http/context.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/route_helpers.hpp"
#include "kernel/clock.hpp"
#include "kernel/digest.hpp"
#include "kernel/logger.hpp"
#include "kernel/utf8.hpp"

namespace qv::ops {

namespace {

using sv = std::string_view;

constexpr sv kStudioSql = "/api/v1/admin/db/sql";
constexpr sv kQuery = "/api/v1/db/query";
constexpr sv kStudioTable = "/api/v1/admin/db/table/";
constexpr sv kServices = "/api/v1/admin/services/";
constexpr sv kDatabases = "/api/v1/admin/databases/";
constexpr sv kTransaction = "/api/v1/db/transaction";
constexpr sv kStudio = "/api/v1/admin/db/";
constexpr sv kExternal = "/api/v1/db/";

// Switching on the length leaves at most one text comparison per request: "GET" is compared with
// "PUT" alone, "OPTIONS" with nothing. The match is case-sensitive.
bool counted_method(sv m) {
  switch (m.size()) {
    case 3: return m == "PUT";
    case 4: return m == "POST";
    case 5: return m == "PATCH";
    case 6: return m == "DELETE";
    default: return false;
  }
}

// The end of the segment (one or more characters other than "/") starting at `from`; npos when
// there is none.
std::size_t segment_end(sv path, std::size_t from) {
  // An empty segment is no segment. For /api/v1/admin/db/table/users/rows and from = 23 the result
  // is 28, the slash after "users"; for .../table//rows it is npos.
  if (from >= path.size() || path[from] == '/') return sv::npos;
  const std::size_t e = path.find('/', from);
  return e == sv::npos ? path.size() : e;
}

bool single_segment(sv rest) { return !rest.empty() && rest.find('/') == sv::npos; }

// /api/v1/admin/db/table/<seg>/rows, optionally /<seg>
bool studio_rows(sv path) {
  if (!path.starts_with(kStudioTable)) return false;
  const std::size_t e = segment_end(path, kStudioTable.size());
  if (e == sv::npos) return false;
  sv rest = path.substr(e);
  if (!rest.starts_with("/rows")) return false;
  // 5 is the length of "/rows". What remains must be empty or a slash and one segment: /rows and
  // /rows/7 match, while /rows/, /rows/7/x and /rowsets do not and fall to the general Studio
  // rule.
  rest.remove_prefix(5);
  return rest.empty() || (rest[0] == '/' && single_segment(rest.substr(1)));
}

// /api/v1/admin/services/<seg>/database, optionally /setup, /install or /validate
bool service_database(sv path) {
  if (!path.starts_with(kServices)) return false;
  const std::size_t e = segment_end(path, kServices.size());
  if (e == sv::npos) return false;
  const sv rest = path.substr(e);
  return rest == "/database" || rest == "/database/setup" || rest == "/database/install" ||
         rest == "/database/validate";
}

// /api/v1/admin/databases/<digits>
bool database_binding(sv path) {
  // The length test is needed because all_of is true for an empty range: without it the bare
  // prefix, with no digits, would match.
  if (!path.starts_with(kDatabases) || path.size() == kDatabases.size()) return false;
  return std::all_of(path.begin() + kDatabases.size(), path.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// /api/v1/db/transaction, alone or followed by "/" and anything
bool transaction(sv path) {
  // The character after the prefix is tested so that a longer word such as /api/v1/db/transactions
  // does not match; that path counts as db_external.
  return path.starts_with(kTransaction) && (path.size() == kTransaction.size() || path[kTransaction.size()] == '/');
}

// A missing or null setting takes the default silently; a value that is not a whole number takes
// it too, but leaves a warning, so a mistyped setting shows in the log.
int64_t setting(const Json& section, const char* key, int64_t def) {
  const Json& v = json_member(section, key);
  if (auto n = json_whole_number(v)) return *n;
  if (!v.is_null())
    Logger("db_rate_limit").warning("security.db_rate_limit.%s: не целое число (%s), принято %d", key, v.dump(), def);
  return def;
}

}  // namespace

// The name becomes the first part of the store key in check(), so the names must stay distinct or
// two categories would share one count.
std::string_view category_name(DbRateCategory c) {
  switch (c) {
    case DbRateCategory::db_sql: return "db_sql";
    case DbRateCategory::db_mutate: return "db_mutate";
    case DbRateCategory::db_admin: return "db_admin";
    case DbRateCategory::db_external: return "db_external";
  }
  return "";
}

std::optional<DbRateCategory> db_rate_category(std::string_view path, std::string_view method) {
  // Runs for every request: the method and the common prefix rule out most at once.
  if (!counted_method(method) || !path.starts_with("/api/v1/")) return std::nullopt;
  // Narrow rules come before broad ones. /api/v1/db/query also starts with the external prefix,
  // and /api/v1/admin/db/table/users/rows also starts with the Studio prefix; tested later, they
  // would be counted as db_external and db_admin. A POST to /api/v1/admin/db/table/users, with no
  // /rows, does end up as db_admin.
  if (path == kStudioSql || path == kQuery) return DbRateCategory::db_sql;
  if (studio_rows(path) || service_database(path) || database_binding(path) || transaction(path))
    return DbRateCategory::db_mutate;
  if (path.starts_with(kStudio)) return DbRateCategory::db_admin;
  if (path.starts_with(kExternal)) return DbRateCategory::db_external;
  return std::nullopt;
}

std::string db_rate_client_key(http::RequestContext& ctx) {
  // The cookie is tested first so that requests without one skip the session lookup. A cookie that
  // yields no user id falls through to the API key and then to the address.
  if (ctx.has_session_cookie())
    if (auto user = http::session_user_id(ctx)) return "user:" + std::to_string(*user);
  const auto& req = ctx.request();
  const std::string* api_key = req.headers.find("X-API-Key");
  if (api_key && !api_key->empty()) {
    // Kept as a digest of the part that counts, never as the key's text.
    const auto d = sha256(utf8_prefix(*api_key, 24));
    // The 32 digest bytes are appended raw, not as hex, so the key is 39 bytes and not printable
    // text.
    std::string key = "apikey:";
    key.append(reinterpret_cast<const char*>(d.data()), d.size());
    return key;
  }
  return "ip:" + (req.remote_addr.empty() ? std::string("unknown") : req.remote_addr);
}

// Both limits apply to the window, whatever its length: 30 with a window of 10 seconds admits 30
// requests in ten seconds. The "per minute" in the names holds only for a window of 60.
DbEndpointRateLimiter::DbEndpointRateLimiter(int64_t sql_per_minute, int64_t mutate_per_minute, int64_t window_seconds,
                                             std::shared_ptr<Clock> clock, std::size_t max_keys)
    : sql_limit_(std::max<int64_t>(1, sql_per_minute)),
      mutate_limit_(std::max<int64_t>(1, mutate_per_minute)),
      clock_(clock ? std::move(clock) : Clock::system()),
      // A window past 30 years is no window a test or an operator means; it stays clear of overflow.
      store_(std::chrono::seconds(std::min<int64_t>(window_seconds, int64_t{1} << 30)), max_keys) {}

// External API calls share the SQL limit and Studio administration the data-change limit. Only the
// number is shared: each category still counts by itself.
int64_t DbEndpointRateLimiter::limit_of(DbRateCategory c) const {
  return c == DbRateCategory::db_sql || c == DbRateCategory::db_external ? sql_limit_ : mutate_limit_;
}

std::pair<bool, std::optional<std::string>> DbEndpointRateLimiter::check(DbRateCategory category,
                                                                        const std::string& client_key) {
  // User 7 running SQL is counted under "db_sql:user:7", so using up this budget leaves the same
  // user's db_mutate budget untouched.
  std::string key(category_name(category));
  key += ':';
  key += client_key;
  // A false result from admit() means the request was admitted. Steady time is used so that
  // setting the system clock does not stretch or shorten a window.
  if (!store_.admit(key, limit_of(category), clock_->steady_now())) return {true, std::nullopt};
  return {false, DB_RATE_LIMIT_MESSAGE};
}

std::pair<bool, std::optional<std::string>> DbEndpointRateLimiter::check_request(http::RequestContext& ctx) {
  const auto& req = ctx.request();
  const auto category = db_rate_category(req.path, req.method);
  // Returns before the client key is built, since that may need a session lookup or a digest.
  if (!category) return {true, std::nullopt};
  return check(*category, db_rate_client_key(ctx));
}

std::shared_ptr<DbEndpointRateLimiter> make_db_rate_limiter(const Json& config, std::shared_ptr<Clock> clock) {
  const Json& section = json_member(json_member(config, "security"), "db_rate_limit");
  return std::make_shared<DbEndpointRateLimiter>(setting(section, "sql_per_minute", 30),
                                                 setting(section, "mutate_per_minute", 60),
                                                 setting(section, "window_seconds", 60), std::move(clock));
}

http::BeforeHook db_rate_limit_hook(std::shared_ptr<DbEndpointRateLimiter> limiter) {
  // The lambda owns a share of the limiter, which keeps it alive as long as the hook is installed.
  // An empty result lets the request go on; message can be dereferenced below because check()
  // gives a text with every refusal.
  return [limiter = std::move(limiter)](http::RequestContext& ctx) -> std::optional<http::Response> {
    auto [allowed, message] = limiter->check_request(ctx);
    if (allowed) return std::nullopt;
    return http::Response::json(Json{{"success", false}, {"error", *message}, {"code", "rate_limit_exceeded"}}, 429);
  };
}

std::shared_ptr<DbEndpointRateLimiter> register_db_rate_limit_middleware(
    const std::function<void(http::BeforeHook)>& add_hook, const Json& config, std::shared_ptr<Clock> clock) {
  auto limiter = make_db_rate_limiter(config, std::move(clock));
  add_hook(db_rate_limit_hook(limiter));
  return limiter;
}

}  // namespace qv::ops
