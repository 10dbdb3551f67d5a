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
// byte by byte without recursion; a string is skipped by taking the next two unescaped quotes
// from the masks, so its bytes are never looked at again. The grammar pass reads the masks as
// a stream and classifies the next batch of blocks when it runs out.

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

  // Classifies the next batch of blocks; false when one of its bytes rules the text out.
  bool classify_batch() {
    first_ = done_;
    count_ = std::min(kBatch, blocks_ - done_);
    at_ = 0;
    base_ = first_ * kBlock;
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

  // Whether the key k is one of keys_[first, count) (its hash matched one of theirs).
  [[gnu::noinline]] bool repeated(const char* k, std::uint32_t size, std::uint32_t first, std::uint32_t count) const {
    for (std::uint32_t i = first; i < count; ++i)
      if (keys_[i].size == size && std::memcmp(keys_[i].p, k, size) == 0) return true;
    return false;
  }

  // The quote stream's slow step, when the current block holds fewer than two quotes: the
  // string's opening quote (which must sit at `open`) and its closing one, moving through the
  // blocks and classifying further batches as needed. False when no quote is left or a batch
  // rules the text out.
  [[gnu::noinline]] bool string_end(std::size_t open, std::size_t& close) {
    for (int wanted = 2; wanted > 0; --wanted) {
      while (quotes_ == 0) {
        if (++at_ == count_) {
          if (done_ == blocks_ || !classify_batch()) return false;
        } else {
          base_ += kBlock;
        }
        quotes_ = m_.quote[at_];
      }
      close = base_ + static_cast<unsigned>(std::countr_zero(quotes_));
      quotes_ &= quotes_ - 1;
      if (wanted == 2 && close != open) return false;
    }
    return true;
  }

  // Every read below stays inside the text: it ends in '}' (checked first), so a byte that is
  // not the last is followed by another, and only a closer can be the last. The hot state sits
  // in a few locals; the innermost container's in its frame.
  bool grammar() {
    const char* c = s_;  // the next byte
    Frame* top = frames_;  // the innermost open container; frames_[0] stands for none
    std::uint32_t key_count = 0;
    // The quote stream: the current block's quotes not taken yet, and the block's first byte.
    std::uint64_t quotes = m_.quote[0];
    const char* quote_base = s_;

    // The string that starts at c; c moves past it. Only quotes end a string, and every quote
    // before c has been taken by the strings before it (the grammar's own bytes hold none), so
    // the next two quotes are this string's.
    auto skip_string = [&](const char*& close) __attribute__((always_inline)) {
      if (quotes & (quotes - 1)) {
        quotes &= quotes - 1;
        close = quote_base + static_cast<unsigned>(std::countr_zero(quotes));
        quotes &= quotes - 1;
      } else if (quotes && at_ + 1 < count_ && m_.quote[at_ + 1]) {
        // The string runs into the next block of the batch (the usual way to cross one).
        quote_base += kBlock;
        base_ += kBlock;
        quotes = m_.quote[++at_];
        close = quote_base + static_cast<unsigned>(std::countr_zero(quotes));
        quotes &= quotes - 1;
      } else {
        quotes_ = quotes;
        std::size_t at;
        if (!string_end(static_cast<std::size_t>(c - s_), at)) return false;
        close = s_ + at;
        quotes = quotes_;
        quote_base = s_ + base_;
      }
      c = close + 1;
      return true;
    };
    // The key that starts at c and its colon; c moves to the value. A repeated key keeps only
    // one entry when parsed: a key whose hash bit is already set is compared with the others.
    auto key = [&]() __attribute__((always_inline)) {
      const char* const k = c + 1;
      const char* close;
      if (*c != '"' || !skip_string(close)) return false;
      const auto size = static_cast<std::uint32_t>(close - k);
      const std::uint64_t bit = std::uint64_t{1} << ((size * 4 + static_cast<unsigned char>(close[-1])) & 63);
      if ((top->hashes & bit) && repeated(k, size, top->key_first, key_count)) return false;
      if (key_count - top->key_first == kMaxKeys) return false;
      top->hashes |= bit;
      keys_[key_count++] = {k, size};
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
        case kString: {
          const char* close;
          if (!skip_string(close)) return false;
          break;
        }
        case kObject:
        case kArray: {
          const char inner = *c == '{' ? '}' : ']';
          if (c[1] == inner) {
            c += 2;
            if (top == frames_) return c == s_ + n_;
            if (c == s_ + n_) return false;
            break;
          }
          // Values nested deeper than kMaxDepth are refused (only empty containers sit there);
          // so are objects opening with many keys open already (each may add kMaxKeys).
          if (top == frames_ + kMaxDepth || key_count > kMaxOpenKeys - kMaxKeys) return false;
          ++top;
          *top = {0, key_count, inner};
          ++c;
          if (inner == '}' && !key()) return false;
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
          if (s_ + n_ - c <= 4 || std::memcmp(c, "true", 4) != 0) return false;
          c += 4;
          break;
        case kFalse:
          if (s_ + n_ - c <= 5 || std::memcmp(c, "false", 5) != 0) return false;
          c += 5;
          break;
        case kNull:
          if (s_ + n_ - c <= 4 || std::memcmp(c, "null", 4) != 0) return false;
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
        key_count = top->key_first;  // an object's keys leave with it
        --top;
        if (top == frames_) return c == s_ + n_;
        if (c == s_ + n_) return false;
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
  // The quote stream's block: at_ of the batch, starting at byte base_, and its quotes not
  // taken yet (while string_end runs).
  std::size_t at_ = 0;
  std::size_t base_ = 0;
  std::uint64_t quotes_ = 0;
  bool escape_carry_ = false;
  std::size_t utf8_end_ = 0;  // end of the last non-ASCII character checked
  // Left uninitialised: only what the passes wrote is read.
  Masks m_;
  char tail_[kBlock];
  struct Frame {
    std::uint64_t hashes;  // a bit for each key hash seen
    std::uint32_t key_first;  // where the object's keys start in keys_
    char closer;
  } frames_[kMaxDepth + 1];
  struct Key {
    const char* p;
    std::uint32_t size;
  } keys_[kMaxOpenKeys];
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
