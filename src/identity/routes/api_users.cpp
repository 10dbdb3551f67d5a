/*
 * Serves the administration of user accounts, roles, groups, sessions and the action history over
 * JSON. Handlers read the path, query or body, pass the work to the services in UsersApiDeps and
 * turn the outcome into one of two answer forms: the envelope for adding, editing and deleting
 * users, the plain map for the rest. Access is decided mostly by the guard lists built in
 * register_api_users_routes, but patch_user and patch_role test permissions themselves because the
 * right needed depends on the keys in the body. Role rule violations arrive as exceptions and are
 * answered by role_refusal.
 */
#include "identity/routes/api_users.hpp"

#include "db/permission_type.hpp"
#include "http/context.hpp"
#include "http/route_helpers.hpp"
#include "identity/lockout_service.hpp"
#include "identity/manage_roles_use_case.hpp"
#include "identity/permission_catalog.hpp"
#include "identity/request_guards.hpp"
#include "identity/user_management_service.hpp"
#include "identity/user_service.hpp"
#include "kernel/logger.hpp"

namespace qv::identity {

namespace {

using http::json_failure;
using http::json_success;
using http::RequestContext;
using http::Response;
using Deps = UsersApiDeps;

// These names are used both in the guard lists and in the checks inside patch_user and patch_role,
// so both places ask for the same permission.
const std::string kRolesManage(db::PermissionType::ROLES_PASSWORD_POLICY_MANAGE);
const std::string kPublicAccess(db::PermissionType::AUTH_PUBLIC_ACCESS_MANAGE);
const std::string kSettingsManage(db::PermissionType::AUTH_SETTINGS_MANAGE);

using http::envelope_data;
using http::envelope_error;

// Administrators only, the refusal in the envelope or in the plain map.
Response refused_enveloped() { return envelope_error("Недостаточно прав", "forbidden", 403); }
Response refused_plain() { return json_failure("Недостаточно прав", 403); }

// Every route whose handler calls this declares the name as `<int:...>`, so 0 stands in only when
// param_int yields no value.
int64_t path_id(RequestContext& ctx, const char* name) { return ctx.param_int(name).value_or(0); }

// ---- user accounts ----

struct UserFields {
  // An empty optional means the key was not sent. An empty text is still a value: {"email": ""}
  // makes edit_user pass "" to update_email, while {} leaves the address alone.
  std::optional<std::string> username, password, email;
  std::optional<bool> is_admin;
  bool role_given = false;  // `role_id` present, possibly null
  // Empty both when the key is absent and when it is null; `role_given` tells the two apart, so an
  // edit can take a role away without every other edit doing so.
  std::optional<int64_t> role_id;
};

// The user fields of the body, strictly typed; a body that is no JSON object or a field of the
// wrong type throws RequestValidationError naming every bad field.
UserFields user_fields(RequestContext& ctx, bool creating) {
  const auto& parsed = ctx.request().json();
  // An empty body passes and is read as {}. An edit then changes nothing, while a creation fails
  // below with "username: field required; password: field required".
  if (!ctx.request().body.empty() && !(parsed && parsed->is_object()))
    throw RequestValidationError("body: must be a JSON object");
  static const Json empty = Json::object();
  const Json& body = parsed && parsed->is_object() ? *parsed : empty;
  UserFields f;
  std::string errors;
  // Collects instead of throwing, so one answer can name all the bad fields, joined by "; ".
  auto bad = [&](const char* field, const char* rule) {
    errors += (errors.empty() ? "" : "; ") + std::string(field) + ": " + rule;
  };
  // A key that is present must hold a string. Null is not taken as absent: {"email": null} is
  // reported as "must be a string".
  auto text = [&](const char* field, std::optional<std::string>& out, bool required) {
    auto it = body.find(field);
    if (it == body.end()) {
      if (required) bad(field, "field required");
    } else if (!it->is_string()) {
      bad(field, "must be a string");
    } else {
      out = it->get<std::string>();
    }
  };
  text("username", f.username, creating);
  text("password", f.password, creating);
  text("email", f.email, false);
  // Accepts just the integers 0 and 1; true, false, "1" and 1.0 are all reported as bad.
  if (auto it = body.find("is_admin"); it != body.end()) {
    if (it->is_number_integer() && !it->is_boolean() && (*it == 0 || *it == 1))
      f.is_admin = *it == 1;
    else
      bad("is_admin", "must be 0 or 1");
  }
  // Three outcomes: no key leaves `role_given` false, null sets it with an empty `role_id`, and 3
  // sets it with role 3. Any other type is an error.
  if (auto it = body.find("role_id"); it != body.end()) {
    f.role_given = true;
    if (it->is_number_integer())
      f.role_id = it->get<int64_t>();
    else if (!it->is_null())
      bad("role_id", "must be an integer or null");
  }
  if (!errors.empty()) throw RequestValidationError(errors);
  return f;
}

Response add_user(Deps& d, RequestContext& ctx) {
  UserFields f = user_fields(ctx, true);
  // Looked up first so that a taken name gets its own code, "user_exists", apart from
  // "validation_error". Dereferencing is sound because user_fields(ctx, true) throws when the
  // username or password is missing.
  if (d.users->get_user_by_username(*f.username))
    return envelope_error("Пользователь уже существует", "user_exists", 400);
  try {
    // An absent role and a null one are the same here, since only `role_id` is passed on and
    // `role_given` matters to edits alone.
    auto user = d.users->create_user(*f.username, *f.password, f.email.value_or(""), f.is_admin.value_or(false),
                                     f.role_id);
    return envelope_data(Json{{"id", user.id}, {"username", user.username}});
  } catch (const UserValidationError& e) {
    return envelope_error(e.what(), "validation_error", 400);
  }
}

// The fields present, one after another, each stored at once; a refusal keeps what went before.
Response edit_user(Deps& d, RequestContext& ctx) {
  const int64_t id = path_id(ctx, "user_id");
  UserFields f = user_fields(ctx, false);
  // Loaded before any change, for the 404 and for the administrator flag needed further down. This
  // copy is not refreshed by the updates that follow.
  auto user = d.users->get_user_by_id(id);
  if (!user) return envelope_error("Пользователь не найден", "not_found", 404);
  if (f.email) d.users->update_email(id, *f.email);
  // The password has its own try block because its refusal is answered with "value_error", the
  // later fields with "validation_error". With {"email": ..., "password": <refused>, "username":
  // ...} the new address stays stored and the username is not reached.
  try {
    if (f.password) d.users->change_password(id, *f.password);
  } catch (const UserValidationError& e) {
    return envelope_error(e.what(), "value_error", 400);
  }
  try {
    if (f.username) d.users->update_username(id, *f.username);
    if (f.is_admin) d.users->update_admin(id, *f.is_admin);
    // The role is set against the flag as it stands after this request: the one just sent if there
    // is one, otherwise the loaded one. For a user who is no administrator, {"is_admin": 1,
    // "role_id": 3} passes true, and {"role_id": 3} passes false.
    if (f.role_given) d.users->update_role_id(id, f.role_id, f.is_admin.value_or(user->is_admin));
  } catch (const UserValidationError& e) {
    return envelope_error(e.what(), "validation_error", 400);
  }
  return envelope_data(Json{{"id", id}});
}

Response delete_user(Deps& d, RequestContext& ctx) {
  const int64_t id = path_id(ctx, "user_id");
  // No lookup beforehand: a false result from the service is what gives the 404.
  if (!d.users->delete_user_by_id(id)) return envelope_error("Пользователь не найден", "not_found", 404);
  return envelope_data(Json{{"id", id}});
}

Response lock_user(Deps& d, RequestContext& ctx) {
  d.users->lock_user(path_id(ctx, "user_id"));
  return json_success(Json{{"message", "Пользователь заблокирован"}});
}

// Goes through the lockout service, whereas lock_user calls the user service. Neither handler
// looks the account up first, so an unknown id is left to those services.
Response unlock_user(Deps& d, RequestContext& ctx) {
  d.lockout->reset_login_failures(path_id(ctx, "user_id"));
  return json_success(Json{{"message", "Пользователь разблокирован"}});
}

// ---- public access ----

Response set_public_access(Deps& d, RequestContext& ctx, const Json& blocked) {
  // Common end of patch_user and patch_public_access. Both must have checked the key and the
  // permission before this runs, as no rights are tested here.
  const int64_t id = path_id(ctx, "user_id");
  auto user = d.users->get_user_by_id(id);
  if (!user) return json_failure("User not found", 404);
  // Any JSON value is accepted and reduced to a yes or no, so null clears the flag just as false
  // does. The answer returns the reduced value, not the one sent.
  const bool value = json_truthy(blocked);
  // Only blocking is refused: an administrator's flag can always be cleared.
  if (user->is_admin && value) return json_failure("Cannot block admin user", 400);
  d.users->set_public_api_blocked(id, value);
  return json_success(Json{{"public_api_blocked", value}});
}

Response patch_user(Deps& d, RequestContext& ctx) {
  const Json& body = http::json_object_or_empty(ctx);
  // Tested before the permission, so a body without the key answers 400 whatever rights the caller
  // holds. The test also has to precede the `body[...]` below, because reading a missing key of a
  // const object that way is undefined.
  if (!body.contains("public_api_blocked")) return json_failure("No supported fields", 400);
  // The route's guards cover only the login and the CSRF token, so this is where the permission is
  // enforced.
  if (auto refused = forbidden_refusal(ctx, {kPublicAccess})) return std::move(*refused);
  return set_public_access(d, ctx, body["public_api_blocked"]);
}

Response patch_public_access(Deps& d, RequestContext& ctx) {
  // Does the same change as patch_user, but the permission is already tested by the route's
  // guards, leaving only the key to check.
  const Json& body = http::json_object_or_empty(ctx);
  if (!body.contains("public_api_blocked")) return json_failure("public_api_blocked required", 400);
  return set_public_access(d, ctx, body["public_api_blocked"]);
}

// ---- roles ----

// A refusal of the role rules, answered with its own text and status.
std::optional<Response> role_refusal(RequestContext&, const std::exception& e) {
  // The pointer form of the cast gives null for other exceptions instead of throwing. The empty
  // result then says that this exception was not a role refusal, and it is not answered here.
  auto* refused = dynamic_cast<const RoleManagementError*>(&e);
  if (!refused) return std::nullopt;
  return json_failure(refused->message(), refused->status_code());
}

Response permissions_catalog(Deps&, RequestContext&) {
  return json_success(Json{{"permissions", get_permissions_catalog()}});
}

Response create_role(Deps& d, RequestContext& ctx) {
  // The body goes to the use case as it is; a RoleManagementError thrown there is answered by
  // role_refusal, so the 201 below is set only for a role that was created.
  Response r = json_success(Json{{"role", d.roles->create_role(http::json_object_or_empty(ctx))}});
  r.status = 201;
  return r;
}

Response delete_role(Deps& d, RequestContext& ctx) {
  // No result is examined: a refusal has to come as an exception, and anything that returns counts
  // as deleted.
  d.roles->delete_role(path_id(ctx, "role_id"));
  return json_success();
}

Response list_roles(Deps& d, RequestContext&) {
  return json_success(Json{{"roles", d.roles->list_roles()}});
}

Response read_role(Deps& d, RequestContext& ctx) {
  auto role = d.roles->get_role(path_id(ctx, "role_id"));
  if (!role) return json_failure("Role not found", 404);
  return json_success(Json{{"role", std::move(*role)}});
}

// Each key present needs its own permission, all tested before anything changes; a body
// without any of them is a read.
Response patch_role(Deps& d, RequestContext& ctx) {
  const Json& body = http::json_object_or_empty(ctx);
  // The same permission may be listed twice, which only repeats a test: {"password_policy": ...,
  // "description": ...} gives kRolesManage two times. {"public_api_blocked": true} alone asks for
  // kPublicAccess and not for kRolesManage.
  std::vector<std::string> needed;
  if (body.contains("password_policy")) needed.push_back(kRolesManage);
  if (body.contains("public_api_blocked")) needed.push_back(kPublicAccess);
  if (body.contains("permissions") || body.contains("description")) needed.push_back(kRolesManage);
  // Without this a body holding none of the known keys would skip the loop and show the role to
  // anyone signed in.
  if (needed.empty()) needed.push_back(kRolesManage);
  for (const auto& p : needed)
    if (auto refused = forbidden_refusal(ctx, {p})) return std::move(*refused);
  // Reached only when every permission has passed, so a mixed body is never applied in part for
  // lack of one of them.
  auto role = d.roles->update_role(path_id(ctx, "role_id"), body);
  if (!role) return json_failure("Role not found", 404);
  return json_success(Json{{"role", std::move(*role)}});
}

// ---- groups, sessions, history ----

Response list_groups(Deps& d, RequestContext&) { return json_success(Json{{"groups", d.management->get_all_groups()}}); }

Response create_group(Deps& d, RequestContext& ctx) {
  const Json& body = http::json_object_or_empty(ctx);
  const Json& name = json_member(body, "name");
  if (!name.is_string() || name.get_ref<const std::string&>().empty()) return json_failure("Name required", 400);
  // Optional and lenient, unlike the name: a description that is not a string becomes "" rather
  // than an error.
  const Json& description = json_member(body, "description");
  Json result = d.management->create_group(name.get<std::string>(),
                                           description.is_string() ? description.get<std::string>() : "",
                                           http::session_user_id(ctx));
  // The service's own result is sent whole and only the status is derived from it; a result
  // without "success" counts as failed and answers 400.
  const int status = result.value("success", false) ? 200 : 400;
  return Response::json(result, status);
}

// Shared by adding and removing. The path names the group and the body names the user, for DELETE
// too; `user_id` must be a JSON integer, so "7" in quotes is refused with 400. A false result from
// the service answers 500 in both directions.
Response change_member(Deps& d, RequestContext& ctx, bool add) {
  const Json& body = http::json_object_or_empty(ctx);
  const Json& user_id = json_member(body, "user_id");
  if (!user_id.is_number_integer()) return json_failure("user_id required", 400);
  const int64_t group_id = path_id(ctx, "group_id");
  const auto actor = http::session_user_id(ctx);
  if (add) {
    if (!d.management->add_user_to_group(user_id.get<int64_t>(), group_id, actor))
      return json_failure("Failed to add user to group", 500);
    return json_success(Json{{"message", "User added to group"}});
  }
  if (!d.management->remove_user_from_group(user_id.get<int64_t>(), group_id, actor))
    return json_failure("Failed to remove user from group", 500);
  return json_success(Json{{"message", "User removed from group"}});
}

// These two fix the `add` flag, giving the route table handlers of the usual two-argument form.
Response add_group_member(Deps& d, RequestContext& ctx) { return change_member(d, ctx, true); }
Response remove_group_member(Deps& d, RequestContext& ctx) { return change_member(d, ctx, false); }

Response list_sessions(Deps& d, RequestContext& ctx) {
  // Without `user_id` in the query the service receives an empty optional instead of a user to
  // filter by.
  return json_success(Json{{"sessions", d.management->get_active_sessions(http::query_int_opt(ctx, "user_id"))}});
}

Response terminate_session(Deps& d, RequestContext& ctx) {
  // The session id is text, its route part having no `int:`, so it is read with param and not
  // path_id.
  if (!d.management->terminate_session(ctx.param("session_id"), http::session_user_id(ctx)))
    return json_failure("Failed to terminate session", 500);
  return json_success(Json{{"message", "Session terminated"}});
}

Response terminate_user_sessions(Deps& d, RequestContext& ctx) {
  // A count of 0 is still a success: the answer then reads "0 sessions terminated" with `count` 0.
  const int64_t count = d.management->terminate_user_sessions(path_id(ctx, "user_id"), http::session_user_id(ctx));
  return json_success(Json{{"message", std::to_string(count) + " sessions terminated"}, {"count", count}});
}

Response user_actions(Deps& d, RequestContext& ctx) {
  // Filters not sent stay empty optionals, while paging falls back to 100 rows from offset 0. An
  // empty text filter is not dropped here as login_history does with `source`.
  const auto& q = ctx.request().query;
  return json_success(Json{{"history", d.management->get_action_history(
                                           http::query_int_opt(ctx, "user_id"), q.get_opt("action_type"),
                                           q.get_opt("resource_type"),
                                           http::query_int_opt(ctx, "limit").value_or(100),
                                           http::query_int_opt(ctx, "offset").value_or(0))}});
}

}  // namespace

void register_api_users_routes(http::Blueprint& bp, UsersApiDeps deps) {
  // Administrators only (refused in the envelope, or in the plain map), or a session permission
  // tested after the CSRF token (403 "Forbidden").
  const http::Guards enveloped{login_required, administrators(refused_enveloped), api_errors()};
  const http::Guards plain{login_required, administrators(refused_plain)};
  // Keeps the order login, CSRF token, permission for every list it builds. The token is asked for
  // on the changing routes and left out on the GET ones.
  auto permitted = [](bool csrf, std::vector<std::string> permissions) {
    http::Guards out{login_required};
    if (csrf) out.push_back(csrf_protect);
    out.push_back(session_permission(std::move(permissions)));
    return out;
  };
  const http::Guards roles_read = permitted(false, {kRolesManage}), roles_write = permitted(true, {kRolesManage});
  // For the PATCH routes whose permission depends on the body. A handler registered with this list
  // must call forbidden_refusal itself, or any signed-in user could make the change.
  const http::Guards with_csrf{login_required, csrf_protect};
  http::RouteTable<Deps> t(bp, std::make_shared<Deps>(std::move(deps)), Logger("web.api.users"));

  // These three are given no log prefix; their guard list carries api_errors() instead, which the
  // plain list lacks.
  t.post("/users/add", "add_user", enveloped, add_user);
  t.post("/users/edit/<int:user_id>", "edit_user", enveloped, edit_user);
  t.post("/users/delete/<int:user_id>", "delete_user", enveloped, delete_user);
  t.post("/users/<int:user_id>/lock", "lock_user", plain, lock_user, "Ошибка при блокировке пользователя: ");
  t.post("/users/<int:user_id>/unlock", "unlock_user", plain, unlock_user, "Ошибка при разблокировке пользователя: ");
  t.get("/permissions", "permissions_catalog", roles_read, permissions_catalog);
  // Shared by creating, deleting and updating roles, the handlers that rely on exceptions for
  // their refusals.
  const http::OnError role_errors = http::expecting(role_refusal);
  t.post("/roles", "create_role", roles_write, create_role, role_errors);
  t.del("/roles/<int:role_id>", "delete_role", roles_write, delete_role, role_errors);
  // The list is registered with three permissions, so its guard differs from `roles_read`, which
  // protects a single role and the catalog with kRolesManage alone.
  t.get("/roles", "list_roles", permitted(false, {kRolesManage, kPublicAccess, kSettingsManage}), list_roles,
        "Ошибка при получении ролей: ");
  t.get("/roles/<int:role_id>", "get_role", roles_read, read_role);
  // Each key present needs its own permission: tested in the handler.
  t.patch("/roles/<int:role_id>", "update_role", with_csrf, patch_role, role_errors);
  t.patch("/users/<int:user_id>", "patch_user", with_csrf, patch_user, "user PATCH failed: ");
  t.patch("/users/<int:user_id>/public-access", "patch_user_public_access", permitted(true, {kPublicAccess}),
          patch_public_access, "public_api_blocked update failed: ");
  t.get("/user-groups", "list_groups", plain, list_groups, "Ошибка при работе с группами пользователей: ");
  t.post("/user-groups", "create_group", plain, create_group, "Ошибка при работе с группами пользователей: ");
  t.post("/user-groups/<int:group_id>/users", "add_group_member", plain, add_group_member,
         "Ошибка при работе с участниками группы: ");
  t.del("/user-groups/<int:group_id>/users", "remove_group_member", plain, remove_group_member,
        "Ошибка при работе с участниками группы: ");
  t.get("/sessions", "list_sessions", plain, list_sessions, "Ошибка при получении активных сессий: ");
  t.post("/sessions/<session_id>/terminate", "terminate_session", plain, terminate_session,
         "Ошибка при завершении сессии: ");
  t.post("/users/<int:user_id>/sessions/terminate", "terminate_user_sessions", plain, terminate_user_sessions,
         "Ошибка при завершении сессий пользователя: ");
  t.get("/user-actions", "user_actions", plain, user_actions, "Ошибка при получении истории действий: ");
}

}  // namespace qv::identity
