/*
 * Lets administrators read, export, roll back and replace the configuration file, with a history
 * of snapshots beside it. The handlers share one Deps object holding the history manager and two
 * callbacks. The changing routes connect the database first, store the current file as a snapshot
 * and only then rewrite it, so the previous state can be found again. Configurations are masked on
 * their way out, and imports and templates are passed through keep_masked_secrets with the current
 * tree before they are written.
 */
#include "admin/routes/api_config.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "admin/config_history_manager.hpp"
#include "http/context.hpp"
#include "kernel/ascii_text.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/json_reader.hpp"
#include "kernel/utf8.hpp"

namespace qv::admin {

namespace fs = std::filesystem;
using http::json_failure;
using http::RequestContext;
using http::Response;

namespace {

// An uploaded configuration is read whole: bounded in size and in what its YAML expands to.
constexpr std::size_t kMaxImportBytes = 1024 * 1024;
// Applies to the YAML branch of parse_upload; a JSON upload is bounded by its byte size alone.
constexpr std::size_t kMaxImportNodes = 100000;

// The extension is lowered first, so "config.JSON" counts as JSON. Reading and writing both decide
// by this test, which keeps a file in one format.
bool is_json_path(const fs::path& p) { return ascii_lower(p.extension().string()) == ".json"; }

// Without with_db_name the "database" key is left out, so applying "production" keeps the stored
// database name, while "default" sets it to "app_db".
Json template_of(const char* name, const char* description, const char* app_name, bool debug, const char* level,
                 bool with_db_name) {
  Json db{{"driver", "mysql"}, {"host", "localhost"}, {"port", 3306}};
  if (with_db_name) db["database"] = "app_db";
  return Json{{"name", name},
              {"description", description},
              {"config",
               {{"app", {{"name", app_name}, {"version", "1.0.0"}}},
                {"web", {{"host", "0.0.0.0"}, {"port", 5000}, {"debug", debug}}},
                {"database", std::move(db)},
                {"logging", {{"level", level}}}}}};
}

// A missing or non-string description gives nullopt and the caller's default text. An empty string
// counts as given and is stored as it is.
std::optional<std::string> body_description(RequestContext& ctx) {
  const Json& d = json_member(http::json_object_or_empty(ctx), "description");
  if (d.is_string()) return d.get<std::string>();
  return std::nullopt;
}

// The route pattern admits integers only, but one too large for 64 bits still makes stoll throw
// std::out_of_range, which ends in the route's error reply.
int64_t version_param(RequestContext& ctx) { return std::stoll(ctx.param("version")); }

struct Deps {
  std::shared_ptr<ConfigHistoryManager> history;
  std::function<fs::path()> config_file;
  std::function<void()> ensure_db;

  // Asks the callback on each call. Handlers that read and then write keep the result in a local,
  // so both steps hit the same path.
  fs::path file() const { return config_file(); }
  void connect() const {
    if (ensure_db) ensure_db();
  }
};

Response list_history(Deps& d, RequestContext& ctx) {
  const int64_t limit = http::query_int(ctx, "limit", 50);
  const int64_t offset = http::query_int(ctx, "offset", 0);
  return Response::json(d.history->get_history(limit, offset));
}

Response show_version(Deps& d, RequestContext& ctx) {
  Json r = d.history->get_version(version_param(ctx));
  // Only a successful result is masked, as a failed one is passed on just as the manager gave it.
  if (r.value("success", false)) r["config"] = mask_config_secrets(r["config"]);
  return Response::json(r);
}

// The file as it is, a snapshot of the version (type "restore"), then the version written.
Response restore(Deps& d, RequestContext& ctx) {
  d.connect();
  const auto user = http::session_user_id(ctx);
  const auto description = body_description(ctx);
  const int64_t version = version_param(ctx);
  Json fetched = d.history->get_version(version);
  // Checked before the snapshot and the write, so an unknown version leaves both the history and
  // the file untouched.
  if (!fetched.value("success", false)) return Response::json(fetched, 404);
  const fs::path file = d.file();
  d.history->save_snapshot(read_config_file(file), user, "update", "Автоматическое сохранение перед откатом");
  Json restored = d.history->restore_version(version, user,
                                             description ? *description : "Откат к версии " + std::to_string(version));
  // At this point the file has not been rewritten, but the snapshot of its current state has
  // already been requested from the history.
  if (!restored.value("success", false)) return Response::json(restored, 500);
  write_config_file(file, restored["config"]);
  return Response::json(Json{{"success", true},
                             {"message", "Конфигурация восстановлена до версии " + std::to_string(version)},
                             {"restored_version", restored["restored_version"]},
                             {"new_version", restored["new_version"]}});
}

Response export_config(Deps& d, RequestContext& ctx) {
  const std::string format = http::query_text_opt(ctx, "format").value_or("yaml");
  const std::optional<int64_t> version = http::query_int_opt(ctx, "version");
  Json config;
  std::string label = "current";
  // Version 0 means the same as no version: the current file is exported.
  if (version && *version != 0) {
    Json fetched = d.history->get_version(*version);
    if (!fetched.value("success", false)) return Response::json(fetched, 404);
    config = fetched["config"];
    label = std::to_string(*version);
  } else {
    config = read_config_file(d.file());
  }
  // Masking sits after both branches, so a stored version and the current file go through the same
  // step.
  config = mask_config_secrets(config);
  Response r;
  // Any format other than "json" gives YAML. For example, version=7 with format=json is named
  // config_v7.json, and no parameters give config_vcurrent.yml.
  if (format == "json") {
    r = Response::bytes(to_json_text(config), "application/json");
    r.header("Content-Disposition", "attachment; filename=config_v" + label + ".json");
  } else {
    // An empty configuration file reads as null and is exported as an empty YAML document.
    r = Response::bytes(config.is_null() ? std::string() : to_yaml_text(config, /*sort_keys=*/true), "text/yaml");
    r.header("Content-Disposition", "attachment; filename=config_v" + label + ".yml");
  }
  return r;
}

// The uploaded file's tree; a parser's refusal is thrown (answered 500 with its text).
Json parse_upload(const std::string& lower_name, const std::string& data) {
  if (!valid_utf8(data)) throw std::invalid_argument("the file is not valid UTF-8 text");
  // The caller has already limited the extension to .json, .yml or .yaml, so whatever is left here
  // is YAML.
  if (lower_name.ends_with(".json")) return read_json_or_throw(data);
  return parse_yaml_text(data, kMaxImportNodes);
}

Response import_config(Deps& d, RequestContext& ctx) {
  d.connect();
  const auto user = http::session_user_id(ctx);
  const http::UploadedFile* upload = nullptr;
  // The first part in the field "file" is used; further ones are ignored.
  for (const auto& f : ctx.request().files())
    if (f.field == "file") {
      upload = &f;
      break;
    }
  if (!upload) return json_failure("Файл не предоставлен", 400);
  if (upload->filename.empty()) return json_failure("Файл не выбран", 400);
  const std::string lower = ascii_lower(upload->filename);
  if (!lower.ends_with(".json") && !lower.ends_with(".yml") && !lower.ends_with(".yaml"))
    return json_failure("Неподдерживаемый формат файла", 400);
  // Tested before parsing. Exactly 1048576 bytes still pass; one more is answered 413.
  if (upload->data.size() > kMaxImportBytes) return json_failure("Файл конфигурации слишком большой", 413);
  Json imported = parse_upload(lower, upload->data);
  // A list, a scalar or null is refused here, before the file or the history is touched.
  if (!imported.is_object()) return json_failure("Неверный формат конфигурации", 400);
  const fs::path file = d.file();
  Json current = read_config_file(file);
  // Has to come before the write and the second snapshot, since both take the adjusted tree.
  keep_masked_secrets(imported, current);
  // If this throws, the file has not been overwritten yet.
  d.history->save_snapshot(current, user, "update", "Автоматическое сохранение перед импортом");
  write_config_file(file, imported);
  // Stored after the write, so an import whose write throws is not recorded as done.
  d.history->save_snapshot(imported, user, "update", "Импорт конфигурации из файла " + upload->filename);
  return Response::json(Json{{"success", true}, {"message", "Конфигурация успешно импортирована"}});
}

Response list_templates(RequestContext&) {
  return Response::json(Json{{"success", true}, {"templates", config_templates()}});
}

Response apply_template(Deps& d, RequestContext& ctx) {
  d.connect();
  const auto user = http::session_user_id(ctx);
  const std::string name = ctx.param("template_name");
  const Json& templates = config_templates();
  // The name comes from the URL and the templates are const, so indexing cannot add a missing key;
  // this test must precede the lookup below.
  if (!templates.contains(name)) return json_failure("Шаблон " + name + " не найден", 404);
  const fs::path file = d.file();
  Json current = read_config_file(file);
  // An empty file reads as null and is refused here, before a snapshot is taken.
  if (!current.is_object()) throw std::runtime_error("the configuration file holds no map to apply a template to");
  d.history->save_snapshot(current, user, "update", "Автоматическое сохранение перед применением шаблона");
  Json next = apply_config_template(current, templates[name]["config"]);
  write_config_file(file, next);
  const auto description = body_description(ctx);
  d.history->save_snapshot(next, user, "update", description ? *description : "Применение шаблона " + name);
  return Response::json(
      Json{{"success", true}, {"message", "Шаблон " + name + " успешно применен"}, {"template", name}});
}

}  // namespace

// Built once on the first call; the reference stays valid afterwards. The keys are the names that
// the apply route accepts.
const Json& config_templates() {
  static const Json templates{
      {"default", template_of("Конфигурация по умолчанию", "Базовая конфигурация для нового проекта", "HarborDesk",
                              false, "INFO", true)},
      {"production", template_of("Продакшн конфигурация", "Конфигурация для продакшн окружения", "HarborDesk", false,
                                 "WARNING", false)},
      {"development", template_of("Конфигурация разработки", "Конфигурация для разработки", "HarborDesk Dev", true,
                                  "DEBUG", false)}};
  return templates;
}

Json apply_config_template(const Json& current, const Json& template_config) {
  Json next = current;
  for (const auto& [section, values] : template_config.items()) {
    const bool merged = section == "app" || section == "web" || section == "database";
    if (merged && values.is_object() && next.contains(section) && next[section].is_object()) {
      // Merges one level deep. With a stored web of {port: 8080, workers: 4}, the "default"
      // template sets port to 5000, adds host and debug, and leaves workers at 4.
      for (const auto& [k, v] : values.items()) next[section][k] = v;
    } else {
      // Also taken when the current configuration lacks the section or holds something other than
      // a map there. A stored logging map thus loses every key but level.
      next[section] = values;
    }
  }
  keep_masked_secrets(next, current);
  return next;
}

Json read_config_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("Файл конфигурации не найден: " + file.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  // Tests the input stream, not ss: an empty file sets the fail bit on ss when nothing is copied,
  // and that must not count as a read error.
  if (in.bad()) throw std::runtime_error("Не удалось прочитать файл конфигурации: " + file.string());
  const std::string text = ss.str();
  // Blank text is caught before the parsers, because it is not a valid JSON document.
  if (strip_ascii_space(text).empty()) return nullptr;
  return is_json_path(file) ? read_json_or_throw(text) : parse_yaml_text(text);
}

void write_config_file(const fs::path& file, const Json& tree) {
  replace_file(file, is_json_path(file) ? to_json_text(tree) : to_yaml_text(tree, /*sort_keys=*/true));
}

void register_config_routes(http::Blueprint& bp, ConfigRouteDeps deps, const http::RouteGuards& guards) {
  const http::Guards admin = guards.admin({.versioned = true, .csrf = false, .refusal_key = "error"});
  // The history is tested before it is moved from. Without one the table gets a null pointer and
  // answers with the reply given below.
  auto shared = deps.history ? std::make_shared<Deps>(Deps{std::move(deps.history), std::move(deps.config_file),
                                                           std::move(deps.ensure_db)})
                             : nullptr;
  http::RouteTable<Deps> t(
      bp, std::move(shared), [](RequestContext&) { return json_failure("ConfigHistoryManager не инициализирован", 500); },
      Logger("admin.api_config"));
  t.get("/config/history", "get_config_history", admin, list_history, "Ошибка получения истории конфигурации: ");
  t.get("/config/history/<int:version>", "get_config_version", admin, show_version,
        "Ошибка получения версии конфигурации: ");
  t.post("/config/history/<int:version>/restore", "restore_config_version", admin, restore,
         "Ошибка при откате конфигурации: ");
  t.get("/config/export", "export_config", admin, export_config, "Ошибка экспорта конфигурации: ");
  t.post("/config/import", "import_config", admin, import_config, "Ошибка импорта конфигурации: ");
  t.get("/config/templates", "get_config_templates", admin, list_templates, "Ошибка получения шаблонов: ");
  t.post("/config/templates/<template_name>/apply", "apply_config_template", admin, apply_template,
         "Ошибка применения шаблона: ");
}

}  // namespace qv::admin
