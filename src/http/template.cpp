/*
 * Renders mustache templates from one folder with JSON values as their data. A render loads the
 * main template, turns the variables into mustache data, then walks the partial names and adds the
 * text of each one it finds to that data under its name. The cache shared between threads holds
 * file text and partial names, keyed by template name and checked against the file's modification
 * time. Mustache itself parses the text anew on each render.
 */
#include "http/template.hpp"

#include <kainjow/mustache.hpp>

#include <fstream>
#include <regex>
#include <sstream>

#include "http/response.hpp"

namespace qv::http {

namespace mstch = kainjow::mustache;

// Not changed once it is in the cache, so a render can go on reading its shared pointer without
// the lock, even after a newer entry has replaced it.
struct TemplateEngine::Cached {
  std::filesystem::file_time_type mtime;
  std::string text;
  std::vector<std::string> partials;  // names used as "{{> name}}"
};

namespace {

// Recurses through arrays and objects. Null becomes false, so a section over it is not shown;
// numbers take the default branch and become their JSON text, 42 giving "42".
mstch::data to_data(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return mstch::data(false);
    case Json::value_t::boolean: return mstch::data(v.get<bool>());
    case Json::value_t::string: return mstch::data(v.get<std::string>());
    case Json::value_t::array: {
      mstch::data list(mstch::data::type::list);
      for (const auto& item : v) list.push_back(to_data(item));
      return list;
    }
    case Json::value_t::object: {
      mstch::data obj(mstch::data::type::object);
      for (auto it = v.begin(); it != v.end(); ++it) obj.set(it.key(), to_data(it.value()));
      return obj;
    }
    default: return mstch::data(v.dump());
  }
}

}  // namespace

TemplateEngine::TemplateEngine(std::filesystem::path dir) : dir_(std::move(dir)) {}
TemplateEngine::~TemplateEngine() = default;

bool TemplateEngine::exists(const std::string& name) const {
  auto p = safe_join(dir_, name);
  std::error_code ec;
  return p && std::filesystem::is_regular_file(*p, ec);
}

std::shared_ptr<TemplateEngine::Cached> TemplateEngine::load(const std::string& name) {
  auto path = safe_join(dir_, name);
  std::error_code ec;
  if (!path || !std::filesystem::is_regular_file(*path, ec)) throw TemplateError("Template not found: " + name);
  // The time is taken before the text is read: if the file changes in between, the entry keeps the
  // older time and the next load reads the file again.
  auto mtime = std::filesystem::last_write_time(*path, ec);
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(name);
    if (it != cache_.end() && it->second->mtime == mtime) return it->second;
  }
  std::ifstream in(*path, std::ios::binary);
  if (!in) throw TemplateError("Template not readable: " + name);
  std::ostringstream ss;
  ss << in.rdbuf();
  auto c = std::make_shared<Cached>();
  c->mtime = mtime;
  c->text = ss.str();
  static const std::regex partial_re(R"(\{\{>\s*([^}\s]+)\s*\}\})");
  for (std::sregex_iterator it(c->text.begin(), c->text.end(), partial_re), end; it != end; ++it) {
    c->partials.push_back((*it)[1].str());
  }
  // The lock was free during the file read, so two threads may read the same template; the later
  // one replaces the entry and both results stay usable.
  std::lock_guard lock(mu_);
  cache_[name] = c;
  return c;
}

std::string TemplateEngine::render(const std::string& name, const Json& vars) {
  auto c = load(name);
  // Anything but an object counts as no variables, because the partials below need an object to be
  // set on.
  mstch::data data = vars.is_object() ? to_data(vars) : mstch::data(mstch::data::type::object);
  // Partials resolve through the data; each is read on demand (depth-limited against cycles).
  std::vector<std::string> pending = c->partials;
  std::vector<std::string> seen;
  // The list grows while it is walked, so partials of partials are reached too. If a includes b
  // and b includes a, the second mention is found in `seen` and the walk ends; 64 distinct names
  // is the upper limit.
  for (std::size_t i = 0; i < pending.size() && seen.size() < 64; ++i) {
    const std::string pname = pending[i];
    if (std::find(seen.begin(), seen.end(), pname) != seen.end()) continue;
    seen.push_back(pname);
    std::shared_ptr<Cached> pc;
    // "header" is tried as "header", "header.mustache" and "header.html", and the first file that
    // exists wins. With none, the name is left unset and the render goes on.
    for (const std::string& candidate : {pname, pname + ".mustache", pname + ".html"}) {
      if (exists(candidate)) {
        pc = load(candidate);
        break;
      }
    }
    if (!pc) continue;
    for (const auto& inner : pc->partials) pending.push_back(inner);
    std::string text = pc->text;
    data.set(pname, mstch::partial([text] { return text; }));
  }
  mstch::mustache tmpl(c->text);
  if (!tmpl.is_valid()) throw TemplateError("Template " + name + ": " + tmpl.error_message());
  std::string out = tmpl.render(data);
  // Checked a second time because rendering can also set an error, after a parse that succeeded.
  if (!tmpl.is_valid()) throw TemplateError("Template " + name + ": " + tmpl.error_message());
  return out;
}

}  // namespace qv::http
