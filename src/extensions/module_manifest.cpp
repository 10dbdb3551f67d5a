/*
 * Reads a module.json into a ModuleManifest. load takes the whole file as text, parses it and
 * passes the result with the manifest's directory to from_json, which checks the required keys and
 * can pull the configuration schema from a second file. Failures leave as exceptions, so a caller
 * gets a complete record or none.
 */
#include "extensions/module_manifest.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qv::extensions {

namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The third argument turns off the parser's own exceptions; a discarded value signals bad input,
// which lets the error name the file.
Json parse_json(const std::string& text, const std::filesystem::path& path) {
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) throw std::runtime_error("Invalid JSON in " + path.string());
  return parsed;
}

std::string required_text(const Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) throw std::runtime_error(std::string("Missing required key: ") + key);
  if (!it->is_string()) throw std::runtime_error(std::string("Key ") + key + " must be a text");
  return it->get<std::string>();
}

// An explicit null counts as absent. Other non-text values are kept as their JSON text, so the
// number 5 becomes "5".
std::optional<std::string> optional_text(const Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// A missing key is accepted, but a present one that is no valid version makes the whole manifest
// fail.
std::optional<Version> optional_version(const Json& m, const char* key) {
  auto text = optional_text(m, key);
  if (!text) return std::nullopt;
  return Version::parse(*text);
}

}  // namespace

ModuleManifest ModuleManifest::from_json(const Json& m, const std::filesystem::path& base_dir) {
  if (!m.is_object()) throw std::runtime_error("The manifest must be a JSON object");
  ModuleManifest out;
  out.name = required_text(m, "name");
  out.version = Version::parse(required_text(m, "version"));
  out.module_type = required_text(m, "module_type");
  out.core_version_required = optional_version(m, "core_version_required");
  out.core_version_min = optional_version(m, "core_version_min");
  out.core_version_max = optional_version(m, "core_version_max");
  // Entries that are not texts are skipped, and a value that is not an array leaves the list
  // empty.
  if (auto it = m.find("dependencies"); it != m.end() && it->is_array())
    for (const auto& d : *it)
      if (d.is_string()) out.dependencies.push_back(d.get<std::string>());
  out.description = optional_text(m, "description");
  out.author = optional_text(m, "author");
  if (auto it = m.find("config_schema"); it != m.end() && it->is_object()) out.config_schema = *it;
  if (auto it = m.find("config_bindings"); it != m.end() && it->is_object()) out.config_bindings = *it;
  if (auto it = m.find("runtime_config_apply"); it != m.end() && it->is_string() && !it->get<std::string>().empty())
    out.runtime_config_apply = it->get<std::string>();
  // An inline schema with content wins; the file is consulted when the schema is absent or {}.
  // Without a base directory the file key is ignored.
  if (!out.config_schema || out.config_schema->empty()) {
    if (auto file = optional_text(m, "config_schema_file"); file && !base_dir.empty()) {
      std::filesystem::path schema = base_dir / *file;
      std::error_code ec;
      // A missing schema file is tolerated, but one that exists and is not JSON raises an error.
      if (std::filesystem::is_regular_file(schema, ec)) out.config_schema = parse_json(read_text(schema), schema);
    }
  }
  return out;
}

ModuleManifest ModuleManifest::load(const std::filesystem::path& path) {
  return from_json(parse_json(read_text(path), path), path.parent_path());
}

}  // namespace qv::extensions
