#pragma once
// State that each thread writes on its own, so that the request path shares no lock and no
// written cache line between io threads; readers visit every thread's part.
//
// PerThread<T>: one T per thread that used it, made on first use and kept by the owner until
// the owner goes (a thread that ends leaves its T behind for the readers). The common lookup is
// a thread-local table hit; the owner's mutex is taken only the first time a thread comes.
// (SnapshotCell, in kernel/snapshot_cell.hpp, keeps its readers' entries here.)
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv {

// Hash for unordered maps with std::string keys that accept string_view lookups.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// A thread's memo of objects found by a text key (the objects outlive it); the last hit is
// answered first, as a proxy's requests mostly repeat the same key.
template <class T>
struct KeyedMemo {
  StringMap<T*> by_key;
  std::string last_key;
  T* last = nullptr;

  // The object of key, made by make() (giving a T*) the first time this thread asks.
  template <class Make>
  T& get(std::string_view key, Make&& make) {
    if (last && last_key == key) return *last;
    T* found;
    if (auto it = by_key.find(key); it != by_key.end()) {
      found = it->second;
    } else {
      found = make();
      by_key.emplace(std::string(key), found);
    }
    last_key.assign(key);
    last = found;
    return *found;
  }
};

// Whether a and b hold the same n bytes: words compared inline, no call for the short texts of
// header fields and names.
[[gnu::always_inline]] inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  const auto word8 = [](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  const auto word4 = [](const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
  };
#if defined(__SSE2__)
  // Security and CORS values run to a hundred bytes and more: sixteen at a time, then the last
  // sixteen (overlapping the blocks already compared).
  if (n >= 16) {
    const auto same16 = [](const char* x, const char* y) {
      const __m128i eq = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(y)));
      return _mm_movemask_epi8(eq) == 0xffff;
    };
    for (std::size_t i = 0; i + 16 <= n; i += 16)
      if (!same16(a + i, b + i)) return false;
    return same16(a + n - 16, b + n - 16);
  }
#endif
  if (n >= 8) {
    // Whole words, then the last eight bytes (overlapping the words already compared).
    for (std::size_t i = 0; i + 8 <= n; i += 8)
      if (word8(a + i) != word8(b + i)) return false;
    return word8(a + n - 8) == word8(b + n - 8);
  }
  if (n >= 4) return word4(a) == word4(b) && word4(a + n - 4) == word4(b + n - 4);
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Assigns `from` into `to` only when they differ: a string a thread keeps for texts that come
// again and again (header fields) keeps its storage, and an unchanged text costs a compare.
inline void assign_changed(std::string& to, std::string_view from) {
  if (to.size() != from.size() || !same_bytes(to.data(), from.data(), from.size())) to.assign(from);
}

// Adds to a counter that only the calling thread writes (its PerThread part): a load and a store,
// no locked instruction; readers on other threads see whole values.
template <class T>
void owner_add(std::atomic<T>& a, T by) {
  a.store(a.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

namespace detail {
// Ids are never reused, so a table entry of an owner that is gone can never match again.
inline std::uint64_t next_per_thread_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}
// PerThread owners are numbered apart from the ids above (the http router takes one at every
// route it adds): owners made one after another take neighbouring places in a thread's table,
// so the few alive at a time do not keep pushing each other out.
inline std::uint64_t next_owner_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}
struct PerThreadEntry {
  std::uint64_t owner = 0;
  void* slot = nullptr;
};
// Direct-mapped by owner id; a collision only sends the thread to the owner's map once more.
inline std::array<PerThreadEntry, 64>& per_thread_table() {
  thread_local std::array<PerThreadEntry, 64> table{};
  return table;
}
}  // namespace detail

template <class T>
class PerThread {
 public:
  PerThread() : id_(detail::next_owner_id()) {}
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;

  // This thread's T (made on first use).
  T& local() {
    auto& e = detail::per_thread_table()[id_ % 64];
    if (e.owner == id_) return *static_cast<T*>(e.slot);
    T* slot = find_or_make();
    e.owner = id_;
    e.slot = slot;
    return *slot;
  }

  // Calls f(const T&) for every thread's T, under the owner's mutex (new threads wait).
  template <class F>
  void for_each(F&& f) const {
    std::lock_guard lock(mu_);
    for (const auto& [tid, slot] : slots_) f(static_cast<const T&>(*slot));
  }
  template <class F>
  void for_each_mut(F&& f) {
    std::lock_guard lock(mu_);
    for (auto& [tid, slot] : slots_) f(*slot);
  }

 private:
  T* find_or_make() {
    std::lock_guard lock(mu_);
    auto tid = std::this_thread::get_id();
    for (auto& [t, slot] : slots_)
      if (t == tid) return slot.get();
    slots_.emplace_back(tid, std::make_unique<T>());
    return slots_.back().second.get();
  }

  const std::uint64_t id_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::thread::id, std::unique_ptr<T>>> slots_;
};

}  // namespace qv
