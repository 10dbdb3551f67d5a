#include "bounded_json.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Here rather than in the core's kernel so that a plugin's own Request::json() reads bodies the
// same way: this library is below the kernel, which uses the same functions.

namespace qv::sdk::detail {
namespace {

using Members = Json::object_t::Container;  // the ordered object's own vector of members

// Objects up to this many members look a key up by walking them; larger ones through a hash
// table of member positions, built when the object passes the size.
constexpr std::size_t kWalkedMembers = 16;

// Past this many slots probed for one key, the keys were chosen to collide (the hash is
// public): the object is indexed by an ordered tree from then on, which no choice of keys slows.
constexpr std::size_t kMaxProbes = 64;

// Open addressing over the positions of an object's members (position + 1; 0 is an empty slot).
class KeyIndex {
 public:
  void clear() {
    slots_.clear();
    used_ = 0;
    tree_.reset();
  }
  bool active() const { return !slots_.empty() || tree_; }

  // Indexes every member of `m` (the object just grew past kWalkedMembers).
  void build(const Members& m) {
    if (!rehash(m, 64)) to_tree(m);
  }
  // The position of `key` in `m`, or m.size() when absent.
  std::size_t find(const Members& m, std::string_view key) {
    if (tree_) {
      const auto it = tree_->find(key);
      return it == tree_->end() ? m.size() : *it;
    }
    const std::size_t mask = slots_.size() - 1;
    std::size_t probes = 0;
    for (std::size_t s = hash(key) & mask;; s = (s + 1) & mask) {
      const std::uint32_t at = slots_[s];
      if (at == 0) return m.size();
      if (m[at - 1].first == key) return at - 1;
      if (++probes > kMaxProbes) {
        to_tree(m);
        return find(m, key);
      }
    }
  }
  // Records the member just appended at position i.
  void add(const Members& m, std::size_t i) {
    if (tree_) tree_->insert(i);
    else if ((used_ + 1) * 2 > slots_.size() ? !rehash(m, slots_.size() * 2) : !place(m, i)) to_tree(m);
  }

 private:
  // Member positions ordered by their keys, looked up by a key's text.
  struct ByKey {
    using is_transparent = void;
    const Members* m;
    std::string_view key(std::size_t i) const { return (*m)[i].first; }
    bool operator()(std::size_t a, std::size_t b) const { return key(a) < key(b); }
    bool operator()(std::size_t a, std::string_view b) const { return key(a) < b; }
    bool operator()(std::string_view a, std::size_t b) const { return a < key(b); }
  };

  static std::size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }
  // False when a member could not be placed within kMaxProbes.
  bool rehash(const Members& m, std::size_t size) {
    slots_.assign(size, 0);
    used_ = 0;
    for (std::size_t i = 0; i < m.size(); ++i)
      if (!place(m, i)) return false;
    return true;
  }
  bool place(const Members& m, std::size_t i) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = hash(m[i].first) & mask;
    for (std::size_t probes = 0; slots_[s] != 0; s = (s + 1) & mask)
      if (++probes > kMaxProbes) return false;
    slots_[s] = static_cast<std::uint32_t>(i + 1);
    ++used_;
    return true;
  }
  void to_tree(const Members& m) {
    slots_.clear();
    used_ = 0;
    tree_.emplace(ByKey{&m});
    for (std::size_t i = 0; i < m.size(); ++i) tree_->insert(i);
  }

  std::vector<std::uint32_t> slots_;
  std::size_t used_ = 0;
  std::optional<std::set<std::size_t, ByKey>> tree_;
};

// Builds the value from the parser's events, as Json::parse's own builder does, but with the
// nesting bounded and keys found without a walk over every member.
class BoundedBuilder {
 public:
  BoundedBuilder(Json& root, std::size_t max_depth) : root_(root), max_depth_(max_depth) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(v); }
  bool string(std::string& v) { return put(v); }
  bool binary(Json::binary_t& v) { return put(std::move(v)); }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    Frame& f = frames_[depth_ - 1];
    Members& m = f.value->get_ref<Json::object_t&>();
    std::size_t at = m.size();
    if (f.index.active()) {
      at = f.index.find(m, k);
    } else {
      for (std::size_t i = 0; i < m.size(); ++i) {
        if (m[i].first == k) {
          at = i;
          break;
        }
      }
    }
    if (at == m.size()) {
      m.emplace_back(k, nullptr);
      if (f.index.active()) f.index.add(m, at);
      else if (m.size() > kWalkedMembers) f.index.build(m);
    }
    // A repeated key: its value is written over in place, where the first one stood.
    slot_ = &m[at].second;
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    error_ = std::make_exception_ptr(ex);
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::exception_ptr& error() const { return error_; }

 private:
  struct Frame {
    Json* value = nullptr;
    KeyIndex index;
  };

  template <class V>
  Json* place(V&& v) {
    if (depth_ == 0) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json* top = frames_[depth_ - 1].value;
    if (top->is_array()) {
      auto& a = top->get_ref<Json::array_t&>();
      a.emplace_back(std::forward<V>(v));
      return &a.back();
    }
    *slot_ = Json(std::forward<V>(v));
    return slot_;
  }
  template <class V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }
  bool open(Json::value_t type) {
    if (depth_ >= max_depth_) {
      too_deep_ = true;
      return false;
    }
    Json* v = place(type);
    // Frames stay for the next container at the same depth, with their hash tables' room.
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[depth_++];
    f.value = v;
    if (f.index.active()) f.index.clear();
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  Json& root_;
  const std::size_t max_depth_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  Json* slot_ = nullptr;  // the member whose value comes next
  bool too_deep_ = false;
  std::exception_ptr error_;
};

}  // namespace

// A NUL byte is never part of JSON text (in a string it would have to be escaped), but the
// parser takes one outside a string for the end of its input and ignores what follows:
// "{\"a\":1}\0anything" would read as {"a":1}. Such text is refused whole.
std::size_t nul_at(std::string_view text) { return text.find('\0'); }

std::optional<Json> read_json(std::string_view text, std::size_t max_depth) {
  if (nul_at(text) != std::string_view::npos) return std::nullopt;
  std::optional<Json> out(std::in_place);
  BoundedBuilder b(*out, max_depth);
  if (!Json::sax_parse(text.data(), text.data() + text.size(), &b)) out.reset();
  return out;
}

Json read_json_or_throw(std::string_view text, std::size_t max_depth) {
  if (const std::size_t at = nul_at(text); at != std::string_view::npos)
    throw Json::parse_error::create(101, at + 1, "syntax error: a NUL byte is not JSON", nullptr);
  Json out;
  BoundedBuilder b(out, max_depth);
  if (Json::sax_parse(text.data(), text.data() + text.size(), &b)) return out;
  if (b.too_deep())
    throw Json::parse_error::create(101, 0, "nesting deeper than " + std::to_string(max_depth) + " levels", nullptr);
  std::rethrow_exception(b.error());
}

}  // namespace qv::sdk::detail
