#pragma once
// The tracer's span store: the newest `max_traces` traces, kept in a shard for each thread that
// starts spans. A shard is written by its own thread alone, with no lock, and read merged by
// readers on any thread. The writer's side is defined here, so that the tracer's span start
// inlines it as one body; the readers and the rare turns are in span_store.cpp. Only the tracer
// and the store include this.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/per_thread.hpp"
#include "monitoring/tracer.hpp"

namespace qv::monitoring {

namespace detail {

inline constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);

// Ids are mostly 32 hex digits: a word at a time, mixed so that every bit reaches the low ones
// (the shard) and those above them (the index entry).
[[gnu::always_inline]] inline std::size_t hash_of(std::string_view trace_id) {
  const char* p = trace_id.data();
  std::size_t n = trace_id.size();
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  const auto mix = [&h](std::uint64_t w) {
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
  };
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    mix(w);
  }
  if (n > 0) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    mix(w);
  }
  h *= 0xC4CEB9FE1A85EC53ull;
  return static_cast<std::size_t>(h ^ (h >> 32));
}

// Index entries for a shard of `capacity` traces: a power of two, at least twice as many.
inline std::size_t index_size(std::size_t capacity) { return std::bit_ceil(2 * capacity); }

// A span of the store, with the lock of its own that `guard` points to.
struct StoredSpan : Span {
  StoredSpan() : Span(InStore{}) { guard = &lock; }
  StoredSpan(const StoredSpan&) = delete;
  StoredSpan& operator=(const StoredSpan&) = delete;
  std::mutex lock;
  // When it started (see start_stamp): the order of a trace's spans held by different shards.
  std::uint64_t stamp = 0;
  // The trace's next span in this shard: for readers, and owned (its shard's thread alone).
  std::atomic<StoredSpan*> next{nullptr};
  std::shared_ptr<Span> next_owner;
};

inline StoredSpan& stored(Span& s) { return static_cast<StoredSpan&>(s); }

// A trace's spans that one shard holds, in their start order, chained from `head`; the first
// one's trace id is the slot's. Only the shard's thread writes it, with no lock: readers take
// `spans` spans from `head`, and read again when `seq` moved (odd while the slot is emptied).
// A slot is one cache line.
struct alignas(64) TraceSlot {
  std::atomic<std::uint32_t> seq{0};
  std::atomic<std::uint32_t> spans{0};
  std::atomic<std::uint64_t> seen{0};  // when its shard first saw the trace (see start_stamp)
  std::atomic<std::size_t> hash{0};    // of the trace id
  std::atomic<StoredSpan*> head{nullptr};
  // The thread's own: the last span, and the first as owned (each span owns the next).
  StoredSpan* tail = nullptr;
  std::shared_ptr<Span> first;
  std::string_view trace_id() const { return first->trace_id.view(); }
  std::size_t hash_value() const { return hash.load(std::memory_order_relaxed); }
};

// Room for the spans of a shard made in one allocation: a span with its shared count takes a
// slot. The block goes when the shard has moved on from it and its last span is freed, which
// may happen on any thread (the count is atomic; the rest is written by the shard's thread alone).
struct alignas(std::max_align_t) SpanBlock {
  // A span's control block: the span, two counts, a vtable and the allocator's pointer.
  static constexpr std::size_t kSlot =
      (sizeof(StoredSpan) + 64 + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);
  static constexpr std::size_t kMaxSlots = 64;

  std::atomic<std::size_t> refs{1};  // its spans, and the shard's one while it carves from it
  std::size_t slots = 0;
  std::size_t used = 0;  // slots handed out

  static SpanBlock* make(std::size_t slots) {
    auto* b = new (::operator new(sizeof(SpanBlock) + slots * kSlot)) SpanBlock;
    b->slots = slots;
    return b;
  }
  std::byte* slot(std::size_t i) { return reinterpret_cast<std::byte*>(this + 1) + i * kSlot; }
  bool holds(const void* p) {
    const auto* b = static_cast<const std::byte*>(p);
    return b >= slot(0) && b < slot(slots);
  }
  void release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    this->~SpanBlock();
    ::operator delete(this);
  }
};

// Hands the shard's block slots to allocate_shared; what does not fit goes to the heap.
template <class T>
struct BlockAllocator {
  using value_type = T;
  SpanBlock* block;
  explicit BlockAllocator(SpanBlock* b) : block(b) {}
  template <class U>
  BlockAllocator(const BlockAllocator<U>& o) : block(o.block) {}
  T* allocate(std::size_t n) {
    if (n * sizeof(T) <= SpanBlock::kSlot && alignof(T) <= alignof(std::max_align_t) &&
        block->used < block->slots) {
      block->refs.fetch_add(1, std::memory_order_relaxed);
      return reinterpret_cast<T*>(block->slot(block->used++));
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) {
    if (block->holds(p)) block->release();
    else ::operator delete(p);
  }
  template <class U>
  bool operator==(const BlockAllocator<U>& o) const { return block == o.block; }
};

// Hands the spans of a chain to `to` one by one, the first owned by `first`: a long chain is
// let go of without one destructor calling the next.
inline void unchain(std::shared_ptr<Span>& first, std::vector<std::shared_ptr<Span>>* to) {
  std::shared_ptr<Span> sp = std::move(first);
  while (sp) {
    std::shared_ptr<Span> next = std::move(stored(*sp).next_owner);
    if (to) to->push_back(std::move(sp));
    sp = std::move(next);
  }
}

}  // namespace detail

// The store. Spans are started through own_shard(), on the thread that records them; the rest
// reads, from any thread.
class SpanStore {
 public:
  explicit SpanStore(std::size_t max_traces) : max_traces_(max_traces) {}

  // A shard keeps at most this many spans for each trace of its share (and no fewer than for a
  // share of kMinSpanTraces): clients choose trace ids, and one repeated without end must not
  // make the store grow with the number of its requests.
  static constexpr std::size_t kSpansPerTrace = 8;
  static constexpr std::size_t kMinSpanTraces = 64;

  // One thread's traces: a ring of slots, first seen first, with an index by trace id (slot
  // positions in an open-addressing table probed from the id's hash; nothing allocated per
  // trace). Only its thread writes it, and takes no lock for that; readers take the slots one by
  // one (TraceSlot). A span of an evicted trace is reused or freed only once no reader that may
  // have reached it is still reading: such spans wait in `retired` until a check finds no reader.
  struct alignas(64) Shard {
    using TraceSlot = detail::TraceSlot;
    using SpanBlock = detail::SpanBlock;

    std::size_t ring_start = 0;  // oldest slot
    std::size_t ring_used = 0;
    // Spans of evicted traces that nobody else held, for reuse.
    std::vector<std::shared_ptr<Span>> spare;
    std::vector<std::shared_ptr<Span>> retired;
    // Checked for readers once this many wait: one fence a batch.
    static constexpr std::size_t kRetireBatch = 32;
    std::size_t recycle_at = kRetireBatch;
    // New spans are carved from this block, one allocation for many (see SpanBlock).
    SpanBlock* block = nullptr;
    // The traces kept: the store's bound split among the shards, followed when a thread joins.
    std::size_t limit = 0;
    // The spans kept, and their bound (see kSpansPerTrace); a trace longer than that keeps its
    // first spans.
    std::size_t spans_held = 0;
    std::size_t span_limit = 0;
    std::size_t shards_seen = 0;
    std::unique_ptr<TraceSlot[]> ring;
    std::atomic<std::size_t> ring_size{0};  // set once, when the ring is made
    // Slot position + 1, or 0 for a free entry; at most half the entries are used.
    std::vector<std::uint32_t> index;
    // Readers in the shard now; on a line of its own, which its thread only reads, and seldom.
    alignas(64) mutable std::atomic<std::uint32_t> readers{0};

    std::size_t size() const { return ring_size.load(std::memory_order_relaxed); }
    std::size_t home(std::size_t hash) const { return hash & (index.size() - 1); }
    std::size_t find(std::string_view trace_id, std::size_t hash) const;
    // A free slot for a new trace (after evicting the oldest ones past the limit).
    std::size_t open_slot();
    [[gnu::cold]] void make_ring();
    void evict_oldest();
    [[gnu::noinline]] void recycle();
    void index_insert(std::size_t pos);
    void index_erase(std::size_t pos);
    void keep_spare(std::shared_ptr<Span>& span);
    std::shared_ptr<Span> take_span();
    // Links a span this thread filled, which started at `stamp`, into its trace's slot or a new
    // one. Only this thread writes its shard: no lock. Readers see the span once it is linked.
    void add(const std::shared_ptr<Span>& span, std::string_view trace_id, std::uint64_t stamp);
    // Evicts the oldest traces, short of the one at `pos`, until the spans are within their bound.
    [[gnu::cold, gnu::noinline]] void shed(std::size_t pos);
    Shard() = default;
    Shard(const Shard&) = delete;
    Shard& operator=(const Shard&) = delete;
    ~Shard();

    // A reader's stay: spans it may reach are kept from reuse until it leaves.
    struct Reading {
      const Shard& sh;
      explicit Reading(const Shard& s) : sh(s) {
        sh.readers.fetch_add(1, std::memory_order_seq_cst);
        // Pairs with the fence in recycle(): the thread either sees this reader, or this reader
        // sees the slots the thread emptied before it.
        std::atomic_thread_fence(std::memory_order_seq_cst);
      }
      ~Reading() { sh.readers.fetch_sub(1, std::memory_order_release); }
      Reading(const Reading&) = delete;
      Reading& operator=(const Reading&) = delete;
    };
  };

  // The calling thread's shard (made on its first span), with its share of the bound.
  Shard& own_shard();

  // Copies of the stored spans of a trace, or none.
  std::optional<std::vector<Span>> get_trace(const std::string& trace_id) const;
  // Copies of the stored traces' spans (without attributes), first seen first; only
  // `trace_id`'s when it is given.
  std::vector<std::pair<std::string, std::vector<Span>>> traces(const std::string& trace_id) const;
  std::size_t span_count() const;
  std::size_t trace_count() const;

 private:
  // A shard for each thread that starts spans, written by that thread alone and with no lock,
  // and read merged.
  PerThread<Shard> per_thread_;
  // Shards made so far: written once by each thread that joins, read by the owners.
  std::atomic<std::size_t> count_{0};
  std::size_t max_traces_;

  struct Listed;
  // The stored traces readers see, first seen first: the newest max_traces of all shards,
  // each trace's slots merged in span start order; spans copied only for traces `want` takes.
  template <class Want>
  std::vector<Listed> listed(Want&& want, bool with_attributes) const;
  // Every trace slot of every shard, each read whole: take(seen, hash, id, spans, copies) for
  // each one that holds a trace, with copies of its spans when want(hash, id) asked for them.
  template <class Want, class Take>
  void read_slots(Want&& want, bool with_attributes, Take&& take) const;
};

// What a reader gets of a stored span: the fields, and the attributes as Json when asked.
Span reader_copy(const Span& s, bool with_attributes);
// The attributes of a stored span as a Json object.
Json attributes_json(const AttributeList<6>& list);

// The writer's side. The helpers of a span's start are inlined into it: one body, no calls on
// the way.

inline std::size_t SpanStore::Shard::find(std::string_view trace_id, std::size_t hash) const {
  if (index.empty()) return detail::kNoSlot;
  const std::size_t mask = index.size() - 1;
  for (std::size_t i = home(hash);; i = (i + 1) & mask) {
    const std::uint32_t e = index[i];
    if (e == 0) return detail::kNoSlot;
    const TraceSlot& slot = ring[e - 1];
    if (slot.hash_value() == hash && slot.trace_id() == trace_id) return e - 1;
  }
}

[[gnu::always_inline]] inline void SpanStore::Shard::index_insert(std::size_t pos) {
  const std::size_t mask = index.size() - 1;
  std::size_t i = home(ring[pos].hash_value());
  while (index[i] != 0) i = (i + 1) & mask;
  index[i] = static_cast<std::uint32_t>(pos + 1);
}

inline void SpanStore::Shard::index_erase(std::size_t pos) {
  const std::size_t mask = index.size() - 1;
  std::size_t hole = home(ring[pos].hash_value());
  while (index[hole] != pos + 1) hole = (hole + 1) & mask;
  // Entries after the hole move back into it unless that would put them before their home,
  // so that every entry stays reachable from its home without a gap.
  for (std::size_t j = (hole + 1) & mask; index[j] != 0; j = (j + 1) & mask) {
    const std::size_t h = home(ring[index[j] - 1].hash_value());
    if (((j - h) & mask) >= ((j - hole) & mask)) {
      index[hole] = index[j];
      hole = j;
    }
  }
  index[hole] = 0;
}

inline std::shared_ptr<Span> SpanStore::Shard::take_span() {
  if (!spare.empty()) {
    std::shared_ptr<Span> span = std::move(spare.back());
    spare.pop_back();
    detail::stored(*span).next.store(nullptr, std::memory_order_relaxed);
    return span;
  }
  if (!block || block->used == block->slots) {
    // Blocks no larger than a small store needs.
    SpanBlock* next = SpanBlock::make(std::min(SpanBlock::kMaxSlots, std::max<std::size_t>(limit, 4)));
    if (block) block->release();
    block = next;
  }
  return std::allocate_shared<detail::StoredSpan>(detail::BlockAllocator<detail::StoredSpan>(block));
}

[[gnu::always_inline]] inline void SpanStore::Shard::evict_oldest() {
  // The store keeps the newest traces: the oldest trace goes first. Its spans wait for the
  // readers that may hold them, then those that no one else holds become spares.
  const std::size_t pos = ring_start;
  if (++ring_start == size()) ring_start = 0;
  --ring_used;
  TraceSlot& old = ring[pos];
  index_erase(pos);
  const std::uint32_t seq = old.seq.load(std::memory_order_relaxed);
  old.seq.store(seq + 1, std::memory_order_relaxed);
  spans_held -= old.spans.load(std::memory_order_relaxed);
  // Readers that see any of what follows see the odd sequence too.
  std::atomic_thread_fence(std::memory_order_release);
  old.head.store(nullptr, std::memory_order_relaxed);
  old.spans.store(0, std::memory_order_relaxed);
  old.seq.store(seq + 2, std::memory_order_release);
  old.tail = nullptr;
  detail::unchain(old.first, &retired);
  if (retired.size() >= recycle_at) recycle();
}

[[gnu::always_inline]] inline std::size_t SpanStore::Shard::open_slot() {
  if (!ring) make_ring();
  while (ring_used >= limit) evict_oldest();
  // Both are below the ring's size: a subtraction wraps the sum, with no division.
  std::size_t pos = ring_start + ring_used;
  if (pos >= size()) pos -= size();
  ++ring_used;
  return pos;
}

[[gnu::always_inline]] inline void SpanStore::Shard::add(const std::shared_ptr<Span>& span, std::string_view trace_id,
                                                       std::uint64_t stamp) {
  detail::StoredSpan& added = detail::stored(*span);
  added.stamp = stamp;
  const std::size_t hash = detail::hash_of(trace_id);
  std::size_t pos = find(trace_id, hash);
  if (pos != detail::kNoSlot) {
    TraceSlot& slot = ring[pos];
    const std::size_t spans = slot.spans.load(std::memory_order_relaxed);
    if (spans >= span_limit) [[unlikely]] return;  // kept out of the store: its first spans stay
    slot.tail->next_owner = span;
    slot.tail->next.store(&added, std::memory_order_release);
    slot.tail = &added;
    slot.spans.store(spans + 1, std::memory_order_release);
  } else {
    pos = open_slot();
    TraceSlot& slot = ring[pos];
    slot.hash.store(hash, std::memory_order_relaxed);
    slot.seen.store(stamp, std::memory_order_relaxed);
    slot.spans.store(1, std::memory_order_relaxed);
    slot.first = span;
    slot.tail = &added;
    slot.head.store(&added, std::memory_order_release);
    // Indexed once the slot has its first span, whose id the lookups compare.
    index_insert(pos);
  }
  if (++spans_held > span_limit) [[unlikely]] shed(pos);
}

inline void SpanStore::Shard::shed(std::size_t pos) {
  while (spans_held > span_limit && ring_start != pos) evict_oldest();
}

[[gnu::always_inline]] inline SpanStore::Shard& SpanStore::own_shard() {
  Shard& sh = per_thread_.local();
  if (sh.shards_seen == 0) count_.fetch_add(1, std::memory_order_relaxed);  // a new thread
  // The bound is split evenly among the threads that record: a thread that joins makes the
  // others keep fewer, which each sees at its next trace (readers never show more than the bound).
  const std::size_t n = count_.load(std::memory_order_relaxed);
  if (n != sh.shards_seen) {
    sh.shards_seen = n;
    sh.limit = std::max<std::size_t>(1, (max_traces_ + n - 1) / n);
    sh.span_limit = std::max(sh.limit, kMinSpanTraces) * kSpansPerTrace;
  }
  return sh;
}

}  // namespace qv::monitoring
