/*
 * Checks role payloads, writes them to `roles` and turns rows back into JSON through role_map. The
 * writing methods do their checks first and leave by an exception or an empty answer before
 * anything is written. After a commit, create_role and update_role read the role again with
 * get_role, so the answer shows what the table holds rather than what was sent.
 */
#include "identity/manage_roles_use_case.hpp"

#include <chrono>
#include <vector>

#include "db/orm_session.hpp"
#include "db/row_values.hpp"
#include "identity/password_policy.hpp"
#include "identity/permission_catalog.hpp"
#include "identity/user_service.hpp"
#include "kernel/clock.hpp"
#include "kernel/py_json.hpp"
#include "kernel/time_util.hpp"
#include "kernel/utf8.hpp"
#include "kernel/json_reader.hpp"

namespace qv::identity {

namespace {

// Shared by the reading queries so that role_map finds each column it asks for; a column added
// there has to be added here.
constexpr std::string_view kSelectRole =
    "SELECT id, name, role_type, description, permissions, password_policy, public_api_blocked FROM roles";

Json role_map(const Json& row, bool with_is_system) {
  const auto role_type = db::row_opt_text(row, "role_type");
  Json permissions = Json::array();
  // Permissions are stored as JSON text. Null, unreadable text or JSON that is no array gives an
  // empty list, so one bad row does not break the whole role list.
  if (auto text = db::row_opt_text(row, "permissions")) {
    Json parsed = read_json_or_discarded(*text);
    if (parsed.is_array()) permissions = std::move(parsed);
  }
  Json out{{"id", db::row_int(row, "id")},
           {"name", db::row_text(row, "name")},
           {"role_type", role_type ? Json(*role_type) : Json()},
           {"description", db::row_text(row, "description")},
           {"permissions", std::move(permissions)},
           {"password_policy", password_policy::parse_password_policy(db::row_opt_text(row, "password_policy"))},
           {"public_api_blocked", db::row_bool(row, "public_api_blocked")}};
  if (with_is_system) out["is_system"] = is_administrative_role_type(role_type);
  return out;
}

// The row belongs to `holder`, which must outlive the returned pointer; another call with the same
// holder replaces it.
const Json* find_role(db::Session& s, int64_t role_id, db::SessionResult& holder) {
  holder = s.execute(std::string(kSelectRole) + " WHERE id = :id", Json{{"id", role_id}});
  return holder.first();
}

// A value as text: null (and, for the creation fields, any false value) gives "".
std::string text_form(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return py_str(v);
}

// A name sent as false or 0 becomes "" and is then refused as missing, not stored as text.
std::string trimmed(const Json& v) { return std::string(strip_ascii_space(json_truthy(v) ? text_form(v) : "")); }

// The length is counted in characters, so a Cyrillic letter is never cut in half.
std::string cut(std::string_view text, std::size_t chars) { return std::string(utf8_prefix(text, chars)); }

std::string permissions_text(const Json& raw) { return py_json_dumps(Json(normalize_permissions(raw))); }

}  // namespace

ManageRolesUseCase::ManageRolesUseCase(std::shared_ptr<db::OrmEngine> engine, std::shared_ptr<Clock> clock)
    : engine_(std::move(engine)), clock_(clock ? std::move(clock) : Clock::system()) {}

std::optional<Json> ManageRolesUseCase::get_role(int64_t role_id) const {
  auto res = db::execute_once(engine_, std::string(kSelectRole) + " WHERE id = :id", Json{{"id", role_id}});
  if (!res.first()) return std::nullopt;
  return role_map(*res.first(), true);
}

Json ManageRolesUseCase::list_roles() const {
  Json out = Json::array();
  for (const auto& row : db::execute_once(engine_, kSelectRole).rows) out.push_back(role_map(row, false));
  return out;
}

// The payload is checked before a session is opened, so a bad one costs no database work.
Json ManageRolesUseCase::create_role(const Json& payload) const {
  const std::string name = trimmed(json_member(payload, "name"));
  if (name.empty()) throw RoleManagementError("Имя роли обязательно", 422);
  // Too long a name is refused, since a shortened one could clash with another role; a long
  // description is merely cut, 300 characters becoming 255.
  if (utf8_length(name) > MAX_NAME_LENGTH) throw RoleManagementError("Имя роли не длиннее 32 символов", 422);
  // Trimmed and lower-cased before the comparison, so " Operator " is accepted as "operator",
  // while "admin" is refused.
  std::string role_type = utf8_lower(trimmed(json_member(payload, "role_type")));
  if (role_type.empty()) role_type = "custom";
  if (role_type != "custom" && role_type != "operator" && role_type != "auditor")
    throw RoleManagementError("Недопустимый тип роли", 422);
  const std::string description = cut(trimmed(json_member(payload, "description")), MAX_DESCRIPTION_LENGTH);
  const std::string permissions = permissions_text(json_member(payload, "permissions"));

  db::Session s = db::session_on(engine_);
  // Looks for the trimmed name, the same text the insert stores.
  if (s.execute("SELECT id FROM roles WHERE name = :name", Json{{"name", name}}).first())
    throw RoleManagementError("Роль с таким именем уже существует", 409);
  // A new role starts with the default password policy written out in full and the public API
  // open; update_role changes both later.
  auto inserted = s.execute(
      "INSERT INTO roles (name, role_type, description, permissions, created_at, password_policy, "
      "public_api_blocked) VALUES (:name, :type, :description, :permissions, :now, :policy, FALSE)",
      Json{{"name", name},
           {"type", role_type},
           {"description", description},
           {"permissions", permissions},
           {"now", db::sql_datetime(std::chrono::floor<std::chrono::seconds>(utc_now(*clock_)))},
           {"policy", py_json_dumps(password_policy::DEFAULT_PASSWORD_POLICY)}});
  const auto id = static_cast<int64_t>(inserted.last_insert_id.value_or(0));
  // Must precede get_role, which runs its own query outside this session.
  s.commit();
  auto role = get_role(id);
  // The request was valid, so this is an internal error and not a RoleManagementError with a
  // status for the administrator.
  if (!role) throw std::runtime_error("role vanished after its insert");
  return *role;
}

std::optional<Json> ManageRolesUseCase::update_role(int64_t role_id, const Json& updates) const {
  std::vector<std::pair<const char*, Json>> columns;
  db::Session s = db::session_on(engine_);
  db::SessionResult holder;
  // A null policy leaves the column alone. For the other fields the key's presence decides, so
  // null is a value there: it turns the block off and empties the description.
  if (const Json& policy = json_member(updates, "password_policy"); !policy.is_null())
    columns.emplace_back("password_policy", policy.is_object() ? py_json_dumps(policy) : text_form(policy));
  if (updates.is_object() && updates.contains("public_api_blocked"))
    columns.emplace_back("public_api_blocked", json_truthy(updates["public_api_blocked"]));
  if (updates.is_object() && updates.contains("description"))
    columns.emplace_back("description", cut(text_form(updates["description"]), MAX_DESCRIPTION_LENGTH));
  if (updates.is_object() && updates.contains("permissions")) {
    const Json* role = find_role(s, role_id, holder);
    if (!role) return std::nullopt;
    // Thrown before the UPDATE is built, so a request that also changes the description of a
    // system role changes nothing at all.
    if (is_administrative_role_type(db::row_opt_text(*role, "role_type")))
      throw RoleManagementError("Permissions системной роли нельзя изменить", 403);
    columns.emplace_back("permissions", permissions_text(updates["permissions"]));
  }
  // With nothing to write, the current role is still looked up, so an unknown id gives the same
  // empty answer as below.
  if (columns.empty()) return get_role(role_id);
  // Needed for updates without permissions, which have not looked at the row yet.
  if (!find_role(s, role_id, holder)) return std::nullopt;
  std::string sql = "UPDATE roles SET ";
  Json params{{"id", role_id}};
  // Column names come from the literals above, never from the payload, and values are bound as
  // parameters. params starts with the id alone, so the first column gets no comma and the second,
  // finding two entries, does: "SET description = :description, permissions = :permissions".
  for (const auto& [column, value] : columns) {
    if (params.size() > 1) sql += ", ";
    sql += std::string(column) + " = :" + column;
    params[column] = value;
  }
  s.execute(sql + " WHERE id = :id", params);
  s.commit();
  return get_role(role_id);
}

void ManageRolesUseCase::delete_role(int64_t role_id) const {
  db::Session s = db::session_on(engine_);
  db::SessionResult holder;
  const Json* role = find_role(s, role_id, holder);
  if (!role) throw RoleManagementError("Роль не найдена", 404);
  if (is_administrative_role_type(db::row_opt_text(*role, "role_type")))
    throw RoleManagementError("Системную роль нельзя удалить", 403);
  // One user is enough to refuse. The check comes before the DELETE so that no user is left
  // pointing at a missing role.
  if (s.execute("SELECT id FROM users WHERE role_id = :id LIMIT 1", Json{{"id", role_id}}).first())
    throw RoleManagementError("Нельзя удалить роль с назначенными пользователями", 403);
  s.execute("DELETE FROM roles WHERE id = :id", Json{{"id", role_id}});
  s.commit();
}

}  // namespace qv::identity
