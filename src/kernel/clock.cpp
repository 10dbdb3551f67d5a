/*
 * Supplies time and randomness behind interfaces that tests can replace. The system clock reads
 * the standard clocks, while the manual one adds an atomic offset to a fixed start and records
 * pauses under a mutex. Random sources implement only fill; tokens, bounded numbers and UUIDs are
 * all derived from it, so they are as strong or as repeatable as the source beneath. The secure
 * source also seeds the fast generator of each thread.
 */
#include "kernel/clock.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "kernel/base64.hpp"
#include "kernel/hex.hpp"

namespace qv {

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
};

// Failure is thrown, never returned, so a caller cannot go on with a buffer that was not filled.
// Part of a large buffer may already be written by then.
class OpenSslRandomSource final : public RandomSource {
 public:
  void fill(void* buf, std::size_t n) override {
    auto* p = static_cast<unsigned char*>(buf);
    // RAND_bytes takes an int length; large requests go in slices.
    while (n > 0) {
      const int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
      if (RAND_bytes(p, chunk) != 1) {
        char err[256];
        ERR_error_string_n(ERR_get_error(), err, sizeof err);
        throw std::runtime_error(std::string("secure random generator failed: ") + err);
      }
      p += chunk;
      n -= static_cast<std::size_t>(chunk);
    }
  }
};

// splitmix64: tiny, well-distributed, and reproducible from one seed.
uint64_t splitmix64(uint64_t& state) {
  // The state moves by a fixed odd step and only the copy in z is scrambled, so the sequence
  // depends on the seed alone.
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

double Clock::unix_seconds() const {
  return std::chrono::duration<double>(now().time_since_epoch()).count();
}

std::shared_ptr<Clock> Clock::system() {
  // A local static is initialised once even when several threads arrive together, and all callers
  // share the instance.
  static const std::shared_ptr<Clock> instance = std::make_shared<SystemClock>();
  return instance;
}

ManualClock::ManualClock(std::chrono::system_clock::time_point start) : start_(start) {}

std::chrono::system_clock::time_point ManualClock::now() const {
  return start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                      std::chrono::nanoseconds(offset_ns_.load(std::memory_order_acquire)));
}

std::chrono::steady_clock::time_point ManualClock::steady_now() const {
  // Both clocks move together; the steady one starts at the wall start so values look plausible.
  const auto base = std::chrono::duration_cast<std::chrono::steady_clock::duration>(start_.time_since_epoch());
  return std::chrono::steady_clock::time_point(base) +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::nanoseconds(offset_ns_.load(std::memory_order_acquire)));
}

// Waiters in wait_for_sleeper are not notified: moving time forward can only make a due time pass,
// never make one pending.
void ManualClock::advance(std::chrono::nanoseconds d) {
  offset_ns_.fetch_add(d.count(), std::memory_order_acq_rel);
}

std::uint64_t ManualClock::add_sleeper(std::chrono::steady_clock::time_point due) {
  std::lock_guard lock(sleepers_mu_);
  // Incremented before use, so ids start at 1 and 0 is never handed out.
  const std::uint64_t id = ++next_sleeper_;
  sleepers_.emplace(id, due);
  // Wakes wait_for_sleeper so that it looks at the new due time.
  sleepers_cv_.notify_all();
  return id;
}

void ManualClock::remove_sleeper(std::uint64_t id) {
  std::lock_guard lock(sleepers_mu_);
  sleepers_.erase(id);
}

std::optional<std::chrono::nanoseconds> ManualClock::wait_for_sleeper(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(sleepers_mu_);
  std::optional<std::chrono::steady_clock::time_point> soonest;
  // Runs with the mutex held, on entry and after each wake-up, and recomputes soonest from
  // scratch, because sleepers may have gone or come due in between. The clock is read once per
  // pass so all due times are compared with the same instant.
  auto waiting = [&] {
    const auto now = steady_now();
    soonest.reset();
    for (const auto& [id, due] : sleepers_)
      if (due > now && (!soonest || due < *soonest)) soonest = due;
    return soonest.has_value();
  };
  // The wait releases the mutex, which lets add_sleeper in. A sleeper already pending ends it at
  // once.
  if (!sleepers_cv_.wait_for(lock, timeout, waiting)) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*soonest - steady_now());
}

std::string RandomSource::bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0) fill(out.data(), n);
  return out;
}

std::string RandomSource::hex(std::size_t nbytes) {
  const std::string raw = bytes(nbytes);
  return to_hex(raw.data(), raw.size());
}

// 32 bytes give 43 characters: ten full groups of four, then three for the last two bytes.
std::string RandomSource::urlsafe_token(std::size_t nbytes) {
  return base64_encode(bytes(nbytes), Base64Alphabet::url, false);
}

// The limit makes the number of accepted draws a multiple of bound. For bound 10 the largest draw
// ends in 5, so the top six values are rejected and the limit ends in 9. For a power of two
// nothing is rejected. Without this, the low remainders would come up slightly more often.
uint64_t RandomSource::uniform(uint64_t bound) {
  if (bound == 0) throw std::invalid_argument("uniform: bound must be positive");
  // Rejection sampling: drop draws from the incomplete last block so every value is equally likely.
  const uint64_t limit = std::numeric_limits<uint64_t>::max() - (std::numeric_limits<uint64_t>::max() % bound + 1) % bound;
  uint64_t v;
  do {
    fill(&v, sizeof v);
  } while (v > limit);
  return v % bound;
}

double RandomSource::unit() {
  uint64_t v;
  fill(&v, sizeof v);
  // The top 53 bits fit a double exactly; the largest result is 1 - 2^-53, so rounding never
  // yields 1.
  return static_cast<double>(v >> 11) * 0x1.0p-53;
}

std::string RandomSource::uuid4() {
  unsigned char b[16];
  fill(b, sizeof b);
  // Only the high four bits are replaced: 0xAB becomes 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    append_hex(out, &b[i], 1);
  }
  return out;
}

std::shared_ptr<RandomSource> RandomSource::secure() {
  static const std::shared_ptr<RandomSource> instance = std::make_shared<OpenSslRandomSource>();
  return instance;
}

namespace {

// Writes the low n bytes of v, lowest first, on any CPU; n must not exceed 8.
void store_le(unsigned char* p, uint64_t v, std::size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, n);
  } else {
    for (std::size_t i = 0; i < n; ++i, v >>= 8) p[i] = static_cast<unsigned char>(v & 0xFF);
  }
}

// xoshiro256** per thread, seeded once per thread from the secure source.
class FastRandomSource : public RandomSource {
 public:
  void fill(void* buf, std::size_t n) override {
    // Each thread has its own state, so no lock is needed; it is seeded on the thread's first
    // call.
    thread_local State st = seeded();
    auto* p = static_cast<unsigned char*>(buf);
    // Whole words, low byte first.
    for (; n >= 8; n -= 8, p += 8) store_le(p, st.next(), 8);
    // The tail takes a whole new word and drops what it does not use: 20 bytes cost three words.
    if (n > 0) store_le(p, st.next(), n);
  }

 private:
  struct State {
    uint64_t s[4];
    // k must lie in 1 to 63, as a shift by 64 is undefined.
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t next() {
      // The result is taken before the state changes, and the steps below build on each other's
      // updated words, so their order matters.
      uint64_t result = rotl(s[1] * 5, 7) * 9;
      uint64_t t = s[1] << 17;
      s[2] ^= s[0];
      s[3] ^= s[1];
      s[1] ^= s[2];
      s[0] ^= s[3];
      s[2] ^= t;
      s[3] = rotl(s[3], 45);
      return result;
    }
  };
  static State seeded() {
    State st{};
    // An all-zero state would only ever produce zeros, so such a seed is drawn again.
    do {
      RandomSource::secure()->fill(st.s, sizeof st.s);
    } while ((st.s[0] | st.s[1] | st.s[2] | st.s[3]) == 0);
    return st;
  }
};

}  // namespace

std::shared_ptr<RandomSource> RandomSource::fast() {
  static const std::shared_ptr<RandomSource> instance = std::make_shared<FastRandomSource>();
  return instance;
}

SeededRandomSource::SeededRandomSource(uint64_t seed) : state_(seed) {}

void SeededRandomSource::fill(void* buf, std::size_t n) {
  // Held for the whole request, so one call gets consecutive words even when threads share the
  // source.
  std::lock_guard<std::mutex> lock(mu_);
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // Unused bytes of a word are dropped at the end of a call, so the stream depends on request
    // sizes: two fills of 4 bytes use two words, one fill of 8 uses one.
    uint64_t v = splitmix64(state_);
    for (int i = 0; i < 8 && n > 0; ++i, --n) {
      *p++ = static_cast<unsigned char>(v & 0xFF);
      v >>= 8;
    }
  }
}

}  // namespace qv
