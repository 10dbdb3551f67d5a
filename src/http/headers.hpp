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
// string it keeps from earlier items (see below), so that fields built from constants cost no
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
  // Puts the text into s: a string taken over (s's room kept as a spare), a view copied only
  // where s holds other text.
  void assign_to(std::string& s) &&;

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
//
// The list keeps the items it no longer holds (erased, cleared, or left by the dictionary that
// had the list before) behind its items, strings and all: a new item is written over such a
// slot, and only where its text differs. The fields of one kind of reply or request are mostly
// the same texts at the same places, so that filling them again costs a comparison each.
class MultiDict {
 public:
  using Item = std::pair<std::string, std::string>;

  MultiDict() = default;
  MultiDict(std::initializer_list<Item> items) : items_(items), size_(items_.size()) {}
  MultiDict(const MultiDict& other) : items_(other.begin(), other.end()), size_(other.size_), ci_(other.ci_) {}
  MultiDict(MultiDict&& other) noexcept
      : items_(std::move(other.items_)), size_(std::exchange(other.size_, 0)), ci_(other.ci_) {}
  MultiDict& operator=(const MultiDict& other);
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
  // Adds an item named key and gives its value, empty (with the room of a reused string), to be
  // written in place.
  std::string& add_value(FieldText key);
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
  // Empties the dictionary; a small list stays with it for the next items.
  void clear();
  void reserve(std::size_t n);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const Item> items() const { return {items_.data(), size_}; }
  const Item* begin() const { return items_.data(); }
  const Item* end() const { return items_.data() + size_; }

 protected:
  explicit MultiDict(bool case_insensitive) : ci_(case_insensitive) {}
  MultiDict(bool case_insensitive, std::initializer_list<Item> items)
      : items_(items), size_(items_.size()), ci_(case_insensitive) {}
  bool same(std::string_view a, std::string_view b) const { return ci_ ? iequals(a, b) : a == b; }
  // Hands the list, or its strings, to the thread's spares.
  void release() noexcept;
  // The slot for one more item: a kept one, or a new one (the list may grow).
  Item& next_slot();
  // items_[0, size_) are the dictionary's items; the rest are kept slots.
  std::vector<Item> items_;
  std::size_t size_ = 0;
  bool ci_ = false;
};

// Header fields: names compare without regard to ASCII case.
class Headers : public MultiDict {
 public:
  Headers() : MultiDict(true) {}
  Headers(std::initializer_list<Item> items) : MultiDict(true, items) {}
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
