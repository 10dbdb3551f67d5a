#include "market/routes/api_market_v1.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/async.hpp"
#include "http/async_guards.hpp"
#include "http/context.hpp"
#include "http/response.hpp"
#include "http/runtime.hpp"
#include "kernel/ascii_text.hpp"
#include "kernel/logger.hpp"
#include "kernel/utf8.hpp"
#include "market/market_db_store.hpp"
#include "market/market_trust.hpp"
#include "market/routes/market_operations.hpp"
#include "market/update_job_manager.hpp"
#include "market/update_job_record.hpp"
#include "market/updates_config.hpp"

namespace qv::market {

namespace {

using boost::asio::awaitable;
using http::RequestContext;
using http::Response;

const Logger& log() {
  static const Logger l("market.routes");
  return l;
}

using Deps = std::shared_ptr<const MarketRouteDeps>;
using Body = std::function<awaitable<Response>(const MarketRouteDeps&, RequestContext&)>;

constexpr const char* kForbidden = "Недостаточно прав";

// ---- guards ----

// The route's market permission (any of `any_of`), tested before the request is read; the
// refusal names `named`.
http::Guard market_permission(Deps d, std::vector<std::string> any_of, std::string named) {
  return http::refuse_when([d = std::move(d), any_of = std::move(any_of),
                            named = std::move(named)](RequestContext& ctx) -> std::optional<Response> {
    const Json session = ctx.session().data();
    if (d->has_permission)
      for (const auto& p : any_of)
        if (d->has_permission(session, p)) return std::nullopt;
    return Response::json({{"success", false}, {"error", kForbidden}, {"required_permission", named}}, 403);
  });
}

// What handle_api_errors does for a blocking handler, around the coroutine body: a value error
// 400, anything else 500, both as the error envelope; HTTP answers go on to the error handlers.
http::AsyncHandler api_errors(Deps d, Body body) {
  return [d = std::move(d), body = std::move(body)](RequestContext& ctx) -> awaitable<Response> {
    std::optional<Response> failure;
    try {
      co_return co_await body(*d, ctx);
    } catch (const http::HttpError&) {
      throw;
    } catch (const std::invalid_argument& e) {
      failure = http::envelope_error(e.what(), "value_error", 400);
    } catch (const std::exception& e) {
      log().error("API error: %s", e.what());
      failure = http::envelope_error(e.what(), "internal_error", 500);
    }
    co_return std::move(*failure);
  };
}

// ---- reading the request ----

std::string trimmed(std::string_view s) { return std::string(strip_ascii_space(s)); }

// A body value as trimmed text: a text itself, null or absent empty, anything else its JSON.
std::string body_text(const Json& body, std::string_view key) {
  const Json& v = json_member(body, key);
  if (v.is_null()) return {};
  if (v.is_string()) return trimmed(v.get_ref<const std::string&>());
  return trimmed(v.dump());
}

std::string query_text(const RequestContext& ctx, const char* key) {
  return trimmed(ctx.request().query.get_opt(key).value_or(""));
}

// The integer of a query parameter; `def` when absent or empty; a value error otherwise.
std::int64_t int_param(const RequestContext& ctx, const char* key, std::int64_t def) {
  auto v = ctx.request().query.get_opt(key);
  if (!v || v->empty()) return def;
  return http::query_int(ctx, key, def);
}

std::int64_t clamped(std::int64_t v, std::int64_t lo, std::int64_t hi) { return std::min(std::max(v, lo), hi); }

// "beta" or "stable" (anything else, absence included).
std::string parse_channel(const RequestContext& ctx) {
  return ascii_lower(query_text(ctx, "channel")) == "beta" ? "beta" : "stable";
}

CatalogListFilter catalog_filters(const RequestContext& ctx) {
  CatalogListFilter f;
  f.query = ascii_lower(query_text(ctx, "q"));
  f.artifact_type = ascii_lower(query_text(ctx, "artifact_type"));
  f.install_status = ascii_lower(query_text(ctx, "install_status"));
  f.publisher_id = query_text(ctx, "publisher");
  f.pricing_model = ascii_lower(query_text(ctx, "pricing_model"));
  f.compatibility = ascii_lower(query_text(ctx, "compatibility"));
  return f;
}

Json pagination(std::int64_t page, std::int64_t per_page, std::int64_t total) {
  const std::int64_t pages = total > 0 ? (total + per_page - 1) / per_page : 0;
  return {{"page", page}, {"per_page", per_page}, {"total", total}, {"pages", pages}};
}

// Characters of a UTF-8 text (bytes that do not continue a character).
std::size_t char_count(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

Response refusal(int status, const std::string& error, std::optional<Json> block_reason = std::nullopt) {
  Json body{{"success", false}, {"error", error}};
  if (block_reason) body["block_reason"] = std::move(*block_reason);
  return Response::json(body, status);
}

// Blocking work (database) on the worker pool; inline when no runtime runs the request.
template <class F>
auto blocking(F fn) -> awaitable<std::invoke_result_t<F&>> {
  if (http::Runtime* rt = http::Runtime::current()) co_return co_await rt->run_blocking(std::move(fn));
  co_return fn();
}

std::shared_ptr<UpdateJobManager> job_manager(const MarketRouteDeps& d) {
  std::shared_ptr<UpdateJobManager> m = d.jobs ? d.jobs->get() : nullptr;
  if (!m) throw std::runtime_error("UpdateJobManager не инициализирован");
  return m;
}

MarketOperationContext operation_context(const MarketRouteDeps& d, RequestContext& ctx) {
  MarketOperationContext c;
  c.deps = &d;
  c.session = ctx.session().data();
  c.ip_address = ctx.request().remote_addr;
  return c;
}

// ---- catalogue ----

awaitable<Response> market_catalog(const MarketRouteDeps& d, RequestContext& ctx) {
  const std::string channel = parse_channel(ctx);
  const std::int64_t page = std::max<std::int64_t>(1, int_param(ctx, "page", 1));
  const std::int64_t per_page = clamped(int_param(ctx, "per_page", 20), 1, 100);
  CatalogListFilter filter = catalog_filters(ctx);
  filter.page = page;
  filter.per_page = per_page;
  CatalogPageRead read = co_await read_catalog_page(d, channel, std::move(filter));
  co_return Response::json({{"success", true},
                            {"registry_url", std::move(read.registry_url)},
                            {"channel", channel},
                            {"current_core_version", std::move(read.current_core_version)},
                            {"items", std::move(read.items)},
                            {"pagination", pagination(page, per_page, read.total)}});
}

awaitable<Response> market_catalog_item(const MarketRouteDeps& d, RequestContext& ctx) {
  const std::string channel = parse_channel(ctx);
  std::optional<Json> item = co_await read_catalog_item(d, channel, ctx.param("artifact_id"));
  if (!item) co_return refusal(404, "Артефакт не найден");
  co_return Response::json({{"success", true}, {"item", std::move(*item)}});
}

// ---- dry run, install, update ----

struct OperationRequest {
  std::string artifact_id, artifact_type, version;
};

// The two validations shared by the dry run, install and update.
std::optional<Response> read_operation(const Json& body, OperationRequest& out) {
  out.artifact_id = body_text(body, "artifact_id");
  out.artifact_type = ascii_lower(body_text(body, "artifact_type"));
  out.version = body_text(body, "version");
  if (out.artifact_type != "module" && out.artifact_type != "plugin")
    return refusal(400, "artifact_type должен быть module или plugin");
  if (out.artifact_id.empty() || out.version.empty()) return refusal(400, "Нужны artifact_id и version");
  return std::nullopt;
}

awaitable<Response> market_dry_run(const MarketRouteDeps& d, RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx);
  OperationRequest r;
  if (auto refused = read_operation(body, r)) co_return std::move(*refused);
  MarketOperationContext c = operation_context(d, ctx);
  const std::string action = "dry_run";
  OperationReport report = co_await build_operation_report(c, r.artifact_id, r.artifact_type, r.version, action, false);
  if (report.refusal) co_return std::move(*report.refusal);
  co_return Response::json({{"success", true}, {"dry_run_report", without_private_keys(report.report)}});
}

awaitable<Response> mutating_operation(const MarketRouteDeps& d, RequestContext& ctx, std::string operation) {
  const Json& body = http::json_object_body(ctx);
  OperationRequest r;
  if (auto refused = read_operation(body, r)) co_return std::move(*refused);
  const bool confirmed = json_flag(json_member(body, "confirm_third_party"));
  MarketOperationContext c = operation_context(d, ctx);
  OperationReport report =
      co_await build_operation_report(c, r.artifact_id, r.artifact_type, r.version, operation, confirmed);
  if (report.refusal) co_return std::move(*report.refusal);

  UpdateJobCommand command;
  command.operation = operation;
  command.artifact_id = r.artifact_id;
  command.artifact_type = r.artifact_type;
  command.target_version = r.version;
  command.requested_by = http::session_user_id(ctx);
  command.payload = install_payload(report);
  http::Runtime* rt = ctx.runtime();
  if (!rt) throw std::runtime_error("no runtime for the update job");
  auto create = [&d, &command, rt] { return job_manager(d)->create_job(command, *rt); };
  UpdateJobRecord job = co_await blocking(std::move(create));

  auto allowed = [&] {
    log_operation_event(c, operation, "allowed", r.artifact_id, r.artifact_type, r.version, "",
                        report.policy.source_host.value_or(""));
  };
  co_await blocking(std::move(allowed));
  co_return Response::json(
      {{"success", true}, {"job", job.to_json()}, {"dry_run_report", without_private_keys(report.report)}});
}

awaitable<Response> market_install(const MarketRouteDeps& d, RequestContext& ctx) {
  return mutating_operation(d, ctx, "install");
}

awaitable<Response> market_update(const MarketRouteDeps& d, RequestContext& ctx) {
  return mutating_operation(d, ctx, "update");
}

// ---- rollback ----

awaitable<Response> market_rollback(const MarketRouteDeps& d, RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx);
  const std::string artifact_id = body_text(body, "artifact_id");
  const std::string artifact_type = ascii_lower(body_text(body, "artifact_type"));
  const std::string target_version = body_text(body, "target_version");
  const std::string reason = body_text(body, "reason");
  const bool confirmed = json_flag(json_member(body, "confirm_rollback"));
  if (artifact_type != "core" && artifact_type != "module" && artifact_type != "plugin")
    co_return refusal(400, "artifact_type должен быть core/module/plugin");
  if (artifact_id.empty() || target_version.empty()) co_return refusal(400, "Нужны artifact_id и target_version");

  const Json config = resolved_updates_config(d.config);
  MarketOperationContext c = operation_context(d, ctx);
  // A refused rollback: its blocked event and one failure counted.
  auto refuse = [&](const std::string& why) {
    log_operation_event(c, "rollback", "blocked", artifact_id, artifact_type, target_version, why, "");
    count_market_metric(kMarketInstallFailedTotal);
  };
  if (updates_flag(config, "rollback_requires_reason", true)) {
    const std::int64_t min_length = json_whole_number(json_member(config, "rollback_reason_min_length")).value_or(12);
    if (static_cast<std::int64_t>(char_count(reason)) < min_length) {
      auto job = [&] { refuse("rollback_reason_too_short"); };
      co_await blocking(std::move(job));
      co_return refusal(400, "Для rollback требуется обоснование",
                        "reason должен содержать не менее " + std::to_string(min_length) + " символов");
    }
  }
  if (updates_flag(config, "rollback_requires_confirmation", true) && !confirmed) {
    auto job = [&] { refuse("rollback_confirmation_required"); };
    co_await blocking(std::move(job));
    co_return refusal(400, "Rollback требует явного подтверждения", "Передайте confirm_rollback=true");
  }

  UpdateJobCommand command;
  command.operation = "rollback";
  command.artifact_id = artifact_id;
  command.artifact_type = artifact_type;
  command.target_version = target_version;
  command.requested_by = http::session_user_id(ctx);
  command.payload = {{"reason", reason}, {"confirm_rollback", confirmed}, {"market", Json::object()}};
  http::Runtime* rt = ctx.runtime();
  if (!rt) throw std::runtime_error("no runtime for the update job");
  auto create = [&d, &command, rt] { return job_manager(d)->create_job(command, *rt); };
  UpdateJobRecord job = co_await blocking(std::move(create));
  auto allowed = [&] { log_operation_event(c, "rollback", "allowed", artifact_id, artifact_type, target_version, "", ""); };
  co_await blocking(std::move(allowed));
  co_return Response::json({{"success", true}, {"job", job.to_json()}});
}

// ---- jobs and history ----

// Newest `created_at` first (ISO texts of one form compare as times).
std::vector<UpdateJobRecord> newest_first(std::vector<UpdateJobRecord> jobs) {
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const UpdateJobRecord& a, const UpdateJobRecord& b) { return a.created_at > b.created_at; });
  return jobs;
}

Json jobs_json(const std::vector<UpdateJobRecord>& jobs) {
  Json out = Json::array();
  for (const auto& j : jobs) out.push_back(j.to_json());
  return out;
}

awaitable<Response> market_jobs(const MarketRouteDeps& d, RequestContext&) {
  auto list = [&d] { return job_manager(d)->list_jobs(); };
  std::vector<UpdateJobRecord> jobs = newest_first(co_await blocking(std::move(list)));
  co_return Response::json({{"success", true}, {"jobs", jobs_json(jobs)}});
}

awaitable<Response> market_job(const MarketRouteDeps& d, RequestContext& ctx) {
  const std::string id = ctx.param("job_id");
  auto get = [&d, &id] { return job_manager(d)->get_job(id); };
  std::optional<UpdateJobRecord> job = co_await blocking(std::move(get));
  if (!job) co_return refusal(404, "Задача не найдена");
  co_return Response::json({{"success", true}, {"job", job->to_json()}});
}

awaitable<Response> market_history(const MarketRouteDeps& d, RequestContext& ctx) {
  const std::int64_t limit = clamped(int_param(ctx, "limit", 100), 1, 500);
  const std::string artifact_id = query_text(ctx, "artifact_id");
  const std::string artifact_type = query_text(ctx, "artifact_type");
  auto read = [&] {
    std::vector<UpdateJobRecord> jobs = newest_first(job_manager(d)->list_jobs());
    if (jobs.size() > static_cast<std::size_t>(limit)) jobs.resize(static_cast<std::size_t>(limit));
    if (!artifact_id.empty())
      std::erase_if(jobs, [&](const UpdateJobRecord& j) { return j.artifact_id != artifact_id; });
    Json rollbacks = read_rollback_points(d, limit, artifact_id, artifact_type);
    return Json{{"success", true}, {"jobs", jobs_json(jobs)}, {"rollbacks", std::move(rollbacks)}};
  };
  co_return Response::json(co_await blocking(std::move(read)));
}

// ---- security events and readiness ----

awaitable<Response> market_security_events(const MarketRouteDeps& d, RequestContext& ctx) {
  SecurityEventFilter f;
  f.page = std::max<std::int64_t>(1, int_param(ctx, "page", 1));
  f.per_page = clamped(int_param(ctx, "per_page", 50), 1, 200);
  f.artifact_id = query_text(ctx, "artifact_id");
  f.publisher_id = query_text(ctx, "publisher_id");
  f.result = query_text(ctx, "result");
  if (auto v = ctx.request().query.get_opt("date_from"); v && !v->empty()) f.date_from = *v;
  if (auto v = ctx.request().query.get_opt("date_to"); v && !v->empty()) f.date_to = *v;
  auto read = [&d, &f] {
    MarketDbStore store(d.engine, d.clock);
    return store.list_security_events(f);
  };
  SecurityEventPage page = co_await blocking(std::move(read));
  Json items = Json::array();
  for (const auto& e : page.items) items.push_back(e.to_json());
  co_return Response::json({{"success", true},
                            {"items", std::move(items)},
                            {"pagination", pagination(f.page, f.per_page, page.total)}});
}

awaitable<Response> market_readiness(const MarketRouteDeps& d, RequestContext&) {
  Json report = co_await build_readiness(d);
  co_return Response::json({{"success", true},
                            {"production_ready", report.value("production_ready", false)},
                            {"execution_mode", json_member(report, "execution_mode")},
                            {"gates", json_member(report, "gates")}});
}

// ---- publishers and source policies ----

Json publisher_json(Publisher p) {
  p.trust_profile = resolve_trust_profile(p.trust_profile);
  return p.to_json();
}

awaitable<Response> market_publisher_info(const MarketRouteDeps& d, RequestContext& ctx) {
  const std::string id = ctx.param("publisher_id");
  auto read = [&d, &id] {
    MarketDbStore store(d.engine, d.clock);
    return store.get_publisher_info(id);
  };
  Publisher p = co_await blocking(std::move(read));
  co_return Response::json({{"success", true}, {"publisher", publisher_json(std::move(p))}});
}

awaitable<Response> market_set_publisher_trust(const MarketRouteDeps& d, RequestContext& ctx) {
  const std::string id = ctx.param("publisher_id");
  const Json& body = http::json_object_body(ctx);
  const std::string trust = ascii_lower(body_text(body, "trust_profile"));
  if (std::find(ALLOWED_TRUST_PROFILES.begin(), ALLOWED_TRUST_PROFILES.end(), trust) == ALLOWED_TRUST_PROFILES.end())
    co_return refusal(400, "Некорректный trust_profile");
  auto write = [&d, &id, &trust] {
    MarketDbStore store(d.engine, d.clock);
    store.upsert_publisher_trust(id, trust);
    return store.get_publisher_info(id);
  };
  Publisher p = co_await blocking(std::move(write));
  co_return Response::json({{"success", true}, {"publisher", publisher_json(std::move(p))}});
}

awaitable<Response> market_list_source_policies(const MarketRouteDeps& d, RequestContext&) {
  auto read = [&d] {
    MarketDbStore store(d.engine, d.clock);
    return store.list_source_policies();
  };
  std::vector<SourcePolicy> policies = co_await blocking(std::move(read));
  Json items = Json::array();
  for (const auto& p : policies) items.push_back(p.to_json());
  co_return Response::json({{"success", true}, {"items", std::move(items)}});
}

// A body text trimmed and lower-cased; `def` when absent or empty.
std::string choice(const Json& body, std::string_view key, const char* def) {
  std::string v = ascii_lower(body_text(body, key));
  return v.empty() ? def : v;
}

awaitable<Response> market_upsert_source_policy(const MarketRouteDeps& d, RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx);
  const std::string host = extract_host(body_text(body, "host"));
  const std::string type = choice(body, "artifact_type", "module");
  const std::string action = choice(body, "action", "allow");
  const Json& enabled_value = json_member(body, "enabled");
  const bool enabled = body.contains("enabled") ? json_flag(enabled_value) : true;
  if (host.empty()) co_return refusal(400, "Нужен host");
  if (type != "any" && type != "module" && type != "plugin") co_return refusal(400, "Некорректный artifact_type");
  if (action != "deny" && action != "allow") co_return refusal(400, "Некорректный action");
  auto write = [&d, &host, &type, &action, enabled] {
    MarketDbStore store(d.engine, d.clock);
    store.upsert_source_policy(host, type, action, Json(enabled));
  };
  co_await blocking(std::move(write));
  co_return Response::json(
      {{"success", true}, {"policy", {{"host", host}, {"artifact_type", type}, {"action", action}, {"enabled", enabled}}}});
}

// ---- registration ----

struct Registrar {
  http::Blueprint& bp;
  Deps d;
  const http::RouteGuards& g;

  void add(const char* method, const char* rule, const char* endpoint, std::vector<std::string> any_of,
           Body body) const {
    const std::string named = any_of.front();
    http::Guards guards{g.login_required, g.handle_api_errors, market_permission(d, std::move(any_of), named)};
    http::route_async(bp, rule, {method}, http::guarded(guards, api_errors(d, std::move(body))), endpoint);
  }
};

void register_catalog_routes(const Registrar& r) {
  r.add("GET", "/market/catalog", "market_catalog", {"market_view"}, market_catalog);
  r.add("GET", "/market/catalog/<artifact_id>", "market_catalog_item", {"market_view"}, market_catalog_item);
}

void register_operations_routes(const Registrar& r) {
  r.add("POST", "/market/dry-run", "market_dry_run", {"market_manage"}, market_dry_run);
  r.add("POST", "/market/install", "market_install", {"market_manage"}, market_install);
  r.add("POST", "/market/update", "market_update", {"market_manage"}, market_update);
  r.add("POST", "/market/rollback", "market_rollback", {"market_manage"}, market_rollback);
  r.add("GET", "/market/jobs", "market_jobs", {"market_view"}, market_jobs);
  r.add("GET", "/market/jobs/<job_id>", "market_job", {"market_view"}, market_job);
  r.add("GET", "/market/history", "market_history", {"market_view"}, market_history);
}

void register_admin_routes(const Registrar& r) {
  // Auditors read the events too; the refusal names market_audit.
  r.add("GET", "/market/security-events", "market_security_events", {"market_audit", "market_view"},
        market_security_events);
  r.add("GET", "/market/readiness", "market_readiness", {"market_view"}, market_readiness);
  r.add("GET", "/market/publishers/<publisher_id>", "market_publisher_info", {"market_view"}, market_publisher_info);
  r.add("PUT", "/market/publishers/<publisher_id>/trust-profile", "market_set_publisher_trust",
        {"market_policy_edit"}, market_set_publisher_trust);
  r.add("GET", "/market/source-policies", "market_list_source_policies", {"market_view"},
        market_list_source_policies);
  r.add("POST", "/market/source-policies", "market_upsert_source_policy", {"market_policy_edit"},
        market_upsert_source_policy);
}

}  // namespace

void register_api_market_routes(http::Blueprint& bp, MarketRouteDeps deps, const http::RouteGuards& guards) {
  Registrar r{bp, std::make_shared<const MarketRouteDeps>(std::move(deps)), guards};
  register_catalog_routes(r);
  register_operations_routes(r);
  register_admin_routes(r);
}

}  // namespace qv::market
