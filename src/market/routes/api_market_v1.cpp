/*
 * Serves the market's HTTP endpoints: a handler reads and normalises its input from the path,
 * query or JSON body, then answers with JSON drawn from the catalogue, the job manager or the
 * database store. Install, update and rollback share one path: malformed input is refused with
 * 400, then the gates may refuse, then a job is created, and the "allowed" event is logged only
 * once create_job has returned. The handlers keep no state between requests; what they share comes
 * through one const MarketRouteDeps. Refusals are returned as responses, while a missing
 * dependency is thrown and left to the error-mapping guard.
 */
#include "market/routes/api_market_v1.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "http/context.hpp"
#include "http/response.hpp"
#include "kernel/ascii_text.hpp"
#include "kernel/utf8.hpp"
#include "market/market_catalog.hpp"
#include "market/market_db_store.hpp"
#include "market/market_metrics.hpp"
#include "market/market_readiness.hpp"
#include "market/market_security.hpp"
#include "market/market_trust.hpp"
#include "market/routes/market_operations.hpp"
#include "market/update_job_manager.hpp"
#include "market/update_job_record.hpp"
#include "market/updates_config.hpp"

namespace qv::market {

namespace {

using http::RequestContext;
using http::Response;
using Deps = const MarketRouteDeps;

// ---- guards ----

// The route's market permission (any of `any_of`), tested before the request is read; the
// refusal names the first.
http::Guard market_permission_guard(std::vector<std::string> any_of) {
  // The closure owns the permission list for as long as the route exists. The list must not be
  // empty: the refusal reads its first element.
  return http::refuse_when([any_of = std::move(any_of)](RequestContext& ctx) -> std::optional<Response> {
    const Json& session = ctx.session().data();
    // One match is enough: with {audit, view}, a session holding only `view` passes on the second
    // turn. Returning nullopt lets the request go on to the handler.
    for (const auto& p : any_of)
      if (has_market_permission(session, p)) return std::nullopt;
    return Response::json({{"success", false}, {"error", "Недостаточно прав"}, {"required_permission", any_of.front()}},
                          403);
  });
}

// ---- reading the request ----

std::string trimmed(std::string_view s) { return std::string(strip_ascii_space(s)); }

std::string body_text(const Json& body, std::string_view key) { return request_text(json_member(body, key)); }

// An absent parameter and a blank one both come back as "", so callers cannot tell them apart. The
// result is an owned string, which is why a view of the temporary may be passed to trimmed.
std::string query_text(const RequestContext& ctx, const char* key) {
  return trimmed(ctx.request().query.get_opt(key).value_or(""));
}

// The integer of a query parameter: `def` when absent or empty, a value error when not a number.
std::int64_t int_param(const RequestContext& ctx, const char* key, std::int64_t def) {
  // Absent and empty are settled before query_int, so `?page=` gives the default instead of
  // reaching the number parser.
  auto v = ctx.request().query.get_opt(key);
  if (!v || v->empty()) return def;
  return http::query_int(ctx, key, def);
}

// Values outside the range are pulled in, not refused: for 1..100, 0 gives 1 and 500 gives 100.
// `lo` must not exceed `hi`, or the result is always `hi`.
std::int64_t clamped(std::int64_t v, std::int64_t lo, std::int64_t hi) { return std::min(std::max(v, lo), hi); }

// "beta" or "stable" (anything else, absence included).
std::string parse_channel(const RequestContext& ctx) {
  // Case and surrounding space do not matter, so " Beta " selects beta. An unknown channel such as
  // "nightly" falls back to stable without an error.
  return ascii_lower(query_text(ctx, "channel")) == "beta" ? "beta" : "stable";
}

Json pagination(std::int64_t page, std::int64_t per_page, std::int64_t total) {
  // Rounds up: 41 rows at 20 per page give (41 + 19) / 20 = 3 pages, 40 rows give 2, and no rows
  // give 0. `per_page` must be at least 1, which the caller's clamp ensures.
  const std::int64_t pages = total > 0 ? (total + per_page - 1) / per_page : 0;
  return {{"page", page}, {"per_page", per_page}, {"total", total}, {"pages", pages}};
}

// Characters of a UTF-8 text (bytes that do not continue a character).
std::int64_t char_count(std::string_view s) {
  // Continuation bytes have the form 10xxxxxx, so masking with 0xC0 leaves 0x80 and they are
  // skipped. The two Cyrillic letters "да" take four bytes, D0 B4 D0 B0, and count as 2.
  return std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

// `block_reason` appears in the body only when the caller gives one; otherwise the key is left
// out, not sent as null.
Response refusal(int status, const std::string& error, std::optional<Json> block_reason = std::nullopt) {
  Json body{{"success", false}, {"error", error}};
  if (block_reason) body["block_reason"] = std::move(*block_reason);
  return Response::json(body, status);
}

std::shared_ptr<UpdateJobManager> job_manager(Deps& d) {
  // An unset callback and a callback that returns null end in the same exception. The returned
  // shared_ptr keeps the manager alive while the caller uses it.
  std::shared_ptr<UpdateJobManager> m = d.jobs ? d.jobs() : nullptr;
  if (!m) throw std::runtime_error("UpdateJobManager не инициализирован");
  return m;
}

// The reference points into the object owned by `d.catalog`, so it is valid only while the
// dependencies live.
MarketCatalog& catalog(Deps& d) {
  if (!d.catalog) throw std::runtime_error("MarketCatalog не инициализирован");
  return *d.catalog;
}

UpdateJobRecord create_job(Deps& d, RequestContext& ctx, const UpdateJobCommand& command) {
  // The runtime is tested before the job manager is asked for, so a request without one leaves no
  // job behind.
  if (!ctx.runtime()) throw std::runtime_error("no runtime to run the update job on");
  return job_manager(d)->create_job(command, *ctx.runtime());
}

// Without a callback the settings are those resolved from an empty object. A handler that tests
// several settings should call this once and keep the result, as market_rollback does, so that its
// gates see one configuration.
Json config_of(Deps& d) { return d.updates_config ? d.updates_config() : resolved_updates_config(Json::object()); }

// ---- catalogue ----

Response market_catalog(Deps& d, RequestContext& ctx) {
  CatalogPageQuery q;
  q.channel = parse_channel(ctx);
  // Clamping comes before the narrowing cast: 1,000,000,000 still fits a 32-bit int, so the cast
  // cannot change the value.
  q.page = static_cast<int>(clamped(int_param(ctx, "page", 1), 1, 1'000'000'000));
  q.per_page = static_cast<int>(clamped(int_param(ctx, "per_page", 20), 1, 100));
  q.query = ascii_lower(query_text(ctx, "q"));
  q.artifact_type = ascii_lower(query_text(ctx, "artifact_type"));
  q.install_status = ascii_lower(query_text(ctx, "install_status"));
  // The publisher id keeps its case, unlike the other text filters here; only the surrounding
  // space is removed.
  q.publisher_id = query_text(ctx, "publisher");
  q.pricing_model = ascii_lower(query_text(ctx, "pricing_model"));
  q.compatibility = ascii_lower(query_text(ctx, "compatibility"));
  // The page is sent as read_page built it, without the json_success wrapper that the single-item
  // route uses.
  return Response::json(catalog(d).read_page(q));
}

Response market_catalog_item(Deps& d, RequestContext& ctx) {
  std::optional<Json> item = catalog(d).read_item(ctx.param("artifact_id"), parse_channel(ctx));
  if (!item) return refusal(404, "Артефакт не найден");
  return http::json_success({{"item", std::move(*item)}});
}

// ---- dry run, install, update ----

struct OperationRequest {
  // The normalised input of a dry run, install or update. read_operation fills it before it
  // validates, so the fields may be relied on only after it has returned nullopt.
  std::string artifact_id, artifact_type, version;
};

// The two validations shared by the dry run, install and update.
std::optional<Response> read_operation(const Json& body, OperationRequest& out) {
  out.artifact_id = body_text(body, "artifact_id");
  out.artifact_type = ascii_lower(body_text(body, "artifact_type"));
  out.version = body_text(body, "version");
  // The type is tested first, so an empty body is answered with the artifact_type message and not
  // with the one about missing fields. "core" is refused here, although rollback accepts it.
  if (out.artifact_type != "module" && out.artifact_type != "plugin")
    return refusal(400, "artifact_type должен быть module или plugin");
  if (out.artifact_id.empty() || out.version.empty()) return refusal(400, "Нужны artifact_id и version");
  return std::nullopt;
}

Response market_dry_run(Deps& d, RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx);
  OperationRequest r;
  if (auto refused = read_operation(body, r)) return std::move(*refused);
  // The same report builder as for install and update, run as "dry_run" and with third-party
  // confirmation off. The handler stops at the report and creates no job.
  OperationReport report =
      build_operation_report(d, audit_scope(d, ctx), r.artifact_id, r.artifact_type, r.version, "dry_run", false);
  if (report.refusal) return std::move(*report.refusal);
  return http::json_success({{"dry_run_report", without_private_keys(report.report)}});
}

// Install and update: the gates, then the job, then the "allowed" event. The job manager counts
// the job's outcome when it ends.
Response mutating_operation(Deps& d, RequestContext& ctx, const std::string& operation) {
  const Json& body = http::json_object_body(ctx);
  OperationRequest r;
  if (auto refused = read_operation(body, r)) return std::move(*refused);
  // The confirmation is only read here; build_operation_report receives it, and any refusal comes
  // back in `report.refusal`.
  const bool confirmed = json_flag(json_member(body, "confirm_third_party"));
  const MarketAuditScope scope = audit_scope(d, ctx);
  OperationReport report =
      build_operation_report(d, scope, r.artifact_id, r.artifact_type, r.version, operation, confirmed);
  if (report.refusal) return std::move(*report.refusal);

  UpdateJobCommand command;
  command.operation = operation;
  command.artifact_id = r.artifact_id;
  command.artifact_type = r.artifact_type;
  command.target_version = r.version;
  command.requested_by = http::session_user_id(ctx);
  // Built from the full report. Only the copy sent to the client below goes through
  // without_private_keys, so filtering the report earlier would change what the job receives.
  command.payload = install_payload(report);
  UpdateJobRecord job = create_job(d, ctx, command);
  // An allowed event leaves empty the field in which a blocked rollback puts its reason. The last
  // field is the policy's source host, or "" when the policy holds none.
  log_market_security_event(scope, MarketGateEvent{operation, "allowed", r.artifact_id, r.artifact_type, r.version,
                                                   "", "", report.policy.source_host.value_or("")});
  return http::json_success({{"job", job.to_json()}, {"dry_run_report", without_private_keys(report.report)}});
}

// A Handler is a plain function pointer and cannot carry the operation name, so these two wrappers
// supply it.
Response market_install(Deps& d, RequestContext& ctx) { return mutating_operation(d, ctx, "install"); }
Response market_update(Deps& d, RequestContext& ctx) { return mutating_operation(d, ctx, "update"); }

// ---- rollback ----

Response market_rollback(Deps& d, RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx);
  const std::string artifact_id = body_text(body, "artifact_id");
  const std::string artifact_type = ascii_lower(body_text(body, "artifact_type"));
  const std::string target_version = body_text(body, "target_version");
  const std::string reason = body_text(body, "reason");
  const bool confirmed = json_flag(json_member(body, "confirm_rollback"));
  if (artifact_type != "core" && artifact_type != "module" && artifact_type != "plugin")
    return refusal(400, "artifact_type должен быть core/module/plugin");
  if (artifact_id.empty() || target_version.empty()) return refusal(400, "Нужны artifact_id и target_version");

  const Json config = config_of(d);
  const MarketAuditScope scope = audit_scope(d, ctx);
  // A refused rollback: its blocked event and one count of the failures.
  auto refuse = [&](const std::string& why) {
    // Only the two gates below call this. A body with a wrong type or missing fields has already
    // been answered with 400 and leaves neither event nor count.
    log_market_security_event(scope, MarketGateEvent{"rollback", "blocked", artifact_id, artifact_type,
                                                     target_version, why, "", ""});
    increment_market_metric(d.metrics.get(), market_metric::install_failed);
  };
  if (updates_flag(config, "rollback_requires_reason", true)) {
    // A length that json_whole_number does not accept falls back to 12, whereas setting_int in the
    // updates API raises a value error for it.
    const std::int64_t min_length = json_whole_number(json_member(config, "rollback_reason_min_length")).value_or(12);
    // Characters are counted, not bytes. With a minimum of 12, the Cyrillic "не работает" has 11
    // characters and is refused, although it takes 21 bytes.
    if (char_count(reason) < min_length) {
      refuse("rollback_reason_too_short");
      return refusal(400, "Для rollback требуется обоснование",
                     "reason должен содержать не менее " + std::to_string(min_length) + " символов");
    }
  }
  // Tested after the reason, so a request that lacks both is told only about the reason and
  // records one blocked event.
  if (updates_flag(config, "rollback_requires_confirmation", true) && !confirmed) {
    refuse("rollback_confirmation_required");
    return refusal(400, "Rollback требует явного подтверждения", "Передайте confirm_rollback=true");
  }

  UpdateJobCommand command;
  command.operation = "rollback";
  command.artifact_id = artifact_id;
  command.artifact_type = artifact_type;
  command.target_version = target_version;
  command.requested_by = http::session_user_id(ctx);
  // `confirmed` can still be false here when the settings demand no confirmation; the job then
  // records it as false. The user's reason travels only in this payload, as the event below leaves
  // its reason field empty.
  command.payload = {{"reason", reason}, {"confirm_rollback", confirmed}, {"market", Json::object()}};
  UpdateJobRecord job = create_job(d, ctx, command);
  log_market_security_event(scope, MarketGateEvent{"rollback", "allowed", artifact_id, artifact_type,
                                                   target_version, "", "", ""});
  return http::json_success({{"job", job.to_json()}});
}

// ---- jobs and history ----

// Newest `created_at` first (ISO texts of one form compare as the times do).
std::vector<UpdateJobRecord> newest_first(std::vector<UpdateJobRecord> jobs) {
  // The sort is stable, so jobs with equal `created_at` keep the order in which the manager listed
  // them. The comparison must stay strict: with >= equal elements would break the ordering that
  // the sort requires.
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const UpdateJobRecord& a, const UpdateJobRecord& b) { return a.created_at > b.created_at; });
  return jobs;
}

Json jobs_json(const std::vector<UpdateJobRecord>& jobs) {
  // Created as an array explicitly, so that no jobs give [] and not null.
  Json out = Json::array();
  for (const auto& j : jobs) out.push_back(j.to_json());
  return out;
}

Response market_jobs(Deps& d, RequestContext&) {
  return http::json_success({{"jobs", jobs_json(newest_first(job_manager(d)->list_jobs()))}});
}

Response market_job(Deps& d, RequestContext& ctx) {
  std::optional<UpdateJobRecord> job = job_manager(d)->get_job(ctx.param("job_id"));
  if (!job) return refusal(404, "Задача не найдена");
  return http::json_success({{"job", job->to_json()}});
}

// The newest `limit` jobs, only then narrowed to the artifact (the type narrows nothing); the
// rollback points of the artifact and type.
Response market_history(Deps& d, RequestContext& ctx) {
  // One limit serves both lists: it caps the jobs before the artifact filter and is passed on for
  // the rollback points.
  const std::int64_t limit = clamped(int_param(ctx, "limit", 100), 1, 500);
  const std::string artifact_id = query_text(ctx, "artifact_id");
  // Neither text is lower-cased here, unlike the catalogue's artifact_type filter, so the
  // comparison of artifact ids below is case-sensitive.
  const std::string artifact_type = query_text(ctx, "artifact_type");
  std::vector<UpdateJobRecord> jobs = newest_first(job_manager(d)->list_jobs());
  // Cutting before filtering means fewer matches than exist may be shown. With limit=2 and jobs of
  // artifacts A, B, A from the newest on, asking for A gives one job, because the third was
  // already cut.
  if (jobs.size() > static_cast<std::size_t>(limit)) jobs.resize(static_cast<std::size_t>(limit));
  if (!artifact_id.empty())
    std::erase_if(jobs, [&](const UpdateJobRecord& j) { return j.artifact_id != artifact_id; });
  Json rollbacks = UpdatesHistory(d.engine).rollback_points(limit, artifact_id, artifact_type);
  return http::json_success({{"jobs", jobs_json(jobs)}, {"rollbacks", std::move(rollbacks)}});
}

// ---- security events and readiness ----

Response market_security_events(Deps& d, RequestContext& ctx) {
  SecurityEventFilter f;
  f.page = clamped(int_param(ctx, "page", 1), 1, 1'000'000'000);
  f.per_page = clamped(int_param(ctx, "per_page", 50), 1, 200);
  f.artifact_id = query_text(ctx, "artifact_id");
  f.publisher_id = query_text(ctx, "publisher_id");
  f.result = query_text(ctx, "result");
  // The date texts go to the store as sent, neither trimmed nor parsed here. An absent or empty
  // one leaves the filter's field at its default.
  if (auto v = ctx.request().query.get_opt("date_from"); v && !v->empty()) f.date_from = *v;
  if (auto v = ctx.request().query.get_opt("date_to"); v && !v->empty()) f.date_to = *v;
  MarketDbStore store(d.engine, d.clock);
  SecurityEventPage page = store.list_security_events(f);
  Json items = Json::array();
  for (const auto& e : page.items) items.push_back(e.to_json());
  // The answer reports the clamped values, not those requested: page=0 comes back as 1 and
  // per_page=1000 as 200.
  return http::json_success({{"items", std::move(items)}, {"pagination", pagination(f.page, f.per_page, page.total)}});
}

Response market_readiness(Deps& d, RequestContext&) {
  const Json updates = d.updates_readiness ? d.updates_readiness() : Json::object();
  std::pair<bool, std::string> tables;
  {
    // The inner scope ends the store's life as soon as the probe is done, before the settings are
    // read and the report is built.
    MarketDbStore store(d.engine, d.clock);
    tables = store.probe_market_tables();
  }
  return Response::json(build_market_readiness(updates, config_of(d), tables));
}

// ---- publishers and source policies ----

Json publisher_json(Publisher p) {
  // `p` is a copy, so replacing its profile with the resolved one changes only the answer and not
  // what is stored.
  p.trust_profile = resolve_trust_profile(p.trust_profile);
  return p.to_json();
}

Response market_publisher_info(Deps& d, RequestContext& ctx) {
  MarketDbStore store(d.engine, d.clock);
  // The store returns a publisher and not an optional, so this route has no 404 of its own.
  return http::json_success({{"publisher", publisher_json(store.get_publisher_info(ctx.param("publisher_id")))}});
}

Response market_set_publisher_trust(Deps& d, RequestContext& ctx) {
  const std::string& id = ctx.param("publisher_id");
  const Json& body = http::json_object_body(ctx);
  const std::string trust = ascii_lower(body_text(body, "trust_profile"));
  // Tested before the store is opened, so an unknown or empty profile writes nothing.
  if (std::find(ALLOWED_TRUST_PROFILES.begin(), ALLOWED_TRUST_PROFILES.end(), trust) == ALLOWED_TRUST_PROFILES.end())
    return refusal(400, "Некорректный trust_profile");
  MarketDbStore store(d.engine, d.clock);
  store.upsert_publisher_trust(id, trust);
  // Read back after the write, so the client sees the store's record with its resolved profile and
  // not an echo of the request.
  return http::json_success({{"publisher", publisher_json(store.get_publisher_info(id))}});
}

Response market_list_source_policies(Deps& d, RequestContext&) {
  MarketDbStore store(d.engine, d.clock);
  Json items = Json::array();
  for (const auto& p : store.list_source_policies()) items.push_back(p.to_json());
  return http::json_success({{"items", std::move(items)}});
}

// A body text trimmed and lower-cased; `def` when absent or empty.
std::string choice(const Json& body, std::string_view key, const char* def) {
  // Only an empty text is replaced. A wrong one such as "foo" is returned as it is, and the
  // caller's own check must refuse it.
  std::string v = ascii_lower(body_text(body, key));
  return v.empty() ? def : v;
}

Response market_upsert_source_policy(Deps& d, RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx);
  // The emptiness test below applies to what extract_host returns, so a non-empty text that yields
  // no host is refused too.
  const std::string host = extract_host(body_text(body, "host"));
  const std::string type = choice(body, "artifact_type", "module");
  const std::string action = choice(body, "action", "allow");
  // A missing key means enabled. A key that is present goes through json_flag whatever its value,
  // so the default does not replace a null.
  const bool enabled = body.contains("enabled") ? json_flag(body["enabled"]) : true;
  if (host.empty()) return refusal(400, "Нужен host");
  if (type != "any" && type != "module" && type != "plugin") return refusal(400, "Некорректный artifact_type");
  if (action != "deny" && action != "allow") return refusal(400, "Некорректный action");
  MarketDbStore store(d.engine, d.clock);
  // All refusals lie above this line, so a bad request writes nothing. The answer repeats the
  // normalised values passed here and does not read the row back.
  store.upsert_source_policy(host, type, action, Json(enabled));
  return http::json_success(
      {{"policy", {{"host", host}, {"artifact_type", type}, {"action", action}, {"enabled", enabled}}}});
}

// ---- registration ----

using Handler = Response (*)(Deps&, RequestContext&);

// Holds what the routes have in common, so that a registration states only its own parts. Both
// members are references: a Registrar must not outlive the table and guards it was made from.
struct Registrar {
  http::RouteTable<Deps>& table;
  const http::RouteGuards& g;

  void add(const char* method, const char* rule, const char* endpoint, std::vector<std::string> any_of,
           Handler handler) const {
    // The permission guard is made per route because the lists differ. It stands after
    // login_required because it reads the session of the signed-in user.
    const http::Guards guards{g.login_required, g.handle_api_errors, market_permission_guard(std::move(any_of))};
    table.route({method}, rule, endpoint, guards, handler);
  }
};

void register_catalog_routes(const Registrar& r) {
  r.add("GET", "/market/catalog", "market_catalog", {market_permission::view}, market_catalog);
  r.add("GET", "/market/catalog/<artifact_id>", "market_catalog_item", {market_permission::view}, market_catalog_item);
}

// The dry run asks for `manage`, like the operations it rehearses, while reading jobs and history
// asks only for `view`.
void register_operations_routes(const Registrar& r) {
  r.add("POST", "/market/dry-run", "market_dry_run", {market_permission::manage}, market_dry_run);
  r.add("POST", "/market/install", "market_install", {market_permission::manage}, market_install);
  r.add("POST", "/market/update", "market_update", {market_permission::manage}, market_update);
  r.add("POST", "/market/rollback", "market_rollback", {market_permission::manage}, market_rollback);
  r.add("GET", "/market/jobs", "market_jobs", {market_permission::view}, market_jobs);
  r.add("GET", "/market/jobs/<job_id>", "market_job", {market_permission::view}, market_job);
  r.add("GET", "/market/history", "market_history", {market_permission::view}, market_history);
}

void register_admin_routes(const Registrar& r) {
  // Auditors read the events too; the refusal names market_audit.
  r.add("GET", "/market/security-events", "market_security_events",
        {market_permission::audit, market_permission::view}, market_security_events);
  r.add("GET", "/market/readiness", "market_readiness", {market_permission::view}, market_readiness);
  r.add("GET", "/market/publishers/<publisher_id>", "market_publisher_info", {market_permission::view},
        market_publisher_info);
  // Changing a trust profile or a source policy asks for `policy_edit`; the matching reads ask for
  // `view`.
  r.add("PUT", "/market/publishers/<publisher_id>/trust-profile", "market_set_publisher_trust",
        {market_permission::policy_edit}, market_set_publisher_trust);
  r.add("GET", "/market/source-policies", "market_list_source_policies", {market_permission::view},
        market_list_source_policies);
  r.add("POST", "/market/source-policies", "market_upsert_source_policy", {market_permission::policy_edit},
        market_upsert_source_policy);
}

}  // namespace

void register_api_market_routes(http::Blueprint& bp, MarketRouteDeps deps, const http::RouteGuards& guards) {
  // The dependencies move into one shared const object that can outlive this call. `table` and `r`
  // are locals needed only while the routes are being registered.
  http::RouteTable<Deps> table(bp, std::make_shared<Deps>(std::move(deps)));
  const Registrar r{table, guards};
  register_catalog_routes(r);
  register_operations_routes(r);
  register_admin_routes(r);
}

}  // namespace qv::market
