#pragma once
// Ordered multi-value maps for query strings, forms, cookies and headers.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::http {

// ASCII case-insensitive equality of n bytes, eight at a time (the lengths are compared first,
// inline).
bool iequals_same_size(const char* a, const char* b, std::size_t n);
inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && iequals_same_size(a.data(), b.data(), a.size());
}

// A name or value as handed to MultiDict: a string it takes over, or text it copies into a
// spare string of the thread (see below), so that fields built from constants cost no
// allocation once the thread has served a request.
class FieldText {
 public:
  FieldText() = default;
  FieldText(std::string&& s) noexcept : view_(s), owned_(&s) {}
  FieldText(const std::string& s) noexcept : view_(s) {}
  FieldText(std::string_view s) noexcept : view_(s) {}
  FieldText(const char* s) : view_(s) {}
  std::string_view view() const { return view_; }
  std::string take() &&;  // defined below spare_string

 private:
  std::string_view view_;
  std::string* owned_ = nullptr;
};

// A string holding text, with room for at least `room` bytes, made from a spare of this thread
// when that is more than the inline room of a string. Header fields come and go with every request; their dropped
// strings (and lists) are kept per thread, a bounded number, for the next ones.
std::string spare_string(std::string_view text, std::size_t room = 0);
// Keeps s (when it holds heap storage) as a spare of this thread.
void recycle_string(std::string&& s);

inline std::string FieldText::take() && { return owned_ ? std::move(*owned_) : spare_string(view_); }

// Keys keep their order and may repeat; lookups take the first value.
class MultiDict {
 public:
  using Item = std::pair<std::string, std::string>;

  MultiDict() = default;
  MultiDict(std::initializer_list<Item> items) : items_(items) {}
  MultiDict(const MultiDict&) = default;
  MultiDict(MultiDict&&) noexcept = default;
  MultiDict& operator=(const MultiDict&) = default;
  MultiDict& operator=(MultiDict&& other) noexcept;
  ~MultiDict() {
    if (items_.capacity() != 0) release();
  }

  // First value of key, or nullptr.
  const std::string* find(std::string_view key) const;
  // First value of key, or def.
  std::string get(std::string_view key, std::string_view def = {}) const;
  std::optional<std::string> get_opt(std::string_view key) const;
  std::vector<std::string> get_all(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  void add(FieldText key, FieldText value);
  struct Field {
    FieldText name, value;
  };
  // Puts the fields, in their order, at position pos (0..size()); the items from pos on follow
  // them. The texts must not be views of items.
  void insert(std::size_t pos, std::span<Field> fields);
  // Replaces every value of key with one (placed last).
  void set(FieldText key, FieldText value);
  void erase(std::string_view key);
  // Moves every item of key behind the others (both keep their order) and gives those items,
  // now the last ones, for changing their values in place.
  std::span<Item> move_to_back(std::string_view key);
  void clear();
  void reserve(std::size_t n);

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const std::vector<Item>& items() const { return items_; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 protected:
  explicit MultiDict(bool case_insensitive) : ci_(case_insensitive) {}
  bool same(std::string_view a, std::string_view b) const { return ci_ ? iequals(a, b) : a == b; }
  // Hands the strings and the list's storage to the thread's spares.
  void release() noexcept;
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
