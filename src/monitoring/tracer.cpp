#include "monitoring/tracer.hpp"

#include <algorithm>
#include <tuple>

#include "http/headers.hpp"
#include "kernel/hex.hpp"

namespace qv::monitoring {

namespace {

// Ids past the length bound count as absent.
void assign_bounded(std::string& id, std::string_view value) {
  if (value.size() <= Tracer::kMaxIncomingIdLength) id.assign(value);
}

Json or_null(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

Json attributes_json(const AttributeList<6>& list) {
  Json out = Json::object();
  auto& map = out.get_ref<Json::object_t&>();
  map.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) map.emplace(list[i].key, list[i].value());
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
  c.guard = s.guard;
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
    case Kind::text: return Json(text);
    case Kind::integer: return Json(number.integer);
    case Kind::unsigned_integer: return Json(number.unsigned_integer);
    case Kind::real: return Json(number.real);
    case Kind::boolean: return Json(number.boolean);
    case Kind::json: break;
  }
  return json;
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
  // Small stores stay whole, so that eviction is exactly oldest first.
  const std::size_t n = max_traces_ >= kShardedFrom ? kShards : 1;
  for (std::size_t i = 0; i < n; ++i) {
    shards_.push_back(std::make_unique<Shard>());
    shards_.back()->capacity = max_traces_ / n + (i < max_traces_ % n ? 1 : 0);
  }
}

Tracer::Shard& Tracer::shard_for(std::string_view trace_id) const {
  if (shards_.size() == 1) return *shards_[0];
  return *shards_[std::hash<std::string_view>{}(trace_id) % shards_.size()];
}

namespace {

// The hex digits of a random version 4 UUID without its dashes, cut to `nbytes` bytes, into
// out[0, 2 * nbytes).
void put_uuid4_hex(RandomSource& random, std::size_t nbytes, char* out) {
  unsigned char b[16];
  random.fill(b, nbytes);
  if (nbytes > 6) b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  if (nbytes > 8) b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  put_hex(out, b, nbytes);
}

constexpr std::size_t kTraceIdBytes = 16;
constexpr std::size_t kSpanIdBytes = 8;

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
  if (!enabled_) return nullptr;
  // Each span is sampled on its own (a draw in [0, 1) never exceeds a rate of 1).
  if (sample_rate_ < 1.0 && random_->unit() > sample_rate_) return nullptr;

  char new_trace[2 * kTraceIdBytes], span_id[2 * kSpanIdBytes];
  std::string_view trace_id = start.trace_id;
  if (trace_id.empty()) {
    put_uuid4_hex(*random_, kTraceIdBytes, new_trace);
    trace_id = std::string_view(new_trace, sizeof new_trace);
  }
  put_uuid4_hex(*random_, kSpanIdBytes, span_id);
  const double now = clock_->unix_seconds();

  Shard& sh = shard_for(trace_id);
  std::shared_ptr<Span> span;
  {
    std::lock_guard lock(sh.mu);
    auto it = sh.index.find(trace_id);
    TraceSlot* slot = nullptr;
    decltype(sh.index)::node_type reused_key;
    if (it == sh.index.end()) {
      if (sh.ring.empty()) {
        sh.ring.resize(sh.capacity);
        sh.index.reserve(sh.capacity);
      }
      std::size_t pos;
      if (sh.ring_used == sh.capacity) {
        // The store keeps the newest traces: the oldest trace goes first. Its spans that no one
        // else holds become spares, its index entry the new trace's.
        pos = sh.ring_start;
        sh.ring_start = (sh.ring_start + 1) % sh.capacity;
        TraceSlot& old = sh.ring[pos];
        reused_key = sh.index.extract(old.trace_id());
        sh.spans -= old.spans.size();
        for (auto& sp : old.spans) {
          if (sp.use_count() != 1 || sh.spare.size() >= kMaxSparePerShard) continue;
          // Pairs with the release of the last other owner: its accesses come before the reuse.
          std::atomic_thread_fence(std::memory_order_acquire);
          sh.spare.push_back(std::move(sp));
        }
        old.spans.clear();
      } else {
        pos = (sh.ring_start + sh.ring_used) % sh.capacity;
        ++sh.ring_used;
      }
      slot = &sh.ring[pos];
      slot->seen = next_seen_.fetch_add(1, std::memory_order_relaxed);
    } else {
      slot = &sh.ring[it->second];
    }

    if (!sh.spare.empty()) {
      span = std::move(sh.spare.back());
      sh.spare.pop_back();
    } else {
      span = std::make_shared<Span>(Span::InStore{});
    }
    Span& s = *span;
    s.trace_id.assign(trace_id);
    s.span_id.assign(span_id, sizeof span_id);
    s.parent_span_id.assign(start.parent_span_id);
    s.name.assign(start.name_prefix).append(start.name);
    s.service_name.assign(service_name_);
    s.start_time = now;
    s.end_time.reset();
    s.status = SpanStatus::unset;
    s.error.clear();
    s.guard = &sh.mu;
    s.stored.clear();
    s.pending.clear();
    for (const auto& [key, value] : start.attributes) s.stored.set(key, value);

    const bool new_trace_slot = slot->spans.empty();
    slot->spans.push_back(span);
    ++sh.spans;
    if (new_trace_slot) {
      // The index key views the slot's first span's id, which stays while the slot is indexed.
      const std::size_t pos = static_cast<std::size_t>(slot - sh.ring.data());
      if (reused_key) {
        reused_key.key() = slot->trace_id();
        reused_key.mapped() = pos;
        sh.index.insert(std::move(reused_key));
      } else {
        sh.index.emplace(slot->trace_id(), pos);
      }
    }
  }

  if (current) {
    current->trace_id.assign(span->trace_id);
    current->span_id.assign(span->span_id);
    if (!start.parent_span_id.empty()) current->parent_span_id.assign(start.parent_span_id);
  }
  return span;
}

void Tracer::end_span(const std::shared_ptr<Span>& span, SpanStatus status, const std::string& error,
                      const Json& attributes) {
  end_span_with(span, status, error, attributes.is_object() ? &attributes : nullptr);
}

void Tracer::end_span_with(const std::shared_ptr<Span>& span, SpanStatus status, const std::string& error,
                           const Json* attributes) {
  if (!span) return;
  std::unique_lock<std::mutex> lock;
  if (span->guard) lock = std::unique_lock(*span->guard);
  Span& s = *span;
  s.end_time = clock_->unix_seconds();
  s.status = status;
  s.error.assign(error);
  if (attributes) {
    for (auto it = attributes->begin(); it != attributes->end(); ++it) s.stored.set(it.key(), AttributeValue(it.value()));
  } else {
    for (std::size_t i = 0; i < s.pending.size(); ++i) s.stored.set(s.pending[i]);
    s.pending.clear();
  }
  if (!export_enabled_) return;
  // Exported from a copy, outside the store's lock.
  const Span exported = reader_copy(s, true);
  if (lock.owns_lock()) lock.unlock();
  export_span(exported);
}

void Tracer::export_span(const Span& span) const {
  if (export_endpoint_.empty()) return;
  if (export_protocol_ != "jaeger" && export_protocol_ != "zipkin" && export_protocol_ != "otlp") return;
  try {
    // The exporters are placeholders: they send nothing yet.
    log_.debug("Экспорт span %s через %s: %s", span.span_id, export_protocol_, export_endpoint_);
  } catch (const std::exception& e) {
    log_.warning("Ошибка экспорта span: %s", e.what());
  }
}

TraceIds Tracer::extract_trace_context(const http::Headers& headers) const {
  // The first value of each of the four fields, found in one pass (an empty value counts as absent).
  std::string_view traceparent, trace_id, span_id, parent_span_id;
  for (const auto& [name, value] : headers) {
    std::string_view* slot = nullptr;
    switch (name.size()) {
      case 11: slot = http::iequals(name, "traceparent") ? &traceparent : nullptr; break;
      case 10: slot = http::iequals(name, "X-Trace-ID") ? &trace_id : nullptr; break;
      case 9: slot = http::iequals(name, "X-Span-ID") ? &span_id : nullptr; break;
      case 16: slot = http::iequals(name, "X-Parent-Span-ID") ? &parent_span_id : nullptr; break;
      default: break;
    }
    if (slot && slot->data() == nullptr) *slot = std::string_view(value.data(), value.size());
  }
  TraceIds ids;
  // version-trace-span-flags: further fields are ignored, fewer fall back to the X- headers.
  if (!traceparent.empty()) {
    const std::string_view v = traceparent;
    const auto d1 = v.find('-');
    const auto d2 = d1 == std::string_view::npos ? d1 : v.find('-', d1 + 1);
    const auto d3 = d2 == std::string_view::npos ? d2 : v.find('-', d2 + 1);
    if (d3 != std::string_view::npos) {
      assign_bounded(ids.trace_id, v.substr(d1 + 1, d2 - d1 - 1));
      assign_bounded(ids.span_id, v.substr(d2 + 1, d3 - d2 - 1));
      ids.parent_span_id = ids.span_id;
      return ids;
    }
  }
  assign_bounded(ids.trace_id, trace_id);
  assign_bounded(ids.span_id, span_id);
  assign_bounded(ids.parent_span_id, parent_span_id);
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

std::size_t Tracer::put_trace_context(std::vector<std::pair<std::string, std::string>>& out, std::size_t at,
                                      std::string_view trace_id, std::string_view span_id,
                                      std::string_view parent_span_id) const {
  // Items already there keep their strings' room; new ones take spare strings of the thread
  // (an upstream request hands them back when it is done).
  auto put = [&](std::string_view name, std::string_view value, std::size_t room = 0) -> std::string& {
    if (at < out.size()) {
      if (out[at].first != name) out[at].first.assign(name);  // mostly the same name again
      out[at].second.assign(value);
    } else {
      out.emplace_back(http::spare_string(name), http::spare_string(value, room));
    }
    return out[at++].second;
  };
  put("traceparent", "00-", 3 + trace_id.size() + 1 + span_id.size() + 3)
      .append(trace_id)
      .append("-")
      .append(span_id)
      .append(enabled_ ? "-01" : "-00");
  put("X-Trace-ID", trace_id);
  put("X-Span-ID", span_id);
  if (!parent_span_id.empty()) put("X-Parent-Span-ID", parent_span_id);
  return at;
}

std::optional<std::vector<Span>> Tracer::get_trace(const std::string& trace_id) const {
  const Shard& sh = shard_for(trace_id);
  std::lock_guard lock(sh.mu);
  auto it = sh.index.find(trace_id);
  if (it == sh.index.end()) return std::nullopt;
  const auto& spans = sh.ring[it->second].spans;
  std::vector<Span> out;
  out.reserve(spans.size());
  for (const auto& s : spans) out.push_back(reader_copy(*s, true));
  return out;
}

std::vector<std::pair<std::string, std::vector<Span>>> Tracer::stored_traces() const {
  std::vector<std::tuple<std::uint64_t, std::string, std::vector<Span>>> all;
  for (const auto& sh : shards_) {
    std::lock_guard lock(sh->mu);
    for (std::size_t i = 0; i < sh->ring_used; ++i) {
      const TraceSlot& slot = sh->ring[(sh->ring_start + i) % sh->capacity];
      std::vector<Span> spans;
      spans.reserve(slot.spans.size());
      for (const auto& sp : slot.spans) spans.push_back(reader_copy(*sp, false));
      all.emplace_back(slot.seen, slot.trace_id(), std::move(spans));
    }
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
  std::vector<std::pair<std::string, std::vector<Span>>> out;
  out.reserve(all.size());
  for (auto& [seen, id, spans] : all) out.emplace_back(std::move(id), std::move(spans));
  return out;
}

Json Tracer::get_traces(const std::string& service_name, const std::string& trace_id, long long limit) const {
  std::vector<std::pair<double, Json>> entries;
  for (const auto& [id, spans] : stored_traces()) {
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
  for (const auto& sh : shards_) {
    std::lock_guard lock(sh->mu);
    n += sh->spans;
  }
  return n;
}

std::size_t Tracer::trace_count() const {
  std::size_t n = 0;
  for (const auto& sh : shards_) {
    std::lock_guard lock(sh->mu);
    n += sh->ring_used;
  }
  return n;
}

TraceContext::TraceContext(Tracer& tracer, const std::string& name, const std::string& trace_id,
                           const std::string& parent_span_id, Json attributes, TraceState* current)
    : tracer_(tracer), span_(tracer.start_span(name, trace_id, parent_span_id, std::move(attributes), current)) {}

TraceContext::TraceContext(Tracer& tracer, const SpanStart& start, TraceState* current)
    : tracer_(tracer), span_(tracer.start_span(start, current)) {}

TraceContext::~TraceContext() {
  try {
    finish();
  } catch (...) {
    // A destructor must not throw; the span simply stays open.
  }
}

void TraceContext::set_attribute(std::string_view key, const AttributeValue& value) {
  if (!span_ || finished_) return;
  span_->pending.set(key, value);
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
  if (failed_ || error_set_) tracer_.end_span_with(span_, SpanStatus::error, error_, nullptr);
  else tracer_.end_span_with(span_, SpanStatus::ok, {}, nullptr);
}

}  // namespace qv::monitoring
