#include "monitoring/tracer.hpp"

#include <algorithm>
#include <cstddef>

#include "kernel/hex.hpp"
#include "monitoring/span_store.hpp"

namespace qv::monitoring {

namespace {

Json or_null(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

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
      store_(std::make_unique<SpanStore>(std::max<std::size_t>(max_traces, 1))) {
  if (const Json& v = json_member(config, "enabled"); v.is_boolean()) enabled_ = v.get<bool>();
  if (const Json& v = json_member(config, "service_name"); v.is_string()) service_name_ = v.get<std::string>();
  if (const Json& v = json_member(config, "sample_rate"); v.is_number()) sample_rate_ = v.get<double>();
  const Json& ex = json_member(config, "export");
  if (const Json& v = json_member(ex, "enabled"); v.is_boolean()) export_enabled_ = v.get<bool>();
  if (const Json& v = json_member(ex, "endpoint"); v.is_string()) export_endpoint_ = v.get<std::string>();
  if (const Json& v = json_member(ex, "protocol"); v.is_string()) export_protocol_ = v.get<std::string>();
}

Tracer::~Tracer() = default;
Tracer::Tracer(Tracer&&) noexcept = default;
Tracer& Tracer::operator=(Tracer&&) noexcept = default;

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
void store_text(std::string& to, std::string_view from) {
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
  SpanStore::Shard& sh = store_->own_shard();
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
  // Only this thread writes its shard: no lock. Readers see the span once it is linked.
  sh.add(span, trace_id, start_stamp(start.started));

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
  store_text(s.error, error);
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

std::optional<std::vector<Span>> Tracer::get_trace(const std::string& trace_id) const {
  return store_->get_trace(trace_id);
}

Json Tracer::get_traces(const std::string& service_name, const std::string& trace_id, long long limit) const {
  const auto traces = store_->traces(trace_id);
  auto matches = [&](const Span& sp) { return service_name.empty() || sp.service_name == service_name; };
  // Which traces are listed is decided from their start times alone: a store holds thousands
  // and a page asks for a few, so only those few are turned into JSON.
  struct Entry {
    double start;
    std::size_t index;
  };
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < traces.size(); ++i) {
    const auto& [id, spans] = traces[i];
    if (!trace_id.empty() && id != trace_id) continue;
    std::optional<double> first_start;
    for (const Span& sp : spans)
      if (matches(sp) && (!first_start || sp.start_time < *first_start)) first_start = sp.start_time;
    if (first_start) entries.push_back({*first_start, i});
  }
  const long long n = static_cast<long long>(entries.size());
  const long long keep = limit >= 0 ? std::min(limit, n) : std::max(0LL, n + limit);
  const auto later = [](const Entry& a, const Entry& b) { return a.start > b.start; };
  std::stable_sort(entries.begin(), entries.end(), later);
  Json out = Json::array();
  for (long long k = 0; k < keep; ++k) {
    const auto& [id, spans] = traces[entries[static_cast<std::size_t>(k)].index];
    Json list = Json::array();
    std::optional<double> last_end;
    std::string first_service;
    for (const Span& sp : spans) {
      if (!matches(sp)) continue;
      if (list.empty()) first_service = sp.service_name;
      if (sp.end_time && (!last_end || *sp.end_time > *last_end)) last_end = sp.end_time;
      list.push_back(Json{{"span_id", sp.span_id},
                          {"name", sp.name},
                          {"service_name", sp.service_name},
                          {"start_time", sp.start_time},
                          {"end_time", or_null(sp.end_time)},
                          {"status", to_text(sp.status)},
                          {"duration", sp.end_time ? (*sp.end_time - sp.start_time) * 1000.0 : 0.0}});
    }
    const double start = entries[static_cast<std::size_t>(k)].start;
    const double duration = last_end ? (*last_end - start) * 1000.0 : 0.0;
    out.push_back(Json{{"trace_id", id},
                       {"service_name", service_name.empty() ? first_service : service_name},
                       {"start_time", start},
                       {"duration", duration},
                       {"spans", std::move(list)}});
  }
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

std::size_t Tracer::span_count() const { return store_->span_count(); }

std::size_t Tracer::trace_count() const { return store_->trace_count(); }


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
