/*
 * Builds the API document and serves views of it. rebuild collects provider inputs, merges their
 * path maps, classifies the operations, applies the overlays and swaps in a new snapshot; the
 * admin and public views copy paths from that snapshot by prefix, and get_filtered_spec narrows a
 * view and caches the result. Separate mutexes cover the rebuild, the snapshot pointer, the
 * configuration and the cache. A rebuild publishes its snapshot first and empties the cache
 * afterwards, and the generation counter keeps results of the older snapshot from being stored.
 */
#include "admin/openapi/openapi_spec_generator.hpp"

#include <cmath>
#include <set>
#include <stdexcept>

#include "admin/openapi/api_source_classifier.hpp"
#include "admin/openapi/core_api_docs.hpp"
#include "admin/openapi/openapi_role_filter.hpp"
#include "kernel/clock.hpp"
#include "kernel/json.hpp"

namespace qv::admin::openapi {

namespace {

Json error_schema() {
  return {{"type", "object"},
          {"properties",
           {{"success", {{"type", "boolean"}, {"example", false}}},
            {"error", {{"type", "string"}, {"example", "Error message"}}}}}};
}

Json success_schema() {
  return {{"type", "object"},
          {"properties",
           {{"success", {{"type", "boolean"}, {"example", true}}},
            {"message", {{"type", "string"}, {"example", "Operation successful"}}}}}};
}

Json session_auth(const char* description) {
  return {{"type", "apiKey"}, {"in", "cookie"}, {"name", "session"}, {"description", description}};
}

Json bearer_auth(const char* description) {
  return {{"type", "http"}, {"scheme", "bearer"}, {"bearerFormat", "JWT"}, {"description", description}};
}

Json api_key_auth(const char* description) {
  return {{"type", "apiKey"}, {"in", "header"}, {"name", "X-API-Key"}, {"description", description}};
}

Json document(const std::string& title, const std::string& version, const char* description, const std::string& url,
              const char* server_description, Json schemas, Json schemes, Json security) {
  return {{"openapi", "3.0.0"},
          {"info",
           {{"title", title},
            {"version", version},
            {"description", description},
            {"contact", {{"name", "Quillvane Support"}}}}},
          {"servers", Json::array({{{"url", url}, {"description", server_description}}})},
          {"paths", Json::object()},
          {"components", {{"schemas", std::move(schemas)}, {"securitySchemes", std::move(schemes)}}},
          {"security", std::move(security)}};
}

// The empty array means no scopes. Each requirement is its own entry in the security array, and
// OpenAPI treats such entries as alternatives, so the admin document accepts either the session or
// the API key.
Json requirement(const char* scheme) { return {{scheme, Json::array()}}; }

// Path items of `from` whose path starts with one of the prefixes.
void copy_paths(const Json& from, Json& into, std::initializer_list<std::string_view> prefixes) {
  if (!from.contains("paths") || !from["paths"].is_object()) return;
  Json& paths = into["paths"];
  // The trailing slash in a prefix matters: with "/v1/admin/" the path "/v1/admin/users" is copied
  // and "/v1/admin" is not. The item is copied whole, so one matching prefix ends the search.
  for (const auto& [path, item] : from["paths"].items())
    for (std::string_view p : prefixes)
      if (std::string_view(path).starts_with(p)) {
        paths[path] = item;
        break;
      }
}

// Sources in order; a later source's methods replace the same methods of an earlier one.
Json merge_sources(std::initializer_list<const Json*> sources) {
  Json merged = Json::object();
  for (const Json* src : sources)
    for (const auto& [path, item] : src->items()) {
      // The path is entered even when its item is not an object, which leaves an empty item;
      // methods are then replaced whole, not merged field by field.
      Json& target = merged[path];
      if (!target.is_object()) target = Json::object();
      if (!item.is_object()) continue;
      for (const auto& [method, op] : item.items()) target[method] = op;
    }
  return merged;
}

// A whole number as int() reads one: integers, numbers truncated, texts of digits; else throws.
long long whole_number(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    if (auto n = whole_part(v.get<double>())) return *n;
    throw std::invalid_argument("cannot convert float to integer");
  }
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    const auto b = s.find_first_not_of(" \t\n\r");
    const auto e = s.find_last_not_of(" \t\n\r");
    s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
    std::size_t used = 0;
    long long n = 0;
    try {
      n = std::stoll(s, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    // Surrounding blanks are already cut and the rest must be consumed completely: " 60 " gives
    // 60, while "60s" stops after two of three characters and throws.
    if (used == 0 || used != s.size()) throw std::invalid_argument("invalid literal for int() with base 10: '" + s + "'");
    return n;
  }
  throw std::invalid_argument("spec_cache_ttl_sec is not a whole number");
}

}  // namespace

// docs_ is a reference, so a registry passed in the options must outlive the generator. The empty
// base document is published at once, which means current() has a snapshot to return before the
// first rebuild.
OpenAPISpecGenerator::OpenAPISpecGenerator(OpenApiGeneratorOptions options)
    : opts_(std::move(options)), docs_(opts_.docs ? *opts_.docs : core_api_docs()) {
  if (!opts_.clock) opts_.clock = Clock::system();
  if (!opts_.config.is_object()) opts_.config = Json::object();
  spec_ = std::make_shared<const Json>(full_base());
}

Json OpenAPISpecGenerator::full_base() const {
  return document(opts_.title, opts_.version, "RESTful API для управления Quillvane системой", opts_.base_url,
                  "Quillvane API Server", {{"Error", error_schema()}, {"Success", success_schema()}},
                  {{"sessionAuth", session_auth("Session-based authentication")},
                   {"bearerAuth", bearer_auth("Bearer token authentication")}},
                  Json::array({requirement("sessionAuth")}));
}

Json OpenAPISpecGenerator::admin_base() const {
  return document("Quillvane Admin API", opts_.version,
                  "RESTful API для управления Quillvane системой. Предназначено для администраторов системы.", "/api",
                  "Quillvane Admin API Server", {{"Error", error_schema()}, {"Success", success_schema()}},
                  {{"sessionAuth", session_auth("Session-based authentication (требуется авторизация в админ-панели)")},
                   {"apiKeyAuth", api_key_auth("API ключ для доступа к админскому API")},
                   {"bearerAuth", bearer_auth("JWT токен для аутентификации")}},
                  Json::array({requirement("sessionAuth"), requirement("apiKeyAuth")}));
}

Json OpenAPISpecGenerator::public_base() const {
  Json query = {{"type", "object"},
                {"required", Json::array({"query"})},
                {"properties",
                 {{"query",
                   {{"type", "string"},
                    {"description", "SQL запрос для выполнения"},
                    {"example", "SELECT * FROM users LIMIT 10"}}},
                  {"params",
                   {{"type", "array"},
                    {"items", {{"type", "string"}}},
                    {"description", "Параметры для prepared statement"},
                    {"example", Json::array()}}},
                  {"transaction_id",
                   {{"type", "string"}, {"description", "ID активной транзакции (опционально)"}, {"example", nullptr}}}}}};
  Json begin = {{"type", "object"},
                {"properties",
                 {{"transaction_id",
                   {{"type", "string"},
                    {"description", "ID транзакции (если не указан, будет сгенерирован)"},
                    {"example", nullptr}}}}}};
  return document("Quillvane Public API", opts_.version,
                  "Публичное API для работы с модульной маршрутизацией и доступом к базе данных. Предназначено для "
                  "разработчиков бэкенд-сервисов и фронтенда.",
                  "/api", "Quillvane Public API Server",
                  {{"Error", error_schema()},
                   {"Success", success_schema()},
                   {"QueryRequest", std::move(query)},
                   {"TransactionBegin", std::move(begin)}},
                  {{"apiKeyAuth", api_key_auth("API ключ для доступа к внешнему API (опционально, зависит от настроек)")}},
                  Json::array());
}

// Only the pointer is copied under the lock; a reader keeps its snapshot alive through the
// shared_ptr while a rebuild swaps in the next one.
std::shared_ptr<const Json> OpenAPISpecGenerator::current() const {
  std::lock_guard lock(spec_mu_);
  return spec_;
}

double OpenAPISpecGenerator::now_seconds() const {
  return std::chrono::duration<double>(opts_.clock->now().time_since_epoch()).count();
}

Json OpenAPISpecGenerator::config() const {
  std::lock_guard lock(config_mu_);
  return opts_.config;
}

// A new overlays_dir is read at the next rebuild, a new spec_cache_ttl_sec at the next filtered
// request. A section that is not an object is replaced by an empty one first.
void OpenAPISpecGenerator::set_config_value(const std::string& section, const std::string& key, Json value) {
  std::lock_guard lock(config_mu_);
  Json& s = opts_.config[section];
  if (!s.is_object()) s = Json::object();
  s[key] = std::move(value);
}

// Everything is assembled in locals and spec_mu_ is held only for the final swap, so readers are
// not blocked while providers run, and an exception before the swap leaves the published document
// in place.
void OpenAPISpecGenerator::rebuild(bool with_webserver) {
  std::lock_guard one_at_a_time(rebuild_mu_);
  OpenApiInputs in = opts_.inputs ? opts_.inputs(with_webserver) : OpenApiInputs{};
  const std::set<std::string> public_set(in.public_plugins.begin(), in.public_plugins.end());
  const Json core = build_core_path_operations(in.routes, docs_);
  const Json plugin = build_plugin_path_operations(in.plugin_routes);
  const Json module = in.has_webserver ? build_module_path_operations(in.endpoints) : Json::object();
  const Json service = in.has_webserver ? build_service_path_operations(in.rules, public_set) : Json::object();
  // The order decides conflicts: if a core route and a service rule both define get on one path,
  // the service operation stays.
  Json paths = merge_sources({&core, &plugin, &module, &service});

  std::vector<std::string> route_plugins;
  for (const auto& r : in.plugin_routes) route_plugins.push_back(r.plugin);
  const ApiSourceClassifier classifier =
      in.has_webserver ? ApiSourceClassifier::from_webserver(in.loaded_plugins, route_plugins, in.public_plugins, in.rules)
                       : ApiSourceClassifier::from_webserver({}, route_plugins, in.public_plugins, {});
  // Sources are assigned after merging, so the surviving operations are the ones classified, and
  // before the overlays, so an overlay may override the result. An operation that only an overlay
  // introduces is not classified here.
  for (auto& [path, item] : paths.items())
    for (auto& [method, op] : item.items())
      if (op.is_object()) ApiSourceClassifier::apply_extensions(op, classifier.classify(path, method));

  Json spec = full_base();
  spec["paths"] = std::move(paths);
  if (auto dir = resolve_overlays_dir(config(), opts_.app_root)) spec = overlays_.merge_into_spec(std::move(spec), *dir);
  const std::size_t count = spec["paths"].is_object() ? spec["paths"].size() : 0;
  {
    std::lock_guard lock(spec_mu_);
    spec_ = std::make_shared<const Json>(std::move(spec));
  }
  // This must follow the swap: emptied earlier, the cache could take in a view of the old snapshot
  // under the new generation.
  invalidate_cache();
  log_.info("OpenAPI spec rebuilt: %d paths", int(count));
}

void OpenAPISpecGenerator::register_routes_from_app(bool with_webserver) {
  try {
    rebuild(with_webserver);
  } catch (const std::exception& e) {
    log_.error("Ошибка rebuild OpenAPI spec: %s", e.what());
  }
}

Json OpenAPISpecGenerator::get_spec() const { return *current(); }

Json OpenAPISpecGenerator::get_admin_spec() const {
  Json doc = admin_base();
  copy_paths(*current(), doc, {"/v1/admin/", "/base/"});
  return doc;
}

Json OpenAPISpecGenerator::get_public_spec() const {
  Json doc = public_base();
  copy_paths(*current(), doc, {"/v1/db/", "/module/", "/v1/auth/"});
  return doc;
}

void OpenAPISpecGenerator::invalidate_cache() {
  std::lock_guard lock(cache_mu_);
  cache_.clear();
  cache_order_.clear();
  cache_time_ = 0;
  ++generation_;
}

std::size_t OpenAPISpecGenerator::cache_size() const {
  std::lock_guard lock(cache_mu_);
  return cache_.size();
}

// Reads the lifetime, looks up a key built from the arguments, and on a miss builds the view,
// narrows it by source and then by permissions. The work runs outside cache_mu_, so two threads
// missing the same key may both compute it.
Json OpenAPISpecGenerator::get_filtered_spec(std::string_view scope, std::string_view source,
                                             const std::optional<std::vector<std::string>>& user_permissions,
                                             std::string_view mode, bool is_admin) {
  long long ttl = 60;
  {
    const Json cfg = config();
    if (cfg.contains("api_explorer") && cfg["api_explorer"].is_object() &&
        cfg["api_explorer"].contains("spec_cache_ttl_sec"))
      ttl = whole_number(cfg["api_explorer"]["spec_cache_ttl_sec"]);
  }
  // Scope and mode are reduced to two values each, so an unknown scope means admin, an unknown
  // mode means hide, and such spellings share one cache entry.
  const bool is_public = scope == "public";
  const bool mark = mode == "mark";
  // Null and an empty list differ: null skips permission filtering, while an empty list still
  // hides or marks restricted operations for anyone but an administrator. List order is part of
  // the key, so the same grants in another order make a second entry.
  Json perms = user_permissions ? Json(*user_permissions) : Json(nullptr);
  const std::string key = Json::array({is_public ? "public" : "admin", std::string(source), mark ? "mark" : "hide",
                                       is_admin, std::move(perms)})
                              .dump();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(cache_mu_);
    generation = generation_;
    // A lifetime of zero or less bypasses the cache both here and at the store below.
    if (ttl > 0) {
      auto it = cache_.find(key);
      if (it != cache_.end() && now_seconds() - cache_time_ < static_cast<double>(ttl)) return it->second;
    }
  }
  ++computations_;
  Json doc = is_public ? get_public_spec() : get_admin_spec();
  if (!source.empty() && source != "all") doc = OpenAPIRoleFilter::filter_by_source(doc, source);
  if (user_permissions) doc = OpenAPIRoleFilter::filter_spec(doc, *user_permissions, mark ? "mark" : "hide", is_admin);
  if (ttl > 0) {
    std::lock_guard lock(cache_mu_);
    // If the generation was 4 at lookup and a rebuild made it 5 meanwhile, the document is
    // returned to this caller but not stored.
    if (generation == generation_) {
      // Only a new key enters the queue, so queue and map hold the same keys without duplicates.
      // The 65th key evicts the oldest inserted one; reads and refreshes do not change the order.
      if (!cache_.count(key)) {
        cache_order_.push_back(key);
        while (cache_order_.size() > kFilteredCacheMaxEntries) {
          cache_.erase(cache_order_.front());
          cache_order_.pop_front();
        }
      }
      cache_[key] = doc;
      cache_time_ = now_seconds();
    }
  }
  return doc;
}

}  // namespace qv::admin::openapi
