#include "monitoring/span_store.hpp"

#include <iterator>
#include <thread>
#include <tuple>

namespace qv::monitoring {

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

namespace {

constexpr std::size_t kMaxSparePerShard = 256;

}  // namespace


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

namespace {

// A stored span as readers see it, copied under its lock.
Span locked_copy(const Span& s, bool with_attributes) {
  std::lock_guard lock(*s.guard);
  return reader_copy(s, with_attributes);
}

}  // namespace

[[gnu::always_inline]] inline void SpanStore::Shard::keep_spare(std::shared_ptr<Span>& span) {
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

void SpanStore::Shard::recycle() {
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

SpanStore::Shard::~Shard() {
  // The spans go before the block they live in lets go of it.
  for (std::size_t i = 0; i < size(); ++i) detail::unchain(ring[i].first, nullptr);
  ring.reset();
  retired.clear();
  spare.clear();
  if (block) block->release();
}

void SpanStore::Shard::make_ring() {
  // Room for the limit of the time: a limit only falls as threads join.
  ring = std::make_unique<TraceSlot[]>(limit);
  index.assign(detail::index_size(limit), 0);
  ring_size.store(limit, std::memory_order_release);
}

// A trace as readers see it.
struct SpanStore::Listed {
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
void SpanStore::read_slots(Want&& want, bool with_attributes, Take&& take) const {
  std::vector<std::pair<std::uint64_t, Span>> copies;
  per_thread_.for_each([&](const Shard& sh) {
    const Shard::Reading reading(sh);
    const std::size_t n = sh.ring_size.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) {
      const detail::TraceSlot& slot = sh.ring[i];
      for (;;) {
        const std::uint32_t seq = slot.seq.load(std::memory_order_acquire);
        if (seq & 1) {  // its thread is between two stores
          std::this_thread::yield();
          continue;
        }
        const detail::StoredSpan* head = slot.head.load(std::memory_order_acquire);
        if (!head) break;
        // The spans linked before the count was written (its thread writes the count last).
        const std::uint32_t spans = slot.spans.load(std::memory_order_acquire);
        const std::uint64_t seen = slot.seen.load(std::memory_order_relaxed);
        const std::size_t hash = slot.hash.load(std::memory_order_relaxed);
        // The spans read here are not reused while this reader stays (Shard::Reading).
        const std::string_view id = head->trace_id.view();
        copies.clear();
        if (want(hash, id)) {
          const detail::StoredSpan* p = head;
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
std::vector<SpanStore::Listed> SpanStore::listed(Want&& want, bool with_attributes) const {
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

std::optional<std::vector<Span>> SpanStore::get_trace(const std::string& trace_id) const {
  // While the shards hold no more than the bound together, every trace they hold is shown: its
  // parts are all there is to copy.
  const std::size_t hash = detail::hash_of(trace_id);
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

std::vector<std::pair<std::string, std::vector<Span>>> SpanStore::traces(const std::string& trace_id) const {
  std::vector<std::pair<std::string, std::vector<Span>>> out;
  for (auto& t : listed([&](std::string_view id) { return trace_id.empty() || id == trace_id; }, false))
    out.emplace_back(std::move(t.id), std::move(t.copies));
  return out;
}

std::size_t SpanStore::span_count() const {
  std::size_t n = 0;
  for (const auto& t : listed([](std::string_view) { return false; }, false)) n += t.spans;
  return n;
}

std::size_t SpanStore::trace_count() const { return listed([](std::string_view) { return false; }, false).size(); }

}  // namespace qv::monitoring
