/*
 * Keeps documentation entries for routes, guesses permissions for admin paths, and measures how
 * many required admin operations carry permissions in a finished document. Entries are normalised
 * when registered and again when looked up, so both sides compare the same upper-case method and
 * slash-led path. Lookup tries the exact key first and a structural match second, and the coverage
 * audit finds its paths in the same two steps. The hint functions are pure string rules and never
 * consult the registry. The registry's mutex guards its only mutable state; the tables are
 * constant.
 */
#include "admin/openapi/core_api_docs.hpp"

#include "admin/openapi/path_text.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace qv::admin::openapi {

namespace {

// An empty path becomes "/", and "v1/auth/me" becomes "/v1/auth/me"; further leading slashes are
// not collapsed.
std::string with_slash(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  return "/" + std::string(path);
}

// The result is a view into the caller's text, which must outlive it. A string of slashes only
// ends up empty.
std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Split on every "/" (empty segments kept), as the structural match counts them.
std::vector<std::string_view> split_all(std::string_view s) {
  // There is always at least one segment: "" gives one empty segment, and "a//b" gives "a", "" and
  // "b", so a doubled inner slash changes the count and defeats a match.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (true) {
    std::size_t j = s.find('/', i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

// The braces must enclose the whole segment: "{id}" counts, "{id}.json" does not.
bool is_param(std::string_view seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

// The comparison is case-sensitive and relies on hint_admin_permissions having upper-cased the
// method.
bool is_write(std::string_view m) { return m == "POST" || m == "PUT" || m == "DELETE"; }

using Perms = std::vector<std::string>;

// The tail is what follows /v1/admin/db. PATCH on /v1/admin/db/table/users/rows/5 has "table"
// first and so yields db_edit, while a GET of the same path yields db_view. The sql and audit
// areas ignore the method.
Perms db_hint(const std::vector<std::string_view>& tail, const std::string& method) {
  if (tail.empty()) return {"db_view"};
  const std::string_view t = tail[0];
  if (t == "sql") return {"db_sql_execute"};
  if (t == "audit") return {"db_audit"};
  if (t == "table") {
    if (method == "POST" || method == "PATCH" || method == "DELETE") return {"db_edit"};
    return {"db_view"};
  }
  return {"db_view"};
}

// The tail normally starts with the service name, so the area within a service is tail[1]. Both
// segs and tail are views into the path text held by hint_admin_permissions.
Perms services_hint(const std::vector<std::string_view>& segs, const std::vector<std::string_view>& tail,
                    const std::string& method) {
  if (tail.empty() || tail[0] == "list") return {"service_view"};
  // Tested before the general write rule, so that POST on {service_name}/database/setup asks for
  // db_service_bind and not service_manage.
  if (tail.size() > 1 && tail[1] == "database") {
    if (is_write(method)) return {"db_service_bind"};
    return {"db_view", "db_service_bind"};
  }
  if (is_write(method)) {
    // The tail is not empty here, so the last segment belongs to the service part of the path.
    // POST /v1/admin/services/foo/scale gives service_restart; a write ending in another word
    // gives service_manage.
    const std::string_view last = segs.back();
    if (last == "restart" || last == "start" || last == "stop" || last == "scale") return {"service_restart"};
    return {"service_manage"};
  }
  return {"service_view"};
}

// Looks for action words at any position, because the routes place them both before the id
// (edit/{user_id}) and after it ({user_id}/lock). The method plays no part, and the first rule
// that matches wins.
Perms users_hint(const std::vector<std::string_view>& segs) {
  // Whole segments are compared, so "lock" does not match "unlock" and each has to be listed.
  auto any = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(segs.begin(), segs.end(), [&](std::string_view s) {
      return std::find(words.begin(), words.end(), s) != words.end();
    });
  };
  if (any({"delete"})) return {"user_delete"};
  if (any({"add"})) return {"user_create"};
  if (any({"lock", "unlock", "edit"})) return {"user_update"};
  if (any({"terminate"})) return {"user_update"};
  return {"user_read"};
}

// Reading generally needs content.view, changing the structure needs content.schema, and changing
// records needs content.edit. Where a list names both view and schema, it is for reads of
// structural data.
Perms content_hint(const std::vector<std::string_view>& tail, const std::string& method) {
  const bool get = method == "GET";
  if (tail.empty()) return {"content.view"};
  if (tail[0] == "entities") {
    // The collection itself: GET lists the entities, and any other method is treated as a schema
    // change.
    if (tail.size() <= 1) return get ? Perms{"content.view"} : Perms{"content.schema"};
    if (tail.size() > 2) {
      // With entities/{machine_name}/records/{record_id}, tail[0] is "entities", tail[1] the
      // entity and tail[2] "records", so a single record follows the same rule as the record list.
      const std::string_view sub = tail[2];
      if (sub == "fields" || sub == "relations" || sub == "indexes" || sub == "api-policy")
        return get ? Perms{"content.view", "content.schema"} : Perms{"content.schema"};
      if (sub == "records") return get ? Perms{"content.view"} : Perms{"content.edit"};
    }
    // Reached by a path naming just one entity and by a sub-resource not recognised above.
    if (method == "PUT" || method == "DELETE") return {"content.schema"};
    return {"content.view"};
  }
  if (tail[0] == "schema" || tail[0] == "datasources") {
    // An import segment anywhere in the tail requires content.schema whatever the method, so this
    // test has to precede the GET distinction.
    if (std::find(tail.begin(), tail.end(), std::string_view("import")) != tail.end()) return {"content.schema"};
    return get ? Perms{"content.view", "content.schema"} : Perms{"content.schema"};
  }
  return {"content.view"};
}

// The audit starts a zeroed counter row for each of these, so a domain without catalogue entries
// still appears in the report.
constexpr std::array<std::string_view, 5> kDomains = {"db", "services", "auth", "users", "content"};

// The domain column decides where an entry is counted and need not equal the path's third segment:
// /v1/admin/databases counts under services. Parameter names may differ from those in the
// document, since the lookup matches structurally. The array size must be changed together with
// the rows, because too large a size would leave blank entries that the audit counts.
constexpr std::array<MustAdminEndpoint, 49> kMust = {{
    {"/v1/admin/db/context", "GET", "db", "DB context"},
    {"/v1/admin/db/tables", "GET", "db", "DB tables"},
    {"/v1/admin/db/table/{table_name}/structure", "GET", "db", "Table structure"},
    {"/v1/admin/db/table/{table_name}/rows", "GET", "db", "Rows list"},
    {"/v1/admin/db/table/{table_name}/rows", "POST", "db", "Insert row"},
    {"/v1/admin/db/table/{table_name}/rows/{pk}", "PATCH", "db", "Update row"},
    {"/v1/admin/db/table/{table_name}/rows/{pk}", "DELETE", "db", "Delete row"},
    {"/v1/admin/db/sql", "POST", "db", "SQL console"},
    {"/v1/admin/db/audit", "GET", "db", "DB audit"},
    {"/v1/admin/databases/datasource/{datasource_id}/list", "GET", "db", "Datasource DB list"},
    {"/v1/admin/services/list", "GET", "services", "Services list"},
    {"/v1/admin/services/{service_name}/status", "GET", "services", "Service status"},
    {"/v1/admin/services/{service_name}/info", "GET", "services", "Service info"},
    {"/v1/admin/services/{service_name}/metrics", "GET", "services", "Service metrics"},
    {"/v1/admin/services/{service_name}/restart", "POST", "services", "Restart"},
    {"/v1/admin/services/{service_name}/start", "POST", "services", "Start"},
    {"/v1/admin/services/{service_name}/stop", "POST", "services", "Stop"},
    {"/v1/admin/services/{service_name}/database", "GET", "services", "Service DB"},
    {"/v1/admin/services/{service_name}/database/setup", "POST", "services", "DB setup"},
    {"/v1/admin/services/{service_name}/database/install", "POST", "services", "DB install SQL"},
    {"/v1/admin/databases", "GET", "services", "Databases"},
    {"/v1/admin/datasources", "GET", "services", "Datasources"},
    {"/v1/admin/auth/login-history", "GET", "auth", "Login history"},
    {"/v1/admin/auth/token", "POST", "auth", "JWT token"},
    {"/v1/admin/auth/token/refresh", "POST", "auth", "Token refresh"},
    {"/v1/admin/auth/mfa/setup", "POST", "auth", "MFA setup"},
    {"/v1/admin/auth/mfa/enable", "POST", "auth", "MFA enable"},
    {"/v1/admin/auth/mfa/disable", "POST", "auth", "MFA disable"},
    {"/v1/admin/auth/stats", "GET", "auth", "Auth stats"},
    {"/v1/admin/users/add", "POST", "users", "Create user"},
    {"/v1/admin/users/edit/{user_id}", "POST", "users", "Edit user"},
    {"/v1/admin/users/delete/{user_id}", "POST", "users", "Delete user"},
    {"/v1/admin/users/{user_id}/lock", "POST", "users", "Lock user"},
    {"/v1/admin/users/{user_id}/unlock", "POST", "users", "Unlock user"},
    {"/v1/admin/roles", "GET", "users", "Roles"},
    {"/v1/admin/user-groups", "GET", "users", "User groups"},
    {"/v1/admin/user-groups", "POST", "users", "Create group"},
    {"/v1/admin/sessions", "GET", "users", "Sessions"},
    {"/v1/admin/user-actions", "GET", "users", "User actions audit"},
    {"/v1/admin/content/entities", "GET", "content", "Content entities"},
    {"/v1/admin/content/entities", "POST", "content", "Create entity"},
    {"/v1/admin/content/entities/{machine_name}", "GET", "content", "Entity detail"},
    {"/v1/admin/content/entities/{machine_name}/records", "GET", "content", "Records list"},
    {"/v1/admin/content/entities/{machine_name}/records", "POST", "content", "Create record"},
    {"/v1/admin/content/entities/{machine_name}/records/{record_id}", "GET", "content", "Record detail"},
    {"/v1/admin/content/schema/graph", "GET", "content", "Schema graph"},
    {"/v1/admin/content/schema/export", "GET", "content", "Schema export"},
    {"/v1/admin/content/schema/import", "POST", "content", "Schema import"},
    {"/v1/admin/content/datasources", "GET", "content", "Datasources"},
}};

// Plain literal pointers let the table be constexpr; the strings and vectors are built only at
// registration.
struct Seed {
  const char* method;
  const char* path;
  const char* summary;
  const char* permission;  // "" for none
  const char* tag;
};

// The order is kept in the registry, where the first structural match wins, so a broad
// parameterised path placed ahead of a narrower one could answer for it.
constexpr Seed kSeed[] = {
    {"GET", "/v1/admin/db/context", "Контекст БД и права", "db_view", "Db"},
    {"GET", "/v1/admin/db/tables", "Каталог объектов схемы", "db_view", "Db"},
    {"POST", "/v1/admin/db/sql", "SQL-консоль", "db_sql_execute", "Db"},
    {"GET", "/v1/admin/db/audit", "Аудит mutating операций БД", "db_audit", "Db"},
    {"GET", "/v1/admin/services/list", "Список сервисов", "service_view", "Services"},
    {"GET", "/v1/admin/openapi.json", "OpenAPI spec (filtered)", "api_docs_view", "ApiExplorer"},
    {"GET", "/v1/admin/openapi/context", "Контекст API Explorer (permissions)", "api_docs_view", "ApiExplorer"},
    {"GET", "/v1/admin/plugins", "Список плагинов", "plugin_view", "Plugins"},
    {"GET", "/v1/admin/routing/rules", "Правила маршрутизации", "routing_view", "Routing"},
    {"GET", "/v1/admin/auth/login-history", "История входов", "user_read", "Auth"},
    {"POST", "/v1/admin/auth/token", "JWT token", "", "Auth"},
    {"GET", "/v1/admin/market/catalog", "Каталог маркета", "market_view", "Market"},
    {"POST", "/v1/admin/market/install", "Установка из маркета", "market_install", "Market"},
    {"GET", "/v1/admin/modules", "Список модулей", "module_view", "Modules"},
    {"GET", "/v1/admin/config/history", "История конфигурации", "config_view", "Config"},
    {"POST", "/v1/admin/plugins/{plugin_name}/load", "Загрузка плагина", "plugin_manage", "Plugins"},
    {"GET", "/v1/admin/updates/jobs", "Задачи обновлений", "update_view", "Updates"},
    {"GET", "/v1/admin/plugin-ports", "Список HTTP-listener'ов плагинов", "plugin_ports_view", "PluginPorts"},
    {"POST", "/v1/admin/plugin-ports", "Регистрация listener плагина", "plugin_ports_manage", "PluginPorts"},
    {"GET", "/v1/admin/plugin-ports/health", "Состояние plugin listeners", "plugin_ports_view", "PluginPorts"},
    {"POST", "/v1/admin/plugin-ports/{id}/start", "Запуск listener плагина", "plugin_ports_operate", "PluginPorts"},
    {"POST", "/v1/admin/plugin-ports/{id}/stop", "Остановка listener плагина", "plugin_ports_operate", "PluginPorts"},
    {"POST", "/v1/auth/register", "Public user registration", "", "Public Auth"},
    {"POST", "/v1/auth/login", "Public user login", "", "Public Auth"},
    {"POST", "/v1/auth/email/verify", "Verify email token", "", "Public Auth"},
    {"GET", "/v1/auth/me", "Public user profile", "", "Public Auth"},
    {"POST", "/v1/auth/logout", "Public logout", "", "Public Auth"},
    {"POST", "/v1/auth/token/refresh", "Refresh public JWT", "", "Public Auth"},
    {"PATCH", "/v1/auth/me", "Update public user profile", "", "Public Auth"},
    {"POST", "/v1/auth/me/password", "Change public user password", "", "Public Auth"},
    {"POST", "/v1/auth/mfa/setup", "Setup MFA for public user", "", "Public Auth"},
    {"POST", "/v1/auth/mfa/enable", "Enable MFA for public user", "", "Public Auth"},
    {"POST", "/v1/auth/mfa/disable", "Disable MFA for public user", "", "Public Auth"},
    {"POST", "/v1/auth/email/change", "Request email change", "", "Public Auth"},
    {"GET", "/v1/admin/auth/settings/public", "Public auth settings", "auth_settings_manage", "Auth"},
    {"PATCH", "/v1/admin/auth/settings/public", "Update public auth settings", "auth_settings_manage", "Auth"},
    {"GET", "/v1/admin/auth/settings/lockout", "Lockout settings", "auth_settings_manage", "Auth"},
    {"PATCH", "/v1/admin/auth/settings/lockout", "Update lockout settings", "auth_settings_manage", "Auth"},
    {"POST", "/v1/admin/users/{id}/send-email-verification", "Resend email verification", "users_email_resend", "Auth"},
};

}  // namespace

// For example, "get" and "v1/auth/me" give "GET:/v1/auth/me". Registration and lookup must both
// build keys here, or exact matches would fail.
std::string core_api_doc_key(std::string_view method, std::string_view path) {
  return ascii_upper(method) + ":" + with_slash(path);
}

// The fields are normalised as well as the key, because the structural pass of get compares the
// stored method and path directly. This is done before locking, which keeps the string work out of
// the critical section.
void CoreApiDocRegistry::register_doc(CoreApiDoc doc) {
  doc.path = with_slash(doc.path);
  doc.method = ascii_upper(doc.method);
  std::string key = core_api_doc_key(doc.method, doc.path);
  std::lock_guard lock(mu_);
  for (auto& [k, d] : entries_)
    if (k == key) {
      // Replacing in place keeps the entry's position and with it its rank among structural
      // matches.
      d = std::move(doc);
      return;
    }
  entries_.emplace_back(std::move(key), std::move(doc));
}

// Returns a copy, so the caller's entry stays valid after the lock is released, even if another
// thread replaces or clears it.
std::optional<CoreApiDoc> CoreApiDocRegistry::get(std::string_view method, std::string_view path) const {
  const std::string key = core_api_doc_key(method, path);
  const std::string m = ascii_upper(method);
  const std::string p = with_slash(path);
  std::lock_guard lock(mu_);
  for (const auto& [k, d] : entries_)
    if (k == key) return d;
  // A separate second pass, so that an exact entry wins even when a parameterised one was
  // registered earlier. A lookup of POST /v1/admin/plugins/foo/load finds the {plugin_name} entry
  // here.
  for (const auto& [k, d] : entries_)
    if (d.method == m && openapi_paths_structurally_match(d.path, p)) return d;
  return std::nullopt;
}

// A snapshot taken under the lock; later registrations do not show in it.
std::vector<std::pair<std::string, CoreApiDoc>> CoreApiDocRegistry::all() const {
  std::lock_guard lock(mu_);
  return entries_;
}

void CoreApiDocRegistry::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

CoreApiDocRegistry& core_api_docs() {
  // A function-local static is built on first use, with thread-safe initialisation, so callers do
  // not depend on the initialisation order of other globals.
  static CoreApiDocRegistry registry;
  return registry;
}

void register_core_api_doc(CoreApiDoc doc) { core_api_docs().register_doc(std::move(doc)); }
std::optional<CoreApiDoc> get_core_api_doc(std::string_view method, std::string_view path) {
  return core_api_docs().get(method, path);
}
std::vector<std::pair<std::string, CoreApiDoc>> get_all_core_api_docs() { return core_api_docs().all(); }
void clear_core_api_docs() { core_api_docs().clear(); }

// Going through register_doc makes a repeated call harmless to the count: the same keys are
// replaced, not duplicated. It also overwrites an entry registered earlier under a built-in key.
void register_builtin_core_api_docs(CoreApiDocRegistry& registry) {
  for (const Seed& s : kSeed) {
    CoreApiDoc d;
    d.path = s.path;
    d.method = s.method;
    d.summary = s.summary;
    // Tests the first character, so an empty string leaves the list empty instead of adding one
    // blank permission name.
    if (*s.permission) d.permissions = {s.permission};
    d.tags = std::vector<std::string>{s.tag};
    registry.register_doc(std::move(d));
  }
}

std::optional<std::vector<std::string>> hint_admin_permissions(std::string_view path, std::string_view method_in) {
  // The segments below are views into this string, so it must stay alive and unchanged until the
  // hint has been chosen.
  const std::string p = with_slash(path);
  const std::string method = ascii_upper(method_in);
  const std::vector<std::string_view> segs = path_segments(p);
  // Guarantees a third segment, which makes both segs[2] and the start of the tail valid; the tail
  // may still be empty.
  if (segs.size() < 3 || segs[0] != "v1" || segs[1] != "admin") return std::nullopt;
  const std::string_view domain = segs[2];
  const std::vector<std::string_view> tail(segs.begin() + 3, segs.end());
  if (domain == "db") return db_hint(tail, method);
  if (domain == "services") return services_hint(segs, tail, method);
  if (domain == "databases" || domain == "datasources") return Perms{"db_view", "db_service_bind"};
  if (domain == "auth") {
    if (!tail.empty() && (tail[0] == "login-history" || tail[0] == "stats")) return Perms{"user_read"};
    // An empty list is a definite answer, no restriction, and differs from the nullopt returned
    // for an unknown domain.
    return Perms{};
  }
  if (domain == "roles" || domain == "user-actions") return Perms{"user_read"};
  if (domain == "sessions" || domain == "user-groups") return method == "GET" ? Perms{"user_read"} : Perms{"user_update"};
  if (domain == "users") return users_hint(segs);
  if (domain == "content") return content_hint(tail, method);
  return std::nullopt;
}

// Both spans refer to constants with static storage, so they stay valid for the whole run.
std::span<const MustAdminEndpoint> must_admin_endpoints() { return kMust; }
std::span<const std::string_view> must_admin_domains() { return kDomains; }

// A parameter on either side matches whatever stands opposite, so /v1/admin/users/{id} matches
// both /v1/admin/users/add and /v1/admin/users/{user_id}. Leading and trailing slashes do not
// count.
bool openapi_paths_structurally_match(std::string_view pattern, std::string_view actual) {
  const auto a = split_all(trim_slashes(pattern));
  const auto b = split_all(trim_slashes(actual));
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && !is_param(a[i]) && !is_param(b[i])) return false;
  return true;
}

std::optional<std::string> find_matching_spec_path(const Json& paths, std::string_view must_path) {
  if (!paths.is_object()) return std::nullopt;
  // The exact key goes first, since an earlier key with a parameter in the same place could
  // otherwise be returned instead.
  if (paths.contains(std::string(must_path))) return std::string(must_path);
  for (const auto& [key, _] : paths.items())
    if (openapi_paths_structurally_match(key, must_path)) return key;
  return std::nullopt;
}

// Gives each catalogue entry exactly one of three verdicts, so covered, missing and not_in_spec
// add up to the catalogue size.
Json audit_must_admin_coverage(const Json& paths, double min_ratio, std::span<const MustAdminEndpoint> catalogue) {
  Json by_domain = Json::object();
  for (std::string_view d : kDomains)
    by_domain[std::string(d)] = {{"covered", 0}, {"missing", 0}, {"not_in_spec", 0}};
  Json missing = Json::array(), not_in_spec = Json::array();
  int covered = 0;
  for (const MustAdminEndpoint& e : catalogue) {
    const std::string name = std::string(e.method) + " " + std::string(e.path);
    std::string method(e.method);
    // Path items name their operations in lower case, while the catalogue uses upper case. The
    // cast avoids undefined behaviour in tolower for negative char values.
    for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Stays in force when the path is absent, and also when the path is there without this method.
    const char* verdict = "not_in_spec";
    if (auto found = find_matching_spec_path(paths, e.path)) {
      const Json& item = paths[*found];
      if (item.is_object() && item.contains(method)) {
        const Json& op = item[method];
        // Only the presence of the field is tested; its contents are not looked at.
        verdict = op.is_object() && op.contains("x-permissions") ? "covered" : "missing";
      }
    }
    // Wrapped in string_view because comparing the raw pointers would compare addresses, not text.
    if (std::string_view(verdict) == "covered") ++covered;
    else if (std::string_view(verdict) == "missing") missing.push_back(name);
    else not_in_spec.push_back(name);
    Json& counts = by_domain[std::string(e.domain)];
    // A catalogue passed by the caller may use a domain outside the fixed list; indexing then
    // yields a null value, which needs its zeros before the increment below.
    if (!counts.is_object()) counts = {{"covered", 0}, {"missing", 0}, {"not_in_spec", 0}};
    counts[verdict] = counts[verdict].get<int>() + 1;
  }
  const double total = static_cast<double>(catalogue.size());
  // An empty catalogue counts as fully covered, which also avoids dividing by zero.
  const double ratio = catalogue.empty() ? 1.0 : covered / total;
  // Leaves out operations the document lacks. With 49 entries, 35 covered, 4 missing and 10 not in
  // the document, the overall ratio is 35/49, about 0.71, and the in-spec ratio 35/39, about 0.90.
  const double in_spec_total = total - static_cast<double>(not_in_spec.size());
  const double in_spec_ratio = in_spec_total == 0 ? 1.0 : covered / in_spec_total;
  // The pass mark uses the overall ratio, so operations absent from the document count against it.
  // At 0.8 the 49 entries need 40 covered, because 39/49 is just under 0.796.
  return Json{{"total_must", catalogue.size()},
              {"covered", covered},
              {"missing", std::move(missing)},
              {"not_in_spec", std::move(not_in_spec)},
              {"coverage_ratio", ratio},
              {"in_spec_coverage_ratio", in_spec_ratio},
              {"meets_fr100", ratio >= min_ratio},
              {"by_domain", std::move(by_domain)}};
}

}  // namespace qv::admin::openapi
