/*
 * Turns automation requests into calls on the key store, the webhook manager and the CI/CD
 * integration, and their result maps into HTTP replies. The plain handlers read the body or query,
 * fetch a manager through keys() or hooks(), which throw when there is none, and answer through
 * reply() or directly as JSON. The delivering routes are coroutines wrapped by caught(), which
 * turns an exception into a logged 500. Registration moves the dependencies into one constant
 * object that the handlers share.
 */
#include "ops/routes/api_automation.hpp"

#include <stdexcept>
#include <utility>

#include "http/async.hpp"
#include "http/async_guards.hpp"
#include "http/context.hpp"
#include "http/response.hpp"
#include "kernel/json_reader.hpp"
#include "kernel/py_json.hpp"
#include "kernel/result_map.hpp"
#include "kernel/time_util.hpp"
#include "kernel/utf8.hpp"
#include "ops/api_key_manager.hpp"
#include "ops/cicd_integration.hpp"
#include "ops/webhook_manager.hpp"

namespace qv::ops {

namespace {

using http::RequestContext;
using http::Response;
template <class T>
using awaitable = boost::asio::awaitable<T>;

Logger& log() {
  static Logger l("api_automation");
  return l;
}

// The caller picks the failure status: creates and updates pass 400, deletes pass 404, so a failed
// delete answers 404 whatever reason its map gives.
Response reply(const Json& result, int failure_status) {
  return Response::json(result, result_succeeded(result) ? 200 : failure_status);
}

// An unset callback and a callback that returns null end in the same exception, so handlers use
// the result without a check of their own.
APIKeyManager& keys(const AutomationRouteDeps& d) {
  auto k = d.api_keys ? d.api_keys() : nullptr;
  if (!k) throw std::runtime_error("APIKeyManager не инициализирован");
  return *k;
}

WebhookManager& hooks(const AutomationRouteDeps& d) {
  if (!d.webhooks) throw std::runtime_error("WebhookManager не инициализирован");
  return *d.webhooks;
}

// An absent key and an explicit null both give nullopt, while an empty text stays a present value.
// Other types become text, so 5 turns into "5".
std::optional<std::string> opt_text(const Json& body, const char* key) {
  const Json& v = json_member(body, key);
  if (v.is_null()) return std::nullopt;
  return v.is_string() ? v.get<std::string>() : py_str(v);
}

// Keeps "not given" (nullopt) apart from an empty list. Elements that are not text are converted,
// so [1, "a"] gives "1" and "a"; a value that is no list throws instead of being wrapped in one.
std::optional<std::vector<std::string>> opt_list(const Json& body, const char* key) {
  const Json& v = json_member(body, key);
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) throw std::invalid_argument(std::string(key) + " должен быть списком");
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.is_string() ? e.get<std::string>() : py_str(e));
  return out;
}

// The first of the keys that the body lacks, as the 400 reply; none when all are there.
std::optional<Response> missing_field(const Json& body, std::initializer_list<const char*> required) {
  // Tests presence only: {"name": null} passes, and the handler has to cope with the null.
  for (const char* k : required)
    if (!body.contains(k)) return http::json_failure(std::string("Поле ") + k + " обязательно", 400);
  return std::nullopt;
}

// ---- API keys ----

Response list_keys(const AutomationRouteDeps& d, RequestContext&) { return Response::json(keys(d).get_api_keys()); }

Response create_key(const AutomationRouteDeps& d, RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx, false);
  ApiKeyCreateRequest r;
  r.name = opt_text(body, "name");
  r.description = opt_text(body, "description");
  r.permissions = opt_list(body, "permissions");
  const Json& expires = json_member(body, "expires_at");
  // Only a non-empty text is parsed. An absent, null, empty or non-text value leaves expires_at
  // unset.
  if (expires.is_string() && !expires.get_ref<const std::string&>().empty())
    r.expires_at = fromisoformat(expires.get<std::string>());
  // The default covers an absent or null key_type; an empty text is passed on as it is.
  r.key_type = opt_text(body, "key_type").value_or("service");
  r.linked_service_name = opt_text(body, "linked_service_name");
  r.allowed_entities = opt_list(body, "allowed_entities");
  // The creator comes from the session, so the body cannot name another user.
  r.created_by = http::session_user_id(ctx);
  return reply(keys(d).create_api_key(r), 400);
}

Response permissions_catalog(RequestContext&) {
  return http::json_success({{"permissions", api_key_permissions_catalog()}});
}

// Without an `entities` callback the reply is a success with an empty list, not an error. An
// absent service_name stays nullopt, which the callback can tell from an empty one.
Response entities(const AutomationRouteDeps& d, RequestContext& ctx) {
  const std::string scope = ctx.request().query.get_opt("scope").value_or("platform");
  const auto service = ctx.request().query.get_opt("service_name");
  Json list = d.entities ? d.entities(scope, service) : Json::array();
  return http::json_success({{"entities", std::move(list)}});
}

// The routes declare these parameters as int, but stoll still throws out_of_range for a number
// beyond 64 bits, such as 9223372036854775808.
int64_t id_param(RequestContext& ctx, const char* name) { return std::stoll(ctx.param(name)); }

// The body goes to the manager whole; no field is checked or dropped here.
Response update_key(const AutomationRouteDeps& d, RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx, true);
  return reply(keys(d).update_api_key(id_param(ctx, "key_id"), body), 400);
}

Response delete_key(const AutomationRouteDeps& d, RequestContext& ctx) {
  return reply(keys(d).delete_api_key(id_param(ctx, "key_id")), 404);
}

// ---- webhooks ----

Response list_webhooks(const AutomationRouteDeps& d, RequestContext& ctx) {
  // Only "true", in any letter case, turns the filter on; "1" or "yes" lists the webhooks as if
  // the flag were absent.
  const std::string flag = utf8_lower(ctx.request().query.get_opt("enabled_only").value_or("false"));
  return Response::json(hooks(d).get_webhooks(flag == "true"));
}

Response create_webhook(const AutomationRouteDeps& d, RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx, false);
  // Checked before hooks() is called, so an incomplete body gets its 400 even when there is no
  // webhook manager.
  if (auto refused = missing_field(body, {"name", "url", "event_types"})) return std::move(*refused);
  return reply(hooks(d).create_webhook(body, http::session_user_id(ctx)), 400);
}

Response update_webhook(const AutomationRouteDeps& d, RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx, true);
  return reply(hooks(d).update_webhook(id_param(ctx, "webhook_id"), body), 400);
}

Response delete_webhook(const AutomationRouteDeps& d, RequestContext& ctx) {
  return reply(hooks(d).delete_webhook(id_param(ctx, "webhook_id")), 404);
}

Response deliveries(const AutomationRouteDeps& d, RequestContext& ctx) {
  // Without parameters the reply starts at the first delivery and asks for 100; this handler sets
  // no bounds of its own on either number.
  const int64_t limit = http::query_int_opt(ctx, "limit").value_or(100);
  const int64_t offset = http::query_int_opt(ctx, "offset").value_or(0);
  return Response::json(hooks(d).get_deliveries(id_param(ctx, "webhook_id"), limit, offset));
}

// ---- the routes that deliver, on the io thread ----

using AsyncBody = std::function<awaitable<Response>(const AutomationRouteDeps&, RequestContext&)>;

// log_prefix is kept as a bare pointer, so it must outlive the routes; the callers pass string
// literals. Exceptions not derived from std::exception pass through.
http::AsyncHandler caught(std::shared_ptr<const AutomationRouteDeps> d, AsyncBody body, const char* log_prefix) {
  // The captures live in this closure, not in the coroutine frame, so the handler object must stay
  // alive until the coroutine it started has finished.
  return [d = std::move(d), body = std::move(body), log_prefix](RequestContext& ctx) -> awaitable<Response> {
    std::string error;
    try {
      co_return co_await body(*d, ctx);
    } catch (const std::exception& e) {
      // The text is copied because the exception object ends with the catch block, while the log
      // line and the reply come after it.
      error = e.what();
    }
    log().error("%s%s", log_prefix, error);
    co_return http::json_failure(error, 500);
  };
}

awaitable<Response> deploy(const AutomationRouteDeps& d, RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx, false);
  if (auto refused = missing_field(body, {"service_name", "image_tag"})) co_return std::move(*refused);
  if (!d.cicd) throw std::runtime_error("CICDIntegration не инициализирован");
  // missing_field lets an explicit null through, and such a null becomes the text "None" here and
  // for the tag.
  const std::string service = opt_text(body, "service_name").value_or("None");
  const std::string tag = opt_text(body, "image_tag").value_or("None");
  // Absent and null differ: without the key the environment is "production", with a null it is
  // "None".
  const std::string env = body.contains("environment") ? opt_text(body, "environment").value_or("None") : "production";
  Json answer = d.cicd->trigger_deployment(service, tag, env);
  // Webhooks are optional for a deployment: without a manager the trigger's answer is returned
  // just the same, which is why hooks() is not used here.
  if (d.webhooks) {
    // Named first: GCC 12 destroys temporaries made inside a co_await expression twice.
    std::string event = "deployment_started";
    Json data{{"service_name", service}, {"image_tag", tag}, {"environment", env}};
    // Awaited, so the reply leaves only after trigger_webhook has finished; the coroutine gives up
    // the thread while it waits.
    co_await d.webhooks->trigger_webhook(std::move(event), std::move(data));
  }
  co_return Response::json(answer);
}

// A notification: the proof on the raw body first; nothing else happens without it.
AsyncBody notification(CicdSender sender) {
  // The sender is captured by value, so one function serves the three senders and each registered
  // handler keeps its own.
  return [sender](const AutomationRouteDeps& d, RequestContext& ctx) -> awaitable<Response> {
    const auto& req = ctx.request();
    // The check takes the body's exact bytes, since parsing and writing JSON again could change
    // spacing or key order and break a signature. Without a CI/CD integration the answer is the
    // same 401.
    if (!d.cicd || !d.cicd->verify(sender, req.body, req.headers.get_opt(CICDIntegration::proof_header(sender))))
      co_return http::json_failure("Подпись CI/CD-уведомления не подтверждена", 401);
    // Parsed only once the proof holds. Malformed JSON throws, and caught() answers it with 500.
    Json payload = read_json_or_throw(req.body);
    co_return Response::json(co_await d.cicd->handle(sender, std::move(payload)));
  };
}

}  // namespace

void register_api_automation_routes(http::Blueprint& bp, AutomationRouteDeps deps, const http::RouteGuards& g) {
  auto d = std::make_shared<const AutomationRouteDeps>(std::move(deps));
  const http::Guards read = g.admin();
  // Routes that change something add the CSRF check to the admin guard; the reading ones do
  // without it.
  const http::Guards write = g.admin({.csrf = true});
  http::RouteTable<const AutomationRouteDeps> t(bp, d, Logger("api_automation"));
  t.get("/api-keys", "list_api_keys", read, list_keys, "Ошибка при получении API ключей: ");
  t.post("/api-keys", "create_api_key", write, create_key, "Ошибка при создании API ключа: ");
  t.get("/api-keys/permissions-catalog", "api_keys_permissions_catalog", read, permissions_catalog);
  t.get("/database/entities", "list_database_entities", read, entities);
  t.put("/api-keys/<int:key_id>", "update_api_key", write, update_key, "Ошибка при обновлении API ключа: ");
  t.del("/api-keys/<int:key_id>", "delete_api_key", write, delete_key, "Ошибка при удалении API ключа: ");
  t.get("/webhooks", "list_webhooks", read, list_webhooks, "Ошибка при получении webhooks: ");
  t.post("/webhooks", "create_webhook", write, create_webhook, "Ошибка при создании webhook: ");
  t.put("/webhooks/<int:webhook_id>", "update_webhook", write, update_webhook, "Ошибка при обновлении webhook: ");
  t.del("/webhooks/<int:webhook_id>", "delete_webhook", write, delete_webhook, "Ошибка при удалении webhook: ");
  t.get("/webhooks/<int:webhook_id>/deliveries", "webhook_deliveries", read, deliveries,
        "Ошибка при получении истории доставки: ");

  // CI/CD servers have no admin session and no CSRF token, so these routes get just the error
  // mapping and rely on the proof in notification().
  const http::Guards proof_only{g.handle_api_errors};
  // The lambda captures by reference, which is enough because it runs only during registration;
  // caught() receives its own copy of the shared pointer.
  auto notify = [&](const char* rule, const char* endpoint, CicdSender sender, const char* prefix) {
    http::route_async(bp, rule, {"POST"}, http::guarded(proof_only, caught(d, notification(sender), prefix)), endpoint);
  };
  notify("/cicd/github-webhook", "github_webhook", CicdSender::github, "Ошибка при обработке GitHub webhook: ");
  notify("/cicd/gitlab-webhook", "gitlab_webhook", CicdSender::gitlab, "Ошибка при обработке GitLab webhook: ");
  notify("/cicd/jenkins-webhook", "jenkins_webhook", CicdSender::jenkins, "Ошибка при обработке Jenkins webhook: ");
  // An admin starts this one, so it takes the session and CSRF guards, yet it runs as a coroutine
  // because it awaits the webhook delivery.
  http::route_async(bp, "/cicd/deploy", {"POST"}, http::guarded(write, caught(d, deploy, "Ошибка при запуске развертывания: ")),
                    "trigger_deployment");
}

}  // namespace qv::ops
