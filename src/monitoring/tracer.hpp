#pragma once
// Spans of forwarded requests and the trace headers (traceparent, X-Trace-ID, X-Span-ID,
// X-Parent-Span-ID). The current trace values of a request travel in a TraceState the caller
// owns (no thread-locals). The span store (span_store.hpp) keeps the newest `max_traces`
// traces; each thread records into a shard of its own, so io threads never meet on a lock or a
// written line. The headers are read and written by trace_headers.hpp.
#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "monitoring/trace_headers.hpp"

namespace qv::monitoring {

enum class SpanStatus { ok, error, unset };
const char* to_text(SpanStatus s);

// One attribute value as a caller hands it over; the span copies it.
class AttributeValue {
 public:
  enum class Kind : unsigned char { text, integer, unsigned_integer, real, boolean, json };
  AttributeValue(std::string_view v) : kind_(Kind::text), text_(v) {}
  AttributeValue(const char* v) : AttributeValue(std::string_view(v)) {}
  AttributeValue(const std::string& v) : AttributeValue(std::string_view(v)) {}
  AttributeValue(bool v) : kind_(Kind::boolean), boolean_(v) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  AttributeValue(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::integer;
      integer_ = v;
    } else {
      kind_ = Kind::unsigned_integer;
      unsigned_ = v;
    }
  }
  AttributeValue(double v) : kind_(Kind::real), real_(v) {}
  // Strings, numbers and booleans take their own kind; other values are kept as they are.
  AttributeValue(const Json& v);

 private:
  friend struct SpanAttribute;
  Kind kind_ = Kind::json;
  std::string_view text_;
  long long integer_ = 0;
  unsigned long long unsigned_ = 0;
  double real_ = 0;
  bool boolean_ = false;
  const Json* json_ = nullptr;
};

// Moves n bytes (the two ranges may overlap): up to 32 bytes as two overlapping loads and
// stores of one width, the usual key, value and id lengths, instead of a call.
inline void move_short(char* to, const char* from, std::size_t n) {
  const auto two = [&]<std::size_t W>() {
    struct Block {
      char b[W];
    } head, tail;
    std::memcpy(&head, from, W);
    std::memcpy(&tail, from + n - W, W);
    std::memcpy(to, &head, W);
    std::memcpy(to + n - W, &tail, W);
  };
  if (n > 32) std::memmove(to, from, n);
  else if (n >= 16) two.template operator()<16>();
  else if (n >= 8) two.template operator()<8>();
  else if (n >= 4) two.template operator()<4>();
  else if (n >= 2) two.template operator()<2>();
  else if (n == 1) *to = *from;
}

// A text kept inline up to N characters and on the heap past that. Writing it again keeps the
// heap room, so a reused entry writes without allocating; most attribute keys and values, and
// ids of the usual lengths, fit. Reads like a string (compared, converted, joined).
template <std::size_t N>
class InlineText {
 public:
  InlineText() = default;
  InlineText(const InlineText& o) { assign(o.view()); }
  InlineText& operator=(const InlineText& o) {
    if (this != &o) assign(o.view());
    return *this;
  }
  InlineText(InlineText&& o) noexcept : size_(o.size_), long_(std::move(o.long_)) {
    if (size_ <= N) move_short(inline_, o.inline_, size_);
  }
  InlineText& operator=(InlineText&& o) noexcept {
    if (this != &o) {
      long_ = std::move(o.long_);
      size_ = o.size_;
      if (size_ <= N) move_short(inline_, o.inline_, size_);
    }
    return *this;
  }

  std::string_view view() const { return size_ <= N ? std::string_view(inline_, size_) : std::string_view(long_); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string substr(std::size_t pos, std::size_t n = std::string_view::npos) const {
    return std::string(view().substr(pos, n));
  }
  operator std::string_view() const { return view(); }
  operator std::string() const { return std::string(view()); }
  void assign(std::string_view v) {
    if (v.size() <= N) move_short(inline_, v.data(), v.size());
    else long_.assign(v);
    size_ = static_cast<std::uint32_t>(v.size());
  }
  // Keys and ids mostly differ in length: that is looked at first.
  friend bool operator==(const InlineText& a, std::string_view b) {
    return a.size_ == b.size() && (b.empty() || std::memcmp(a.view().data(), b.data(), b.size()) == 0);
  }
  friend bool operator==(const InlineText& a, const InlineText& b) { return a.view() == b.view(); }
  friend std::string operator+(std::string_view a, const InlineText& b) { return std::string(a).append(b.view()); }
  friend std::string operator+(const InlineText& a, std::string_view b) { return std::string(a.view()).append(b); }
  friend void to_json(Json& j, const InlineText& t) { j = std::string(t.view()); }

 private:
  std::uint32_t size_ = 0;
  char inline_[N];  // only the first size_ are ever read, so a new text writes nothing here
  std::string long_;
};

// A stored attribute.
struct SpanAttribute {
  InlineText<20> key;
  AttributeValue::Kind kind = AttributeValue::Kind::json;
  InlineText<36> text;
  union Number {
    long long integer = 0;
    unsigned long long unsigned_integer;
    double real;
    bool boolean;
  } number;
  std::optional<Json> json;  // of the json kind; most attributes are not, and cost nothing here

  void assign(std::string_view k, const AttributeValue& v);
  void assign_value(const AttributeValue& v);
  Json value() const;
};

// Attributes in order of first setting: the first N inline, more in a vector. Entries past the
// count keep their texts' room, so a span reused from the store's spares writes its
// attributes without allocating.
template <std::size_t N>
class AttributeList {
 public:
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  SpanAttribute& operator[](std::size_t i) { return i < N ? inline_[i] : more_[i - N]; }
  const SpanAttribute& operator[](std::size_t i) const { return i < N ? inline_[i] : more_[i - N]; }
  SpanAttribute* find(std::string_view key) {
    for (std::size_t i = 0; i < count_; ++i)
      if ((*this)[i].key == key) return &(*this)[i];
    return nullptr;
  }
  // Replaces the value of `key`, or appends it.
  void set(std::string_view key, const AttributeValue& v) {
    if (SpanAttribute* a = find(key)) a->assign_value(v);
    else append().assign(key, v);
  }
  template <std::size_t M>
  void set_all(const AttributeList<M>& from) {
    for (std::size_t i = 0; i < from.size(); ++i) set(from[i]);
  }
  void set(const SpanAttribute& a) {
    if (SpanAttribute* have = find(a.key.view())) copy_value(*have, a);
    else {
      SpanAttribute& e = append();
      e.key.assign(a.key.view());
      copy_value(e, a);
    }
  }
  void clear() { count_ = 0; }
  // A new last entry, for a key the list does not hold.
  SpanAttribute& append() {
    if (count_ >= N && count_ - N == more_.size()) more_.emplace_back();
    return (*this)[count_++];
  }

  // Entries past the count, written ahead and shown later: only the inline ones, so that
  // writing them moves nothing that readers of [0, size()) look at.
  static constexpr std::size_t kInline = N;
  SpanAttribute& ahead(std::size_t i) { return inline_[count_ + i]; }
  SpanAttribute* find_ahead(std::size_t n, std::string_view key) {
    for (std::size_t i = 0; i < n; ++i)
      if (inline_[count_ + i].key == key) return &inline_[count_ + i];
    return nullptr;
  }
  // The first n entries past the count join the list.
  void show_ahead(std::size_t n) { count_ += n; }

 private:
  static void copy_value(SpanAttribute& to, const SpanAttribute& from) {
    to.kind = from.kind;
    if (from.kind == AttributeValue::Kind::text) to.text.assign(from.text.view());
    else if (from.kind == AttributeValue::Kind::json) to.json = from.json;
    else to.number = from.number;
  }
  std::array<SpanAttribute, N> inline_;
  std::vector<SpanAttribute> more_;
  std::size_t count_ = 0;
};

template <std::size_t A, std::size_t B>
  requires(A != B)
bool operator==(const InlineText<A>& a, const InlineText<B>& b) {
  return a.view() == b.view();
}

// Ids of the usual lengths (ours: 32 and 16 hex digits) are held without a heap text.
using TraceIdText = InlineText<32>;
using SpanIdText = InlineText<16>;

struct Span {
  TraceIdText trace_id;
  SpanIdText span_id;
  SpanIdText parent_span_id;
  std::string name;
  std::string service_name;
  double start_time = 0;
  std::optional<double> end_time;
  SpanStatus status = SpanStatus::unset;
  // Filled in the copies the readers return (get_trace); the store keeps them in `stored`.
  Json attributes = Json::object();
  Json events = Json::array();
  std::string error;
  // A stored span's own lock: its end writes under it, and readers copy the span under it, so
  // ending a span takes no lock shared with other requests.
  std::mutex* guard = nullptr;

  Span() = default;
  // A span of the store: its attributes live in `stored` alone.
  struct InStore {};
  explicit Span(InStore) : attributes(nullptr), events(nullptr) {}

  // The store's form of the attributes (read and, once stored, written under `guard`).
  AttributeList<6> stored;

  Json to_json() const;
};

// What a span starts with, as views (copied into the span): the name is name_prefix + name.
struct SpanStart {
  std::string_view name_prefix;
  std::string_view name;
  std::string_view trace_id;  // a new one when empty
  std::string_view parent_span_id;
  std::span<const std::pair<std::string_view, AttributeValue>> attributes;
  // The steady clock as the caller read it at the start, if it did (read here when left empty):
  // a new trace is first seen then.
  std::chrono::steady_clock::time_point started{};
};

// The current trace values of one request.
struct TraceState {
  std::string trace_id;
  std::string span_id;
  std::string parent_span_id;
};

class SpanStore;

class Tracer {
 public:
  static constexpr std::size_t kDefaultMaxTraces = 10000;
  // An incoming trace or span id longer than this counts as absent (a new trace starts), so
  // clients cannot make the store hold long texts.
  static constexpr std::size_t kMaxIncomingIdLength = trace_headers::kMaxIncomingIdLength;

  // config: the `tracing` section (enabled true, service_name "gateway", sample_rate 1.0, export).
  explicit Tracer(const Json& config = Json::object(), std::shared_ptr<Clock> clock = nullptr,
                  std::shared_ptr<RandomSource> random = nullptr, std::size_t max_traces = kDefaultMaxTraces);
  ~Tracer();
  Tracer(Tracer&&) noexcept;
  Tracer& operator=(Tracer&&) noexcept;

  bool enabled() const { return enabled_; }
  const std::string& service_name() const { return service_name_; }
  std::string generate_trace_id();
  std::string generate_span_id();

  // Nothing when tracing is off or the span is not sampled. Sets the current values in `current`.
  std::shared_ptr<Span> start_span(const std::string& name, const std::string& trace_id = {},
                                   const std::string& parent_span_id = {}, Json attributes = Json::object(),
                                   TraceState* current = nullptr);
  // The same from views: no allocation once the store recycles its spans.
  std::shared_ptr<Span> start_span(const SpanStart& start, TraceState* current = nullptr);
  // Sets end time, status and error and merges the attributes (under the span's own lock).
  void end_span(const std::shared_ptr<Span>& span, SpanStatus status = SpanStatus::ok, const std::string& error = {},
                const Json& attributes = Json::object());


  // The trace headers (trace_headers.hpp), sampled (flags 01) while tracing is on.
  // Never fails or logs; an id over kMaxIncomingIdLength characters is left empty.
  TraceIds extract_trace_context(const http::Headers& headers) const { return trace_headers::extract(headers); }
  // The same as views, valid while `headers` are.
  TraceIdViews find_trace_context(const http::Headers& headers) const { return trace_headers::find(headers); }
  // traceparent, X-Trace-ID, X-Span-ID and, with a parent, X-Parent-Span-ID.
  std::vector<std::pair<std::string, std::string>> inject_trace_context(const std::string& trace_id,
                                                                        const std::string& span_id,
                                                                        const std::string& parent_span_id = {}) const {
    return trace_headers::inject(trace_id, span_id, parent_span_id, enabled_);
  }
  // The same headers appended to `out`.
  void append_trace_context(std::vector<std::pair<std::string, std::string>>& out, std::string_view trace_id,
                            std::string_view span_id, std::string_view parent_span_id = {}) const {
    trace_headers::put(out, out.size(), trace_id, span_id, parent_span_id, enabled_);
  }
  // The same headers written into out's items from index `at` on (their strings keep their
  // room), appended past its end; the index after the last one written.
  std::size_t put_trace_context(std::vector<std::pair<std::string, std::string>>& out, std::size_t at,
                                std::string_view trace_id, std::string_view span_id,
                                std::string_view parent_span_id = {}) const {
    return trace_headers::put(out, at, trace_id, span_id, parent_span_id, enabled_);
  }
  // The same headers as views into the ids and `room`, which receives traceparent's value (it
  // keeps its room from call to call); how many were put into `out`.
  using FieldView = trace_headers::FieldView;
  std::size_t put_trace_context(std::span<FieldView, 4> out, std::string& room, std::string_view trace_id,
                                std::string_view span_id, std::string_view parent_span_id = {}) const {
    return trace_headers::put(out, room, trace_id, span_id, parent_span_id, enabled_);
  }

  // Copies of the stored spans of a trace, or none.
  std::optional<std::vector<Span>> get_trace(const std::string& trace_id) const;
  // Stored traces (first seen first, then latest start first): {trace_id, service_name,
  // start_time, duration (ms), spans: [{span_id, name, service_name, start_time, end_time,
  // status, duration (ms)}]}; only spans of `service_name` when given, only `trace_id` when
  // given; the first `limit` (a negative limit drops that many from the end).
  Json get_traces(const std::string& service_name = {}, const std::string& trace_id = {}, long long limit = 100) const;
  Json get_all_traces(long long limit = 100) const { return get_traces({}, {}, limit); }
  // {trace_id, service_name, span_count, total_duration (s), statuses, spans}, or null for a
  // trace not in the store.
  Json get_trace_summary(const std::string& trace_id) const;
  // The current values of the request whose TraceState this is ("" when none).
  static const std::string& get_current_trace_id(const TraceState& s) { return s.trace_id; }
  static const std::string& get_current_span_id(const TraceState& s) { return s.span_id; }
  static const std::string& get_current_parent_span_id(const TraceState& s) { return s.parent_span_id; }
  std::size_t span_count() const;
  std::size_t trace_count() const;

 private:
  bool enabled_ = true;
  std::string service_name_ = "gateway";
  double sample_rate_ = 1.0;
  bool export_enabled_ = false;
  std::string export_endpoint_;
  std::string export_protocol_ = "jaeger";
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<RandomSource> random_;
  // The spans, in a shard for each thread that starts them (span_store.hpp).
  std::unique_ptr<SpanStore> store_;
  Logger log_{"monitoring.tracer"};

  // start_span(start, current), adding to key_bits the bit (tracer.cpp) of each attribute key.
  std::shared_ptr<Span> open_span(const SpanStart& start, TraceState* current, std::uint64_t& key_bits);
  void export_span(const Span& span) const;
  // Ends the span (under the span's own lock): time, status, error, and the members of the Json
  // object `attributes`, else the `ahead` entries written past the span's attributes, then
  // the attributes in `pending`.
  void end_span_with(const std::shared_ptr<Span>& span, SpanStatus status, std::string_view error,
                     const Json* attributes, const AttributeList<3>* pending, std::size_t ahead = 0);
  friend class TraceContext;
};

// A scope around one span: starts it on construction, ends it on finish() or destruction
// (status error when the caller set it or when fail() was called, else ok).
class TraceContext {
 public:
  TraceContext(Tracer& tracer, const std::string& name, const std::string& trace_id = {},
               const std::string& parent_span_id = {}, Json attributes = Json::object(), TraceState* current = nullptr);
  TraceContext(Tracer& tracer, const SpanStart& start, TraceState* current = nullptr);
  ~TraceContext();
  TraceContext(const TraceContext&) = delete;
  TraceContext& operator=(const TraceContext&) = delete;

  const std::shared_ptr<Span>& span() const { return span_; }
  // Attributes, status and error set by the code inside; applied when the span ends.
  void set_attribute(std::string_view key, const AttributeValue& value);
  void set_error(const std::string& text);  // status error with this text
  // The code inside failed with this text.
  void fail(const std::string& text);
  void finish();

 private:
  // Keys set again, or past the inline room: found among those set so far.
  [[gnu::cold]] void set_attribute_again(std::string_view key, const AttributeValue& value);

  Tracer& tracer_;
  // A bit per key the span holds or was given here (see key_bit): a key whose bit is clear is
  // new, so it is written without looking for it. Before span_, which the start fills it with.
  std::uint64_t keys_seen_ = 0;
  std::shared_ptr<Span> span_;
  // Set inside, shown when the span ends: readers see them from then on. New keys are written
  // straight into the span's own entries past its attributes (readers do not look there) while
  // they fit inline; the rest, and new values of attributes the span shows already, wait here.
  std::size_t ahead_ = 0;
  std::optional<AttributeList<3>> pending_;
  bool error_set_ = false;
  bool failed_ = false;
  std::string error_;
  bool finished_ = false;
};

}  // namespace qv::monitoring
