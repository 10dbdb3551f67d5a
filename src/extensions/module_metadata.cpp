/*
 * Converts module manifests between module.json and ModuleMetadata, and maps module types to their
 * texts and labels. load reads and parses the file, then from_json validates it against the
 * manifest's directory, which is why paths named in a manifest can be confined to that directory.
 * to_json and save go the other way. The type stays a plain text in the record; callers turn it
 * into a ModuleType with module_type_from_text and handle unknown values themselves.
 */
#include "extensions/module_metadata.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "kernel/config_loader.hpp"
#include "kernel/time_util.hpp"
#include "kernel/json_reader.hpp"

namespace qv::extensions {

namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Json parse_json(const std::string& text, const std::filesystem::path& path) {
  Json parsed = read_json_or_discarded(text);
  if (parsed.is_discarded()) throw std::runtime_error("Invalid JSON in " + path.string());
  return parsed;
}

// A missing key and one of the wrong kind give different messages. An empty text is accepted.
std::string required_text(const Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) throw std::runtime_error(std::string("Missing required key: ") + key);
  if (!it->is_string()) throw std::runtime_error(std::string("Key ") + key + " must be a text");
  return it->get<std::string>();
}

// Null counts as absent, and a value that is not a text is kept as its JSON text.
std::optional<std::string> optional_text(const Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::optional<Version> optional_version(const Json& m, const char* key) {
  auto text = optional_text(m, key);
  if (!text) return std::nullopt;
  return Version::parse(*text);
}

struct TypeRow {
  ModuleType type;
  std::string_view text;
  std::string_view label;
};
// The single source for the three lookups below. A new ModuleType needs a row here, or to_text
// reports it as "functional" and its text is not recognised when read.
constexpr TypeRow kTypeRows[] = {
    {ModuleType::db_driver, "db_driver", "Драйвер базы данных"},
    {ModuleType::sd_provider, "sd_provider", "Провайдер Service Discovery"},
    {ModuleType::protocol, "protocol", "Протокол коммуникации"},
    {ModuleType::integration, "integration", "Интеграция с внешними системами"},
    {ModuleType::auth, "auth", "Метод аутентификации"},
    {ModuleType::security, "security", "Модуль безопасности"},
    {ModuleType::functional, "functional", "Функциональный модуль"},
};

// A file a manifest names: it must resolve (links followed) inside the module's own directory;
// anything else makes the manifest unreadable, before anything is read.
std::filesystem::path inside_module_dir(const std::filesystem::path& base_dir, const std::string& named,
                                        const char* field) {
  std::error_code ec;
  const auto root = std::filesystem::weakly_canonical(base_dir, ec);
  // After an error in the first call the second is skipped, because it would reset ec and hide the
  // failure. An absolute name replaces base_dir in the join and is then caught by the comparison.
  // weakly_canonical accepts a file that does not exist yet.
  const auto target = ec ? root : std::filesystem::weakly_canonical(base_dir / named, ec);
  // Compares path components, not characters, so /m/ab does not pass as inside /m/a. For root
  // /m/a, the name "s.json" uses up the root and leaves one component, so it is accepted;
  // "../b/s.json" differs at the second name; "." leaves nothing over and is refused as the
  // directory itself.
  auto [r, t] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  if (ec || named.empty() || r != root.end() || t == target.end())
    throw std::runtime_error(std::string(field) + " must name a file inside the module directory: " + named);
  return target;
}

Json version_or_null(const std::optional<Version>& v) { return v ? Json(v->to_string()) : Json(); }
Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

}  // namespace

std::string_view to_text(ModuleType t) {
  for (const auto& r : kTypeRows)
    if (r.type == t) return r.text;
  return "functional";
}

std::string_view label_of(ModuleType t) {
  for (const auto& r : kTypeRows)
    if (r.type == t) return r.label;
  return "";
}

// The match is exact, including case. An empty result lets the loader refuse the module instead of
// guessing a type.
std::optional<ModuleType> module_type_from_text(std::string_view text) {
  for (const auto& r : kTypeRows)
    if (r.text == text) return r.type;
  return std::nullopt;
}

// Builds a record without a manifest file. A malformed version throws from the constructor;
// module_type is not checked against the table.
ModuleMetadata::ModuleMetadata(std::string name_, std::string_view version_, std::string module_type_,
                               std::optional<std::string> min)
    : name(std::move(name_)), version(Version::parse(version_)), module_type(std::move(module_type_)) {
  if (min) core_version_min = Version::parse(*min);
}

// Missing required keys and malformed versions throw, while dependencies, config_schema and
// config_bindings of the wrong JSON kind are ignored as if absent.
ModuleMetadata ModuleMetadata::from_json(const Json& m, const std::filesystem::path& base_dir) {
  if (!m.is_object()) throw std::runtime_error("The manifest must be a JSON object");
  ModuleMetadata out;
  out.name = required_text(m, "name");
  out.version = Version::parse(required_text(m, "version"));
  out.module_type = required_text(m, "module_type");
  out.core_version_required = optional_version(m, "core_version_required");
  out.core_version_min = optional_version(m, "core_version_min");
  out.core_version_max = optional_version(m, "core_version_max");
  if (auto it = m.find("dependencies"); it != m.end() && it->is_array())
    for (const auto& d : *it)
      if (d.is_string()) out.dependencies.push_back(d.get<std::string>());
  out.description = optional_text(m, "description");
  out.author = optional_text(m, "author");
  if (auto it = m.find("config_schema"); it != m.end() && it->is_object()) out.config_schema = *it;
  if (auto it = m.find("config_bindings"); it != m.end() && it->is_object()) out.config_bindings = *it;
  if (auto it = m.find("runtime_config_apply"); it != m.end() && it->is_string() && !it->get<std::string>().empty()) {
    out.runtime_config_apply = it->get<std::string>();
    // The hook's file is <stem>.so of the module's directory itself.
    auto hook = parse_runtime_config_apply(*out.runtime_config_apply);
    // For "hooks:apply" the stem is "hooks", which names hooks.so. A slash or a dot name would
    // lead out of the directory, so the manifest is rejected.
    if (hook && (hook->first.find('/') != std::string::npos || hook->first == "." || hook->first == ".."))
      throw std::runtime_error("runtime_config_apply must name a file inside the module directory: " +
                               *out.runtime_config_apply);
  }
  // The location is checked even when an inline schema makes the file unnecessary, so a path
  // leading outside fails the manifest either way. The file is read only if the inline schema is
  // absent or empty.
  if (auto file = optional_text(m, "config_schema_file"); file && !base_dir.empty()) {
    std::filesystem::path schema = inside_module_dir(base_dir, *file, "config_schema_file");
    std::error_code ec;
    if ((!out.config_schema || out.config_schema->empty()) && std::filesystem::is_regular_file(schema, ec))
      out.config_schema = parse_json(read_text(schema), schema);
  }
  return out;
}

ModuleMetadata ModuleMetadata::load(const std::filesystem::path& path) {
  return from_json(parse_json(read_text(path), path), path.parent_path());
}

// Absent versions, description and author are written as null, which from_json reads back as
// absent; absent configuration keys are left out. A schema that came from a file is written inline
// as config_schema.
Json ModuleMetadata::to_json() const {
  Json out = Json::object();
  out["name"] = name;
  out["version"] = version.to_string();
  out["module_type"] = module_type;
  out["core_version_required"] = version_or_null(core_version_required);
  out["core_version_min"] = version_or_null(core_version_min);
  out["core_version_max"] = version_or_null(core_version_max);
  out["dependencies"] = dependencies;
  out["description"] = text_or_null(description);
  out["author"] = text_or_null(author);
  // This is the time of the call, not a stored value, so two calls on the same record can differ.
  out["created_at"] = isoformat(utc_now());
  if (config_schema) out["config_schema"] = *config_schema;
  if (config_bindings) out["config_bindings"] = *config_bindings;
  if (runtime_config_apply && !runtime_config_apply->empty()) out["runtime_config_apply"] = *runtime_config_apply;
  return out;
}

void ModuleMetadata::save(const std::filesystem::path& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("Cannot write " + path.string());
  out << to_json_text(to_json());
  // Flushing here brings write errors such as a full disk to light; the stream's destructor would
  // swallow them.
  if (!out.flush()) throw std::runtime_error("Cannot write " + path.string());
}

// An existing file wins and the defaults are then not merged in. Otherwise the defaults must
// supply version and module_type, or from_json throws. No base directory is passed, so a
// config_schema_file among the defaults has no effect.
ModuleMetadata ModuleMetadata::load_for_module_name(const std::string& name, const std::filesystem::path& modules_dir,
                                                    const Json& defaults) {
  std::filesystem::path file = modules_dir / name / "module.json";
  std::error_code ec;
  if (std::filesystem::is_regular_file(file, ec)) return load(file);
  Json d = defaults.is_object() ? defaults : Json::object();
  // Set after copying the defaults, so the requested name replaces one they may carry.
  d["name"] = name;
  return from_json(d);
}

namespace {

std::string trim_blank(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  // Both positions are inclusive, hence the + 1: " ab " has b = 1 and e = 2, which gives length 2.
  return s.substr(b, e - b + 1);
}

}  // namespace

// Splits at the first colon and trims both sides, so "hooks : a:b" gives "hooks" and "a:b". A text
// without a colon, or with a blank side, gives no result.
std::optional<std::pair<std::string, std::string>> parse_runtime_config_apply(const std::string& text) {
  auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string stem = trim_blank(text.substr(0, colon));
  std::string callable = trim_blank(text.substr(colon + 1));
  if (stem.empty() || callable.empty()) return std::nullopt;
  return std::make_pair(stem, callable);
}

}  // namespace qv::extensions
