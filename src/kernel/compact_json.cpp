#include "kernel/compact_json.hpp"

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

// A walk of the grammar, byte by byte without recursion, over text classified as it goes. A
// string that ends within 32 bytes and holds nothing but plain ASCII ends at its first quote.
// Others end at the next quote that the classification of their blocks holds: 64 bytes at a
// time into bit masks (quotes, backslashes, non-ASCII bytes), rejecting at once what no compact
// text holds (a control byte, a backslash before anything but " \ b f n r t, ill-formed UTF-8).
// The keys of an object that repeats the previous object's keys are compared as bytes with them.
// Objects of an array that repeat the one before but in value strings and number digits are
// compared with it whole and passed over, neither walked nor classified.

namespace qv {
namespace {

constexpr std::size_t kBlock = 64;  // bytes per mask word
constexpr std::size_t kBatch = 64;  // blocks classified at once, at most (4 KiB of text)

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

// Objects of an array mostly repeat the one before them but for the contents of some strings
// and the digits of some numbers. Where an object's bytes differ from those of the one before it
// (read and found compact), a byte of one kind must stand: inside a value string printable ASCII
// but a quote or backslash (so the text's characters and escapes stay those checked), in a number
// a digit, one of 1-9 for the first digit of a longer or negative number. Such an object has its
// strings, keys and numbers at the same places and of the same sizes: it is compact too, with no
// repeated key. Places are bits, byte i of the object bit i.
struct EchoPlaces {
  std::uint64_t all;   // the object's bytes (at most 64, its comma included)
  std::uint64_t text;  // inside value strings
  std::uint64_t any;   // those and the numbers' digits
  std::uint64_t zero;  // where a 0 may stand: in text, or a digit but the first of a longer or negative number
};

// 64 bytes of 0xFF, then 64 of 0: the 64 from 64 - n on have n of 0xFF.
constexpr std::array<std::uint8_t, 128> kFirstBytes = [] {
  std::array<std::uint8_t, 128> t{};
  for (unsigned i = 0; i < 64; ++i) t[i] = 0xFF;
  return t;
}();

// The eight bits of a byte as eight bytes of 0 or 0xFF (bit i to byte i).
constexpr std::array<std::uint64_t, 256> kBitBytes = [] {
  std::array<std::uint64_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b)
    for (unsigned i = 0; i < 8; ++i)
      if (b >> i & 1) t[b] |= std::uint64_t{0xFF} << (8 * i);
  return t;
}();

// What may stand in a value string.
constexpr std::array<bool, 256> kText = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Whether an object at p that differs from the one before it where `differ` has bits, which
// hold one of 1-9 where `digits` has them, repeats it as e allows.
inline bool echoes(const char* p, std::uint64_t differ, std::uint64_t digits, const EchoPlaces& e) {
  if (differ & ~e.any) return false;
  // A digit 1-9 may stand wherever bytes may differ; the others are looked at one by one.
  for (std::uint64_t odd = differ & ~digits; odd; odd &= odd - 1) {
    const int i = std::countr_zero(odd);
    const auto c = static_cast<unsigned char>(p[i]);
    const std::uint64_t places = c == '0' ? e.zero : kText[c] ? e.text : 0;
    if (!(places >> i & 1)) return false;
  }
  return true;
}

// The low n bits of a word, for 0..64.
constexpr std::array<std::uint64_t, 65> kLowBits = [] {
  std::array<std::uint64_t, 65> t{};
  for (unsigned n = 0; n < 64; ++n) t[n] = (std::uint64_t{1} << n) - 1;
  t[64] = ~std::uint64_t{0};
  return t;
}();

// Quotes, backslashes, bytes of 0x80 and above, digits and colons among 64 bytes.
struct Window {
  std::uint64_t quote, backslash, high, digit, colon;
};
// The window at p (64 bytes readable).
using WindowOf = Window (*)(const char* p);
// Past the objects of len bytes (at most 64) from p on, up to last, that repeat the one before
// them as e allows; reads up to 64 bytes from each.
using EchoRun = const char* (*)(const char* p, const char* last, std::size_t len, const EchoPlaces& e);

// Bit i for each byte i of the word w that is one of 1-9 (or 0-9).
constexpr std::uint64_t digit_bytes(std::uint64_t w, char from) {
  const std::uint64_t v = w & kLow7;  // adding to it carries into no other byte
  return gather_high((v + kOnes * static_cast<unsigned char>(0x80 - from)) & ~(v + kOnes * (0x80 - '9' - 1)) & ~w &
                     kHighBits);
}

Window window_portable(const char* p) {
  Window w{};
  for (unsigned k = 0; k < kBlock / 8; ++k) {
    std::uint64_t x;
    std::memcpy(&x, p + 8 * k, sizeof x);
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
    w.quote |= gather_high(zero_bytes(x ^ (kOnes * '"'))) << (8 * k);
    w.backslash |= gather_high(zero_bytes(x ^ (kOnes * '\\'))) << (8 * k);
    w.high |= gather_high(x & kHighBits) << (8 * k);
    w.digit |= digit_bytes(x, '0') << (8 * k);
    w.colon |= gather_high(zero_bytes(x ^ (kOnes * ':'))) << (8 * k);
  }
  return w;
}

// Whether the object at p repeats the len bytes at q as e allows (both readable in words of 8).
inline bool echoes_words(const char* p, const char* q, std::size_t len, const EchoPlaces& e) {
  std::uint64_t differ = 0, digits = 0;
  for (std::size_t k = 0; k < len; k += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, p + k, sizeof x);
    std::memcpy(&y, q + k, sizeof y);
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x), y = __builtin_bswap64(y);
    differ |= gather_high(~zero_bytes(x ^ y) & kHighBits) << k;
    digits |= digit_bytes(x, '1') << k;
  }
  return echoes(p, differ & e.all, digits, e);
}

const char* echo_portable(const char* p, const char* last, std::size_t len, const EchoPlaces& e) {
  while (p <= last && echoes_words(p, p - len, len, e)) p += len;
  return p;
}

// Which of the 64 bytes at p equal those at q, and those at q - 1; which hold one of 1-9.
struct Likeness {
  std::uint64_t same, same_before, digits;
};

Likeness likeness_words(const char* p, const char* q) {
  Likeness l{};
  for (unsigned k = 0; k < 64; k += 8) {
    std::uint64_t x, y, z;
    std::memcpy(&x, p + k, sizeof x);
    std::memcpy(&y, q + k, sizeof y);
    std::memcpy(&z, q - 1 + k, sizeof z);
    if constexpr (std::endian::native == std::endian::big)
      x = __builtin_bswap64(x), y = __builtin_bswap64(y), z = __builtin_bswap64(z);
    l.same |= gather_high(zero_bytes(x ^ y)) << k;
    l.same_before |= gather_high(zero_bytes(x ^ z)) << k;
    l.digits |= digit_bytes(x, '1') << k;
  }
  return l;
}

#if defined(__x86_64__)
Likeness likeness_sse2(const char* p, const char* q) {
  const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80 - '1')), below = _mm_set1_epi8(static_cast<char>(0x80 + 9));
  Likeness l{};
  for (unsigned k = 0; k < 64; k += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
    auto bits = [&](__m128i m) { return std::uint64_t(unsigned(_mm_movemask_epi8(m))) << k; };
    l.same |= bits(_mm_cmpeq_epi8(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + k))));
    l.same_before |= bits(_mm_cmpeq_epi8(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(q - 1 + k))));
    l.digits |= bits(_mm_cmpgt_epi8(below, _mm_add_epi8(x, bias)));
  }
  return l;
}
#endif

// Counters grow: an object one byte longer than the len bytes before it (at p - len, read and
// found compact) may repeat them but for one number that has one more digit, at its front, the
// bytes after it one place further on. Then e becomes the places of that object, len its size.
bool grows_a_digit(const char* p, std::size_t& len, EchoPlaces& e, bool sse2) {
  const char* const q = p - len;
  const std::uint64_t digits = e.any & ~e.text;
  std::uint64_t starts = digits & ~(digits << 1);
  if (!starts) return false;
#if defined(__x86_64__)
  const Likeness l = sse2 ? likeness_sse2(p, q) : likeness_words(p, q);
#else
  (void)sse2;
  const Likeness l = likeness_words(p, q);
#endif
  for (; starts; starts &= starts - 1) {
    const int k = std::countr_zero(starts);
    // Its digits, and its sign: at most 18 bytes once grown.
    if (std::countr_one(digits >> k) + (q[k - 1] == '-') >= 18) continue;
    const std::uint64_t below = kLowBits[k], at = std::uint64_t{1} << k;
    auto spread = [&](std::uint64_t m) { return (m & below) | (m & ~below) << 1; };
    EchoPlaces g;
    g.all = kLowBits[len + 1];
    g.text = spread(e.text);
    g.any = spread(e.any) | at;
    g.zero = (spread(e.zero) | at << 1) & ~at;  // the new first digit is one of 1-9, the old one no longer first
    // Byte k is the new digit: it differs (and must be one of 1-9).
    const std::uint64_t same = (l.same & below) | (l.same_before & ~below & ~at);
    if (echoes(p, ~same & g.all, l.digits, g)) {
      len += 1;
      e = g;
      return true;
    }
  }
  return false;
}

#if defined(__x86_64__)
Window window_sse2(const char* p) {
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i below_zero = _mm_set1_epi8('0' - 1), past_nine = _mm_set1_epi8('9' + 1);
  Window w{};
  for (unsigned k = 0; k < 4; ++k) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    auto bits = [&](__m128i m) { return std::uint64_t(unsigned(_mm_movemask_epi8(m))) << (16 * k); };
    w.quote |= bits(_mm_cmpeq_epi8(x, quote));
    w.backslash |= bits(_mm_cmpeq_epi8(x, backslash));
    w.high |= bits(x);
    w.digit |= bits(_mm_and_si128(_mm_cmpgt_epi8(x, below_zero), _mm_cmpgt_epi8(past_nine, x)));
    w.colon |= bits(_mm_cmpeq_epi8(x, _mm_set1_epi8(':')));
  }
  return w;
}

// 1-9 moved to the bottom of the signed range: the bytes below -119 after adding 0x4F.
constexpr char kNonzeroBias = static_cast<char>(0x80 - '1');
constexpr char kNonzeroBelow = static_cast<char>(0x80 + 9);

// The vector paths first screen an object: a byte that differs where it must stay, or differs
// and is not one of 1-9, is looked at closer (most objects have none).
inline __m128i load16(const void* at) { return _mm_loadu_si128(static_cast<const __m128i*>(at)); }

const char* echo_sse2(const char* p, const char* last, std::size_t len, const EchoPlaces& e) {
  const __m128i bias = _mm_set1_epi8(kNonzeroBias), below = _mm_set1_epi8(kNonzeroBelow);
  // A byte each: 0xFF where the object's bytes must stay, and for its bytes.
  alignas(16) std::uint8_t kept_bytes[64];
  const std::uint64_t kept = e.all & ~e.any;
  for (std::size_t k = 0; k < ((len + 15) & ~std::size_t{15}); k += 8) {
    const std::uint64_t bytes = kBitBytes[kept >> k & 0xFF];
    std::memcpy(kept_bytes + k, &bytes, sizeof bytes);
  }
  const std::uint8_t* const within = kFirstBytes.data() + 64 - len;
  for (; p <= last; p += len) {
    __m128i closer = _mm_setzero_si128();
    for (std::size_t k = 0; k < len; k += 16) {
      const __m128i x = load16(p + k);
      const __m128i nonzero = _mm_cmpgt_epi8(below, _mm_add_epi8(x, bias));
      const __m128i unlike = _mm_or_si128(load16(kept_bytes + k), _mm_andnot_si128(nonzero, load16(within + k)));
      closer = _mm_or_si128(closer, _mm_andnot_si128(_mm_cmpeq_epi8(x, load16(p - len + k)), unlike));
    }
    if (!_mm_movemask_epi8(closer)) continue;
    std::uint64_t equal = 0, digits = 0;
    for (std::size_t k = 0; k < len; k += 16) {
      const __m128i x = load16(p + k);
      equal |= std::uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(x, load16(p - len + k))))) << k;
      digits |= std::uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpgt_epi8(below, _mm_add_epi8(x, bias))))) << k;
    }
    if (!echoes(p, ~equal & e.all, digits, e)) break;
  }
  return p;
}

__attribute__((target("avx2"))) Window window_avx2(const char* p) {
  const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\'), colon = _mm256_set1_epi8(':');
  const __m256i below_zero = _mm256_set1_epi8('0' - 1), past_nine = _mm256_set1_epi8('9' + 1);
  const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  auto bits = [](__m256i lo, __m256i hi) __attribute__((target("avx2"))) {
    return std::uint64_t(unsigned(_mm256_movemask_epi8(lo))) | std::uint64_t(unsigned(_mm256_movemask_epi8(hi))) << 32;
  };
  auto digit = [&](__m256i x) __attribute__((target("avx2"))) {
    return _mm256_and_si256(_mm256_cmpgt_epi8(x, below_zero), _mm256_cmpgt_epi8(past_nine, x));
  };
  return {bits(_mm256_cmpeq_epi8(x0, quote), _mm256_cmpeq_epi8(x1, quote)),
          bits(_mm256_cmpeq_epi8(x0, backslash), _mm256_cmpeq_epi8(x1, backslash)), bits(x0, x1),
          bits(digit(x0), digit(x1)), bits(_mm256_cmpeq_epi8(x0, colon), _mm256_cmpeq_epi8(x1, colon))};
}

__attribute__((target("avx2"))) inline __m256i load(const void* at) {
  return _mm256_loadu_si256(static_cast<const __m256i*>(at));
}

// The 32 bits as 32 bytes of 0 or 0xFF.
__attribute__((target("avx2"))) inline __m256i bit_bytes(std::uint32_t bits) {
  const __m256i spread = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(bits)),
                                             _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2,
                                                              2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
  const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ULL));
  return _mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), bit);
}

// Objects of more than 32 bytes (Wide) take two compares each.
template <bool Wide>
__attribute__((target("avx2"))) const char* echo_avx2_run(const char* p, const char* last, std::size_t len,
                                                          const EchoPlaces& e) {
  const __m256i bias = _mm256_set1_epi8(kNonzeroBias), below = _mm256_set1_epi8(kNonzeroBelow);
  // A byte each: 0xFF where the object's bytes must stay, and for its bytes.
  const std::uint64_t kept = e.all & ~e.any;
  const __m256i kept0 = bit_bytes(static_cast<std::uint32_t>(kept)), kept1 = bit_bytes(static_cast<std::uint32_t>(kept >> 32));
  const __m256i within0 = load(kFirstBytes.data() + 64 - len), within1 = load(kFirstBytes.data() + 96 - len);
  auto closer = [&](const char* x_at, const char* y_at, __m256i kept, __m256i within) __attribute__((target("avx2"))) {
    const __m256i x = load(x_at);
    const __m256i nonzero = _mm256_cmpgt_epi8(below, _mm256_add_epi8(x, bias));
    return _mm256_andnot_si256(_mm256_cmpeq_epi8(x, load(y_at)), _mm256_or_si256(kept, _mm256_andnot_si256(nonzero, within)));
  };
  for (; p <= last; p += len) {
    const char* const q = p - len;
    __m256i look = closer(p, q, kept0, within0);
    if constexpr (Wide) look = _mm256_or_si256(look, closer(p + 32, q + 32, kept1, within1));
    if (_mm256_testz_si256(look, look)) continue;
    const __m256i x0 = load(p), x1 = load(p + 32);
    const std::uint64_t equal =
        std::uint64_t(unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x0, load(q))))) |
        std::uint64_t(unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x1, load(q + 32))))) << 32;
    const std::uint64_t digits =
        std::uint64_t(unsigned(_mm256_movemask_epi8(_mm256_cmpgt_epi8(below, _mm256_add_epi8(x0, bias))))) |
        std::uint64_t(unsigned(_mm256_movemask_epi8(_mm256_cmpgt_epi8(below, _mm256_add_epi8(x1, bias))))) << 32;
    if (!echoes(p, ~equal & e.all, digits, e)) break;
  }
  return p;
}

__attribute__((target("avx2"))) const char* echo_avx2(const char* p, const char* last, std::size_t len,
                                                      const EchoPlaces& e) {
  return len > 32 ? echo_avx2_run<true>(p, last, len, e) : echo_avx2_run<false>(p, last, len, e);
}
#endif

// Where a string whose contents start at p ends, when it ends within 32 bytes and holds no
// backslash, control or non-ASCII byte before that: its closing quote. Else null, and it is read
// through the classified blocks. Most keys and many values are such strings; reading them so
// leaves their blocks unclassified. The 32 bytes read are p's, or the text's last ones.
inline const char* plain_string_end(std::uint32_t quotes, std::uint32_t odd, const char* p, std::size_t shift) {
  quotes >>= shift;
  odd >>= shift;
  if (!quotes || odd & ((quotes & -quotes) - 1)) return nullptr;
  return p + std::countr_zero(quotes);
}

inline const char* plain_string_end_words(const char* p, const char* end) {
  const char* const from = std::min(p, end - 32);
  std::uint32_t quotes = 0, odd = 0;
  for (unsigned k = 0; k < 4; ++k) {
    std::uint64_t w;
    std::memcpy(&w, from + 8 * k, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    quotes |= static_cast<std::uint32_t>(gather_high(zero_bytes(w ^ (kOnes * '"'))) << (8 * k));
    // A borrow may flag bytes above a control byte, never one alone.
    odd |= static_cast<std::uint32_t>(
        gather_high(zero_bytes(w ^ (kOnes * '\\')) | (((w - kOnes * 0x20) | w) & kHighBits)) << (8 * k));
  }
  return plain_string_end(quotes, odd, p, static_cast<std::size_t>(p - from));
}

#if defined(__x86_64__)
// Bit i of quotes: byte i of x is a quote; of odd: a backslash, control or non-ASCII byte (a
// signed compare below 0x20 takes both).
struct PlainBits {
  std::uint32_t quotes, odd;
};
inline PlainBits plain_bits(__m128i x) {
  return {unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')))),
          unsigned(_mm_movemask_epi8(
              _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\\')), _mm_cmpgt_epi8(_mm_set1_epi8(0x20), x))))};
}

inline const char* plain_string_end_sse2(const char* p, const char* end) {
  const char* const from = std::min(p, end - 32);
  const PlainBits lo = plain_bits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
  const PlainBits hi = plain_bits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16)));
  return plain_string_end(lo.quotes | hi.quotes << 16, lo.odd | hi.odd << 16, p, static_cast<std::size_t>(p - from));
}
#endif

// A path's ways of classifying blocks and of comparing objects.
struct Ways {
  Classify classify;
  WindowOf window;
  EchoRun echo;
  bool sse2;  // plain strings found sixteen bytes at a time
};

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
  Scan(std::string_view text, const Ways& ways)
      : s_(text.data()), n_(text.size()), ways_(ways), blocks_((text.size() + kBlock - 1) / kBlock) {}

  bool run() {
    if (n_ < 2 || s_[0] != '{' || s_[n_ - 1] != '}' || n_ > std::numeric_limits<std::uint32_t>::max()) return false;
    // Blocks are classified as strings reach them. Those holding no string the grammar reads may
    // stay unclassified: it checks every byte there.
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

  // Classifies a batch of blocks from `block` on, the one holding offset `at` that the grammar
  // has reached; false when one of their bytes rules the text out. Batches grow while they
  // follow one another. Blocks the grammar passed without reading a string (repeated objects
  // among them) are skipped: then the batch starts small again, and the bits before `at` are
  // dropped (those bytes were checked already, and an escape may have begun before them).
  bool classify_batch(std::size_t block, std::size_t at) {
    const bool skipped = block != done_;
    if (skipped) {
      escape_carry_ = false;
      grow_ = 1;
    }
    first_ = block;
    count_ = std::min(grow_, blocks_ - block);
    grow_ = std::min(2 * grow_, kBatch);
    batch_ = s_ + first_ * kBlock;
    batch_size_ = count_ * kBlock;
    const std::size_t whole = std::min(count_, n_ / kBlock - std::min(n_ / kBlock, first_));
    unsigned found = whole ? ways_.classify(s_ + first_ * kBlock, whole, m_, 0) : 0;
    if (whole < count_) {
      // The text's last, partial block, padded with blanks (which set no bit).
      const std::size_t from = (first_ + whole) * kBlock;
      std::memset(tail_, ' ', kBlock);
      std::memcpy(tail_, s_ + from, n_ - from);
      found |= ways_.classify(tail_, 1, m_, whole);
    }
    done_ = first_ + count_;
    if (skipped) {
      const std::uint64_t kept = ~std::uint64_t{0} << (at % kBlock);
      m_.quote[0] &= kept;
      m_.backslash[0] &= kept;
      m_.high[0] &= kept;
    }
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
  // out. Offsets only grow from one call to the next, so no block is needed again once passed.
  [[gnu::noinline]] const char* next_quote(std::size_t at) {
    for (;;) {
      const std::size_t block = at / kBlock;
      if (block >= blocks_) return nullptr;
      if (block >= first_ + count_ && !classify_batch(block, at)) return nullptr;
      if (const std::uint64_t w = m_.quote[block - first_] >> (at % kBlock)) return s_ + at + std::countr_zero(w);
      at = (block + 1) * kBlock;
    }
  }

  // Past the string that opens at c; null when the text is refused. It ends at the next quote
  // that no backslash escapes (the grammar's own bytes hold no backslash, so the opening one is
  // not escaped).
  [[gnu::always_inline]] const char* past_string(const char* c) {
#if defined(__x86_64__)
    // Most strings are short and plain: their quote is among the next 16 bytes, with no
    // backslash, control or non-ASCII byte before it.
    if (ways_.sse2 && s_ + n_ - c > 16) {
      const PlainBits bits = plain_bits(load16(c + 1));
      if (bits.quotes && !(bits.odd & (bits.quotes ^ (bits.quotes - 1)))) return c + 2 + std::countr_zero(bits.quotes);
    }
#endif
    const auto at = static_cast<std::size_t>(c + 1 - batch_);
    if (at < batch_size_) {
      const std::size_t block = at / kBlock;
      if (const std::uint64_t w = m_.quote[block] >> (at % kBlock)) return c + 2 + std::countr_zero(w);
      // Short strings often end in the next block.
      if (block + 1 < count_ && m_.quote[block + 1])
        return batch_ + (block + 1) * kBlock + std::countr_zero(m_.quote[block + 1]) + 1;
    }
    if (n_ >= 32) {
#if defined(__x86_64__)
      if (const char* close = ways_.sse2 ? plain_string_end_sse2(c + 1, s_ + n_) : plain_string_end_words(c + 1, s_ + n_))
        return close + 1;
#else
      if (const char* close = plain_string_end_words(c + 1, s_ + n_)) return close + 1;
#endif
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
    std::uint32_t open;       // the offset of an object's '{' (of objects replayed in a row, the first's)
    char closer;
    bool following;  // its keys so far are the template's first ones, not yet in keys_
    bool mixed;      // some of its keys in keys_ are the template's (at the template's places)
    bool echoing;    // an array whose last object read was followed by objects repeating it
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
    if (runs_depth_ == depth) runs_depth_ = kStale;
    if (other_depth_ == depth) other_depth_ = kStale;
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
  // The runs of a depth other than the last one replayed: the other kept ones, or new ones built
  // in their place.
  [[gnu::noinline]] void use_runs(std::ptrdiff_t depth) {
    if (runs_depth_ == kUnbuilt) {
      runs_ = runs_store_[0];
      other_runs_ = runs_store_[1];
    } else {
      std::swap(runs_, other_runs_);
      std::swap(runs_depth_, other_depth_);
    }
    if (runs_depth_ != depth) build_runs(depth);
  }
  [[gnu::noinline]] void build_runs(std::ptrdiff_t depth) {
    const Key* keys = templates_[depth];
    const std::uint32_t n = template_size_[depth], close = template_close_[depth];
    Run* const runs = runs_;
    std::uint32_t from = keys[0].at - 1, count = 0;
    // A run of `size` bytes, the template's from `at` on (or elsewhere, at `bytes`, with `room`
    // bytes there).
    auto add = [&](std::uint32_t at, const char* bytes, std::size_t room, std::uint32_t size, std::uint32_t keys_before,
                   ValueStart value) {
      Run& r = runs[count];
      r.from = at;
      r.size = size;
      r.keys = keys_before;
      r.next = runs + ++count;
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
        runs_depth_ = static_cast<std::int8_t>(depth);
        return;
      }
      from = i + 1 < n ? keys[i + 1].at - 2 : close;  // the comma or '}' after it
    }
    const Run& first = runs[0];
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
      runs[at].crossing = true;
      runs[at].next = runs + 1;
    }
    add(from, s_ + from, n_ - from, close - from, n, kNone);
    runs_depth_ = static_cast<std::int8_t>(depth);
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
    if (runs_depth_ != depth) use_runs(depth);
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

  // Past the objects from c + 1 on that repeat the array's object at `open` (read and found
  // compact up to c, its comma): each of the same size, and taken in turn as the one before the
  // next. c moves to the last one's comma; false when none repeats it. Objects are compared
  // where 64 bytes can be read from them and from their window.
  [[gnu::always_inline]] bool pass_echoes(std::uint32_t open, const char*& c, const char* end) const {
    const char* const from = s_ + open;
    const auto len = static_cast<std::size_t>(c + 1 - from);
    if (*c != ',' || len > 64 || end - c <= 64 || c[len - 1] != '}' || c[len] != ',') return false;
    const char* const past = echoes(from, c + 1, end);
    if (past == c + 1) return false;
    c = past - 1;
    return true;
  }

  // Where the objects from `next` on stop repeating the object at `open` (up to next, its
  // comma), by the places of its value strings and numbers.
  [[gnu::noinline]] const char* echoes(const char* open, const char* next, const char* end) const {
    auto len = static_cast<std::size_t>(next - open);
    EchoPlaces e;
    e.all = kLowBits[len];
    const Window w = ways_.window(open);
    std::uint64_t quotes = w.quote & e.all;
    std::uint64_t kept = w.high;  // places that must stay as they are
    if (const std::uint64_t backslashes = w.backslash & e.all) {
      // So do the escapes: their quotes end no string.
      std::uint64_t escaped = 0;
      for (std::uint64_t b = backslashes; b; b &= ~(std::uint64_t{3} << std::countr_zero(b)))
        escaped |= std::uint64_t{2} << std::countr_zero(b);
      quotes &= ~escaped;
      kept |= backslashes | escaped;
    }
    // Bit i of in_string: byte i is inside a string or opens it.
    std::uint64_t in_string = quotes ^ (quotes << 1);
    in_string ^= in_string << 2;
    in_string ^= in_string << 4;
    in_string ^= in_string << 8;
    in_string ^= in_string << 16;
    in_string ^= in_string << 32;
    // The contents of value strings (whose closing quote no colon follows); a key's stay, as they
    // keep the keys apart. A string opens at the quote before its closing one.
    std::uint64_t text = 0;
    for (std::uint64_t closing = quotes & ~in_string & ~(w.colon >> 1); closing; closing &= closing - 1) {
      const int end_at = std::countr_zero(closing);
      const std::uint64_t before = quotes & ((std::uint64_t{1} << end_at) - 1);
      text |= (std::uint64_t{1} << end_at) - (std::uint64_t{2} << (63 - std::countl_zero(before)));
    }
    e.text = text & ~kept;
    const std::uint64_t digits = w.digit & e.all & ~in_string;
    const std::uint64_t first = digits & ~(digits << 1);
    std::uint64_t nonzero = first & (digits >> 1);  // the first of a number's digits
    for (std::uint64_t f = first & ~nonzero; f; f &= f - 1)
      if (open[std::countr_zero(f) - 1] == '-') nonzero |= f & -f;
    e.any = e.text | digits;
    e.zero = e.any & ~nonzero;
    const char* const last = end - 64;
    const char* p = ways_.echo(next, last, len, e);
    while (p <= last && len < 64 && p[len - 1] == '}' && p[len] == ',' && grows_a_digit(p, len, e, ways_.sse2))
      p = ways_.echo(p + len, last, len, e);
    return p;
  }

  // Every read below stays inside the text: it ends in '}' (checked first), so a byte that is
  // not the last is followed by another, and only a closer can be the last. The hot state sits
  // in a few locals; the innermost container's in its frame.
  bool grammar() {
    const char* c = s_;  // the next byte
    const char* const end = s_ + n_;
    Frame* top = frames_;  // the innermost open container; frames_[0] stands for none
    top->closer = 0;
    top->echoing = false;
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
          *top = {0, key_count, static_cast<std::uint32_t>(c - s_), inner, object && template_size_[depth] != 0, false,
                  false};
          ++c;
          if (!object) continue;
          // After objects that repeated the one before, the next is read key by key and is
          // compared in turn with those after it (its runs would cost more than they save).
          if (replayable_[depth] && !top[-1].echoing) {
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
        const bool object = top->closer == '}';
        if (object && !top->following) keep_template(*top, key_count, static_cast<std::uint32_t>(c - 1 - s_));
        key_count = top->key_first;  // an object's keys leave with it
        --top;
        if (top == frames_) return c == end;
        if (c == end) return false;
        if (object && top->closer == ']') top->echoing = pass_echoes(top[1].open, c, end);
      }
    }
  }

  const char* s_;
  std::size_t n_;
  const Ways& ways_;
  std::size_t blocks_;
  std::size_t done_ = 0;   // the block after the last one classified
  std::size_t grow_ = 1;   // blocks in the next batch that follows the last one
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
  // The runs of the last two depths' templates replayed (an array's objects and the objects
  // inside them take turns), each built at its first replay; runs_ those of the last.
  static constexpr std::int8_t kUnbuilt = -1, kStale = -2;  // depths of no runs
  std::int8_t runs_depth_ = kUnbuilt, other_depth_ = kUnbuilt;
  Run* runs_;  // set at the first replay
  Run* other_runs_;
  // Left uninitialised: only what the passes wrote is read.
  Masks m_;
  char tail_[kBlock];
  Frame frames_[kMaxDepth + 1];
  Key keys_[kMaxOpenKeys];
  Key templates_[kMaxDepth + 1][kTemplateKeys];
  Run runs_store_[2][kTemplateKeys + 2];
};

Ways ways_for(compact_json::Path path) {
#if defined(__x86_64__)
  if (path == compact_json::Path::avx2 && compact_json::has_path(path)) return {classify_avx2, window_avx2, echo_avx2, true};
  if (path != compact_json::Path::portable) return {classify_sse2, window_sse2, echo_sse2, true};
#else
  (void)path;
#endif
  return {classify_portable, window_portable, echo_portable, false};
}

}  // namespace

bool is_compact_json_object(std::string_view text) {
  static const Ways best = ways_for(compact_json::Path::avx2);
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

bool is_compact_object(std::string_view text, Path path) {
  const Ways ways = ways_for(path);
  return Scan(text, ways).run();
}

}  // namespace compact_json
}  // namespace qv
