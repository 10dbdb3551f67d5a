#pragma once
// URL rule matching: a segment tree walked fixed text first, then int, string and path
// variables, so the most specific rule wins whatever the order of registration; among
// identical rules the first registered wins.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::http::detail {

struct Segment {
  enum Kind { fixed, integer, string, path } kind = fixed;
  std::string text;  // fixed text, or the variable's name
};

// "/a/<int:id>/<path:rest>" -> segments; throws std::invalid_argument when malformed.
std::vector<Segment> parse_rule(std::string_view rule);

struct RouterEntry {
  std::size_t id = 0;                 // caller's identifier (registration order)
  std::vector<Segment> segments;
  std::vector<std::string> methods;  // upper case, HEAD included where GET is
};

class Router {
 public:
  enum class Outcome { found, not_found, method_not_allowed };
  struct Match {
    Outcome outcome = Outcome::not_found;
    const RouterEntry* entry = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
    std::vector<std::string> allowed;  // for method_not_allowed
  };

  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Entries must outlive the router; add in registration order.
  void add(const RouterEntry* entry);
  Match match(std::string_view path, std::string_view method) const;
  // The same into `out`, whose parameter strings are reused (a caller matching request after
  // request keeps their room).
  void match(std::string_view path, std::string_view method, Match& out) const { match(path, method, out, out.params); }
  // The same with the values written into `params` (whose strings are reused in the same way)
  // instead of out.params.
  using Params = std::vector<std::pair<std::string, std::string>>;
  void match(std::string_view path, std::string_view method, Match& out, Params& params) const;

 private:
  struct Node;
  std::unique_ptr<Node> root_;
  std::uint32_t nodes_ = 1;  // the tree's nodes, each numbered below this
  // Names this router's tree as it is now: a new one on every add, never reused, so that a
  // thread's memo of the last match can never answer for another tree.
  std::uint64_t tree_id_;
};

}  // namespace qv::http::detail
