#include "gateway/compact_json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "kernel/utf8.hpp"

// Two passes. The first classifies the text 64 bytes at a time into bit masks (quotes,
// backslashes, non-ASCII bytes) and rejects at once what no compact text holds: a control byte,
// a backslash before anything but " \ b f n r t, ill-formed UTF-8. The second walks the grammar
// byte by byte without recursion; a string ends at the next quote the masks hold past its
// opening one, so its bytes are never looked at again, and the keys of an object that repeats
// the previous object's keys are compared as bytes with them. The grammar pass classifies the
// next batch of blocks when a string runs past the ones classified.

namespace qv::gateway {
namespace {

constexpr std::size_t kBlock = 64;  // bytes per mask word
constexpr std::size_t kBatch = 64;  // blocks classified at once (4 KiB of text)

// Bit i of word b stands for byte 64 b + i of the batch.
struct Masks {
  std::uint64_t quote[kBatch];
  std::uint64_t backslash[kBatch];
  std::uint64_t high[kBatch];  // bytes of 0x80 and above
};

// What a classification saw besides the masks.
constexpr unsigned kControl = 1, kBackslash = 2, kHigh = 4;
constexpr unsigned seen(bool control, std::uint64_t backslashes, std::uint64_t highs) {
  return (control ? kControl : 0) | (backslashes ? kBackslash : 0) | (highs ? kHigh : 0);
}

// Classifies `blocks` whole blocks at p into the masks' words from `into` on.
using Classify = unsigned (*)(const char* p, std::size_t blocks, Masks& m, std::size_t into);

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;

// The high bit of each zero byte of v (exact: nothing borrows or carries between bytes).
constexpr std::uint64_t zero_bytes(std::uint64_t v) { return ~(((v & kLow7) + kLow7) | v | kLow7); }
// The high bits of the eight bytes gathered into bits 0..7 (byte i to bit i).
constexpr std::uint64_t gather_high(std::uint64_t flags) { return ((flags >> 7) * 0x0102040810204080ULL) >> 56; }

// Eight bytes at a time in plain integers, for any CPU.
unsigned classify_portable(const char* p, std::size_t blocks, Masks& m, std::size_t into) {
  std::uint64_t low = 0, any_backslash = 0, any_high = 0;
  for (std::size_t b = into; b < into + blocks; ++b, p += kBlock) {
    std::uint64_t q = 0, s = 0, h = 0;
    for (unsigned k = 0; k < kBlock / 8; ++k) {
      std::uint64_t w;
      std::memcpy(&w, p + 8 * k, sizeof w);
      if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
      q |= gather_high(zero_bytes(w ^ (kOnes * '"'))) << (8 * k);
      s |= gather_high(zero_bytes(w ^ (kOnes * '\\'))) << (8 * k);
      h |= gather_high(w & kHighBits) << (8 * k);
      // Some byte below 0x20 (a borrow may flag bytes above the first such byte, never alone).
      low |= (w - kOnes * 0x20) & ~w & kHighBits;
    }
    m.quote[b] = q;
    m.backslash[b] = s;
    m.high[b] = h;
    any_backslash |= s;
    any_high |= h;
  }
  return seen(low != 0, any_backslash, any_high);
}

#if defined(__x86_64__)
// Most replies hold no backslash, control or non-ASCII byte: blocks are first tested for those at
// once (a signed compare below 0x20 takes both control and high bytes) and get only their quote
// masks. From the first block holding one on, every mask is made (such bytes come in runs, and a
// text full of them pays no test per block).
unsigned classify_sse2(const char* p, std::size_t blocks, Masks& m, std::size_t into) {
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), below = _mm_set1_epi8(0x1F);
  const __m128i space = _mm_set1_epi8(0x20);
  std::size_t b = into;
  for (; b < into + blocks; ++b, p += kBlock) {
    std::uint64_t q = 0;
    __m128i odd = _mm_setzero_si128();
    for (unsigned k = 0; k < 4; ++k) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      q |= std::uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(x, quote)))) << (16 * k);
      odd = _mm_or_si128(odd, _mm_or_si128(_mm_cmpgt_epi8(space, x), _mm_cmpeq_epi8(x, backslash)));
    }
    if (_mm_movemask_epi8(odd)) break;
    m.quote[b] = q;
    m.backslash[b] = 0;
    m.high[b] = 0;
  }
  __m128i low = _mm_setzero_si128();
  std::uint64_t any_backslash = 0, any_high = 0;
  for (; b < into + blocks; ++b, p += kBlock) {
    std::uint64_t q = 0, s = 0, h = 0;
    for (unsigned k = 0; k < 4; ++k) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      q |= std::uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(x, quote)))) << (16 * k);
      s |= std::uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(x, backslash)))) << (16 * k);
      h |= std::uint64_t(unsigned(_mm_movemask_epi8(x))) << (16 * k);
      low = _mm_or_si128(low, _mm_cmpeq_epi8(_mm_min_epu8(x, below), x));
    }
    m.quote[b] = q;
    m.backslash[b] = s;
    m.high[b] = h;
    any_backslash |= s;
    any_high |= h;
  }
  return seen(_mm_movemask_epi8(low) != 0, any_backslash, any_high);
}

__attribute__((target("avx2"))) unsigned classify_avx2(const char* p, std::size_t blocks, Masks& m, std::size_t into) {
  const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\'), below = _mm256_set1_epi8(0x1F);
  const __m256i space = _mm256_set1_epi8(0x20);
  std::size_t b = into;
  for (; b < into + blocks; ++b, p += kBlock) {
    const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const __m256i odd = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpgt_epi8(space, x0), _mm256_cmpeq_epi8(x0, backslash)),
        _mm256_or_si256(_mm256_cmpgt_epi8(space, x1), _mm256_cmpeq_epi8(x1, backslash)));
    if (!_mm256_testz_si256(odd, odd)) break;
    m.quote[b] = std::uint64_t(unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x0, quote)))) |
                 std::uint64_t(unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x1, quote)))) << 32;
    m.backslash[b] = 0;
    m.high[b] = 0;
  }
  __m256i low = _mm256_setzero_si256();
  std::uint64_t any_backslash = 0, any_high = 0;
  for (; b < into + blocks; ++b, p += kBlock) {
    const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const std::uint64_t q = std::uint64_t(unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x0, quote)))) |
                            std::uint64_t(unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x1, quote)))) << 32;
    const std::uint64_t s = std::uint64_t(unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x0, backslash)))) |
                            std::uint64_t(unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x1, backslash)))) << 32;
    const std::uint64_t h = std::uint64_t(unsigned(_mm256_movemask_epi8(x0))) |
                            std::uint64_t(unsigned(_mm256_movemask_epi8(x1))) << 32;
    low = _mm256_or_si256(low, _mm256_cmpeq_epi8(_mm256_min_epu8(x0, below), x0));
    low = _mm256_or_si256(low, _mm256_cmpeq_epi8(_mm256_min_epu8(x1, below), x1));
    m.quote[b] = q;
    m.backslash[b] = s;
    m.high[b] = h;
    any_backslash |= s;
    any_high |= h;
  }
  return seen(_mm256_movemask_epi8(low) != 0, any_backslash, any_high);
}
#endif

// What follows a backslash in text the writer produced: the escapes it writes itself (others,
// \/ and \u among them, are written back in another form).
constexpr std::array<bool, 256> kEscapable = [] {
  std::array<bool, 256> t{};
  for (char c : std::string_view("\"\\bfnrt")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// What a value's first byte says it is.
enum ValueStart : std::uint8_t { kNone, kString, kObject, kArray, kMinus, kDigit, kZero, kTrue, kFalse, kNull };
constexpr std::array<ValueStart, 256> kValueStart = [] {
  std::array<ValueStart, 256> t{};
  t['"'] = kString;
  t['{'] = kObject;
  t['['] = kArray;
  t['-'] = kMinus;
  for (char c = '1'; c <= '9'; ++c) t[static_cast<unsigned char>(c)] = kDigit;
  t['0'] = kZero;
  t['t'] = kTrue;
  t['f'] = kFalse;
  t['n'] = kNull;
  return t;
}();

// The low `bytes` bytes of a word, for 0..8.
constexpr std::array<std::uint64_t, 9> kLowBytes = [] {
  std::array<std::uint64_t, 9> t{};
  for (unsigned n = 0; n < 8; ++n) t[n] = (std::uint64_t{1} << (8 * n)) - 1;
  t[8] = ~std::uint64_t{0};
  return t;
}();

// A run of bytes up to this size is compared with the text as words, at once.
constexpr std::uint32_t kRunWords = 3;
constexpr std::uint32_t kRunBytes = 8 * kRunWords;
// The masks of those words for each size of run.
constexpr std::array<std::array<std::uint64_t, kRunWords>, kRunBytes + 1> kRunMasks = [] {
  std::array<std::array<std::uint64_t, kRunWords>, kRunBytes + 1> t{};
  for (std::uint32_t size = 0; size <= kRunBytes; ++size)
    for (std::uint32_t w = 0; w < kRunWords; ++w) t[size][w] = kLowBytes[std::min(8u, size - std::min(size, 8 * w))];
  return t;
}();

// Whether the len bytes at a are those at b, an earlier place in the same text that ends at end.
// Keys are short: up to 16 bytes are compared as two words (b + 16 stays inside the text when
// a + 16 does).
inline bool same_bytes(const char* a, const char* b, std::size_t len, const char* end) {
  const auto room = static_cast<std::size_t>(end - a);
  if constexpr (std::endian::native == std::endian::little) {
    auto word = [](const char* p) {
      std::uint64_t w;
      std::memcpy(&w, p, sizeof w);
      return w;
    };
    if (len <= 8 && room >= 8) return ((word(a) ^ word(b)) & kLowBytes[len]) == 0;
    if (len <= 16 && room >= 16)
      return ((word(a) ^ word(b)) | ((word(a + 8) ^ word(b + 8)) & kLowBytes[len - 8])) == 0;
  }
  return room >= len && std::memcmp(a, b, len) == 0;
}

class Scan {
 public:
  Scan(std::string_view text, Classify classify)
      : s_(text.data()), n_(text.size()), classify_(classify), blocks_((text.size() + kBlock - 1) / kBlock) {}

  bool run() {
    if (n_ < 2 || s_[0] != '{' || s_[n_ - 1] != '}' || n_ > std::numeric_limits<std::uint32_t>::max()) return false;
    if (!classify_batch()) return false;
    // Blocks past the last string may stay unclassified: the grammar checks every byte there.
    return grammar();
  }

 private:
  static constexpr int kMaxDepth = 64;
  static constexpr std::uint32_t kMaxKeys = 64;        // per object
  static constexpr std::uint32_t kMaxOpenKeys = 1024;  // of all objects open at once (at most)
  static constexpr std::uint32_t kTemplateKeys = 32;   // kept of an object for the next at its depth

  // A key: the offset of its first byte (past the quote) and its size.
  struct Key {
    std::uint32_t at, size;
  };

  // Classifies the next batch of blocks; false when one of its bytes rules the text out.
  bool classify_batch() {
    first_ = done_;
    count_ = std::min(kBatch, blocks_ - done_);
    batch_ = s_ + first_ * kBlock;
    batch_size_ = count_ * kBlock;
    const std::size_t whole = std::min(count_, n_ / kBlock - std::min(n_ / kBlock, first_));
    unsigned found = whole ? classify_(s_ + first_ * kBlock, whole, m_, 0) : 0;
    if (whole < count_) {
      // The text's last, partial block, padded with blanks (which set no bit).
      const std::size_t from = (first_ + whole) * kBlock;
      std::memset(tail_, ' ', kBlock);
      std::memcpy(tail_, s_ + from, n_ - from);
      found |= classify_(tail_, 1, m_, whole);
    }
    done_ += count_;
    if (found & kControl) return false;
    if (found & kBackslash || escape_carry_)
      for (std::size_t b = 0; b < count_; ++b)
        if ((m_.backslash[b] || escape_carry_) && !escapes(b)) return false;
    if (found & kHigh)
      for (std::size_t b = 0; b < count_; ++b)
        if (m_.high[b] && !utf8(b)) return false;
    return true;
  }

  const char* block_bytes(std::size_t b) const {
    const std::size_t from = (first_ + b) * kBlock;
    return from + kBlock <= n_ ? s_ + from : tail_;
  }

  // Marks the bytes that backslashes of block b escape: their quotes end no string, and each
  // must be one the writer escapes itself.
  bool escapes(std::size_t b) {
    const char* p = block_bytes(b);
    std::uint64_t bs = m_.backslash[b];
    std::uint64_t escaped = 0;
    if (escape_carry_) {
      // The previous block ended in a backslash that escapes this block's first byte.
      escape_carry_ = false;
      if (!kEscapable[static_cast<unsigned char>(p[0])]) return false;
      escaped = 1;
      bs &= ~std::uint64_t{1};
    }
    while (bs) {
      const int i = std::countr_zero(bs);
      if (i == 63) {
        escape_carry_ = true;
        break;
      }
      if (!kEscapable[static_cast<unsigned char>(p[i + 1])]) return false;
      escaped |= std::uint64_t{2} << i;
      bs &= ~(std::uint64_t{3} << i);  // an escaped backslash escapes nothing
    }
    m_.quote[b] &= ~escaped;
    return true;
  }

  // Checks the characters that start at the non-ASCII bytes of block b. Outside strings such a
  // byte fails the grammar, so the whole text must be valid UTF-8.
  bool utf8(std::size_t b) {
    const std::size_t base = (first_ + b) * kBlock;
    for (std::uint64_t h = m_.high[b]; h; h &= h - 1) {
      const std::size_t at = base + static_cast<std::size_t>(std::countr_zero(h));
      if (at < utf8_end_) continue;  // inside the character before
      const auto c = static_cast<unsigned char>(s_[at]);
      // Two-byte characters (most non-Latin letters) here, the rest by utf8_unit.
      if (c >= 0xC2 && c <= 0xDF && at + 1 < n_ && (static_cast<unsigned char>(s_[at + 1]) & 0xC0) == 0x80) {
        utf8_end_ = at + 2;
        continue;
      }
      bool valid = false;
      utf8_end_ = at + utf8_unit(std::string_view(s_, n_), at, valid);
      if (!valid) return false;
    }
    return true;
  }

  // The first quote at or after offset `at` that no backslash escapes, moving through the blocks
  // and classifying further batches as needed; null when none is left or a batch rules the text
  // out. Offsets only grow from one call to the next, so no batch is needed again once passed.
  [[gnu::noinline]] const char* next_quote(std::size_t at) {
    for (;;) {
      const std::size_t block = at / kBlock;
      if (block >= blocks_) return nullptr;
      while (block >= first_ + count_)
        if (!classify_batch()) return nullptr;
      if (const std::uint64_t w = m_.quote[block - first_] >> (at % kBlock)) return s_ + at + std::countr_zero(w);
      at = (block + 1) * kBlock;
    }
  }

  // Past the string that opens at c; null when the text is refused. It ends at the next quote
  // that no backslash escapes (the grammar's own bytes hold no backslash, so the opening one is
  // not escaped).
  [[gnu::always_inline]] const char* past_string(const char* c) {
    const auto at = static_cast<std::size_t>(c + 1 - batch_);
    if (at < batch_size_) {
      const std::size_t block = at / kBlock;
      if (const std::uint64_t w = m_.quote[block] >> (at % kBlock)) return c + 2 + std::countr_zero(w);
      // Short strings often end in the next block.
      if (block + 1 < count_ && m_.quote[block + 1])
        return batch_ + (block + 1) * kBlock + std::countr_zero(m_.quote[block + 1]) + 1;
    }
    const char* close = next_quote(static_cast<std::size_t>(c + 1 - s_));
    return close ? close + 1 : nullptr;
  }

  // Past the number that starts at c with a digit or '-'; null for the forms that are written
  // back in another way: -0, integers past 64 bits (fractions and exponents: what follows the
  // digits is refused by the grammar).
  [[gnu::always_inline]] static const char* past_number(const char* c) {
    if (*c == '0') return c + 1;
    const char* const start = c;
    if (*c == '-' && (c[1] < '1' || c[1] > '9')) return nullptr;
    do ++c;
    while (static_cast<unsigned char>(*c - '0') < 10);
    return c - start <= 18 ? c : nullptr;
  }

  // The bit of a key in its object's hash bitmap (by its size and last byte).
  std::uint64_t key_bit(Key k) const {
    return std::uint64_t{1} << ((k.size * 4 + static_cast<unsigned char>(s_[k.at + k.size - 1])) & 63);
  }

  // Whether the key k is one of keys_[first, count) (its hash matched one of theirs).
  [[gnu::noinline]] bool repeated(Key k, std::uint32_t first, std::uint32_t count) const {
    for (std::uint32_t i = first; i < count; ++i)
      if (keys_[i].size == k.size && std::memcmp(s_ + keys_[i].at, s_ + k.at, k.size) == 0) return true;
    return false;
  }

  // An array's objects mostly have the same keys in the same order. The keys of the last object
  // closed at each depth are kept as a template; the next object opened there compares its keys
  // with the template's as bytes (quotes and colon included). Keys equal to those of one object
  // are distinct, so neither hashes nor records are needed while they match.
  struct Frame {
    std::uint64_t hashes;     // a bit for each key hash seen
    std::uint32_t key_first;  // where the object's keys start in keys_
    char closer;
    bool following;  // its keys so far are the template's first ones, not yet in keys_
    bool mixed;      // some of its keys in keys_ are the template's (at the template's places)
  };

  // The object leaves its template: the keys it matched become its own, as if read one by one.
  [[gnu::noinline]] void stop_following(Frame& f, std::uint32_t key_count) {
    const Key* kept = templates_[&f - frames_];
    std::uint64_t hashes = 0;
    for (std::uint32_t i = 0; i < key_count - f.key_first; ++i) {
      keys_[f.key_first + i] = kept[i];
      hashes |= key_bit(kept[i]);
    }
    f.hashes = hashes;
    f.following = false;
    f.mixed = key_count > f.key_first;
  }

  // An object that read its own keys closes at offset `close`: they become the template of its
  // depth. Where they all sit in that object, the object can be replayed.
  void keep_template(const Frame& f, std::uint32_t key_count, std::uint32_t close) {
    const auto depth = &f - frames_;
    const std::uint32_t n = std::min(key_count - f.key_first, kTemplateKeys);
    std::copy_n(keys_ + f.key_first, n, templates_[depth]);
    template_size_[depth] = static_cast<std::uint8_t>(n);
    template_close_[depth] = close;
    replayable_[depth] = !f.mixed && key_count - f.key_first == n;
    if (runs_depth_ == depth) runs_depth_ = -1;
  }

  // A replayable template as runs of its bytes between the values that vary, numbers and
  // strings (a run takes a string's opening quote along). Literals stay inside the runs; a
  // container ends the runs: the replay stops there. Objects of an array mostly follow one
  // another with the same keys: a run from the last value through "},{" to the first value
  // (where its bytes fit in the words compared at once) crosses to the next object in one go.
  struct Run {
    std::uint64_t head[kRunWords], mask[kRunWords];  // its first bytes, and which of them it has
    const Run* next;                 // the run after the value that follows it
    const char* words_end;           // up to where it is compared as words (never: the text's start)
    std::uint32_t from, size;        // where the template has its bytes (the crossing run: nowhere)
    std::uint32_t keys;              // the object's keys up to the value after the run
    ValueStart value;                // kString, kDigit (any number), kObject (any container), kNone ('}')
    bool crossing;                   // the run to the next object; else the following run, the '}'
  };
  [[gnu::noinline]] void build_runs(std::ptrdiff_t depth) {
    const Key* keys = templates_[depth];
    const std::uint32_t n = template_size_[depth], close = template_close_[depth];
    std::uint32_t from = keys[0].at - 1, count = 0;
    // A run of `size` bytes, the template's from `at` on (or elsewhere, at `bytes`, with `room`
    // bytes there).
    auto add = [&](std::uint32_t at, const char* bytes, std::size_t room, std::uint32_t size, std::uint32_t keys_before,
                   ValueStart value) {
      Run& r = runs_[count];
      r.from = at;
      r.size = size;
      r.keys = keys_before;
      r.next = runs_ + ++count;
      r.value = value;
      r.crossing = false;
      // Short runs in a text no shorter than their words.
      r.words_end = size <= kRunBytes && n_ >= kRunBytes ? s_ + n_ - kRunBytes : s_;
      // Bytes past the run are masked off.
      if (room >= kRunBytes) {
        std::memcpy(r.head, bytes, kRunBytes);
      } else {
        std::memset(r.head, 0, sizeof r.head);
        std::memcpy(r.head, bytes, std::min<std::size_t>(size, room));
      }
      std::memcpy(r.mask, kRunMasks[std::min(size, kRunBytes)].data(), sizeof r.mask);
    };
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t value = keys[i].at + keys[i].size + 2;
      ValueStart kind = kValueStart[static_cast<unsigned char>(s_[value])];
      if (kind >= kTrue) continue;
      if (kind == kMinus || kind == kZero) kind = kDigit;
      if (kind == kArray) kind = kObject;
      add(from, s_ + from, n_ - from, value + (kind == kString ? 1 : 0) - from, i + 1, kind);
      if (kind == kObject) {
        run_count_ = count;
        runs_depth_ = depth;
        return;
      }
      from = i + 1 < n ? keys[i + 1].at - 2 : close;  // the comma or '}' after it
    }
    const Run& first = runs_[0];
    if (count > 0 && close - from + 3 + first.size <= kRunBytes) {
      // The last run's bytes, "},{", the first run's (its head: it is that short).
      char crossing[2 * kRunBytes + 3] = {};
      if (n_ - from >= kRunBytes)
        std::memcpy(crossing, s_ + from, kRunBytes);
      else
        std::memcpy(crossing, s_ + from, close - from);
      std::memcpy(crossing + (close - from), "},{", 3);
      std::memcpy(crossing + (close - from) + 3, first.head, kRunBytes);
      const std::uint32_t at = count;
      add(0, crossing, kRunBytes, close - from + 3 + first.size, first.keys, first.value);
      runs_[at].crossing = true;
      runs_[at].next = runs_ + 1;
    }
    add(from, s_ + from, n_ - from, close - from, n, kNone);
    run_count_ = count;
    runs_depth_ = depth;
  }

  // Whether the text at c goes on with run r.
  bool continues(const char* c, const Run& r, const char* end) const {
    if (std::endian::native == std::endian::little && c <= r.words_end) {
      // Three loads into registers (an array would go through the stack).
      std::uint64_t w0, w1, w2;
      std::memcpy(&w0, c, 8);
      std::memcpy(&w1, c + 8, 8);
      std::memcpy(&w2, c + 16, 8);
      static_assert(kRunWords == 3);
      return (((w0 ^ r.head[0]) & r.mask[0]) | ((w1 ^ r.head[1]) & r.mask[1]) | ((w2 ^ r.head[2]) & r.mask[2])) == 0;
    }
    return !r.crossing && same_bytes(c, s_ + r.from, r.size, end);
  }

  // Where a replay hands the object back to the grammar.
  enum class Resume { refused, first_key, value, after_value };

  // Reads an object that opens like the replayable template of its depth (at just past its '{',
  // key_count its first key's index): the runs are compared as bytes, the numbers and strings
  // between them read. Where the object departs from the template, at and key_count are left
  // where the grammar takes over (its keys so far are the template's: it is still following).
  // An object that ends where its template did and is followed by another object in the same
  // array goes on with that one: the same depth and keys open, so the same checks at its opening.
  // Only an array's objects may follow one another (elsewhere the crossing run is passed by).
  template <bool InArray>
  Resume replay(const char*& at, std::uint32_t& key_count, const char* end, std::ptrdiff_t depth) {
    if (runs_depth_ != depth) build_runs(depth);
    const char* c = at;
    const Run* const runs = runs_;
    const Run* r = runs;
    auto leave = [&](Resume resume, std::uint32_t keys) {
      at = c;
      key_count += keys;
      return resume;
    };
    for (;;) {
      const Run* run = r;
      if constexpr (!InArray) run += run->crossing;
      if (!continues(c, *run, end) && !(run->crossing && continues(c, *++run, end)))
        return r == runs ? leave(Resume::first_key, 0) : leave(Resume::after_value, r[-1].keys);
      c += run->size;
      if (run->value == kString) {
        c = past_string(c - 1);
        if (!c) return Resume::refused;
      } else if (run->value == kDigit) {
        if (static_cast<unsigned char>(*c - '1') < 9) {
          // A positive number, the usual kind: its digits, at most 18.
          const char* const start = c;
          do ++c;
          while (static_cast<unsigned char>(*c - '0') < 10);
          if (c - start > 18) return Resume::refused;
        } else {
          if (*c != '-' && *c != '0') return leave(Resume::value, run->keys);
          c = past_number(c);
          if (!c) return Resume::refused;
        }
      } else if (run->value == kNone) {
        // The template's '}': the next object of the array, if one follows (not an empty one).
        // A '}' may end the text; a ',' or '{' may not.
        if (InArray && c[0] == '}' && c + 1 != end && c[1] == ',' && c[2] == '{' && c[3] != '}') {
          c += 3;
          r = runs;
          continue;
        }
        return leave(Resume::after_value, run->keys);
      } else {
        return leave(Resume::value, run->keys);
      }
      r = run->next;
    }
  }

  // Every read below stays inside the text: it ends in '}' (checked first), so a byte that is
  // not the last is followed by another, and only a closer can be the last. The hot state sits
  // in a few locals; the innermost container's in its frame.
  bool grammar() {
    const char* c = s_;  // the next byte
    const char* const end = s_ + n_;
    Frame* top = frames_;  // the innermost open container; frames_[0] stands for none
    top->closer = 0;
    std::uint32_t key_count = 0;

    // The key that starts at c and its colon; c moves to the value. A repeated key keeps only
    // one entry when parsed: a key whose hash bit is already set is compared with the others.
    auto key = [&]() __attribute__((always_inline)) {
      if (top->following) {
        const auto depth = top - frames_;
        const std::uint32_t i = key_count - top->key_first;
        if (i < template_size_[depth]) {
          const Key k = templates_[depth][i];
          if (same_bytes(c, s_ + k.at - 1, k.size + 3, end)) {
            c += k.size + 3;
            ++key_count;
            return true;
          }
        }
        stop_following(*top, key_count);
      }
      if (*c != '"') return false;
      const auto at = static_cast<std::uint32_t>(c + 1 - s_);
      c = past_string(c);
      if (!c) return false;
      const Key k{at, static_cast<std::uint32_t>(c - 1 - s_) - at};
      const std::uint64_t bit = key_bit(k);
      if ((top->hashes & bit) && repeated(k, top->key_first, key_count)) return false;
      if (key_count - top->key_first == kMaxKeys) return false;
      top->hashes |= bit;
      keys_[key_count++] = k;
      if (*c != ':') return false;
      ++c;
      return true;
    };

    for (;;) {
      // A value starts at c.
      switch (kValueStart[static_cast<unsigned char>(*c)]) {
        default:
          __builtin_unreachable();
        case kNone:
          return false;
        case kString:
          c = past_string(c);
          if (!c) return false;
          break;
        case kObject:
        case kArray: {
          const char inner = *c == '{' ? '}' : ']';
          if (c[1] == inner) {
            c += 2;
            if (top == frames_) return c == end;
            if (c == end) return false;
            break;
          }
          // Values nested deeper than kMaxDepth are refused (only empty containers sit there);
          // so are objects opening with many keys open already (each may add kMaxKeys).
          if (top == frames_ + kMaxDepth || key_count > kMaxOpenKeys - kMaxKeys) return false;
          ++top;
          const auto depth = top - frames_;
          const bool object = inner == '}';
          *top = {0, key_count, inner, object && template_size_[depth] != 0, false};
          ++c;
          if (!object) continue;
          if (replayable_[depth]) {
            const bool in_array = top[-1].closer == ']';
            switch (in_array ? replay<true>(c, key_count, end, depth) : replay<false>(c, key_count, end, depth)) {
              case Resume::refused:
                return false;
              case Resume::first_key:
                break;
              case Resume::value:
                continue;
              case Resume::after_value:
                goto after_value;
            }
          }
          if (!key()) return false;
          continue;
        }
        case kMinus:
        case kDigit:
        case kZero:
          c = past_number(c);
          if (!c) return false;
          break;
        case kTrue:
          if (end - c <= 4 || std::memcmp(c, "true", 4) != 0) return false;
          c += 4;
          break;
        case kFalse:
          if (end - c <= 5 || std::memcmp(c, "false", 5) != 0) return false;
          c += 5;
          break;
        case kNull:
          if (end - c <= 4 || std::memcmp(c, "null", 4) != 0) return false;
          c += 4;
          break;
      }
    // Past a value (not the text's last byte): a comma, or the innermost container's closer.
    after_value:
      for (;;) {
        if (*c == ',') {
          ++c;
          if (top->closer == '}' && !key()) return false;
          break;
        }
        if (*c != top->closer) return false;
        ++c;
        if (top->closer == '}' && !top->following) keep_template(*top, key_count, static_cast<std::uint32_t>(c - 1 - s_));
        key_count = top->key_first;  // an object's keys leave with it
        --top;
        if (top == frames_) return c == end;
        if (c == end) return false;
      }
    }
  }

  const char* s_;
  std::size_t n_;
  Classify classify_;
  std::size_t blocks_;
  std::size_t done_ = 0;   // blocks classified so far
  std::size_t first_ = 0;  // the batch's first block
  std::size_t count_ = 0;  // its blocks
  const char* batch_ = nullptr;  // the batch's first byte
  std::size_t batch_size_ = 0;   // and its bytes (the last partial block counted whole)
  bool escape_carry_ = false;
  std::size_t utf8_end_ = 0;  // end of the last non-ASCII character checked
  // The templates (keys, and for a replay where the object closed) by depth.
  std::uint8_t template_size_[kMaxDepth + 1] = {};
  bool replayable_[kMaxDepth + 1] = {};
  std::uint32_t template_close_[kMaxDepth + 1];
  // The runs of one depth's template, built at its first replay.
  std::ptrdiff_t runs_depth_ = -1;
  std::uint32_t run_count_ = 0;
  // Left uninitialised: only what the passes wrote is read.
  Masks m_;
  char tail_[kBlock];
  Frame frames_[kMaxDepth + 1];
  Key keys_[kMaxOpenKeys];
  Key templates_[kMaxDepth + 1][kTemplateKeys];
  Run runs_[kTemplateKeys + 2];
};

Classify classify_for(compact_json::Path path) {
#if defined(__x86_64__)
  if (path == compact_json::Path::avx2 && compact_json::has_path(path)) return classify_avx2;
  if (path != compact_json::Path::portable) return classify_sse2;
#else
  (void)path;
#endif
  return classify_portable;
}

}  // namespace

bool is_compact_json_object(std::string_view text) {
  static const Classify best = classify_for(compact_json::Path::avx2);
  return Scan(text, best).run();
}

namespace compact_json {

bool has_path(Path path) {
#if defined(__x86_64__)
  if (path == Path::avx2) {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
  }
  return true;
#else
  return path == Path::portable;
#endif
}

bool is_compact_object(std::string_view text, Path path) { return Scan(text, classify_for(path)).run(); }

}  // namespace compact_json
}  // namespace qv::gateway
