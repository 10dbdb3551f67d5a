/*
 * Keeps the routes plugins register and turns their rule texts into OpenAPI paths. Each
 * registration stores the rule as given beside its converted path, and a route of kind "public"
 * also puts its plugin on a list without repeats. One lock covers both lists; readers get copies,
 * so two separate reads may straddle a registration.
 */
#include "admin/plugin_route_registry.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace qv::admin {

namespace {
// The cast matters: isalnum is undefined for a negative char, which a byte of UTF-8 text can be.
bool rule_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool rule_word(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), rule_word_char); }
}  // namespace

// Copies the rule and rewrites variables on the way: "/x/<int:id>" gives "/x/{id}". The split is
// at the first colon and both parts must be plain words, so "<a:b:c>" stays as written. When a
// bracket does not qualify, only "<" is copied and the scan goes on behind it: "<<id>" gives
// "<{id}".
std::string openapi_rule(std::string_view rule) {
  std::string out;
  out.reserve(rule.size());
  std::size_t i = 0;
  while (i < rule.size()) {
    // A variable is short: looking further than that would make a text of many "<" quadratic.
    std::size_t close = std::string_view::npos;
    if (rule[i] == '<') {
      const std::size_t at = rule.substr(i + 1, 256).find('>');
      if (at != std::string_view::npos) close = i + 1 + at;
    }
    if (close != std::string_view::npos) {
      std::string_view inner = rule.substr(i + 1, close - i - 1);
      const std::size_t colon = inner.find(':');
      std::string_view name = inner;
      bool ok = rule_word(inner);
      if (!ok && colon != std::string_view::npos) {
        name = inner.substr(colon + 1);
        ok = rule_word(inner.substr(0, colon)) && rule_word(name);
      }
      if (ok) {
        out += '{';
        out += name;
        out += '}';
        i = close + 1;
        continue;
      }
    }
    out += rule[i++];
  }
  return out;
}

std::string openapi_path_of(std::string_view full_path) {
  std::string_view p = full_path;
  // Four characters go, not five, so the slash stays; "/api" alone is left unchanged.
  if (p.starts_with("/api/")) p.remove_prefix(4);
  std::string out = openapi_rule(p);
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

void PluginRouteRegistry::register_plugin_route(const std::string& plugin, const std::string& full_path,
                                                std::vector<std::string> methods,
                                                std::optional<std::vector<std::string>> permissions,
                                                std::string summary, std::string description,
                                                const std::string& kind) {
  // Checked before anything is stored, so a refused call leaves both lists untouched.
  if (kind != "admin" && kind != "plugin" && kind != "public")
    throw std::invalid_argument("Unknown plugin route kind: " + kind);
  if (methods.empty()) methods.push_back("GET");
  std::string path = openapi_path_of(full_path);
  std::lock_guard lock(mu_);
  routes_.push_back(PluginRouteRecord{plugin, full_path, std::move(path), std::move(methods), std::move(permissions),
                                      std::move(summary), std::move(description), kind});
  if (kind == "public" && std::find(public_modules_.begin(), public_modules_.end(), plugin) == public_modules_.end())
    public_modules_.push_back(plugin);
}

void PluginRouteRegistry::clear_plugin_routes() {
  std::lock_guard lock(mu_);
  routes_.clear();
  public_modules_.clear();
}

std::vector<PluginRouteRecord> PluginRouteRegistry::routes() const {
  std::lock_guard lock(mu_);
  return routes_;
}

std::vector<std::string> PluginRouteRegistry::public_modules() const {
  std::lock_guard lock(mu_);
  return public_modules_;
}

}  // namespace qv::admin
