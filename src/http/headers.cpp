#include "http/headers.hpp"

#include "http/folded_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace qv::http {

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

// Whether two words hold the same bytes but for the case of ASCII letters: they may differ only
// in bit 0x20, and only in bytes where a holds a letter (a byte with its high bit set is none).
bool same_folded(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t diff = a ^ b;
  if (diff == 0) return true;
  const std::uint64_t lower = (a | (kOnes * 0x20)) & ~kHighs;  // no sum below carries into the next byte
  const std::uint64_t from_a = lower + kOnes * (0x80 - 'a');
  const std::uint64_t past_z = lower + kOnes * (0x80 - 'z' - 1);
  const std::uint64_t letters = (from_a & ~past_z & ~a & kHighs) >> 2;  // 0x20 in each letter's byte
  return (diff & ~letters) == 0;
}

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
  if (lower_word.size() > text.size()) return false;
  if (lower_word.empty()) return true;
  // The first byte picks the candidates: for a letter, c | 0x20 is it for both cases and for
  // nothing else. Eight candidates are tested at once.
  const char first = lower_word[0];
  const char fold = (first >= 'a' && first <= 'z') ? 0x20 : 0;
  const std::size_t candidates = text.size() - lower_word.size() + 1;
  auto at = [&](std::size_t i) {
    std::size_t j = 0;
    while (j < lower_word.size() && ascii_lower(text[i + j]) == lower_word[j]) ++j;
    return j == lower_word.size();
  };
  const std::uint64_t fold8 = kOnes * static_cast<unsigned char>(fold);
  const std::uint64_t first8 = kOnes * static_cast<unsigned char>(first);
  std::size_t i = 0;
  for (; i + 8 <= candidates; i += 8) {
    const std::uint64_t x = (load8(text.data() + i) | fold8) ^ first8;
    if (((x - kOnes) & ~x & kHighs) == 0) continue;
    for (std::size_t j = i; j < i + 8; ++j)
      if (static_cast<char>(text[j] | fold) == first && at(j)) return true;
  }
  for (; i < candidates; ++i)
    if (static_cast<char>(text[i] | fold) == first && at(i)) return true;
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
// A new string for spares gets at least this room, so that it fits most fields it is reused for.
constexpr std::size_t kSpareStringRoom = 64;

struct Spares {
  std::vector<std::string> strings;  // empty, with room
  std::vector<std::vector<MultiDict::Item>> lists;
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

// out (empty) holds text, with room for at least `room` bytes (more than a string holds inline).
void fill_spare(std::string& out, std::string_view text, std::size_t room) {
  if (out.capacity() < room) {
    Spares* sp = spares();
    if (sp && !sp->strings.empty()) {
      out = std::move(sp->strings.back());
      sp->strings.pop_back();
      if (out.capacity() < room) out.reserve(room);
    } else {
      out.reserve(std::max(room, kSpareStringRoom));
    }
  }
  out.append(text.data(), text.size());
}

}  // namespace

std::string spare_string(std::string_view text, std::size_t room) {
  room = std::max(room, text.size());
  if (inline_size(room)) return std::string(text);
  std::string s;
  fill_spare(s, text, room);
  return s;
}

void FieldText::move_into(std::string& out) && {
  if (owned_) {
    out = std::move(*owned_);
  } else if (inline_size(view_.size())) {
    out.append(view_.data(), view_.size());
  } else {
    fill_spare(out, view_, view_.size());
  }
}

void recycle_string(std::string&& s) {
  if (Spares* sp = spares()) keep_string(*sp, s);
}

MultiDict& MultiDict::operator=(MultiDict&& other) noexcept {
  if (this != &other) {
    release();
    items_ = std::move(other.items_);
    ci_ = other.ci_;
  }
  return *this;
}

void MultiDict::release() noexcept {
  const std::size_t cap = items_.capacity();
  if (cap == 0) return;
  Spares* sp = spares();
  if (!sp) {
    std::vector<Item>().swap(items_);
    return;
  }
  for (auto& [k, v] : items_) {
    keep_string(*sp, k);
    keep_string(*sp, v);
  }
  items_.clear();
  if (cap >= kMinSpareListCapacity && cap <= kMaxSpareListCapacity && sp->lists.size() < kMaxSpareLists)
    sp->lists.push_back(std::move(items_));
  std::vector<Item>().swap(items_);
}

void MultiDict::clear() { release(); }

void MultiDict::reserve(std::size_t n) {
  if (items_.capacity() >= n) return;
  Spares* sp = spares();
  if (sp) {
    auto& lists = sp->lists;
    for (auto it = lists.rbegin(); it != lists.rend(); ++it) {
      if (it->capacity() < n) continue;
      std::vector<Item> list = std::move(*it);
      lists.erase(std::next(it).base());
      for (auto& item : items_) list.push_back(std::move(item));
      release();
      items_ = std::move(list);
      return;
    }
  }
  items_.reserve(n);
}

const std::string* MultiDict::find(std::string_view key) const {
  const std::size_t n = key.size();
  if (ci_) {
    for (const auto& [k, v] : items_)
      if (k.size() == n && iequals_same_size(k.data(), key.data(), n)) return &v;
  } else {
    for (const auto& [k, v] : items_)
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
  for (const auto& [k, v] : items_) {
    if (same(k, key)) out.push_back(v);
  }
  return out;
}

void MultiDict::add(FieldText key, FieldText value) {
  if (items_.size() == items_.capacity()) {
    // The list grows, which moves the items: the texts (possibly views of them) are taken first.
    std::string k = std::move(key).take();
    std::string v = std::move(value).take();
    if (items_.capacity() == 0) reserve(kMinSpareListCapacity);
    items_.emplace_back(std::move(k), std::move(v));
    return;
  }
  // Filled in place: no strings made and moved in.
  Item& item = items_.emplace_back();
  try {
    std::move(key).move_into(item.first);
    std::move(value).move_into(item.second);
  } catch (...) {
    items_.pop_back();
    throw;
  }
}

void MultiDict::insert(std::size_t pos, std::span<Field> fields) {
  if (fields.empty()) return;  // the shift below would move each item onto itself
  const std::size_t size = items_.size();
  pos = std::min(pos, size);
  if (items_.capacity() < size + fields.size()) reserve(std::max(kMinSpareListCapacity, size + fields.size()));
  items_.resize(size + fields.size());
  std::move_backward(items_.begin() + static_cast<std::ptrdiff_t>(pos), items_.begin() + static_cast<std::ptrdiff_t>(size),
                     items_.end());
  for (Field& f : fields) {
    Item& item = items_[pos++];
    std::move(f.name).move_into(item.first);
    std::move(f.value).move_into(item.second);
  }
}

void MultiDict::set(FieldText key, FieldText value) {
  // Taken first: the text may be one of the items erased here.
  std::string k = std::move(key).take();
  std::string v = std::move(value).take();
  erase(k);
  if (items_.capacity() == 0) reserve(kMinSpareListCapacity);
  items_.emplace_back(std::move(k), std::move(v));
}

void MultiDict::erase(std::string_view key) {
  auto first = items_.begin();
  while (first != items_.end() && !same(first->first, key)) ++first;
  if (first == items_.end()) return;
  auto out = first;
  for (auto it = first; it != items_.end(); ++it) {
    if (same(it->first, key)) {
      recycle_string(std::move(it->first));
      recycle_string(std::move(it->second));
    } else {
      *out++ = std::move(*it);
    }
  }
  items_.erase(out, items_.end());
}

std::span<MultiDict::Item> MultiDict::move_to_back(std::string_view key) {
  // A stable partition by shifting: the lists are short and this allocates nothing.
  auto back = items_.end();
  std::size_t moved = 0;
  for (auto it = items_.end(); it != items_.begin();) {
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
  return {items_.data() + items_.size() - moved, moved};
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

MultiDict parse_cookies(std::string_view header) {
  MultiDict out;
  while (!header.empty()) {
    std::size_t semi = header.find(';');
    std::string_view part = trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    std::size_t eq = part.find('=');
    if (part.empty() || eq == std::string_view::npos) continue;
    std::string_view name = trim(part.substr(0, eq));
    std::string_view value = trim(part.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (!name.empty()) out.add(std::string(name), std::string(value));
  }
  return out;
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
