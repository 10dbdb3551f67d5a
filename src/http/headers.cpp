#include "http/headers.hpp"

#include "http/folded_text.hpp"
#include "kernel/hex.hpp"
#include "kernel/per_thread.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#if defined(__SSE2__)
#endif

namespace qv::http {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

std::uint64_t load4(const char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// 0x20 in each byte of w that lies in [lo, hi] (both ASCII); no sum carries into the next byte.
std::uint64_t bytes_between(std::uint64_t w, char lo, char hi) {
  const std::uint64_t low = w & ~kHighs;
  return ((low + kOnes * static_cast<unsigned char>(0x80 - lo)) & ~(low + kOnes * static_cast<unsigned char>(0x80 - hi - 1)) &
          ~w & kHighs) >>
         2;
}

// Whether two words hold the same bytes but for the case of ASCII letters: they may differ only
// in bit 0x20, and only in bytes where a holds a letter.
bool same_folded(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t diff = a ^ b;
  return diff == 0 || (diff & ~bytes_between(a | (kOnes * 0x20), 'a', 'z')) == 0;
}

// 0x80 in each byte of w that is zero, exactly (no sum carries into the next byte).
std::uint64_t zero_bytes(std::uint64_t w) { return ~(((w & ~kHighs) + ~kHighs) | w | ~kHighs); }

}  // namespace

bool iequals_same_size(const char* a, const char* b, std::size_t n) {
  if (n >= 8) {
    // Whole words, then the last eight bytes (overlapping the words already compared).
    for (std::size_t i = 0; i + 8 <= n; i += 8)
      if (!same_folded(load8(a + i), load8(b + i))) return false;
    return (n & 7) == 0 || same_folded(load8(a + n - 8), load8(b + n - 8));
  }
  if (n >= 4) {
    // The first and the last four bytes (they overlap below eight).
    const auto word = [n](const char* p) { return load4(p) | (load4(p + n - 4) << 32); };
    return same_folded(word(a), word(b));
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool contains_folded(std::string_view text, std::string_view lower_word) {
  static_assert(std::endian::native == std::endian::little, "bytes are taken from words low end first");
  const std::size_t n = text.size(), size = lower_word.size();
  if (size > n) return false;
  if (size == 0) return true;
  // A candidate's first eight bytes are compared at once: the text's letters folded with the
  // word's letter bits, the bytes past a short word masked off; the rest byte by byte.
  char head_bytes[8] = {};
  std::memcpy(head_bytes, lower_word.data(), std::min<std::size_t>(size, 8));
  const std::uint64_t head = load8(head_bytes);
  // Folded text holds no upper-case letter.
  if (bytes_between(head, 'A', 'Z') != 0) return false;
  const std::uint64_t head_fold = bytes_between(head, 'a', 'z');
  const std::uint64_t head_mask = size >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * size)) - 1;
  const char* t = text.data();
  auto at = [&](std::size_t i) {
    std::size_t j = 0;
    if (i + 8 <= n) {
      if (((load8(t + i) | head_fold) ^ head) & head_mask) return false;
      j = std::min<std::size_t>(size, 8);
    }
    for (; j < size; ++j)
      if (ascii_lower(t[i + j]) != lower_word[j]) return false;
    return true;
  };
  // The first byte picks the candidates: for a letter, c | 0x20 is it for both cases and for
  // nothing else. Eight positions are tested at once, from the end back: the words looked for
  // (a cookie's attributes, a media type's parameters) mostly stand at a text's end.
  const char first = lower_word[0];
  const char fold = (first >= 'a' && first <= 'z') ? 0x20 : 0;
  const std::uint64_t fold8 = kOnes * static_cast<unsigned char>(fold);
  const std::uint64_t first8 = kOnes * static_cast<unsigned char>(first);
  std::size_t end = n - size + 1;  // one past the last candidate
  for (; end >= 8; end -= 8) {
    const std::size_t i = end - 8;
    for (std::uint64_t z = zero_bytes((load8(t + i) | fold8) ^ first8); z != 0; z &= z - 1)
      if (at(i + static_cast<std::size_t>(std::countr_zero(z)) / 8)) return true;
  }
  for (; end > 0; --end)
    if (static_cast<char>(t[end - 1] | fold) == first && at(end - 1)) return true;
  return false;
}

namespace {

// Bounds of what a thread keeps: enough for the fields of the requests and replies an io
// thread has in hand at once, never a large string or list.
constexpr std::size_t kMaxSpareStrings = 256;
constexpr std::size_t kMaxSpareCapacity = 1024;
constexpr std::size_t kMaxSpareLists = 32;
constexpr std::size_t kMaxSpareListCapacity = 64;
constexpr std::size_t kMinSpareListCapacity = 8;
// The heap room of the strings that the thread's lists keep in their slots, all together.
constexpr std::size_t kMaxListRoom = 64 * 1024;
// The heap room of a list's strings up to which it keeps them as slots: for a later dictionary,
// or for the same one once cleared (a request's fields on a kept-alive connection, say).
constexpr std::size_t kMaxSlotRoom = 4096;
// A new string for spares gets at least this room, so that it fits most fields it is reused for.
constexpr std::size_t kSpareStringRoom = 64;
// Bodies: as many as the replies an io thread has in hand at once, none so large that keeping it idle costs.
constexpr std::size_t kMaxSpareBodies = 64;
constexpr std::size_t kMaxSpareBodyCapacity = 16 * 1024;

// A dropped dictionary's list, with the strings of its items: the slots of a later one.
struct KeptList {
  std::vector<MultiDict::Item> slots;
  std::size_t room;  // heap room of the slots' strings
};

struct Spares {
  std::vector<std::string> strings;  // empty, with room
  std::vector<std::string> bodies;   // the same, of reply bodies
  std::vector<KeptList> lists;
  std::size_t list_room = 0;  // the lists' room, added up
  Spares() {
    strings.reserve(kMaxSpareStrings);
    lists.reserve(kMaxSpareLists);
  }
  ~Spares();
};

// Both stay readable while the thread's objects are destroyed (they have no destructor), so that
// a dictionary destroyed after the spares, at thread or program exit, frees its storage instead.
thread_local Spares* current_spares = nullptr;
thread_local bool spares_gone = false;

Spares::~Spares() {
  spares_gone = true;
  current_spares = nullptr;
}

[[gnu::noinline]] Spares* make_spares() {
  if (spares_gone) return nullptr;
  thread_local Spares s;
  current_spares = &s;
  return &s;
}

// One thread-local load once the thread has its spares.
inline Spares* spares() {
  Spares* s = current_spares;
  return s ? s : make_spares();
}

// What a string holds without heap storage.
const std::size_t kInlineRoom = std::string().capacity();
bool inline_size(std::size_t n) { return n <= kInlineRoom; }

// Keeps s, emptied, when it holds heap storage of a size worth keeping and there is room.
inline void keep_string(Spares& sp, std::string& s) {
  const std::size_t cap = s.capacity();
  if (inline_size(cap) || cap > kMaxSpareCapacity || sp.strings.size() >= kMaxSpareStrings) return;
  s.clear();
  sp.strings.push_back(std::move(s));
}

// Frees the strings of items too large to keep; the heap room of the others.
std::size_t room_kept(std::vector<MultiDict::Item>& items) {
  std::size_t room = 0;
  auto keep = [&room](std::string& s) {
    const std::size_t cap = s.capacity();
    if (inline_size(cap)) return;
    if (cap > kMaxSpareCapacity) std::string().swap(s);
    else room += cap;
  };
  for (auto& [k, v] : items) {
    keep(k);
    keep(v);
  }
  return room;
}

}  // namespace

std::string spare_string(std::string_view text, std::size_t room) {
  room = std::max(room, text.size());
  if (inline_size(room)) return std::string(text);
  Spares* sp = spares();
  if (sp && !sp->strings.empty()) {
    // Moved out by construction, which is cheaper than assigning it to an empty string.
    std::string s(std::move(sp->strings.back()));
    sp->strings.pop_back();
    if (s.capacity() < room) s.reserve(room);
    s.append(text.data(), text.size());  // s is empty
    return s;
  }
  std::string s;
  s.reserve(std::max(room, kSpareStringRoom));
  s.append(text.data(), text.size());
  return s;
}

void recycle_string(std::string&& s) {
  if (Spares* sp = spares()) keep_string(*sp, s);
}

std::string spare_body() {
  Spares* sp = spares();
  if (!sp || sp->bodies.empty()) return {};
  std::string s(std::move(sp->bodies.back()));
  sp->bodies.pop_back();
  return s;
}

void recycle_body(std::string&& s) {
  const std::size_t cap = s.capacity();
  if (inline_size(cap) || cap > kMaxSpareBodyCapacity) return;
  Spares* sp = spares();
  if (!sp || sp->bodies.size() >= kMaxSpareBodies) return;
  s.clear();
  sp->bodies.push_back(std::move(s));
}

void FieldText::move_into(std::string& s) && {
  if (owned_) {
    if (!inline_size(s.capacity())) recycle_string(std::move(s));
    s = std::move(*owned_);
  } else if (view_.empty()) {
    s.clear();
  } else if (s.capacity() >= view_.size() || inline_size(view_.size())) {
    s.assign(view_);
  } else {
    recycle_string(std::move(s));
    s = spare_string(view_);
  }
}

namespace {
// Whether s holds v's bytes.
[[gnu::always_inline]] inline bool same_text(const std::string& s, std::string_view v) {
  return s.size() == v.size() && same_bytes(s.data(), v.data(), v.size());
}

// s takes the text, copied only where it differs: mostly a field written again over its own
// slot, so the comparison comes first, inline.
[[gnu::always_inline]] inline void write_text(FieldText&& text, std::string& s) {
  const std::string_view v = text.view();
  if (!text.is_owned() && same_text(s, v)) return;
  std::move(text).move_into(s);
}

bool known_field(const FieldText& name, const FieldText& value) {
  return name.is_known_name() && value.is_known_value();
}

// The bits of the items below position i.
std::uint64_t below(std::size_t i) { return i >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << i) - 1; }
}  // namespace

MultiDict& MultiDict::operator=(const MultiDict& other) {
  if (this != &other) {
    size_ = 0;  // while the copy may throw
    known_ = 0;
    items_.assign(other.begin(), other.end());
    size_ = other.size_;
    known_ = other.known_;
    ci_ = other.ci_;
  }
  return *this;
}

MultiDict& MultiDict::operator=(MultiDict&& other) noexcept {
  if (this != &other) {
    release();
    items_ = std::move(other.items_);
    size_ = std::exchange(other.size_, 0);
    known_ = std::exchange(other.known_, 0);
    ci_ = other.ci_;
  }
  return *this;
}

void MultiDict::release() noexcept {
  size_ = 0;
  known_ = 0;
  const std::size_t cap = items_.capacity();
  if (cap == 0) return;
  Spares* sp = spares();
  if (!sp) {
    std::vector<Item>().swap(items_);
    return;
  }
  const bool list_kept = cap >= kMinSpareListCapacity && cap <= kMaxSpareListCapacity && sp->lists.size() < kMaxSpareLists;
  std::size_t room = list_kept ? room_kept(items_) : 0;
  if (!list_kept || room > kMaxSlotRoom || sp->list_room + room > kMaxListRoom) {
    // The strings go to the spares one by one; the list, if kept, goes empty.
    for (auto& [k, v] : items_) {
      keep_string(*sp, k);
      keep_string(*sp, v);
    }
    items_.clear();
    room = 0;
  }
  if (list_kept) {
    sp->list_room += room;
    sp->lists.push_back({std::move(items_), room});  // the lists have their room reserved
  }
  std::vector<Item>().swap(items_);
}

void MultiDict::clear() {
  if (items_.capacity() <= kMaxSpareListCapacity && room_kept(items_) <= kMaxSlotRoom) {
    size_ = 0;  // the items stay as slots
    known_ = 0;
    return;
  }
  release();
}

void MultiDict::reserve(std::size_t n) {
  if (items_.capacity() >= n) return;
  if (Spares* sp = spares()) {
    // The list dropped last first: a new dictionary is most often filled as the one before it.
    auto& lists = sp->lists;
    if (items_.capacity() == 0 && !lists.empty() && lists.back().slots.capacity() >= n) {
      // The usual case, a new dictionary with no list of its own: it takes that list whole.
      sp->list_room -= lists.back().room;
      items_ = std::move(lists.back().slots);
      lists.pop_back();
      return;
    }
    for (auto it = lists.rbegin(); it != lists.rend(); ++it) {
      if (it->slots.capacity() < n) continue;
      KeptList kept = std::move(*it);
      lists.erase(std::next(it).base());
      sp->list_room -= kept.room;
      std::vector<Item>& list = kept.slots;
      // This dictionary's items take the list's first places; what they replace is dropped
      // with this dictionary's own list.
      const std::size_t size = size_;
      const std::uint64_t known = known_;
      for (std::size_t i = 0; i < size; ++i) {
        if (i < list.size()) list[i].swap(items_[i]);
        else list.push_back(std::move(items_[i]));  // within the capacity: n > size
      }
      release();
      items_ = std::move(list);
      size_ = size;
      known_ = known;
      return;
    }
  }
  items_.reserve(n);
}

MultiDict::Item& MultiDict::slot_for() {
  if (size_ == items_.size()) {
    if (items_.capacity() == 0) reserve(kMinSpareListCapacity);
    if (size_ == items_.size()) return items_.emplace_back();
  }
  return items_[size_];
}

// A field added where the kept slot holds another name (a reply whose fields come in another
// order than the last one's: one appended before others are inserted ahead of it) takes the
// slot further back that holds its name, if one does: its texts are then mostly in place.
void MultiDict::find_kept_slot(std::string_view name) {
  Item* const items = items_.data();
  // From the back: a field added before others are inserted ahead of it was the last one.
  for (std::size_t i = std::min(items_.size(), size_ + kSlotsLookedAt); --i > size_;) {
    if (same_text(items[i].first, name)) {
      items[size_].swap(items[i]);
      return;
    }
  }
}

const std::string* MultiDict::find(std::string_view key) const {
  if (ci_) {
    for (const auto& [k, v] : *this)
      if (iequals(k, key)) return &v;
  } else {
    for (const auto& [k, v] : *this)
      if (k == key) return &v;
  }
  return nullptr;
}

std::string MultiDict::get(std::string_view key, std::string_view def) const {
  const std::string* v = find(key);
  return v ? *v : std::string(def);
}

std::optional<std::string> MultiDict::get_opt(std::string_view key) const {
  const std::string* v = find(key);
  if (!v) return std::nullopt;
  return *v;
}

std::vector<std::string> MultiDict::get_all(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : *this) {
    if (same(k, key)) out.push_back(v);
  }
  return out;
}

void MultiDict::add(FieldText key, FieldText value) {
  const bool known = known_field(key, value);
  if (size_ != 0 && size_ == items_.capacity()) {
    // The list grows: the texts are taken first, as they may be views of items it moves.
    std::string k = std::move(key).take();
    std::string v = std::move(value).take();
    Item& slot = slot_for();
    slot.first = std::move(k);
    slot.second = std::move(v);
  } else {
    Item& slot = size_ < items_.size() ? items_[size_] : slot_for();
    // The name is compared once: a kept slot mostly holds it already.
    if (same_text(slot.first, key.view())) {
      if (key.is_owned()) std::move(key).move_into(slot.first);
    } else {
      find_kept_slot(key.view());
      write_text(std::move(key), slot.first);
    }
    write_text(std::move(value), slot.second);
  }
  mark(size_, known);
  ++size_;
}

std::string& MultiDict::add_value(FieldText key) {
  add(std::move(key), {});
  return items_[size_ - 1].second;
}

void MultiDict::insert(std::size_t pos, std::span<Field> fields) {
  const std::size_t size = size_, n = fields.size();
  if (n == 0) return;
  pos = std::min(pos, size);
  if (items_.capacity() < size + n) reserve(std::max(kMinSpareListCapacity, size + n));
  while (items_.size() < size + n) items_.emplace_back();  // within the capacity
  // The items from pos on step n places back, the last first, swapped with the slots there;
  // the slots now at [pos, pos + n) take the fields.
  for (std::size_t i = size; i-- > pos;) items_[i].swap(items_[i + n]);
  std::uint64_t known = (known_ & below(pos)) | (n < 64 ? (known_ & ~below(pos)) << n : 0);
  try {
    for (std::size_t i = 0; i < n; ++i) {
      if (pos + i < 64 && known_field(fields[i].name, fields[i].value)) known |= std::uint64_t{1} << (pos + i);
      write_text(std::move(fields[i].name), items_[pos + i].first);
      write_text(std::move(fields[i].value), items_[pos + i].second);
    }
  } catch (...) {
    for (std::size_t i = pos; i < size; ++i) items_[i].swap(items_[i + n]);
    throw;
  }
  size_ = size + n;
  known_ = known;
}

void MultiDict::set(FieldText key, FieldText value) {
  const bool known = known_field(key, value);
  // Taken first: the text may be one of the items erased here.
  std::string k = std::move(key).take();
  std::string v = std::move(value).take();
  erase(k);
  add(std::move(k), std::move(v));
  mark(size_ - 1, known);
}

void MultiDict::erase(std::string_view key) {
  Item* const items = items_.data();
  std::size_t first = 0;
  while (first < size_ && !same(items[first].first, key)) ++first;
  if (first == size_) return;
  // The others close up in their order; the erased items become slots behind them.
  std::size_t out = first;
  std::uint64_t known = known_ & below(first);
  for (std::size_t i = first + 1; i < size_; ++i) {
    if (same(items[i].first, key)) continue;
    if (i < 64) known |= ((known_ >> i) & 1) << out;
    items[out++].swap(items[i]);
  }
  size_ = out;
  known_ = known;
}

std::span<MultiDict::Item> MultiDict::move_to_back(std::string_view key) {
  // The others keep their marks, in their new places; the items handed out lose theirs.
  std::uint64_t known = 0;
  for (std::size_t i = 0, out = 0; i < size_ && i < 64; ++i)
    if (!same(items_[i].first, key)) known |= ((known_ >> i) & 1) << out++;
  known_ = known;
  // A stable partition by shifting: the lists are short and this allocates nothing.
  const auto end = items_.begin() + static_cast<std::ptrdiff_t>(size_);
  auto back = end;
  std::size_t moved = 0;
  for (auto it = end; it != items_.begin();) {
    --it;
    if (!same(it->first, key)) continue;
    // [it, back) holds one item of key, then others: it goes behind them.
    if (it + 1 != back) {
      Item held = std::move(*it);
      std::move(it + 1, back, it);
      *(back - 1) = std::move(held);
    }
    --back;
    ++moved;
  }
  return {items_.data() + size_ - moved, moved};
}

std::string url_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string percent_encode(std::string_view s, std::string_view keep) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string url_encode(std::string_view s) { return percent_encode(s, "-._~"); }

MultiDict parse_query(std::string_view qs) {
  MultiDict out;
  while (!qs.empty()) {
    std::size_t amp = qs.find('&');
    std::string_view part = qs.substr(0, amp);
    qs = amp == std::string_view::npos ? std::string_view{} : qs.substr(amp + 1);
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.add(url_decode(part, true), "");
    } else {
      out.add(url_decode(part.substr(0, eq), true), url_decode(part.substr(eq + 1), true));
    }
  }
  return out;
}

namespace {
// Calls f(name, value) for each cookie of a Cookie field, in order, until f gives true.
template <class F>
bool each_cookie(std::string_view header, F&& f) {
  while (!header.empty()) {
    std::size_t semi = header.find(';');
    std::string_view part = trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    std::size_t eq = part.find('=');
    if (part.empty() || eq == std::string_view::npos) continue;
    std::string_view name = trim(part.substr(0, eq));
    std::string_view value = trim(part.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (!name.empty() && f(name, value)) return true;
  }
  return false;
}
}  // namespace

MultiDict parse_cookies(std::string_view header) {
  MultiDict out;
  each_cookie(header, [&](std::string_view name, std::string_view value) {
    out.add(std::string(name), std::string(value));
    return false;
  });
  return out;
}

std::optional<std::string_view> find_cookie(const Headers& headers, std::string_view name) {
  std::optional<std::string_view> found;
  for (const auto& [k, v] : headers) {
    if (k.size() != 6 || !iequals(k, "Cookie")) continue;
    if (each_cookie(v, [&](std::string_view n, std::string_view value) {
          if (n != name) return false;
          found = value;
          return true;
        }))
      return found;
  }
  return std::nullopt;
}

std::string mime_type_of(std::string_view content_type, MultiDict* params) {
  std::size_t semi = content_type.find(';');
  std::string type(trim(content_type.substr(0, semi)));
  for (char& c : type) c = ascii_lower(c);
  if (params && semi != std::string_view::npos) {
    std::string_view rest = content_type.substr(semi + 1);
    while (!rest.empty()) {
      // Quoted values may contain ';'.
      std::size_t i = 0;
      bool quoted = false;
      for (; i < rest.size(); ++i) {
        if (rest[i] == '"') quoted = !quoted;
        if (rest[i] == ';' && !quoted) break;
      }
      std::string_view part = trim(rest.substr(0, i));
      rest = i >= rest.size() ? std::string_view{} : rest.substr(i + 1);
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      std::string name(trim(part.substr(0, eq)));
      for (char& c : name) c = ascii_lower(c);
      std::string_view value = trim(part.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      params->add(std::move(name), std::string(value));
    }
  }
  return type;
}

}  // namespace qv::http
