/*
 * Serves the updates API for administrators: reads of settings, releases, jobs and history, and
 * the operations that create update jobs. Install and core update look the release up with
 * resolve_target_decision, then create_release_job puts its entry through the release policy and
 * hands it to the job manager. Rollback looks up no release and depends only on its body and the
 * rollback settings. Agent status takes a separate path, as a coroutine on the io thread with its
 * own error envelope, while the other handlers are plain functions called through the route table.
 */
#include "market/routes/api_updates_v1.hpp"

#include <algorithm>
#include <stdexcept>

#include "http/async.hpp"
#include "http/async_guards.hpp"
#include "http/context.hpp"
#include "http/response.hpp"
#include "http/runtime.hpp"
#include "kernel/ascii_text.hpp"
#include "kernel/logger.hpp"
#include "kernel/utf8.hpp"
#include "market/update_agent_client.hpp"
#include "market/update_executors.hpp"
#include "market/update_job_manager.hpp"
#include "market/updates_config.hpp"

namespace qv::market {

namespace {

using http::RequestContext;
using http::Response;
using Deps = const UpdatesRouteDeps;

const Logger& log() {
  // Built on first use and then shared; the language makes the initialisation of a local static
  // thread-safe.
  static const Logger l("quillvane.updates.api");
  return l;
}

// Takes the error text before the status, the reverse of the helper of the same name in the market
// routes. `block_reason` is left out of the body when not given.
Response refusal(const std::string& error, int status, std::optional<std::string> block_reason = std::nullopt) {
  Json body{{"success", false}, {"error", error}};
  if (block_reason) body["block_reason"] = *block_reason;
  return Response::json(body, status);
}

std::string text_of(const Json& body, const char* key) { return request_text(json_member(body, key)); }

// "stable" or "beta" from the query, anything else "stable".
std::string channel_of(RequestContext& ctx) {
  std::string c = ascii_lower(strip_ascii_space(ctx.request().query.get_opt("channel").value_or("")));
  return c == "beta" ? c : "stable";
}

Json configured(const Json& cfg, const char* key, const char* def) {
  // Only a missing key gives the default; a key set to null is returned as null. The value keeps
  // its JSON type, so callers that need text convert it themselves.
  auto it = cfg.find(key);
  return it == cfg.end() ? Json(def) : *it;
}

std::shared_ptr<UpdateJobManager> manager(Deps& d) {
  auto m = d.jobs ? d.jobs() : nullptr;
  if (!m) throw std::runtime_error("UpdateJobManager не инициализирован");
  return m;
}

http::Runtime& runtime_of(RequestContext& ctx) {
  if (!ctx.runtime()) throw std::runtime_error("no runtime to run the update job on");
  return *ctx.runtime();
}

// ---- reads ----

Response get_config(Deps& d, RequestContext&) {
  const Json cfg = d.updates_config();
  // A local copy, so that trailing slashes can be cut for display: "host//" becomes "host". The
  // empty() test in the loop keeps back() valid for a text made only of slashes.
  std::string url = d.registry_url();
  while (!url.empty() && url.back() == '/') url.pop_back();
  return http::json_success({{"updates",
                              {{"registry_url", url},
                               {"channel", configured(cfg, "channel", "stable")},
                               {"current_core_version", d.current_core_version()},
                               {"execution_mode", configured(cfg, "execution_mode", "dry_run")}}}});
}

Response check_updates(Deps& d, RequestContext& ctx) {
  Json result = d.check(channel_of(ctx));
  // Written after the check has returned, so the configured mode replaces any `execution_mode`
  // already in the result.
  result["execution_mode"] = configured(d.updates_config(), "execution_mode", "dry_run");
  return Response::json(result);
}

Response get_catalog(Deps& d, RequestContext& ctx) {
  Json r = d.check(channel_of(ctx));
  // `success` is copied from the check and not set to true, so a failed check is not presented as
  // a success.
  return Response::json({{"success", json_member(r, "success")},
                         {"registry_url", json_member(r, "registry_url")},
                         {"channel", json_member(r, "channel")},
                         {"current_core_version", json_member(r, "current_core_version")},
                         {"catalog", json_member(r, "catalog")},
                         {"decisions", json_member(r, "decisions")},
                         {"execution_mode", configured(d.updates_config(), "execution_mode", "dry_run")}});
}

// On the io thread: the health call waits on the agent's socket without holding a worker.
boost::asio::awaitable<Response> agent_status(std::shared_ptr<Deps> d, RequestContext&) {
  // `d` is a shared_ptr taken by value, so the coroutine frame keeps the dependencies alive while
  // it is suspended.
  const Json cfg = d->updates_config();
  const std::string socket = request_text(configured(cfg, "agent_socket", "/run/quillvane-update-agent.sock"));
  const double timeout = config_seconds(cfg, "agent_timeout_seconds", 10.0);
  const Json mode = configured(cfg, "execution_mode", "dry_run");
  Json agent;
  // The mode is compared in lower case, so "Agent" counts too, but the answer shows it as
  // configured. In other modes the socket is not contacted and the check reports success.
  if (ascii_lower(request_text(mode)) != "agent") {
    agent = {{"success", true}, {"message", "Agent check is optional for non-agent mode"}};
  } else {
    UpdateAgentClient client(socket, timeout);
    // The client is a local of the coroutine frame and so lives until the health call has
    // finished. The result goes under `agent`, inside an answer that is itself a success.
    AgentCallResult health = co_await client.health();
    agent = health.to_json();
  }
  co_return http::json_success({{"execution_mode", mode}, {"socket_path", socket}, {"agent", std::move(agent)}});
}

// The error envelope around the coroutine: the guards' error mapping does not reach the part
// that runs on the io thread.
http::AsyncHandler enveloped(std::shared_ptr<Deps> d) {
  // The coroutine body reads `d` from this closure, so the handler object must live until the
  // coroutine ends. agent_status receives its own copy.
  return [d = std::move(d)](RequestContext& ctx) -> boost::asio::awaitable<Response> {
    std::string error;
    bool value_error = false;
    try {
      // Awaited inside the try: passing the awaitable on without co_await would let failures after
      // a suspension miss the handlers below.
      co_return co_await agent_status(d, ctx);
    } catch (const http::HttpError&) {
      // Passed on unchanged and ahead of the general handler, which would otherwise be able to
      // turn its status into a 500.
      throw;
    } catch (const std::invalid_argument& e) {
      // invalid_argument is itself a std::exception, so this handler must stand before the general
      // one, or bad values would be answered with 500.
      error = e.what();
      value_error = true;
    } catch (const std::exception& e) {
      error = e.what();
    }
    // A value error is the caller's matter and returns 400 without a log entry; other failures are
    // logged and return 500.
    if (value_error) co_return http::envelope_error(error, "value_error", 400);
    log().error("API error: %s", error);
    co_return http::envelope_error(error, "internal_error", 500);
  };
}

Response get_readiness(Deps& d, RequestContext&) {
  Json report = d.readiness();
  return http::json_success({{"execution_mode", json_member(report, "execution_mode")},
                             {"production_ready", json_member(report, "production_ready")},
                             {"gates", json_member(report, "gates")}});
}

Response get_job(Deps& d, RequestContext& ctx) {
  auto record = manager(d)->get_job(ctx.param("job_id"));
  if (!record) return refusal("Задача не найдена", 404);
  return http::json_success({{"job", record->to_json()}});
}

Response list_jobs(Deps& d, RequestContext&) {
  auto records = manager(d)->list_jobs();
  // Compares `created_at` as text, so the order is by time only while the texts share one format.
  // Jobs with equal times keep the manager's order.
  std::stable_sort(records.begin(), records.end(),
                   [](const UpdateJobRecord& a, const UpdateJobRecord& b) { return a.created_at > b.created_at; });
  Json jobs = Json::array();
  for (const auto& r : records) jobs.push_back(r.to_json());
  return http::json_success({{"jobs", std::move(jobs)}});
}

Response installed_history(Deps& d, RequestContext& ctx) {
  // The raw optional goes to history_limit, so both history routes treat an absent or odd limit
  // alike.
  const auto limit = history_limit(ctx.request().query.get_opt("limit"));
  return http::json_success({{"items", UpdatesHistory(d.engine).installed_artifacts(limit)}});
}

Response rollbacks_history(Deps& d, RequestContext& ctx) {
  const auto limit = history_limit(ctx.request().query.get_opt("limit"));
  return http::json_success({{"items", UpdatesHistory(d.engine).rollback_points(limit)}});
}

// ---- writes ----

// The payload of an install or core update: the chosen release's channel, URL and metadata.
Json release_payload(const Json& entry) {
  const Json& channel = json_member(entry, "channel");
  const Json& url = json_member(entry, "download_url");
  const Json& metadata = json_member(entry, "metadata");
  // Fills gaps so that the job gets the same three keys: an entry with neither channel nor URL and
  // a list as metadata gives "stable", "" and {}. A channel or URL that is not null passes through
  // unconverted.
  return {{"channel", channel.is_null() ? Json("stable") : channel},
          {"download_url", url.is_null() ? Json("") : url},
          {"metadata", metadata.is_object() ? metadata : Json::object()}};
}

// The release policy, then the job; a refusal is logged as a security-gate event first.
Response create_release_job(Deps& d, RequestContext& ctx, const TargetDecision& decision, const std::string& operation,
                            const char* refused) {
  const Json& entry = decision.entry;
  // Taken from the release entry and not from the request, so the policy, the audit event and the
  // job all name the same release.
  const std::string id = text_of(entry, "artifact_id"), type = text_of(entry, "artifact_type"),
                    version = text_of(entry, "target_version");
  const auto user = http::session_user_id(ctx);
  // `reason` serves twice on refusal: it goes into the audit event and to the client as
  // `block_reason`. On acceptance this function writes no event of its own.
  auto [ok, reason] = d.release_policy(entry, operation);
  if (!ok) {
    audit_security_gate(user, operation, id, type, version, reason, "blocked");
    return refusal(refused, 400, reason);
  }
  // Initialised by position, so these values must follow the member order of UpdateJobCommand.
  UpdateJobCommand command{operation, id, type, version, user, release_payload(entry)};
  return http::json_success({{"job", manager(d)->create_job(command, runtime_of(ctx)).to_json()}});
}

Response install(Deps& d, RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx, true);
  const std::string id = text_of(body, "artifact_id"), type = text_of(body, "artifact_type"),
                    version = text_of(body, "version");
  if (type != "module" && type != "plugin") return refusal("artifact_type должен быть module или plugin", 400);
  if (id.empty() || version.empty()) return refusal("Нужны artifact_id и version", 400);
  TargetDecision decision = resolve_target_decision(d.check, id, type, version);
  // Presence is tested before the entry is used. The gates then run in order and the first refusal
  // ends the request: blocked version, dependencies, release policy.
  if (!decision.found) return refusal("Указанная версия не найдена в доступном каталоге", 404);
  if (decision.is_blocked)
    return refusal("Версия заблокирована политикой совместимости", 400, decision.block_reason.value_or(""));
  // An empty text means that the dependencies are met; otherwise it is the reason shown to the
  // client. They are checked against the update result carried by the decision, so no second check
  // is requested here.
  std::string unmet = validate_dependencies(decision.entry, decision.updates_result);
  if (!unmet.empty()) return refusal("Не выполнены зависимости релиза", 400, unmet);
  return create_release_job(d, ctx, decision, "install", "Релиз отклонен security policy");
}

Response update_core(Deps& d, RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx, true);
  std::string id = text_of(body, "artifact_id");
  // The core's id may be omitted; only `version` is required.
  if (id.empty()) id = "quillvane-core";
  const std::string version = text_of(body, "version");
  if (version.empty()) return refusal("Нужно указать version", 400);
  // A core decision is never blocked: only its presence is tested.
  TargetDecision decision = resolve_target_decision(d.check, id, "core", version);
  if (!decision.found) return refusal("Указанная версия ядра не найдена в каталоге", 404);
  return create_release_job(d, ctx, decision, "core_update", "Релиз ядра отклонен security policy");
}

// A whole-number setting; a value that is no whole number is a value error.
std::int64_t setting_int(const Json& cfg, const char* key, std::int64_t def) {
  auto it = cfg.find(key);
  if (it == cfg.end()) return def;
  auto n = json_whole_number(*it);
  // A present key never falls back to `def`. Booleans are refused explicitly, so `true` cannot
  // pass as a number whatever json_whole_number makes of it.
  if (!n || it->is_boolean()) throw std::invalid_argument(std::string("updates.") + key + " должен быть целым числом");
  return *n;
}

Response rollback(Deps& d, RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx, true);
  const std::string id = text_of(body, "artifact_id"), type = text_of(body, "artifact_type"),
                    target = text_of(body, "target_version");
  if (type != "core" && type != "module" && type != "plugin")
    return refusal("artifact_type должен быть core/module/plugin", 400);
  if (id.empty() || target.empty()) return refusal("Нужны artifact_id и target_version", 400);
  const Json cfg = d.updates_config();
  const std::string reason = text_of(body, "reason");
  if (updates_flag(cfg, "rollback_requires_reason", true)) {
    const auto min = setting_int(cfg, "rollback_reason_min_length", 12);
    // The length is cast to signed so that a zero or negative minimum lets any reason pass;
    // compared as unsigned, -1 would become a huge number and refuse them all. With the default of
    // 12, 11 characters are refused and 12 accepted.
    if (static_cast<std::int64_t>(utf8_length(reason)) < min)
      return refusal("Для rollback требуется обоснование", 400,
                     "reason должен содержать не менее " + std::to_string(min) + " символов");
  }
  // The text "false" is false, as the other admin flags read it.
  const bool confirmed = json_flag(json_member(body, "confirm_rollback"));
  if (updates_flag(cfg, "rollback_requires_confirmation", true) && !confirmed)
    return refusal("Rollback требует явного подтверждения", 400, "Передайте confirm_rollback=true");
  const auto user = http::session_user_id(ctx);
  UpdateJobCommand command{"rollback", id, type, target, user,
                           Json{{"mode", "dry-run"}, {"reason", reason}, {"confirm_rollback", confirmed}}};
  // The job is created before the audit call, so a failure in create_job leaves no "allowed"
  // event.
  Json job = manager(d)->create_job(command, runtime_of(ctx)).to_json();
  // The reason can be empty here when the settings require none or set the minimum to zero or
  // less; the event then carries a fixed text.
  audit_security_gate(user, "rollback", id, type, target, reason.empty() ? "rollback created" : reason, "allowed");
  return http::json_success({{"job", std::move(job)}});
}

}  // namespace

void register_api_updates_routes(http::Blueprint& bp, UpdatesRouteDeps deps, const http::RouteGuards& g) {
  // Shared by the route table and the agent-status handler, which each hold the same dependencies.
  auto d = std::make_shared<Deps>(std::move(deps));
  // The admin test copies `not_admin` into its closure because `g` is only a reference parameter,
  // while the guard is used on later requests.
  const http::Guards guards{g.login_required, g.handle_api_errors,
                            http::refuse_when([not_admin = g.not_admin](RequestContext& ctx) -> std::optional<Response> {
                              if (not_admin(ctx)) return http::json_failure("Недостаточно прав", 403);
                              return std::nullopt;
                            })};
  http::RouteTable<Deps> t(bp, d);
  // The nine reads, then the three writes.
  t.get("/updates/config", "get_updates_config", guards, get_config);
  t.get("/updates/check", "check_updates", guards, check_updates);
  t.get("/updates/catalog", "get_updates_catalog", guards, get_catalog);
  // Registered outside the table, so this line must apply the guards and pass the dependencies
  // itself.
  http::route_async(bp, "/updates/agent/status", {"GET"}, http::guarded(guards, enveloped(d)), "get_update_agent_status");
  t.get("/updates/readiness", "get_updates_readiness", guards, get_readiness);
  t.get("/updates/jobs/<job_id>", "get_update_job", guards, get_job);
  t.get("/updates/jobs", "list_update_jobs", guards, list_jobs);
  t.get("/updates/history/installed", "list_installed_artifacts_history", guards, installed_history);
  t.get("/updates/history/rollbacks", "list_rollbacks_history", guards, rollbacks_history);
  t.post("/updates/install", "install_update_artifact", guards, install);
  t.post("/updates/core", "update_core", guards, update_core);
  t.post("/updates/rollback", "rollback_update", guards, rollback);
}

}  // namespace qv::market
