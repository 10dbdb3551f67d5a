#pragma once
// Ordered multi-value maps for query strings, forms, cookies and headers.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::http {

bool iequals(std::string_view a, std::string_view b);

// Keys keep their order and may repeat; lookups take the first value.
class MultiDict {
 public:
  using Item = std::pair<std::string, std::string>;

  MultiDict() = default;
  MultiDict(std::initializer_list<Item> items) : items_(items) {}

  // First value of key, or nullptr.
  const std::string* find(std::string_view key) const;
  // First value of key, or def.
  std::string get(std::string_view key, std::string_view def = {}) const;
  std::optional<std::string> get_opt(std::string_view key) const;
  std::vector<std::string> get_all(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  void add(std::string key, std::string value);
  // Replaces every value of key with one.
  void set(std::string key, std::string value);
  void erase(std::string_view key);
  void clear() { items_.clear(); }
  void reserve(std::size_t n) { items_.reserve(n); }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const std::vector<Item>& items() const { return items_; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 protected:
  explicit MultiDict(bool case_insensitive) : ci_(case_insensitive) {}
  bool same(std::string_view a, std::string_view b) const { return ci_ ? iequals(a, b) : a == b; }
  std::vector<Item> items_;
  bool ci_ = false;
};

// Header fields: names compare without regard to ASCII case.
class Headers : public MultiDict {
 public:
  Headers() : MultiDict(true) {}
  Headers(std::initializer_list<Item> items) : MultiDict(true) { items_ = items; }
};

// Percent-decoding; with plus_as_space a '+' becomes a blank (query strings and forms).
// Invalid escapes are kept as they are.
std::string url_decode(std::string_view s, bool plus_as_space = false);
// Percent-encoding (upper-case hex) of every byte except ASCII letters, digits and those in `keep`.
std::string percent_encode(std::string_view s, std::string_view keep);
// Percent-encoding of everything except unreserved characters (RFC 3986).
std::string url_encode(std::string_view s);
// "a=1&b=2&a=3" -> multi-valued map, in order; keys without '=' get an empty value.
MultiDict parse_query(std::string_view qs);
// Cookie header -> name/value pairs.
MultiDict parse_cookies(std::string_view header);
// Splits "type/sub; a=b; c=\"d\"" into the lower-case mime type and its parameters.
std::string mime_type_of(std::string_view content_type, MultiDict* params = nullptr);

}  // namespace qv::http
