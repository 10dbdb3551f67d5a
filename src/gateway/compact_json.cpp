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
unsigned classify_sse2(const char* p, std::size_t blocks, Masks& m, std::size_t into) {
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), below = _mm_set1_epi8(0x1F);
  __m128i low = _mm_setzero_si128();
  std::uint64_t any_backslash = 0, any_high = 0;
  for (std::size_t b = into; b < into + blocks; ++b, p += kBlock) {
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
  __m256i low = _mm256_setzero_si256();
  std::uint64_t any_backslash = 0, any_high = 0;
  for (std::size_t b = into; b < into + blocks; ++b, p += kBlock) {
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

// Whether the len bytes at a are those at b, an earlier place in the same text that ends at end.
// Keys are short: up to 16 bytes are compared as two words (b + 16 stays inside when a + 16 does).
inline bool same_bytes(const char* a, const char* b, std::size_t len, const char* end) {
  const auto room = static_cast<std::size_t>(end - a);
  if constexpr (std::endian::native == std::endian::little) {
    auto word = [](const char* p) {
      std::uint64_t w;
      std::memcpy(&w, p, sizeof w);
      return w;
    };
    // Shifting left drops the bytes past len (the high ones).
    if (len <= 8 && room >= 8) return ((word(a) ^ word(b)) << (64 - 8 * len)) == 0;
    if (len <= 16 && room >= 16)
      return ((word(a) ^ word(b)) | ((word(a + 8) ^ word(b + 8)) << (128 - 8 * len))) == 0;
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
  }

  // An object that read its own keys closes: they become the template of its depth.
  void keep_template(const Frame& f, std::uint32_t key_count) {
    const auto depth = &f - frames_;
    const std::uint32_t n = std::min(key_count - f.key_first, kTemplateKeys);
    std::copy_n(keys_ + f.key_first, n, templates_[depth]);
    template_size_[depth] = static_cast<std::uint8_t>(n);
  }

  // Every read below stays inside the text: it ends in '}' (checked first), so a byte that is
  // not the last is followed by another, and only a closer can be the last. The hot state sits
  // in a few locals; the innermost container's in its frame.
  bool grammar() {
    const char* c = s_;  // the next byte
    const char* const end = s_ + n_;
    Frame* top = frames_;  // the innermost open container; frames_[0] stands for none
    std::uint32_t key_count = 0;

    // The string that opens at c; c moves past it. It ends at the next quote that no backslash
    // escapes (the grammar's own bytes hold no backslash, so the opening one is not escaped).
    auto skip_string = [&]() __attribute__((always_inline)) {
      const auto at = static_cast<std::size_t>(c + 1 - batch_);
      if (at < batch_size_) {
        if (const std::uint64_t w = m_.quote[at / kBlock] >> (at % kBlock)) {
          c += 2 + std::countr_zero(w);
          return true;
        }
      }
      const char* close = next_quote(static_cast<std::size_t>(c + 1 - s_));
      if (!close) return false;
      c = close + 1;
      return true;
    };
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
      if (!skip_string()) return false;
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
          if (!skip_string()) return false;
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
          const bool object = inner == '}';
          *top = {0, key_count, inner, object && template_size_[top - frames_] != 0};
          ++c;
          if (object && !key()) return false;
          continue;
        }
        case kMinus:
          if (c[1] < '1' || c[1] > '9') return false;  // -0 is written back as 0
          [[fallthrough]];
        case kDigit: {
          const char* const start = c;
          do ++c;
          while (static_cast<unsigned char>(*c - '0') < 10);
          // Fractions and exponents are written back in another form (what follows the
          // digits is refused below); so are integers past 64 bits.
          if (c - start > 18) return false;
          break;
        }
        case kZero:
          ++c;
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
      for (;;) {
        if (*c == ',') {
          ++c;
          if (top->closer == '}' && !key()) return false;
          break;
        }
        if (*c != top->closer) return false;
        ++c;
        if (top->closer == '}' && !top->following) keep_template(*top, key_count);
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
  std::uint8_t template_size_[kMaxDepth + 1] = {};
  // Left uninitialised: only what the passes wrote is read.
  Masks m_;
  char tail_[kBlock];
  Frame frames_[kMaxDepth + 1];
  Key keys_[kMaxOpenKeys];
  Key templates_[kMaxDepth + 1][kTemplateKeys];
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
