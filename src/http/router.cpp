#include "http/router.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "kernel/per_thread.hpp"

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
  // Fixed children ordered by length, then bytes: a lookup compares lengths before any text.
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> fixed;
  std::unique_ptr<Node> integer, string, path;
  std::vector<const RouterEntry*> entries;
  std::uint32_t id = 0;  // the root's 0, then in order of creation

  static bool before(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() < b.size();
    return a.compare(b) < 0;
  }
  std::size_t lower_bound(std::string_view text) const {
    auto it = std::lower_bound(fixed.begin(), fixed.end(), text,
                               [](const auto& child, std::string_view t) { return before(child.first, t); });
    return static_cast<std::size_t>(it - fixed.begin());
  }
  const Node* find_fixed(std::string_view text) const {
    const std::size_t i = lower_bound(text);
    return i < fixed.size() && fixed[i].first == text ? fixed[i].second.get() : nullptr;
  }
  std::unique_ptr<Node>& fixed_slot(std::string_view text) {
    const std::size_t i = lower_bound(text);
    if (i == fixed.size() || fixed[i].first != text)
      fixed.emplace(fixed.begin() + static_cast<std::ptrdiff_t>(i), std::string(text), nullptr);
    return fixed[i].second;
  }
};

Router::Router() : root_(std::make_unique<Node>()), tree_id_(qv::detail::next_per_thread_id()) {}
Router::~Router() = default;
Router::Router(Router&& o) noexcept
    : root_(std::move(o.root_)), nodes_(std::exchange(o.nodes_, 1)), tree_id_(std::exchange(o.tree_id_, 0)) {}
Router& Router::operator=(Router&& o) noexcept {
  root_ = std::move(o.root_);
  nodes_ = std::exchange(o.nodes_, 1);
  tree_id_ = std::exchange(o.tree_id_, 0);
  return *this;
}

void Router::add(const RouterEntry* entry) {
  tree_id_ = qv::detail::next_per_thread_id();
  Node* n = root_.get();
  for (const Segment& s : entry->segments) {
    std::unique_ptr<Node>* slot = nullptr;
    switch (s.kind) {
      case Segment::fixed: slot = &n->fixed_slot(s.text); break;
      case Segment::integer: slot = &n->integer; break;
      case Segment::string: slot = &n->string; break;
      case Segment::path: slot = &n->path; break;
    }
    if (!*slot) {
      *slot = std::make_unique<Node>();
      (*slot)->id = nodes_++;
    }
    n = slot->get();
  }
  n->entries.push_back(entry);
}

namespace {

// Rules with several path variables can be split over a long path in very many ways, and a
// walk that tries them all is exponential in the rule's variables. A walk that runs past its
// budget is walked again with what it learns kept: a (node, segment) that failed once fails
// again without a walk, and a path variable's ends known to fail are not tried, so the second
// walk costs the nodes times the segments. It visits in the same order, so it finds the same.
struct WalkMemo {
  std::size_t width = 0;             // segments + 1
  std::vector<std::uint64_t> failed;  // a bit per (node, segment)
  std::vector<std::size_t> tried_from;  // per node: its path variable failed from this segment on
};

struct Walker {
  const std::vector<std::string_view>& segs;
  std::string_view method;
  std::vector<std::string_view>& values;  // one per variable, in rule order (the match's on success)
  std::vector<std::string> allowed;
  const RouterEntry* found = nullptr;
  std::size_t budget = 0;  // walks left before the first walk gives up
  bool gave_up = false;
  WalkMemo* memo = nullptr;  // the second walk's

  static bool allows(const RouterEntry* e, std::string_view m) {
    return std::find(e->methods.begin(), e->methods.end(), m) != e->methods.end();
  }

  static bool digits(std::string_view s) {
    if (s.empty() || s.size() > 18) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  }

  template <class NodeT>
  bool walk(const NodeT* n, std::size_t i) {
    if (memo) {
      const std::size_t bit = n->id * memo->width + i;
      if (memo->failed[bit >> 6] >> (bit & 63) & 1) return false;
      if (step(n, i)) return true;
      memo->failed[bit >> 6] |= std::uint64_t{1} << (bit & 63);
      return false;
    }
    if (gave_up) return false;
    if (budget == 0) {
      gave_up = true;
      return false;
    }
    --budget;
    return step(n, i);
  }

  template <class NodeT>
  bool step(const NodeT* n, std::size_t i) {
    if (i == segs.size()) {
      for (const RouterEntry* e : n->entries) {
        if (allows(e, method)) {
          found = e;
          return true;
        }
        for (const auto& m : e->methods) {
          if (std::find(allowed.begin(), allowed.end(), m) == allowed.end()) allowed.push_back(m);
        }
      }
      return false;
    }
    std::string_view seg = segs[i];
    if (const NodeT* child = n->find_fixed(seg)) {
      if (walk(child, i + 1)) return true;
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
      // A path value takes one or more segments; shortest first. Ends past where this node's
      // path variable failed before were all tried then.
      std::size_t last_end = segs.size();
      if (memo) {
        std::size_t& from = memo->tried_from[n->id];
        if (i >= from) return false;
        last_end = std::min(last_end, from);
        from = i;  // set now: a success ends the whole walk
      }
      for (std::size_t end = i + 1; end <= last_end; ++end) {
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

namespace {

// The thread's last successful match: most requests on a thread go to the path of the one
// before, and the walk is a pure function of the tree, the path and the method.
struct LastMatch {
  std::uint64_t tree = 0;  // 0: none
  std::string path, method;
  const RouterEntry* entry = nullptr;
  struct Value {
    const std::string* name;  // the rule's variable
    std::size_t at, size;     // its text in the path
  };
  std::vector<Value> values;  // of the match made last, kept or not
};
constexpr std::size_t kLastMatchMaxPath = 512;  // longer paths are walked, not kept

LastMatch& last_match() {
  thread_local LastMatch last;
  return last;
}

}  // namespace

Router::Match Router::match(std::string_view path, std::string_view method) const {
  Match m;
  match(path, method, m);
  return m;
}

void Router::match(std::string_view path, std::string_view method, Match& m, Params& params) const {
  m.outcome = Outcome::not_found;
  m.entry = nullptr;
  m.allowed.clear();
  std::size_t used = 0;  // items of params holding this match's values
  if (!path.empty() && path.front() == '/') {
    LastMatch& last = last_match();
    const RouterEntry* found = nullptr;
    const auto same = [](const std::string& kept, std::string_view text) {
      return kept.size() == text.size() && same_bytes(kept.data(), text.data(), text.size());
    };
    if (last.tree == tree_id_ && same(last.path, path) && same(last.method, method)) {
      found = last.entry;
    } else {
      // Reused per thread: matching runs once per request and never nests.
      thread_local std::vector<std::string_view> segs, values;
      segs.clear();
      values.clear();
      std::string_view rest = path.substr(1);
      for (;;) {
        std::size_t slash = rest.find('/');
        segs.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
      }
      Walker w{segs, method, values, {}, nullptr};
      // Well past what any ordinary rule set needs: one walk per segment and branch.
      w.budget = 4096 + 16 * segs.size();
      bool walked = w.walk(root_.get(), 0);
      if (w.gave_up) {
        thread_local WalkMemo memo;
        memo.width = segs.size() + 1;
        memo.failed.assign((std::size_t{nodes_} * memo.width + 63) / 64, 0);
        memo.tried_from.assign(nodes_, SIZE_MAX);
        values.clear();
        w.allowed.clear();
        w.memo = &memo;
        walked = w.walk(root_.get(), 0);
        // A long path's room is not kept for the next request.
        if (memo.failed.size() > 4096) memo = WalkMemo{};
      }
      if (walked) {
        found = w.found;
        // One value per variable, in rule order; values are views into the path (segments are).
        last.values.clear();
        std::size_t vi = 0;
        for (const Segment& s : found->segments) {
          if (s.kind == Segment::fixed || vi >= values.size()) continue;
          const std::string_view v = values[vi++];
          last.values.push_back({&s.text, static_cast<std::size_t>(v.data() - path.data()), v.size()});
        }
        const bool keep = path.size() <= kLastMatchMaxPath;
        last.tree = keep ? tree_id_ : 0;
        if (keep) {
          last.path.assign(path);
          last.method.assign(method);
          last.entry = found;
        }
      } else if (!w.allowed.empty()) {
        m.outcome = Outcome::method_not_allowed;
        m.allowed = std::move(w.allowed);
      }
    }
    if (found) {
      m.outcome = Outcome::found;
      m.entry = found;
      // Assigned into the items already there, so that a reused Match keeps its strings' room.
      for (const LastMatch::Value& v : last.values) {
        const std::string_view text(path.data() + v.at, v.size);
        if (used < params.size()) {
          assign_changed(params[used].first, *v.name);
          assign_changed(params[used].second, text);  // a connection's requests often repeat it
        } else {
          if (used == 0) params.reserve(last.values.size());
          params.emplace_back(*v.name, std::string(text));
        }
        ++used;
      }
    }
  }
  params.resize(used);
}

}  // namespace qv::http::detail
