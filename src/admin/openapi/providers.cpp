/*
 * Turns routes, plugin records, module endpoints and service rules into maps from path to method
 * to operation, and lays YAML overlay files over a finished document. The build functions store
 * operations under lower-case method names, which lets the generator merge the maps and lets
 * merge_overlay find an operation again. On the overlay side resolve_overlays_dir picks the
 * directory, OpenAPIOverlayMerger reads its files in name order, parse_overlay_text turns each
 * into JSON within fixed limits, and merge_overlay applies it so that later files win. A file that
 * cannot be read or parsed is logged and skipped.
 */
#include "admin/openapi/providers.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "admin/openapi/core_api_docs.hpp"
#include "admin/openapi/path_text.hpp"
#include "kernel/json_object_builder.hpp"

namespace qv::admin::openapi {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> kMethods = {"GET", "POST", "PUT", "DELETE", "PATCH"};

bool known_method(std::string_view m) { return std::find(kMethods.begin(), kMethods.end(), m) != kMethods.end(); }

// First letter upper case, the rest lower case.
std::string capitalized(std::string_view s) {
  std::string out = ascii_lower(s);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

std::string underscored(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

// Sets path[method] = op, keeping the order in which paths first appear.
void put(Json& map, const std::string& path, const std::string& method, Json op) {
  Json& item = map[path];
  if (!item.is_object()) item = Json::object();
  item[method] = std::move(op);
}

// Takes the names between braces from left to right: "/users/{id}/files/{name}" yields id and
// name, both typed as required strings. An opening brace without a closing one ends the scan.
Json path_parameters(std::string_view openapi_path) {
  Json params = Json::array();
  std::size_t i = 0;
  while ((i = openapi_path.find('{', i)) != std::string_view::npos) {
    std::size_t j = openapi_path.find('}', i + 1);
    if (j == std::string_view::npos) break;
    std::string name(openapi_path.substr(i + 1, j - i - 1));
    params.push_back({{"name", name},
                      {"in", "path"},
                      {"required", true},
                      {"schema", {{"type", "string"}}},
                      {"description", "Параметр " + name}});
    i = j + 1;
  }
  return params;
}

// The entries are matched as prefixes against the raw rule, before conversion, which is why the
// module entry is written with angle brackets. "/api/docs" therefore also leaves out every scanned
// route below it.
const std::vector<std::string>& fixed_exclusions() {
  static const std::vector<std::string> list = {
      "/api/openapi.json", "/api/v1/admin/openapi", "/api/metrics", "/api/health",         "/api/status",
      "/api/login",        "/api/version",          "/api/docs",    "/api/v1/admin/docs", "/api/<module>/",
      "/api/plagin/"};
  return list;
}

}  // namespace

// Each prefix removal leaves the following slash so that the next test can match.
// "/v1/admin/api-keys/{id}" shrinks to "/admin/api-keys/{id}", then "/api-keys/{id}"; its first
// segment becomes "ApiKeys".
std::string tag_from_path(std::string_view path) {
  if (path.starts_with("/api/")) path.remove_prefix(4);
  if (path.starts_with("/v1/")) path.remove_prefix(3);
  if (path.starts_with("/admin/")) path.remove_prefix(6);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string_view first = path.substr(0, path.find('/'));
  if (first.empty()) return "General";
  std::string out;
  bool prev_letter = false;
  for (char c : first) {
    if (c == '-') {
      prev_letter = false;
      continue;
    }
    const bool letter = std::isalpha(static_cast<unsigned char>(c)) != 0;
    if (letter) c = static_cast<char>(prev_letter ? std::tolower(static_cast<unsigned char>(c))
                                                  : std::toupper(static_cast<unsigned char>(c)));
    // A dash or digit ends a run of letters, so the next letter is upper case again: "oauth2login"
    // becomes "Oauth2Login".
    prev_letter = letter;
    out += c;
  }
  return out.empty() ? "General" : out;
}

// Produces a complete operation from little more than method and path, which the callers then
// refine. For "get" and "/v1/users/{id}" the resource is users, the tag Users and the operationId
// "get__v1_users_id"; the double underscore comes from the leading slash.
Json stub_operation(std::string_view openapi_path, std::string_view method_in, std::string_view full_path,
                    const std::optional<Json>& parameters) {
  const std::string method = ascii_upper(method_in);
  const char* action = method == "GET"      ? "Получить"
                       : method == "POST"   ? "Создать"
                       : method == "PUT"    ? "Обновить"
                       : method == "DELETE" ? "Удалить"
                       : method == "PATCH"  ? "Частично обновить"
                                            : "Выполнить";
  const char* action_lower = method == "GET"      ? "получить"
                             : method == "POST"   ? "создать"
                             : method == "PUT"    ? "обновить"
                             : method == "DELETE" ? "удалить"
                             : method == "PATCH"  ? "частично обновить"
                                                  : "выполнить";
  const auto segs = path_segments(openapi_path);
  std::string resource = segs.empty() ? "" : std::string(segs.back());
  if (resource.find('{') != std::string::npos && segs.size() >= 2) resource = std::string(segs[segs.size() - 2]);
  std::string op_id = ascii_lower(method) + "_" + underscored(openapi_path);
  op_id.erase(std::remove_if(op_id.begin(), op_id.end(), [](char c) { return c == '{' || c == '}'; }), op_id.end());
  Json op = {{"summary", std::string(action) + " " + resource},
             {"description", std::string(action_lower) + " " + resource + " через API"},
             {"operationId", op_id},
             {"tags", Json::array({tag_from_path(openapi_path)})},
             {"responses",
              {{"200",
                {{"description", "Success"},
                 {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/Success"}}}}}}}}},
               {"400", {{"description", "Bad Request"}}},
               {"401", {{"description", "Unauthorized"}}},
               {"403", {{"description", "Forbidden"}}},
               {"500", {{"description", "Internal Server Error"}}}}}};
  // Keys that would be null are left out: OpenAPI 3.0 allows no null there.
  if (parameters && parameters->is_array() && !parameters->empty()) op["parameters"] = *parameters;
  if (method == "POST" || method == "PUT" || method == "PATCH")
    op["requestBody"] = {
        {"required", true},
        {"content",
         {{"application/json", {{"schema", {{"type", "object"}, {"description", "Данные для запроса"}}}}}}}};
  // An operation's own security replaces the document-wide list, so admin operations ask for the
  // session even where the document also offers an API key.
  if (full_path.find("/admin/") != std::string_view::npos) op["security"] = Json::array({{{"sessionAuth", Json::array()}}});
  return op;
}

// Works in two passes: scanned routes first, each starting from a stub that the registry's
// documentation overrides field by field, then registry entries no route has used. Fields left
// empty in the documentation keep the stub's value.
Json build_core_path_operations(const std::vector<ScannedRoute>& routes, const CoreApiDocRegistry& docs,
                                const std::vector<std::string>& extra_excluded) {
  std::vector<std::string> excluded = fixed_exclusions();
  excluded.insert(excluded.end(), extra_excluded.begin(), extra_excluded.end());
  Json map = Json::object();
  std::set<std::string> used;
  for (const ScannedRoute& r : routes) {
    if (!r.rule.starts_with("/api/")) continue;
    if (std::any_of(excluded.begin(), excluded.end(), [&](const std::string& p) { return r.rule.starts_with(p); }))
      continue;
    const std::string openapi_path = openapi_rule(r.rule).substr(4);
    Json params = path_parameters(openapi_path);
    std::optional<Json> parameters;
    if (!params.empty()) parameters = params;
    for (const std::string& m : r.methods) {
      const std::string method = ascii_upper(m);
      if (!known_method(method)) continue;
      Json op = stub_operation(openapi_path, method, r.rule, parameters);
      if (auto doc = docs.get(method, openapi_path)) {
        // The key comes from the matched entry's own method and path, because the second pass
        // compares it with the registry's keys; built from the route it could miss, and the entry
        // would be emitted again.
        used.insert(core_api_doc_key(doc->method, doc->path));
        if (!doc->summary.empty()) op["summary"] = doc->summary;
        if (!doc->description.empty()) op["description"] = doc->description;
        if (doc->parameters && !doc->parameters->empty() && !doc->parameters->is_null())
          op["parameters"] = *doc->parameters;
        if (doc->tags && !doc->tags->empty()) op["tags"] = *doc->tags;
        if (doc->request_body && !doc->request_body->empty() && !doc->request_body->is_null())
          op["requestBody"] = *doc->request_body;
        if (doc->responses && !doc->responses->empty() && !doc->responses->is_null())
          op["responses"] = *doc->responses;
        if (!doc->permissions.empty()) op["x-permissions"] = doc->permissions;
      }
      // Documented permissions take precedence; the hint fills in only when there are none.
      // Whatever ends up in x-permissions decides what OpenAPIRoleFilter hides or marks.
      if (!op.contains("x-permissions"))
        if (auto hint = hint_admin_permissions(openapi_path, method)) op["x-permissions"] = *hint;
      put(map, openapi_path, ascii_lower(method), std::move(op));
    }
  }
  // Adding "/api" gives the stub the same kind of full path as a scanned route, which its admin
  // test reads. The exclusion list is applied to scanned routes only.
  for (const auto& [key, doc] : docs.all()) {
    if (used.count(key)) continue;
    Json op = stub_operation(doc.path, doc.method, "/api" + doc.path, std::nullopt);
    if (!doc.summary.empty()) op["summary"] = doc.summary;
    if (!doc.description.empty()) op["description"] = doc.description;
    if (!doc.permissions.empty()) op["x-permissions"] = doc.permissions;
    put(map, doc.path, ascii_lower(doc.method), std::move(op));
  }
  return map;
}

Json build_plugin_path_operations(const std::vector<PluginRouteRecord>& records) {
  Json map = Json::object();
  for (const PluginRouteRecord& r : records) {
    Json& item = map[r.path];
    if (!item.is_object()) item = Json::object();
    for (const std::string& m : r.methods) {
      const std::string method = ascii_upper(m);
      if (!known_method(method)) continue;
      const std::string summary = r.summary.empty() ? method + " " + r.path : r.summary;
      Json op = {{"summary", summary},
                 {"description", r.description.empty() ? summary : r.description},
                 {"operationId", "plugin_" + r.plugin + "_" + ascii_lower(method) + "_" + underscored(r.path)},
                 {"tags", Json::array({capitalized(r.plugin)})},
                 {"x-api-source", "plugin"},
                 {"x-plugin-name", r.plugin},
                 {"responses",
                  {{"200", {{"description", "Success"}}},
                   {"401", {{"description", "Unauthorized"}}},
                   {"403", {{"description", "Forbidden"}}}}}};
      if (r.permissions && !r.permissions->empty()) op["x-permissions"] = *r.permissions;
      if (r.kind != "public") op["security"] = Json::array({{{"sessionAuth", Json::array()}}});
      map[r.path][ascii_lower(method)] = std::move(op);
    }
  }
  return map;
}

Json build_module_path_operations(const std::vector<APIEndpointInfo>& endpoints) {
  Json map = Json::object();
  for (const APIEndpointInfo& e : endpoints) {
    // Brings both spellings to one form: "/api/files/list" and "files/list" become "/files/list",
    // so they meet under one key.
    std::string path = e.path.starts_with("/api/") ? e.path.substr(4) : e.path;
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    const std::string method = e.method.empty() ? "GET" : ascii_upper(e.method);
    if (!known_method(method)) continue;
    // When module and plugin are both set, the module names the owner, the tag and the source,
    // while x-plugin-name still records the plugin below.
    const std::string owner = e.module ? *e.module : e.plugin ? *e.plugin : "module";
    Json op = {{"summary", method + " " + path},
               {"description", "API endpoint модуля/расширения " + owner},
               {"operationId", "module_" + owner + "_" + ascii_lower(method) + "_" + underscored(path)},
               {"tags", Json::array({capitalized(e.module ? *e.module : e.plugin ? *e.plugin : "Module")})},
               {"x-api-source", e.module ? "module" : "plugin"},
               {"responses", {{"200", {{"description", "Success"}}}}},
               {"security", Json::array({{{"sessionAuth", Json::array()}}})}};
    if (e.module) op["x-via-module"] = *e.module;
    if (e.plugin) op["x-plugin-name"] = *e.plugin;
    if (!e.permissions.empty()) op["x-permissions"] = e.permissions;
    put(map, path, ascii_lower(method), std::move(op));
  }
  return map;
}

// Describes each proxied service as one catch-all path per module and service pair. The first rule
// of a pair decides prefix and methods; later rules of the same pair are skipped, as are modules
// listed in public_plugins.
Json build_service_path_operations(const std::vector<ServiceRuleView>& rules, const std::set<std::string>& public_plugins) {
  Json map = Json::object();
  std::set<std::pair<std::string, std::string>> seen;
  for (const ServiceRuleView& r : rules) {
    if (!r.module || !r.service || r.module->empty() || r.service->empty()) continue;
    const std::string& module = *r.module;
    const std::string& service = *r.service;
    if (public_plugins.count(module)) continue;
    if (!seen.insert({module, service}).second) continue;
    // With module "shop", the prefix "/v2/" gives "/module/shop/v2/{path}", and an empty prefix or
    // "/" gives "/module/shop/{path}". The trimmed view points into the rule, which outlives this
    // iteration.
    std::string_view prefix = r.path_prefix;
    while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    std::string path = "/module/" + module;
    if (!prefix.empty()) path += "/" + std::string(prefix);
    path += "/{path}";
    std::vector<std::string> methods;
    // A missing or empty list means all five methods, but a list holding only unknown names yields
    // no operations at all.
    if (r.methods && !r.methods->empty()) {
      for (const auto& m : *r.methods)
        if (known_method(ascii_upper(m))) methods.push_back(ascii_upper(m));
    } else {
      methods.assign(kMethods.begin(), kMethods.end());
    }
    for (const std::string& method : methods) {
      Json op = {{"summary", "Прокси " + method + " → " + service},
                 {"description", "Запрос проксируется через модуль `" + module + "` к backend-сервису `" + service + "`."},
                 {"operationId", "service_" + module + "_" + service + "_" + ascii_lower(method)},
                 {"tags", Json::array({"Service:" + service})},
                 {"x-api-source", "service"},
                 {"x-via-module", module},
                 {"x-target-service", service},
                 {"parameters", Json::array({{{"name", "path"},
                                              {"in", "path"},
                                              {"required", true},
                                              {"schema", {{"type", "string"}}},
                                              {"description", "Путь на backend-сервисе"}}})},
                 {"responses",
                  {{"200", {{"description", "Ответ backend-сервиса"}}},
                   {"404", {{"description", "Модуль или маршрут не найден"}}},
                   {"503", {{"description", "Сервис недоступен"}}}}}};
      put(map, path, ascii_lower(method), std::move(op));
    }
  }
  return map;
}

// ---- overlays ---------------------------------------------------------------------------

std::size_t count_yaml_files(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length test leaves out a file called just ".yaml"; merge_into_spec selects files by the
    // same rule, and the two must agree or a chosen directory could turn out to have nothing to
    // merge.
    if (name.size() > 5 && name.ends_with(".yaml")) ++n;
  }
  return n;
}

// Tries the configured directory, then two defaults under app_root, and returns the first that
// exists and has a YAML file. A configured directory without one therefore falls through to the
// defaults.
std::optional<fs::path> resolve_overlays_dir(const Json& config, const fs::path& app_root) {
  std::vector<fs::path> candidates;
  const Json* section = config.is_object() && config.contains("api_explorer") ? &config["api_explorer"] : nullptr;
  if (section && section->is_object() && section->contains("overlays_dir") && (*section)["overlays_dir"].is_string()) {
    fs::path p = (*section)["overlays_dir"].get<std::string>();
    if (!p.empty()) candidates.push_back(p.is_absolute() ? p : app_root / p);
  }
  candidates.push_back(app_root / "openapi-overlays");
  candidates.push_back(app_root / "docs" / "technical" / "openapi-overlays");
  for (const fs::path& c : candidates) {
    std::error_code ec;
    if (!fs::is_directory(c, ec) || count_yaml_files(c) == 0) continue;
    fs::path real = fs::canonical(c, ec);
    if (!ec) return real;
  }
  return std::nullopt;
}

namespace {

struct YamlBudget {
  std::size_t nodes = 0;
};

// Gives unquoted text its type: null words and empty text, then booleans, whole numbers, decimals,
// and otherwise the string itself. Words such as yes and on stay strings.
Json resolve_plain_scalar(const std::string& v) {
  if (v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL") return nullptr;
  if (v == "true" || v == "True" || v == "TRUE") return true;
  if (v == "false" || v == "False" || v == "FALSE") return false;
  const bool sign = v[0] == '-' || v[0] == '+';
  // At most 18 characters reach stoll, which fits long long, so it cannot overflow; a lone sign
  // fails the length test. "007" becomes 7, and a 20-digit number goes on to the decimal branch.
  if (v.size() > (sign ? 1u : 0u) && v.size() < 19 &&
      std::all_of(v.begin() + (sign ? 1 : 0), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::stoll(v);
  if (v.size() < 40 && v.find_first_not_of("0123456789+-.eE") == std::string::npos &&
      v.find_first_of("0123456789") != std::string::npos) {
    char* end = nullptr;
    const double d = std::strtod(v.c_str(), &end);
    // strtod must consume everything: "1.5" becomes a number, while "1.2.3" and "1-2" pass the
    // character test but stop early and remain strings.
    if (end && *end == '\0') return d;
  }
  return v;
}

Json yaml_to_tree(const YAML::Node& n, YamlBudget& budget, std::size_t depth) {
  // Aliases are followed, so the budget counts what a document expands to, not its text.
  if (++budget.nodes > kOverlayMaxNodes) throw std::runtime_error("overlay has too many nodes");
  if (depth > kOverlayMaxDepth) throw std::runtime_error("overlay nests too deep");
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null: return nullptr;
    case YAML::NodeType::Scalar:
      // yaml-cpp tags a quoted scalar "!", so quoting keeps "200" or "true" as text.
      if (n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str") return n.Scalar();
      return resolve_plain_scalar(n.Scalar());
    case YAML::NodeType::Sequence: {
      Json arr = Json::array();
      for (const auto& e : n) arr.push_back(yaml_to_tree(e, budget, depth + 1));
      return arr;
    }
    case YAML::NodeType::Map: {
      JsonObjectBuilder obj;
      for (const auto& kv : n) {
        // Keys take the scalar's text without type resolution, so an unquoted response code 200
        // becomes the key "200", the string form JSON needs.
        if (!kv.first.IsScalar()) throw std::runtime_error("overlay map key is not a scalar");
        obj.set(kv.first.Scalar(), yaml_to_tree(kv.second, budget, depth + 1));
      }
      return obj.take();
    }
  }
  return nullptr;
}

}  // namespace

Json parse_overlay_text(const std::string& text) {
  if (text.size() > kOverlayMaxBytes) throw std::runtime_error("overlay file is too large");
  YamlBudget budget;
  try {
    return yaml_to_tree(YAML::Load(text), budget, 0);
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(e.what());
  }
}

// Merges objects key by key and lets the overlay replace anything else. Arrays are not joined:
// base tags ["A"] with overlay tags ["B"] give ["B"], while a summary the overlay does not mention
// stays.
void deep_merge(Json& base, const Json& overlay) {
  if (!base.is_object() || !overlay.is_object()) {
    base = overlay;
    return;
  }
  // base is emptied into the builder and gets its content back only at take(), so it must not be
  // read in between. have points into the builder and is used before the next set.
  JsonObjectBuilder merged(std::move(base));
  for (const auto& [key, value] : overlay.items()) {
    Json* have = merged.find(key);
    if (have && have->is_object() && value.is_object()) deep_merge(*have, value);
    else merged.set(key, value);
  }
  base = merged.take();
}

void merge_overlay(Json& spec, const Json& overlay) {
  if (!overlay.is_object()) return;
  if (!spec.contains("paths") || !spec["paths"].is_object()) spec["paths"] = Json::object();
  Json& paths = spec["paths"];
  const Json empty = Json::object();
  const Json& overlay_paths = overlay.contains("paths") && overlay["paths"].is_object() ? overlay["paths"] : empty;
  for (const auto& [raw_key, item] : overlay_paths.items()) {
    std::string_view key = raw_key;
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.front()))) key.remove_prefix(1);
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.remove_suffix(1);
    // An overlay may give the full path: " /api/v1/users " is trimmed and cut to "/v1/users", the
    // form the spec uses.
    if (key.starts_with("/api/")) key.remove_prefix(4);
    std::string path(key);
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    // Without a match the overlay's own path is used and created, so overlays can add paths as
    // well as change them.
    std::string target = find_matching_spec_path(paths, path).value_or(path);
    if (!paths.contains(target) || !paths[target].is_object()) paths[target] = Json::object();
    if (!item.is_object()) continue;
    Json& target_item = paths[target];
    for (const auto& [k, value] : item.items()) {
      // Only objects are treated as operations; x- keys and arrays such as path-level parameters
      // are passed over.
      if (k.starts_with("x-") || !value.is_object()) continue;
      // Lower case matches how the build functions store methods; GET in an overlay would
      // otherwise create a second entry beside get.
      Json& op = target_item[ascii_lower(k)];
      if (!op.is_object()) op = Json::object();
      deep_merge(op, value);
    }
  }
  if (overlay.contains("components") && overlay["components"].is_object() && !overlay["components"].empty()) {
    if (!spec.contains("components") || !spec["components"].is_object()) spec["components"] = Json::object();
    deep_merge(spec["components"], overlay["components"]);
  }
}

Json OpenAPIOverlayMerger::merge_into_spec(Json spec, const fs::path& dir) const {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 5 && name.ends_with(".yaml")) files.push_back(it->path());
  }
  // Directory order is unspecified, so sorting fixes both which files survive the cut and which
  // one wins: 20-b.yaml is merged after 10-a.yaml and overrides it.
  std::sort(files.begin(), files.end());
  if (files.size() > kOverlayMaxFiles) {
    log_.warning("Слишком много overlay файлов в %s: читаются первые %d", dir.string(), int(kOverlayMaxFiles));
    files.resize(kOverlayMaxFiles);
  }
  const fs::path root = fs::weakly_canonical(dir, ec);
  for (const fs::path& file : files) {
    std::error_code fec;
    // canonical resolves symbolic links, so the comparison with root uses the real location. With
    // root /app/ov, a link to /etc/x.yaml gives "../../etc/x.yaml" and is skipped.
    const fs::path real = fs::canonical(file, fec);
    const auto rel = real.lexically_relative(root);
    if (fec || rel.empty() || rel.native().starts_with("..") || rel.is_absolute()) {
      log_.warning("Пропуск небезопасного overlay path: %s", file.string());
      continue;
    }
    Json overlay;
    try {
      if (!fs::is_regular_file(real)) throw std::runtime_error("not a regular file");
      if (fs::file_size(real) > kOverlayMaxBytes) throw std::runtime_error("overlay file is too large");
      std::ifstream in(real, std::ios::binary);
      if (!in) throw std::runtime_error("cannot open");
      std::ostringstream buf;
      buf << in.rdbuf();
      overlay = parse_overlay_text(buf.str());
    } catch (const std::exception& e) {
      // One bad file costs only its own overlay; the loop goes on and the remaining files are
      // still merged.
      log_.error("Ошибка загрузки overlay %s: %s", file.string(), e.what());
      continue;
    }
    // An empty file counts as an empty overlay; a document whose root is a list or scalar is
    // skipped without a log entry.
    if (overlay.is_null()) overlay = Json::object();
    if (!overlay.is_object()) continue;
    merge_overlay(spec, overlay);
  }
  return spec;
}

}  // namespace qv::admin::openapi
