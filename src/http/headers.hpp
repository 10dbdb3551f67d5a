#pragma once
// Ordered multi-value maps for query strings, forms, cookies and headers.
#include <array>
#include <cstddef>
#include <cstdint>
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
  // Folding case changes bit 0x20 only: most names of one size differ in their first byte.
  return a.size() == b.size() && (a.empty() || ((a[0] ^ b[0]) & ~0x20) == 0) &&
         iequals_same_size(a.data(), b.data(), a.size());
}

// The token characters of header names and methods, as one table.
inline constexpr std::array<bool, 256> kTchar = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 32] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// Whether text may stand as a header field's name (a token) or value (no control byte but tab,
// no DEL), for constants checked while compiling.
constexpr bool is_field_name(std::string_view s) {
  for (const char c : s)
    if (!kTchar[static_cast<unsigned char>(c)]) return false;
  return !s.empty();
}
constexpr bool is_field_value(std::string_view s) {
  for (const char c : s)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// A name or value as handed to MultiDict: a string it takes over, or text it copies into a
// string it keeps from earlier items (see below), so that fields built from constants cost no
// allocation once the thread has served a request.
class FieldText {
 public:
  constexpr FieldText() = default;
  FieldText(std::string&& s) noexcept : view_(s), owned_(&s) {}
  FieldText(const std::string& s) noexcept : view_(s) {}
  constexpr FieldText(std::string_view s) noexcept : view_(s) {}
  constexpr FieldText(const char* s) : view_(s) {}
  constexpr std::string_view view() const { return view_; }
  std::string take() &&;  // defined below spare_string

  // A name or value that a head parser has already checked, marked as known_name and
  // known_value mark theirs (the fields of a request as read).
  static FieldText checked_name(std::string_view s) { return FieldText(s, kName); }
  static FieldText checked_value(std::string_view s) { return FieldText(s, kValue); }

  // Texts made by known_name / known_value (below) or checked_name / checked_value.
  bool is_known_name() const { return known_ == kName; }
  bool is_known_value() const { return known_ != kUnknown; }  // a token is a fine value too
  bool is_owned() const { return owned_ != nullptr; }
  // Puts the text into s: a string taken over (s's room kept as a spare), or a view copied into
  // s's room (or a spare string when s has too little).
  void move_into(std::string& s) &&;

 private:
  enum Known : unsigned char { kUnknown, kName, kValue };
  constexpr FieldText(std::string_view s, Known known) : view_(s), known_(known) {}
  friend consteval FieldText known_name(std::string_view s);
  friend consteval FieldText known_value(std::string_view s);

  std::string_view view_;
  std::string* owned_ = nullptr;
  Known known_ = kUnknown;
};

// A constant name or value, checked while compiling (a text that is neither does not compile):
// an item made of a known name and a known value is written out without being checked again
// (see MultiDict::known_valid). E.g. add(known_name("Vary"), known_value("Cookie")).
consteval FieldText known_name(std::string_view s) {
  if (!is_field_name(s)) throw "not a header field name";
  return FieldText(s, FieldText::kName);
}
consteval FieldText known_value(std::string_view s) {
  if (!is_field_value(s)) throw "not a header field value";
  return FieldText(s, FieldText::kValue);
}

// A string holding text, with room for at least `room` bytes, made from a spare of this thread
// when that is more than the inline room of a string. Header fields come and go with every request; their dropped
// strings (and lists) are kept per thread, a bounded number, for the next ones.
std::string spare_string(std::string_view text, std::size_t room = 0);
// Keeps s (when it holds heap storage) as a spare of this thread.
void recycle_string(std::string&& s);
// Reply bodies, kept apart from the fields' spares (larger, fewer): a body string of this thread
// that an earlier reply gave back, empty, or an empty string when there is none.
std::string spare_body();
// Keeps a reply's body string, its text dropped, for spare_body on this thread.
void recycle_body(std::string&& s);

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
  MultiDict(const MultiDict& other)
      : items_(other.begin(), other.end()), size_(other.size_), known_(other.known_), ci_(other.ci_) {}
  MultiDict(MultiDict&& other) noexcept
      : items_(std::move(other.items_)),
        size_(std::exchange(other.size_, 0)),
        known_(std::exchange(other.known_, 0)),
        ci_(other.ci_) {}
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
  // Bit i set: item i (of the first 64) was made of a known name and a known value (see
  // known_name, checked_name) and has not been handed out for changing since.
  std::uint64_t known_valid() const { return known_; }
  const Item* begin() const { return items_.data(); }
  const Item* end() const { return items_.data() + size_; }

 protected:
  explicit MultiDict(bool case_insensitive) : ci_(case_insensitive) {}
  MultiDict(bool case_insensitive, std::initializer_list<Item> items)
      : items_(items), size_(items_.size()), ci_(case_insensitive) {}
  bool same(std::string_view a, std::string_view b) const { return ci_ ? iequals(a, b) : a == b; }
  // Hands the list, or its strings, to the thread's spares.
  void release() noexcept;
  // The slot for one more item: the next kept one, whose strings a field added again in the same
  // order mostly finds already holding its text.
  Item& slot_for();
  // Swaps a kept slot holding name, among the next few, into the place of the next item.
  void find_kept_slot(std::string_view name);
  static constexpr std::size_t kSlotsLookedAt = 16;
  // Marks item i known valid or not.
  void mark(std::size_t i, bool known) {
    if (i >= 64) return;
    known_ = (known_ & ~(std::uint64_t{1} << i)) | (std::uint64_t{known} << i);
  }
  // items_[0, size_) are the dictionary's items; the rest are kept slots.
  std::vector<Item> items_;
  std::size_t size_ = 0;
  std::uint64_t known_ = 0;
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
// The first cookie of that name in the Cookie fields, read as parse_cookies reads them: a view
// into the field (nothing copied); none when absent.
std::optional<std::string_view> find_cookie(const Headers& headers, std::string_view name);
// Splits "type/sub; a=b; c=\"d\"" into the lower-case mime type and its parameters.
std::string mime_type_of(std::string_view content_type, MultiDict* params = nullptr);

}  // namespace qv::http
