#include "monitoring/tracer.hpp"

#include <algorithm>
#include <tuple>

#include "http/headers.hpp"
#include "kernel/hex.hpp"

namespace qv::monitoring {

namespace {

// Ids past the length bound count as absent.
TraceIds bounded(TraceIds ids) {
  for (std::string* id : {&ids.trace_id, &ids.span_id, &ids.parent_span_id})
    if (id->size() > Tracer::kMaxIncomingIdLength) id->clear();
  return ids;
}

Json or_null(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// A header value, with an empty value counted as absent.
std::string header_value(const http::Headers& headers, std::string_view name) {
  const std::string* v = headers.find(name);
  return v ? *v : std::string();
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
  j["attributes"] = attributes;
  j["events"] = events;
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

// The hex digits of a random version 4 UUID without its dashes, cut to `nbytes` bytes.
std::string uuid4_hex(RandomSource& random, std::size_t nbytes) {
  unsigned char b[16];
  random.fill(b, nbytes);
  if (nbytes > 6) b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  if (nbytes > 8) b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return to_hex(b, nbytes);
}

}  // namespace

std::string Tracer::generate_trace_id() { return uuid4_hex(*random_, 16); }

std::string Tracer::generate_span_id() { return uuid4_hex(*random_, 8); }

std::shared_ptr<Span> Tracer::start_span(const std::string& name, const std::string& trace_id,
                                         const std::string& parent_span_id, Json attributes, TraceState* current) {
  if (!enabled_) return nullptr;
  // Each span is sampled on its own.
  if (random_->unit() > sample_rate_) return nullptr;

  auto span = std::make_shared<Span>();
  span->trace_id = trace_id.empty() ? generate_trace_id() : trace_id;
  span->span_id = generate_span_id();
  span->parent_span_id = parent_span_id;
  span->name = name;
  span->service_name = service_name_;
  span->start_time = clock_->unix_seconds();
  span->attributes = attributes.is_object() ? std::move(attributes) : Json::object();

  Shard& sh = shard_for(span->trace_id);
  span->guard = &sh.mu;
  TraceSlot evicted;  // destroyed after the lock is released
  {
    std::lock_guard lock(sh.mu);
    auto it = sh.index.find(span->trace_id);
    if (it == sh.index.end()) {
      if (sh.ring.empty()) {
        sh.ring.resize(sh.capacity);
        sh.index.reserve(sh.capacity);
      }
      std::size_t pos;
      if (sh.ring_used == sh.capacity) {
        // The store keeps the newest traces: the oldest trace goes first.
        pos = sh.ring_start;
        sh.ring_start = (sh.ring_start + 1) % sh.capacity;
        sh.index.erase(sh.ring[pos].trace_id);
        sh.spans -= sh.ring[pos].spans.size();
        std::swap(evicted, sh.ring[pos]);
      } else {
        pos = (sh.ring_start + sh.ring_used) % sh.capacity;
        ++sh.ring_used;
      }
      sh.ring[pos].trace_id = span->trace_id;
      sh.ring[pos].seen = next_seen_.fetch_add(1, std::memory_order_relaxed);
      it = sh.index.emplace(sh.ring[pos].trace_id, pos).first;
    }
    sh.ring[it->second].spans.push_back(span);
    ++sh.spans;
  }

  if (current) {
    current->trace_id = span->trace_id;
    current->span_id = span->span_id;
    if (!parent_span_id.empty()) current->parent_span_id = parent_span_id;
  }
  return span;
}

void Tracer::end_span(const std::shared_ptr<Span>& span, SpanStatus status, const std::string& error,
                      const Json& attributes) {
  std::vector<std::pair<std::string, Json>> list;
  if (attributes.is_object()) {
    list.reserve(attributes.size());
    for (auto it = attributes.begin(); it != attributes.end(); ++it) list.emplace_back(it.key(), it.value());
  }
  end_span_with(span, status, error, std::move(list));
}

void Tracer::end_span_with(const std::shared_ptr<Span>& span, SpanStatus status, const std::string& error,
                           std::vector<std::pair<std::string, Json>>&& attributes) {
  if (!span) return;
  std::optional<Span> exported;
  {
    std::unique_lock<std::mutex> lock;
    if (span->guard) lock = std::unique_lock(*span->guard);
    span->end_time = clock_->unix_seconds();
    span->status = status;
    span->error = error;
    if (!attributes.empty()) {
      if (!span->attributes.is_object()) span->attributes = Json::object();
      auto& map = span->attributes.get_ref<Json::object_t&>();
      map.reserve(map.size() + attributes.size());
      for (auto& [key, value] : attributes) span->attributes[key] = std::move(value);
    }
    if (export_enabled_) exported = *span;
  }
  if (exported) export_span(*exported);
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
  TraceIds ids;
  const std::string traceparent = header_value(headers, "traceparent");
  if (!traceparent.empty()) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
      const auto dash = traceparent.find('-', start);
      fields.push_back(traceparent.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
      if (dash == std::string::npos) break;
      start = dash + 1;
    }
    if (fields.size() >= 4) {
      ids.trace_id = fields[1];
      ids.span_id = fields[2];
      ids.parent_span_id = fields[2];
      return bounded(std::move(ids));
    }
  }
  ids.trace_id = header_value(headers, "X-Trace-ID");
  ids.span_id = header_value(headers, "X-Span-ID");
  ids.parent_span_id = header_value(headers, "X-Parent-Span-ID");
  return bounded(std::move(ids));
}

std::vector<std::pair<std::string, std::string>> Tracer::inject_trace_context(const std::string& trace_id,
                                                                              const std::string& span_id,
                                                                              const std::string& parent_span_id) const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(4);
  out.emplace_back("traceparent", "00-" + trace_id + "-" + span_id + "-" + (enabled_ ? "01" : "00"));
  out.emplace_back("X-Trace-ID", trace_id);
  out.emplace_back("X-Span-ID", span_id);
  if (!parent_span_id.empty()) out.emplace_back("X-Parent-Span-ID", parent_span_id);
  return out;
}

std::optional<std::vector<Span>> Tracer::get_trace(const std::string& trace_id) const {
  const Shard& sh = shard_for(trace_id);
  std::lock_guard lock(sh.mu);
  auto it = sh.index.find(trace_id);
  if (it == sh.index.end()) return std::nullopt;
  const auto& spans = sh.ring[it->second].spans;
  std::vector<Span> out;
  out.reserve(spans.size());
  for (const auto& s : spans) out.push_back(*s);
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
      for (const auto& sp : slot.spans) spans.push_back(*sp);
      all.emplace_back(slot.seen, slot.trace_id, std::move(spans));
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

TraceContext::~TraceContext() {
  try {
    finish();
  } catch (...) {
    // A destructor must not throw; the span simply stays open.
  }
}

void TraceContext::set_attribute(const std::string& key, Json value) {
  if (!span_) return;
  for (auto& [k, v] : pending_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  if (pending_.empty()) pending_.reserve(4);
  pending_.emplace_back(key, std::move(value));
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
  if (failed_ || error_set_) tracer_.end_span_with(span_, SpanStatus::error, error_, std::move(pending_));
  else tracer_.end_span_with(span_, SpanStatus::ok, {}, std::move(pending_));
}

}  // namespace qv::monitoring
