#include "http/router.hpp"

#include <algorithm>
#include <stdexcept>

namespace qv::http::detail {

std::vector<Segment> parse_rule(std::string_view rule) {
  if (rule.empty() || rule.front() != '/') throw std::invalid_argument("URL rule must start with '/': " + std::string(rule));
  std::vector<Segment> out;
  std::string_view rest = rule.substr(1);
  for (;;) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    Segment s;
    if (!seg.empty() && seg.front() == '<') {
      if (seg.back() != '>') throw std::invalid_argument("Malformed variable in URL rule: " + std::string(rule));
      std::string_view inner = seg.substr(1, seg.size() - 2);
      std::size_t colon = inner.find(':');
      std::string_view conv = colon == std::string_view::npos ? "string" : inner.substr(0, colon);
      std::string_view name = colon == std::string_view::npos ? inner : inner.substr(colon + 1);
      if (name.empty()) throw std::invalid_argument("Unnamed variable in URL rule: " + std::string(rule));
      if (conv == "string" || conv == "default") s.kind = Segment::string;
      else if (conv == "int") s.kind = Segment::integer;
      else if (conv == "path") s.kind = Segment::path;
      else throw std::invalid_argument("Unknown converter '" + std::string(conv) + "' in URL rule: " + std::string(rule));
      s.text.assign(name);
    } else {
      if (seg.find('<') != std::string_view::npos || seg.find('>') != std::string_view::npos) {
        throw std::invalid_argument("Variables must fill a whole segment: " + std::string(rule));
      }
      s.kind = Segment::fixed;
      s.text.assign(seg);
    }
    out.push_back(std::move(s));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return out;
}

struct Router::Node {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::unique_ptr<Node>, Hash, std::equal_to<>> fixed;
  std::unique_ptr<Node> integer, string, path;
  std::vector<const RouterEntry*> entries;
};

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::add(const RouterEntry* entry) {
  Node* n = root_.get();
  for (const Segment& s : entry->segments) {
    std::unique_ptr<Node>* slot = nullptr;
    switch (s.kind) {
      case Segment::fixed: slot = &n->fixed[s.text]; break;
      case Segment::integer: slot = &n->integer; break;
      case Segment::string: slot = &n->string; break;
      case Segment::path: slot = &n->path; break;
    }
    if (!*slot) *slot = std::make_unique<Node>();
    n = slot->get();
  }
  n->entries.push_back(entry);
}

namespace {

struct Walker {
  const std::vector<std::string_view>& segs;
  std::string_view method;
  std::vector<std::string_view> values;  // one per variable, in rule order
  std::vector<std::string> allowed;
  const RouterEntry* found = nullptr;
  std::vector<std::string_view> found_values;
  std::vector<std::string> path_joins;  // storage for joined path values

  static bool allows(const RouterEntry* e, std::string_view m) {
    return std::find(e->methods.begin(), e->methods.end(), m) != e->methods.end();
  }

  static bool digits(std::string_view s) {
    if (s.empty() || s.size() > 18) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  }

  template <class NodeT>
  bool walk(const NodeT* n, std::size_t i) {
    if (i == segs.size()) {
      for (const RouterEntry* e : n->entries) {
        if (allows(e, method)) {
          found = e;
          found_values = values;
          return true;
        }
        for (const auto& m : e->methods) {
          if (std::find(allowed.begin(), allowed.end(), m) == allowed.end()) allowed.push_back(m);
        }
      }
      return false;
    }
    std::string_view seg = segs[i];
    if (auto it = n->fixed.find(seg); it != n->fixed.end()) {
      if (walk(it->second.get(), i + 1)) return true;
    }
    if (n->integer && digits(seg)) {
      values.push_back(seg);
      if (walk(n->integer.get(), i + 1)) return true;
      values.pop_back();
    }
    if (n->string && !seg.empty()) {
      values.push_back(seg);
      if (walk(n->string.get(), i + 1)) return true;
      values.pop_back();
    }
    if (n->path && !seg.empty()) {
      // A path value takes one or more segments; shortest first.
      for (std::size_t end = i + 1; end <= segs.size(); ++end) {
        std::string_view first = segs[i];
        std::string_view last = segs[end - 1];
        // Segments are views into one path string, so the joined text is a contiguous view.
        std::string_view joined(first.data(), static_cast<std::size_t>(last.data() + last.size() - first.data()));
        values.push_back(joined);
        if (walk(n->path.get(), end)) return true;
        values.pop_back();
      }
    }
    return false;
  }
};

}  // namespace

Router::Match Router::match(std::string_view path, std::string_view method) const {
  Match m;
  if (path.empty() || path.front() != '/') return m;
  // Reused per thread: matching runs once per request.
  thread_local std::vector<std::string_view> segs;
  segs.clear();
  std::string_view rest = path.substr(1);
  for (;;) {
    std::size_t slash = rest.find('/');
    segs.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  Walker w{segs, method, {}, {}, nullptr, {}, {}};
  if (w.walk(root_.get(), 0)) {
    m.outcome = Outcome::found;
    m.entry = w.found;
    std::size_t vi = 0;
    for (const Segment& s : w.found->segments) {
      if (s.kind != Segment::fixed && vi < w.found_values.size()) {
        m.params.emplace_back(s.text, std::string(w.found_values[vi++]));
      }
    }
    return m;
  }
  if (!w.allowed.empty()) {
    m.outcome = Outcome::method_not_allowed;
    m.allowed = std::move(w.allowed);
  }
  return m;
}

}  // namespace qv::http::detail
