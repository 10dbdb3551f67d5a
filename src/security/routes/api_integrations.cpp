/*
 * Serves the backup, integration and health admin routes: the handlers read path, query and body,
 * call a manager and send its JSON result. Where answer is used, a result without a true success
 * member gets the failure status the handler picked; elsewhere the result goes out as it comes.
 * text_field throws with a message that opens with "Поле ", and failed turns just that kind into a
 * 400, so the two must keep the same opening. The health route calls neither manager and works
 * from the two readiness functions alone.
 */
#include "security/routes/api_integrations.hpp"

#include <stdexcept>

#include "http/context.hpp"
#include "kernel/utf8.hpp"
#include "security/backup_manager.hpp"
#include "security/integrations_manager.hpp"

namespace qv::security {

namespace {

using http::json_failure;
using http::RequestContext;
using http::Response;

Response answer(const Json& r, int failure_status) {
  // json_member gives null for an absent member, so a result with no success member at all counts
  // as a failure.
  return Response::json(r, json_truthy(json_member(r, "success")) ? 200 : failure_status);
}

// A text member as given (null and absent: nothing); another value as its JSON text.
std::optional<std::string> opt_text(const Json& body, const char* key) {
  const Json& v = json_member(body, key);
  if (v.is_null()) return std::nullopt;
  // The replace handler keeps dump from throwing on ill-formed UTF-8 inside the value. 42 becomes
  // "42" and a list becomes its JSON text.
  return v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string text_field(const Json& body, const char* key) {
  const Json& v = json_member(body, key);
  // An absent member reads as null and throws too, so a caller with an optional field has to test
  // its presence first.
  if (!v.is_string()) throw std::invalid_argument(std::string("Поле ") + key + " должно быть строкой");
  return v.get<std::string>();
}

// A parameter that is missing or unreadable becomes 0 and is handed to the manager like any other
// id.
std::int64_t path_id(RequestContext& ctx, const char* name) { return ctx.param_int(name).value_or(0); }

// ---- backups

Response get_backups(BackupManager& m, RequestContext& ctx) {
  return Response::json(m.get_backups(http::query_text_opt(ctx, "type"), http::query_int_opt(ctx, "limit").value_or(100),
                                      http::query_int_opt(ctx, "offset").value_or(0)));
}

Response create_backup(BackupManager& m, RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx, false);
  // Presence decides, not the value: without backup_type the kind is "full", while a null reaches
  // text_field, throws and is answered 400.
  const std::string type = body.contains("backup_type") ? text_field(body, "backup_type") : "full";
  return Response::json(m.create_backup(type, opt_text(body, "description"), http::session_user_id(ctx)));
}

// The 404 stands for each failed result of the delete, whatever reason its text gives.
Response delete_backup(BackupManager& m, RequestContext& ctx) { return answer(m.delete_backup(path_id(ctx, "backup_id")), 404); }

Response cleanup_backups(BackupManager& m, RequestContext&) { return Response::json(m.cleanup_old_backups()); }

// ---- integrations

Response get_integrations(IntegrationsManager& m, RequestContext& ctx) {
  auto only = http::query_text_opt(ctx, "enabled_only");
  // Only the word true, in any letter case, turns the filter on; 1 or yes leaves it off, as does
  // leaving it out.
  return Response::json(m.get_integrations(http::query_text_opt(ctx, "type"), only && utf8_lower(*only) == "true"));
}

Response create_integration(IntegrationsManager& m, RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx, false);
  // Only presence is tested here. A null name or type is refused later by text_field, while config
  // goes to the manager in whatever form it was sent.
  for (const char* field : {"name", "integration_type", "config"})
    if (!body.contains(field)) return json_failure(std::string("Поле ") + field + " обязательно", 400);
  // operator[] on a const Json needs the key to exist, hence contains first. Only absence means
  // true: an enabled of 0 or false creates the integration switched off.
  const bool enabled = body.contains("enabled") ? json_truthy(body["enabled"]) : true;
  return answer(m.create_integration(text_field(body, "name"), text_field(body, "integration_type"), body["config"],
                                     opt_text(body, "description"), enabled, http::session_user_id(ctx)),
                400);
}

Response update_integration(IntegrationsManager& m, RequestContext& ctx) {
  // The body is passed on whole; which fields may change is for the manager to decide.
  return answer(m.update_integration(path_id(ctx, "integration_id"), http::json_object_body(ctx, false)), 400);
}

Response delete_integration(IntegrationsManager& m, RequestContext& ctx) {
  return answer(m.delete_integration(path_id(ctx, "integration_id")), 404);
}

Response sync_integration(IntegrationsManager& m, RequestContext& ctx) {
  return Response::json(m.sync_integration(path_id(ctx, "integration_id")));
}

// ---- health

std::string health_of(const std::function<std::string()>& readiness) {
  if (!readiness) return "unavailable";
  // A std::exception from the check, or a word other than the two below, falls through to
  // "unavailable", so a failing service changes the health text and not the status of the reply.
  try {
    const std::string r = readiness();
    if (r == "ready") return "ok";
    if (r == "degraded") return "degraded";
  } catch (const std::exception&) {
  }
  return "unavailable";
}

// Logged after the prefix and answered 500; a body field of the wrong kind 400.
http::OnError failed(const char* prefix) {
  return http::OnError(prefix).expecting([](RequestContext&, const std::exception& e) -> std::optional<Response> {
    const std::string what = e.what();
    // rfind from position 0 tests the prefix without searching the rest. Both tests are needed: an
    // invalid_argument thrown elsewhere for its own reason has another opening and stays a 500.
    if (dynamic_cast<const std::invalid_argument*>(&e) && what.rfind("Поле ", 0) == 0) return json_failure(what, 400);
    return std::nullopt;
  });
}

}  // namespace

void register_api_integrations_routes(http::Blueprint& bp, IntegrationsRoutesDeps deps, http::RouteGuards g) {
  const http::Guards admin = g.admin();
  const Logger log("api.integrations");
  http::RouteTable<BackupManager> b(
      bp, deps.backups, [](RequestContext&) { return json_failure("BackupManager не инициализирован", 500); }, log);
  b.get("/backups", "api_backups_get", admin, get_backups, failed("Ошибка при получении резервных копий: "));
  b.post("/backups", "api_backups_create", admin, create_backup, failed("Ошибка при создании резервной копии: "));
  b.post("/backups/cleanup", "api_backups_cleanup", admin, cleanup_backups, failed("Ошибка при очистке резервных копий: "));
  b.del("/backups/<int:backup_id>", "api_backups_delete", admin, delete_backup,
        failed("Ошибка при удалении резервной копии: "));

  http::RouteTable<IntegrationsManager> t(
      bp, deps.integrations, [](RequestContext&) { return json_failure("IntegrationsManager не инициализирован", 500); },
      log);
  t.get("/integrations", "api_integrations_get", admin, get_integrations, failed("Ошибка при получении интеграций: "));
  t.post("/integrations", "api_integrations_create", admin, create_integration, failed("Ошибка при создании интеграции: "));
  t.put("/integrations/<int:integration_id>", "api_integrations_update", admin, update_integration,
        failed("Ошибка при обновлении интеграции: "));
  t.del("/integrations/<int:integration_id>", "api_integrations_delete", admin, delete_integration,
        failed("Ошибка при удалении интеграции: "));
  t.post("/integrations/<int:integration_id>/sync", "api_integrations_sync", admin, sync_integration,
         failed("Ошибка при синхронизации интеграции: "));

  // deps is moved only here, after both tables above have copied their pointers; moved earlier,
  // they would get null managers. The new shared_ptr is never null, so this table needs no
  // fallback reply.
  http::RouteTable<IntegrationsRoutesDeps> h(bp, std::make_shared<IntegrationsRoutesDeps>(std::move(deps)), log);
  h.get("/system/health", "api_system_health", admin, [](IntegrationsRoutesDeps& d, RequestContext&) {
    // success and ready are fixed: they say that this route answers, and only mail and files
    // depend on the checks.
    return Response::json(Json{{"success", true},
                               {"health",
                                {{"mail", health_of(d.mail_readiness)},
                                 {"files", health_of(d.files_readiness)},
                                 {"ready", true}}}});
  });
}

}  // namespace qv::security
