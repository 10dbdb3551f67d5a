#include "monitoring/tracer.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <iterator>
#include <new>
#include <thread>
#include <tuple>

#include "http/headers.hpp"
#include "kernel/hex.hpp"
#include "kernel/per_thread.hpp"

namespace qv::monitoring {

namespace {

// Ids past the length bound count as absent.
std::string_view bounded(std::string_view id) {
  return id.size() <= Tracer::kMaxIncomingIdLength ? id : std::string_view();
}

Json or_null(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

Json attributes_json(const AttributeList<6>& list) {
  Json out = Json::object();
  auto& map = out.get_ref<Json::object_t&>();
  map.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) map.emplace(std::string(list[i].key.view()), list[i].value());
  return out;
}

// What a reader gets of a stored span: the fields, and the attributes as Json when asked.
Span reader_copy(const Span& s, bool with_attributes) {
  Span c;
  c.trace_id = s.trace_id;
  c.span_id = s.span_id;
  c.parent_span_id = s.parent_span_id;
  c.name = s.name;
  c.service_name = s.service_name;
  c.start_time = s.start_time;
  c.end_time = s.end_time;
  c.status = s.status;
  if (with_attributes) c.attributes = s.attributes.is_null() ? attributes_json(s.stored) : s.attributes;
  if (!s.events.is_null()) c.events = s.events;
  c.error = s.error;
  c.guard = nullptr;  // a copy is no stored span
  return c;
}

}  // namespace

const char* to_text(SpanStatus s) {
  switch (s) {
    case SpanStatus::ok: return "ok";
    case SpanStatus::error: return "error";
    case SpanStatus::unset: return "unset";
  }
  return "unset";
}

AttributeValue::AttributeValue(const Json& v) {
  if (v.is_string()) {
    kind_ = Kind::text;
    text_ = v.get_ref<const std::string&>();
  } else if (v.is_boolean()) {
    kind_ = Kind::boolean;
    boolean_ = v.get<bool>();
  } else if (v.is_number_unsigned()) {
    kind_ = Kind::unsigned_integer;
    unsigned_ = v.get<unsigned long long>();
  } else if (v.is_number_integer()) {
    kind_ = Kind::integer;
    integer_ = v.get<long long>();
  } else if (v.is_number_float()) {
    kind_ = Kind::real;
    real_ = v.get<double>();
  } else {
    json_ = &v;
  }
}

void SpanAttribute::assign(std::string_view k, const AttributeValue& v) {
  key.assign(k);
  assign_value(v);
}

void SpanAttribute::assign_value(const AttributeValue& v) {
  using Kind = AttributeValue::Kind;
  kind = v.kind_;
  switch (kind) {
    case Kind::text: text.assign(v.text_); break;
    case Kind::integer: number.integer = v.integer_; break;
    case Kind::unsigned_integer: number.unsigned_integer = v.unsigned_; break;
    case Kind::real: number.real = v.real_; break;
    case Kind::boolean: number.boolean = v.boolean_; break;
    case Kind::json: json = v.json_ ? *v.json_ : Json(); break;
  }
}

Json SpanAttribute::value() const {
  using Kind = AttributeValue::Kind;
  switch (kind) {
    case Kind::text: return Json(std::string(text.view()));
    case Kind::integer: return Json(number.integer);
    case Kind::unsigned_integer: return Json(number.unsigned_integer);
    case Kind::real: return Json(number.real);
    case Kind::boolean: return Json(number.boolean);
    case Kind::json: break;
  }
  return json ? *json : Json();
}

Json Span::to_json() const {
  Json j = Json::object();
  j["trace_id"] = trace_id;
  j["span_id"] = span_id;
  j["parent_span_id"] = parent_span_id.empty() ? Json(nullptr) : Json(parent_span_id);
  j["name"] = name;
  j["service_name"] = service_name;
  j["start_time"] = start_time;
  j["end_time"] = end_time ? Json(*end_time) : Json(nullptr);
  j["status"] = to_text(status);
  j["attributes"] = attributes.is_null() ? attributes_json(stored) : attributes;
  j["events"] = events.is_null() ? Json::array() : events;
  j["error"] = error.empty() ? Json(nullptr) : Json(error);
  return j;
}

Tracer::Tracer(const Json& config, std::shared_ptr<Clock> clock, std::shared_ptr<RandomSource> random,
               std::size_t max_traces)
    : clock_(clock ? std::move(clock) : Clock::system()),
      random_(random ? std::move(random) : RandomSource::fast()),
      max_traces_(std::max<std::size_t>(max_traces, 1)) {
  if (const Json& v = json_member(config, "enabled"); v.is_boolean()) enabled_ = v.get<bool>();
  if (const Json& v = json_member(config, "service_name"); v.is_string()) service_name_ = v.get<std::string>();
  if (const Json& v = json_member(config, "sample_rate"); v.is_number()) sample_rate_ = v.get<double>();
  const Json& ex = json_member(config, "export");
  if (const Json& v = json_member(ex, "enabled"); v.is_boolean()) export_enabled_ = v.get<bool>();
  if (const Json& v = json_member(ex, "endpoint"); v.is_string()) export_endpoint_ = v.get<std::string>();
  if (const Json& v = json_member(ex, "protocol"); v.is_string()) export_protocol_ = v.get<std::string>();
  shards_ = std::make_unique<Shards>();
}

Tracer::~Tracer() = default;
Tracer::Tracer(Tracer&&) noexcept = default;
Tracer& Tracer::operator=(Tracer&&) noexcept = default;

namespace {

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
std::size_t index_size(std::size_t capacity) { return std::bit_ceil(2 * capacity); }

}  // namespace

namespace {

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

StoredSpan& stored(Span& s) { return static_cast<StoredSpan&>(s); }

// A stored span as readers see it, copied under its lock.
Span locked_copy(const Span& s, bool with_attributes) {
  std::lock_guard lock(*s.guard);
  return reader_copy(s, with_attributes);
}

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

}  // namespace

// One thread's traces: a ring of slots, first seen first, with an index by trace id (slot
// positions in an open-addressing table probed from the id's hash; nothing allocated per
// trace). Only its thread writes it, and takes no lock for that; readers take the slots one by
// one (TraceSlot). A span of an evicted trace is reused or freed only once no reader that may
// have reached it is still reading: such spans wait in `retired` until a check finds no reader.
struct alignas(64) Tracer::Shard {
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

struct Tracer::Shards {
  PerThread<Shard> per_thread;
  // Shards made so far: written once by each thread that joins, read by the owners.
  std::atomic<std::size_t> count{0};
};

namespace {

#if defined(__SANITIZE_THREAD__)
#define QV_THREAD_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_THREAD_CHECKER 1
#endif
#endif
#ifndef QV_THREAD_CHECKER
#define QV_THREAD_CHECKER 0
#endif

constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
constexpr std::size_t kMaxSparePerShard = 256;

}  // namespace

std::size_t Tracer::Shard::find(std::string_view trace_id, std::size_t hash) const {
  if (index.empty()) return kNoSlot;
  const std::size_t mask = index.size() - 1;
  for (std::size_t i = home(hash);; i = (i + 1) & mask) {
    const std::uint32_t e = index[i];
    if (e == 0) return kNoSlot;
    const TraceSlot& slot = ring[e - 1];
    if (slot.hash_value() == hash && slot.trace_id() == trace_id) return e - 1;
  }
}

[[gnu::always_inline]] inline void Tracer::Shard::index_insert(std::size_t pos) {
  const std::size_t mask = index.size() - 1;
  std::size_t i = home(ring[pos].hash_value());
  while (index[i] != 0) i = (i + 1) & mask;
  index[i] = static_cast<std::uint32_t>(pos + 1);
}

void Tracer::Shard::index_erase(std::size_t pos) {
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

[[gnu::always_inline]] inline void Tracer::Shard::keep_spare(std::shared_ptr<Span>& span) {
  if (span && span.use_count() == 1 && spare.size() < kMaxSparePerShard) {
    // Pairs with the release of the last other owner: its accesses come before the reuse.
    std::atomic_thread_fence(std::memory_order_acquire);
#if QV_THREAD_CHECKER
    // Its end wrote under the span's own lock: taking that lock orders the end before the reuse
    // for a checker, which does not see fences.
    { std::lock_guard ended(*span->guard); }
#endif
    spare.push_back(std::move(span));
  }
  span.reset();
}

void Tracer::Shard::recycle() {
  // A reader that came before this fence is counted here; one that comes after it finds the
  // evicted slots empty, so it cannot reach these spans.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // Acquire: the readers that have left read these spans before they are reused.
  if (readers.load(std::memory_order_acquire) != 0) {
    recycle_at = retired.size() + kRetireBatch;  // a later batch tries again
    return;
  }
  for (auto& sp : retired) keep_spare(sp);
  retired.clear();
  recycle_at = kRetireBatch;
}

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

namespace {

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

}  // namespace

std::shared_ptr<Span> Tracer::Shard::take_span() {
  if (!spare.empty()) {
    std::shared_ptr<Span> span = std::move(spare.back());
    spare.pop_back();
    stored(*span).next.store(nullptr, std::memory_order_relaxed);
    return span;
  }
  if (!block || block->used == block->slots) {
    // Blocks no larger than a small store needs.
    SpanBlock* next = SpanBlock::make(std::min(SpanBlock::kMaxSlots, std::max<std::size_t>(limit, 4)));
    if (block) block->release();
    block = next;
  }
  return std::allocate_shared<StoredSpan>(BlockAllocator<StoredSpan>(block));
}

namespace {

// Hands the spans of a chain to `to` one by one, the first owned by `first`: a long chain is
// let go of without one destructor calling the next.
void unchain(std::shared_ptr<Span>& first, std::vector<std::shared_ptr<Span>>* to) {
  std::shared_ptr<Span> sp = std::move(first);
  while (sp) {
    std::shared_ptr<Span> next = std::move(stored(*sp).next_owner);
    if (to) to->push_back(std::move(sp));
    sp = std::move(next);
  }
}

}  // namespace

Tracer::Shard::~Shard() {
  // The spans go before the block they live in lets go of it.
  for (std::size_t i = 0; i < size(); ++i) unchain(ring[i].first, nullptr);
  ring.reset();
  retired.clear();
  spare.clear();
  if (block) block->release();
}

void Tracer::Shard::make_ring() {
  // Room for the limit of the time: a limit only falls as threads join.
  ring = std::make_unique<TraceSlot[]>(limit);
  index.assign(index_size(limit), 0);
  ring_size.store(limit, std::memory_order_release);
}

[[gnu::always_inline]] inline void Tracer::Shard::evict_oldest() {
  // The store keeps the newest traces: the oldest trace goes first. Its spans wait for the
  // readers that may hold them, then those that no one else holds become spares.
  const std::size_t pos = ring_start;
  if (++ring_start == size()) ring_start = 0;
  --ring_used;
  TraceSlot& old = ring[pos];
  index_erase(pos);
  const std::uint32_t seq = old.seq.load(std::memory_order_relaxed);
  old.seq.store(seq + 1, std::memory_order_relaxed);
  // Readers that see any of what follows see the odd sequence too.
  std::atomic_thread_fence(std::memory_order_release);
  old.head.store(nullptr, std::memory_order_relaxed);
  old.spans.store(0, std::memory_order_relaxed);
  old.seq.store(seq + 2, std::memory_order_release);
  old.tail = nullptr;
  unchain(old.first, &retired);
  if (retired.size() >= recycle_at) recycle();
}

// The helpers of a span's start are inlined into it: one body, no calls on the way.
[[gnu::always_inline]] inline std::size_t Tracer::Shard::open_slot() {
  if (!ring) make_ring();
  while (ring_used >= limit) evict_oldest();
  // Both are below the ring's size: a subtraction wraps the sum, with no division.
  std::size_t pos = ring_start + ring_used;
  if (pos >= size()) pos -= size();
  ++ring_used;
  return pos;
}

namespace {

// The bits of a version 4 UUID that fall within b[0, nbytes) (ids are such UUIDs, cut).
void mark_uuid4(unsigned char* b, std::size_t nbytes) {
  if (nbytes > 6) b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  if (nbytes > 8) b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
}

// The hex digits of a random version 4 UUID without its dashes, cut to `nbytes` bytes, into
// out[0, 2 * nbytes).
void put_uuid4_hex(RandomSource& random, std::size_t nbytes, char* out) {
  unsigned char b[16];
  random.fill(b, nbytes);
  mark_uuid4(b, nbytes);
  put_hex(out, b, nbytes);
}

constexpr std::size_t kTraceIdBytes = 16;
constexpr std::size_t kSpanIdBytes = 8;

// A span id into span[0, 16) and, when `trace` is given, a trace id into trace[0, 32) before it,
// from one draw (the same digits as drawing them one after the other).
void put_new_ids(RandomSource& random, char* trace, char* span) {
  unsigned char b[kTraceIdBytes + kSpanIdBytes];
  unsigned char* s = trace ? b + kTraceIdBytes : b;
  random.fill(b, trace ? sizeof b : kSpanIdBytes);
  if (trace) {
    mark_uuid4(b, kTraceIdBytes);
    put_hex(trace, b, kTraceIdBytes);
  }
  mark_uuid4(s, kSpanIdBytes);
  put_hex(span, s, kSpanIdBytes);
}

// The order of span starts, and so of first sight of traces, for the readers who merge the
// shards: the steady clock in nanoseconds (the caller's reading when given), strictly rising on
// each thread. A count shared by all threads would be a line every io thread writes for every
// span; the clock is one for all cores, so starts in order across threads keep that order.
std::uint64_t start_stamp(std::chrono::steady_clock::time_point at) {
  if (at == std::chrono::steady_clock::time_point{}) at = std::chrono::steady_clock::now();
  thread_local std::uint64_t last = 0;
  const auto ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
  last = std::max(ns, last + 1);
  return last;
}

// Writes a + b into `to` unless it holds that already (a reused span mostly has the same name);
// a short name is put together on the stack and written in one go.
void assign_joined(std::string& to, std::string_view a, std::string_view b) {
  const std::string_view have(to);
  const std::size_t n = a.size() + b.size();
  if (have.size() == n && have.starts_with(a) && have.ends_with(b)) return;
  char buf[64];
  if (n > sizeof buf) {
    to.assign(a).append(b);
    return;
  }
  move_short(buf, a.data(), a.size());
  move_short(buf + a.size(), b.data(), b.size());
  to.assign(buf, n);
}

// Keys mostly differ in length or in their ends: a bit of 64 picked from those.
std::uint64_t key_bit(std::string_view key) {
  const std::size_t n = key.size();
  const unsigned first = n ? static_cast<unsigned char>(key[0]) : 0u;
  const unsigned last = n ? static_cast<unsigned char>(key[n - 1]) : 0u;
  return std::uint64_t{1} << ((n * 7 + first + last * 3) & 63);
}

// Texts of a reused span or header: ids of the same length as before and empty parents and
// errors, the common cases, are written without a call into the string.
void assign_text(std::string& to, std::string_view from) {
  if (from.empty()) to.clear();
  else if (to.size() == from.size()) move_short(to.data(), from.data(), from.size());
  else to.assign(from);
}

}  // namespace

std::string Tracer::generate_trace_id() {
  char buf[2 * kTraceIdBytes];
  put_uuid4_hex(*random_, kTraceIdBytes, buf);
  return std::string(buf, sizeof buf);
}

std::string Tracer::generate_span_id() {
  char buf[2 * kSpanIdBytes];
  put_uuid4_hex(*random_, kSpanIdBytes, buf);
  return std::string(buf, sizeof buf);
}

[[gnu::always_inline]] inline Tracer::Shard& Tracer::own_shard() {
  Shard& sh = shards_->per_thread.local();
  if (sh.shards_seen == 0) shards_->count.fetch_add(1, std::memory_order_relaxed);  // a new thread
  // The bound is split evenly among the threads that record: a thread that joins makes the
  // others keep fewer, which each sees at its next trace (readers never show more than the bound).
  const std::size_t n = shards_->count.load(std::memory_order_relaxed);
  if (n != sh.shards_seen) {
    sh.shards_seen = n;
    sh.limit = std::max<std::size_t>(1, (max_traces_ + n - 1) / n);
  }
  return sh;
}

std::shared_ptr<Span> Tracer::start_span(const std::string& name, const std::string& trace_id,
                                         const std::string& parent_span_id, Json attributes, TraceState* current) {
  std::vector<std::pair<std::string_view, AttributeValue>> list;
  if (attributes.is_object()) {
    list.reserve(attributes.size());
    for (auto it = attributes.begin(); it != attributes.end(); ++it) list.emplace_back(it.key(), it.value());
  }
  return start_span(SpanStart{.name = name, .trace_id = trace_id, .parent_span_id = parent_span_id, .attributes = list},
                    current);
}

std::shared_ptr<Span> Tracer::start_span(const SpanStart& start, TraceState* current) {
  std::uint64_t key_bits = 0;
  return open_span(start, current, key_bits);
}

std::shared_ptr<Span> Tracer::open_span(const SpanStart& start, TraceState* current, std::uint64_t& key_bits) {
  if (!enabled_) return nullptr;
  // Each span is sampled on its own (a draw in [0, 1) never exceeds a rate of 1).
  if (sample_rate_ < 1.0 && random_->unit() > sample_rate_) return nullptr;

  char new_trace[2 * kTraceIdBytes], span_id[2 * kSpanIdBytes];
  std::string_view trace_id = start.trace_id;
  put_new_ids(*random_, trace_id.empty() ? new_trace : nullptr, span_id);
  if (trace_id.empty()) trace_id = std::string_view(new_trace, sizeof new_trace);
  const double now = clock_->unix_seconds();

  // The span is filled before its shard holds it: no reader can reach it yet, and a failure
  // leaves the store as it was.
  Shard& sh = own_shard();
  std::shared_ptr<Span> span = sh.take_span();
  Span& s = *span;
  s.trace_id.assign(trace_id);
  s.span_id.assign(std::string_view(span_id, sizeof span_id));
  s.parent_span_id.assign(start.parent_span_id);
  assign_joined(s.name, start.name_prefix, start.name);
  assign_changed(s.service_name, service_name_);
  s.start_time = now;
  s.end_time.reset();
  s.status = SpanStatus::unset;
  s.error.clear();
  s.stored.clear();
  // A key whose bit no earlier one set is new: appended without looking for it.
  for (const auto& [key, value] : start.attributes) {
    const std::uint64_t bit = key_bit(key);
    if (key_bits & bit) s.stored.set(key, value);
    else s.stored.append().assign(key, value);
    key_bits |= bit;
  }
  const std::uint64_t stamp = start_stamp(start.started);
  static_cast<StoredSpan&>(s).stamp = stamp;

  // Only this thread writes its shard: no lock. Readers see the span once it is linked.
  const std::size_t hash = hash_of(trace_id);
  StoredSpan& added = stored(s);
  std::size_t pos = sh.find(trace_id, hash);
  if (pos != kNoSlot) {
    TraceSlot& slot = sh.ring[pos];
    slot.tail->next_owner = span;
    slot.tail->next.store(&added, std::memory_order_release);
    slot.tail = &added;
    slot.spans.store(slot.spans.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  } else {
    pos = sh.open_slot();
    TraceSlot& slot = sh.ring[pos];
    slot.hash.store(hash, std::memory_order_relaxed);
    slot.seen.store(stamp, std::memory_order_relaxed);
    slot.spans.store(1, std::memory_order_relaxed);
    slot.first = span;
    slot.tail = &added;
    slot.head.store(&added, std::memory_order_release);
    // Indexed once the slot has its first span, whose id the lookups compare.
    sh.index_insert(pos);
  }

  if (current) {
    current->trace_id.assign(span->trace_id.view());
    current->span_id.assign(span->span_id.view());
    if (!start.parent_span_id.empty()) current->parent_span_id.assign(start.parent_span_id);
  }
  return span;
}

void Tracer::end_span(const std::shared_ptr<Span>& span, SpanStatus status, const std::string& error,
                      const Json& attributes) {
  end_span_with(span, status, error, attributes.is_object() ? &attributes : nullptr, nullptr);
}

void Tracer::end_span_with(const std::shared_ptr<Span>& span, SpanStatus status, std::string_view error,
                           const Json* attributes, const AttributeList<3>* pending, std::size_t ahead) {
  if (!span) return;
  std::unique_lock<std::mutex> lock;
  if (span->guard) lock = std::unique_lock(*span->guard);
  Span& s = *span;
  s.end_time = clock_->unix_seconds();
  s.status = status;
  assign_text(s.error, error);
  if (attributes) {
    for (auto it = attributes->begin(); it != attributes->end(); ++it) s.stored.set(it.key(), AttributeValue(it.value()));
  } else {
    s.stored.show_ahead(ahead);
    if (pending) s.stored.set_all(*pending);
  }
  if (!export_enabled_) return;
  // Exported from a copy, outside the span's lock.
  const Span exported = reader_copy(s, true);
  if (lock.owns_lock()) lock.unlock();
  export_span(exported);
}

void Tracer::export_span(const Span& span) const {
  if (export_endpoint_.empty()) return;
  if (export_protocol_ != "jaeger" && export_protocol_ != "zipkin" && export_protocol_ != "otlp") return;
  try {
    // The exporters are placeholders: they send nothing yet.
    log_.debug("Экспорт span %s через %s: %s", span.span_id.view(), export_protocol_, export_endpoint_);
  } catch (const std::exception& e) {
    log_.warning("Ошибка экспорта span: %s", e.what());
  }
}

TraceIds Tracer::extract_trace_context(const http::Headers& headers) const {
  const TraceIdViews v = find_trace_context(headers);
  TraceIds ids;
  if (!v.trace_id.empty()) ids.trace_id.assign(v.trace_id);
  if (!v.span_id.empty()) ids.span_id.assign(v.span_id);
  if (!v.parent_span_id.empty()) ids.parent_span_id.assign(v.parent_span_id);
  return ids;
}

TraceIdViews Tracer::find_trace_context(const http::Headers& headers) const {
  // The first value of each of the four fields, found in one pass (an empty value counts as absent).
  std::string_view traceparent, trace_id, span_id, parent_span_id;
  for (const auto& [name, value] : headers) {
    std::string_view* slot = nullptr;
    // Most names of these lengths are others (User-Agent): the first letter rules them out.
    const auto first_is = [&](char lower) { return (name[0] | 0x20) == lower; };
    switch (name.size()) {
      case 11: slot = first_is('t') && http::iequals(name, "traceparent") ? &traceparent : nullptr; break;
      case 10: slot = first_is('x') && http::iequals(name, "X-Trace-ID") ? &trace_id : nullptr; break;
      case 9: slot = first_is('x') && http::iequals(name, "X-Span-ID") ? &span_id : nullptr; break;
      case 16: slot = first_is('x') && http::iequals(name, "X-Parent-Span-ID") ? &parent_span_id : nullptr; break;
      default: break;
    }
    if (slot && slot->data() == nullptr) *slot = std::string_view(value.data(), value.size());
  }
  TraceIdViews ids;
  // version-trace-span-flags: further fields are ignored, fewer fall back to the X- headers.
  if (!traceparent.empty()) {
    const std::string_view v = traceparent;
    const auto d1 = v.find('-');
    const auto d2 = d1 == std::string_view::npos ? d1 : v.find('-', d1 + 1);
    const auto d3 = d2 == std::string_view::npos ? d2 : v.find('-', d2 + 1);
    if (d3 != std::string_view::npos) {
      ids.trace_id = bounded(v.substr(d1 + 1, d2 - d1 - 1));
      ids.span_id = bounded(v.substr(d2 + 1, d3 - d2 - 1));
      ids.parent_span_id = ids.span_id;
      return ids;
    }
  }
  ids.trace_id = bounded(trace_id);
  ids.span_id = bounded(span_id);
  ids.parent_span_id = bounded(parent_span_id);
  return ids;
}

std::vector<std::pair<std::string, std::string>> Tracer::inject_trace_context(const std::string& trace_id,
                                                                              const std::string& span_id,
                                                                              const std::string& parent_span_id) const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(4);
  append_trace_context(out, trace_id, span_id, parent_span_id);
  return out;
}

void Tracer::append_trace_context(std::vector<std::pair<std::string, std::string>>& out, std::string_view trace_id,
                                  std::string_view span_id, std::string_view parent_span_id) const {
  put_trace_context(out, out.size(), trace_id, span_id, parent_span_id);
}

namespace {

// version-trace-span-flags into out[0, 3 + trace.size() + 1 + span.size() + 3).
[[gnu::always_inline]] inline void put_traceparent(char* out, std::string_view trace, std::string_view span, bool sampled) {
  std::memcpy(out, "00-", 3);
  move_short(out + 3, trace.data(), trace.size());
  out[3 + trace.size()] = '-';
  move_short(out + 4 + trace.size(), span.data(), span.size());
  std::memcpy(out + 4 + trace.size() + span.size(), sampled ? "-01" : "-00", 3);
}

}  // namespace

std::size_t Tracer::put_trace_context(std::vector<std::pair<std::string, std::string>>& out, std::size_t at,
                                      std::string_view trace_id, std::string_view span_id,
                                      std::string_view parent_span_id) const {
  // Items already there keep their strings' room; new ones take spare strings of the thread
  // (an upstream request hands them back when it is done).
  auto put = [&](std::string_view name, std::string_view value) __attribute__((always_inline)) {
    if (at < out.size()) {
      assign_changed(out[at].first, name);  // mostly the same name again
      assign_text(out[at].second, value);
    } else {
      out.emplace_back(http::spare_string(name), http::spare_string(value));
    }
    ++at;
  };
  const std::size_t size = 3 + trace_id.size() + 1 + span_id.size() + 3;
  if (at < out.size() && out[at].second.size() == size) {
    // Ids of the same lengths as the last request's: written in place.
    auto& item = out[at++];
    assign_changed(item.first, "traceparent");
    put_traceparent(item.second.data(), trace_id, span_id, enabled_);
  } else {
    // Put together on the stack when the ids are of a usual length.
    char buf[3 + 2 * kMaxIncomingIdLength + 4];
    std::string longer;
    char* p = buf;
    if (size > sizeof buf) {
      longer.resize(size);
      p = longer.data();
    }
    put_traceparent(p, trace_id, span_id, enabled_);
    put("traceparent", std::string_view(p, size));
  }
  put("X-Trace-ID", trace_id);
  put("X-Span-ID", span_id);
  if (!parent_span_id.empty()) put("X-Parent-Span-ID", parent_span_id);
  return at;
}

std::size_t Tracer::put_trace_context(std::span<FieldView, 4> out, std::string& room, std::string_view trace_id,
                                      std::string_view span_id, std::string_view parent_span_id) const {
  const std::size_t size = 3 + trace_id.size() + 1 + span_id.size() + 3;
  if (room.size() < size) room.resize(size);
  put_traceparent(room.data(), trace_id, span_id, enabled_);
  out[0] = {"traceparent", std::string_view(room.data(), size)};
  out[1] = {"X-Trace-ID", trace_id};
  out[2] = {"X-Span-ID", span_id};
  if (parent_span_id.empty()) return 3;
  out[3] = {"X-Parent-Span-ID", parent_span_id};
  return 4;
}

// A trace as readers see it.
struct Tracer::Listed {
  std::uint64_t seen = 0;  // first seen, by any shard
  std::string id;
  std::size_t spans = 0;
  std::vector<Span> copies;  // in start order, when asked for
};

namespace {

// A shard's part of a trace as a reader copied it.
struct SlotCopy {
  std::uint64_t seen;
  std::size_t hash;
  std::string id;
  std::size_t spans;
  std::vector<std::pair<std::uint64_t, Span>> copies;  // with their start stamps
};

// Spans of one trace from several shards, each shard's already in start order.
std::vector<Span> in_start_order(std::vector<std::pair<std::uint64_t, Span>>& copies) {
  std::stable_sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Span> out;
  out.reserve(copies.size());
  for (auto& [stamp, span] : copies) out.push_back(std::move(span));
  return out;
}

}  // namespace

template <class Want, class Take>
void Tracer::read_slots(Want&& want, bool with_attributes, Take&& take) const {
  std::vector<std::pair<std::uint64_t, Span>> copies;
  shards_->per_thread.for_each([&](const Shard& sh) {
    const Shard::Reading reading(sh);
    const std::size_t n = sh.ring_size.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) {
      const TraceSlot& slot = sh.ring[i];
      for (;;) {
        const std::uint32_t seq = slot.seq.load(std::memory_order_acquire);
        if (seq & 1) {  // its thread is between two stores
          std::this_thread::yield();
          continue;
        }
        const StoredSpan* head = slot.head.load(std::memory_order_acquire);
        if (!head) break;
        // The spans linked before the count was written (its thread writes the count last).
        const std::uint32_t spans = slot.spans.load(std::memory_order_acquire);
        const std::uint64_t seen = slot.seen.load(std::memory_order_relaxed);
        const std::size_t hash = slot.hash.load(std::memory_order_relaxed);
        // The spans read here are not reused while this reader stays (Shard::Reading).
        const std::string_view id = head->trace_id.view();
        copies.clear();
        if (want(hash, id)) {
          const StoredSpan* p = head;
          for (std::uint32_t k = 0; k < spans && p; ++k, p = p->next.load(std::memory_order_acquire))
            copies.emplace_back(p->stamp, locked_copy(*p, with_attributes));
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slot.seq.load(std::memory_order_relaxed) != seq) continue;  // emptied meanwhile: again
        take(seen, hash, id, std::size_t{spans}, copies);
        break;
      }
    }
  });
}

template <class Want>
std::vector<Tracer::Listed> Tracer::listed(Want&& want, bool with_attributes) const {
  std::vector<SlotCopy> slots;
  read_slots([&](std::size_t, std::string_view id) { return want(id); }, with_attributes,
             [&](std::uint64_t seen, std::size_t hash, std::string_view id, std::size_t spans, auto& copies) {
               slots.push_back(SlotCopy{seen, hash, std::string(id), spans, std::move(copies)});
             });
  // A trace's parts side by side (a shard holds a trace in one slot at most).
  std::sort(slots.begin(), slots.end(),
            [](const SlotCopy& a, const SlotCopy& b) { return std::tie(a.hash, a.id) < std::tie(b.hash, b.id); });
  std::vector<Listed> out;
  for (std::size_t i = 0, end; i < slots.size(); i = end) {
    end = i + 1;
    while (end < slots.size() && slots[end].hash == slots[i].hash && slots[end].id == slots[i].id) ++end;
    Listed& t = out.emplace_back();
    t.seen = slots[i].seen;
    std::vector<std::pair<std::uint64_t, Span>> copies = std::move(slots[i].copies);
    for (std::size_t k = i; k < end; ++k) {
      t.seen = std::min(t.seen, slots[k].seen);
      t.spans += slots[k].spans;
      if (k > i) std::move(slots[k].copies.begin(), slots[k].copies.end(), std::back_inserter(copies));
    }
    t.id = std::move(slots[i].id);
    t.copies = in_start_order(copies);
  }
  // The newest max_traces_ traces: the shards may hold a few more between a thread's joining
  // and the others' next traces.
  std::stable_sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.seen < b.seen; });
  if (out.size() > max_traces_) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(max_traces_));
  return out;
}

std::optional<std::vector<Span>> Tracer::get_trace(const std::string& trace_id) const {
  // While the shards hold no more than the bound together, every trace they hold is shown: its
  // parts are all there is to copy.
  const std::size_t hash = hash_of(trace_id);
  std::size_t held = 0;
  bool found = false;
  std::vector<std::pair<std::uint64_t, Span>> all;
  read_slots([&](std::size_t h, std::string_view id) { return h == hash && id == trace_id; }, true,
             [&](std::uint64_t, std::size_t h, std::string_view id, std::size_t, auto& copies) {
               ++held;
               if (h != hash || id != trace_id) return;
               found = true;
               std::move(copies.begin(), copies.end(), std::back_inserter(all));
             });
  if (held <= max_traces_) {
    if (!found) return std::nullopt;
    return in_start_order(all);
  }
  for (auto& t : listed([&](std::string_view id) { return id == trace_id; }, true))
    if (t.id == trace_id) return std::move(t.copies);
  return std::nullopt;
}

std::vector<std::pair<std::string, std::vector<Span>>> Tracer::stored_traces(const std::string& trace_id) const {
  std::vector<std::pair<std::string, std::vector<Span>>> out;
  for (auto& t : listed([&](std::string_view id) { return trace_id.empty() || id == trace_id; }, false))
    out.emplace_back(std::move(t.id), std::move(t.copies));
  return out;
}

Json Tracer::get_traces(const std::string& service_name, const std::string& trace_id, long long limit) const {
  std::vector<std::pair<double, Json>> entries;
  for (const auto& [id, spans] : stored_traces(trace_id)) {
    if (!trace_id.empty() && id != trace_id) continue;
    Json list = Json::array();
    std::optional<double> first_start, last_end;
    std::string first_service;
    for (const Span& sp : spans) {
      if (!service_name.empty() && sp.service_name != service_name) continue;
      if (list.empty()) first_service = sp.service_name;
      if (!first_start || sp.start_time < *first_start) first_start = sp.start_time;
      if (sp.end_time && (!last_end || *sp.end_time > *last_end)) last_end = sp.end_time;
      list.push_back(Json{{"span_id", sp.span_id},
                          {"name", sp.name},
                          {"service_name", sp.service_name},
                          {"start_time", sp.start_time},
                          {"end_time", or_null(sp.end_time)},
                          {"status", to_text(sp.status)},
                          {"duration", sp.end_time ? (*sp.end_time - sp.start_time) * 1000.0 : 0.0}});
    }
    if (list.empty()) continue;
    const double start = first_start.value_or(0.0);
    const double duration = last_end ? (*last_end - start) * 1000.0 : 0.0;
    entries.emplace_back(start, Json{{"trace_id", id},
                                     {"service_name", service_name.empty() ? first_service : service_name},
                                     {"start_time", start},
                                     {"duration", duration},
                                     {"spans", std::move(list)}});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  const long long n = static_cast<long long>(entries.size());
  const long long keep = limit >= 0 ? std::min(limit, n) : std::max(0LL, n + limit);
  Json out = Json::array();
  for (long long i = 0; i < keep; ++i) out.push_back(std::move(entries[static_cast<std::size_t>(i)].second));
  return out;
}

Json Tracer::get_trace_summary(const std::string& trace_id) const {
  auto spans = get_trace(trace_id);
  if (!spans) return Json(nullptr);
  std::optional<double> first_start, last_end;
  Json statuses = Json::object();
  Json list = Json::array();
  for (const Span& sp : *spans) {
    if (!first_start || sp.start_time < *first_start) first_start = sp.start_time;
    if (sp.end_time && (!last_end || *sp.end_time > *last_end)) last_end = sp.end_time;
    const char* status = to_text(sp.status);
    statuses[status] = statuses.value(status, 0) + 1;
    list.push_back(Json{{"span_id", sp.span_id},
                        {"parent_span_id", sp.parent_span_id.empty() ? Json(nullptr) : Json(sp.parent_span_id)},
                        {"name", sp.name},
                        {"service_name", sp.service_name},
                        {"start_time", sp.start_time},
                        {"end_time", or_null(sp.end_time)},
                        {"duration", sp.end_time ? Json(*sp.end_time - sp.start_time) : Json(nullptr)},
                        {"status", status},
                        {"error", sp.error.empty() ? Json(nullptr) : Json(sp.error)},
                        {"attributes", sp.attributes}});
  }
  return Json{{"trace_id", trace_id},
              {"service_name", service_name_},
              {"span_count", spans->size()},
              {"total_duration", last_end && first_start ? *last_end - *first_start : 0.0},
              {"statuses", std::move(statuses)},
              {"spans", std::move(list)}};
}

std::size_t Tracer::span_count() const {
  std::size_t n = 0;
  for (const auto& t : listed([](std::string_view) { return false; }, false)) n += t.spans;
  return n;
}

std::size_t Tracer::trace_count() const { return listed([](std::string_view) { return false; }, false).size(); }

TraceContext::TraceContext(Tracer& tracer, const std::string& name, const std::string& trace_id,
                           const std::string& parent_span_id, Json attributes, TraceState* current)
    : tracer_(tracer), span_(tracer.start_span(name, trace_id, parent_span_id, std::move(attributes), current)) {
  if (span_)
    for (std::size_t i = 0; i < span_->stored.size(); ++i) keys_seen_ |= key_bit(span_->stored[i].key.view());
}

TraceContext::TraceContext(Tracer& tracer, const SpanStart& start, TraceState* current)
    : tracer_(tracer), span_(tracer.open_span(start, current, keys_seen_)) {}

TraceContext::~TraceContext() {
  try {
    finish();
  } catch (...) {
    // A destructor must not throw; the span simply stays open.
  }
}

void TraceContext::set_attribute(std::string_view key, const AttributeValue& value) {
  if (!span_ || finished_) return;
  // Only this context writes the span's attributes until it ends, so it reads them unlocked.
  AttributeList<6>& shown = span_->stored;
  const std::uint64_t bit = key_bit(key);
  if (!(keys_seen_ & bit) && shown.size() + ahead_ < shown.kInline) {
    keys_seen_ |= bit;
    shown.ahead(ahead_++).assign(key, value);
  } else {
    keys_seen_ |= bit;
    set_attribute_again(key, value);
  }
}

void TraceContext::set_attribute_again(std::string_view key, const AttributeValue& value) {
  AttributeList<6>& shown = span_->stored;
  if (SpanAttribute* a = shown.find_ahead(ahead_, key)) {
    a->assign_value(value);
  } else if (shown.find(key) || (pending_ && pending_->find(key)) || shown.size() + ahead_ >= shown.kInline) {
    if (!pending_) pending_.emplace();
    pending_->set(key, value);
  } else {
    shown.ahead(ahead_++).assign(key, value);
  }
}

void TraceContext::set_error(const std::string& text) {
  error_set_ = true;
  if (!failed_) error_ = text;
}

void TraceContext::fail(const std::string& text) {
  failed_ = true;
  error_ = text;
}

void TraceContext::finish() {
  if (finished_) return;
  finished_ = true;
  if (!span_) return;
  const AttributeList<3>* pending = pending_ ? &*pending_ : nullptr;
  if (failed_ || error_set_) tracer_.end_span_with(span_, SpanStatus::error, error_, nullptr, pending, ahead_);
  else tracer_.end_span_with(span_, SpanStatus::ok, {}, nullptr, pending, ahead_);
}

}  // namespace qv::monitoring
