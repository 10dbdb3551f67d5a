#include "monitoring/trace_headers.hpp"

#include <cstring>

#include "http/headers.hpp"
#include "kernel/per_thread.hpp"
#include "monitoring/tracer.hpp"

namespace qv::monitoring::trace_headers {

namespace {

// Ids past the length bound count as absent.
std::string_view bounded(std::string_view id) { return id.size() <= kMaxIncomingIdLength ? id : std::string_view(); }

// Texts of a reused span or header: ids of the same length as before and empty parents and
// errors, the common cases, are written without a call into the string.
void assign_text(std::string& to, std::string_view from) {
  if (from.empty()) to.clear();
  else if (to.size() == from.size()) move_short(to.data(), from.data(), from.size());
  else to.assign(from);
}

// version-trace-span-flags into out[0, 3 + trace.size() + 1 + span.size() + 3).
[[gnu::always_inline]] inline void put_traceparent(char* out, std::string_view trace, std::string_view span, bool sampled) {
  std::memcpy(out, "00-", 3);
  move_short(out + 3, trace.data(), trace.size());
  out[3 + trace.size()] = '-';
  move_short(out + 4 + trace.size(), span.data(), span.size());
  std::memcpy(out + 4 + trace.size() + span.size(), sampled ? "-01" : "-00", 3);
}

}  // namespace

TraceIds extract(const http::Headers& headers) {
  const TraceIdViews v = find(headers);
  TraceIds ids;
  if (!v.trace_id.empty()) ids.trace_id.assign(v.trace_id);
  if (!v.span_id.empty()) ids.span_id.assign(v.span_id);
  if (!v.parent_span_id.empty()) ids.parent_span_id.assign(v.parent_span_id);
  return ids;
}

TraceIdViews find(const http::Headers& headers) {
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

std::size_t put(std::vector<std::pair<std::string, std::string>>& out, std::size_t at, std::string_view trace_id,
                std::string_view span_id, std::string_view parent_span_id, bool sampled) {
  // Items already there keep their strings' room; new ones take spare strings of the thread
  // (an upstream request hands them back when it is done).
  auto put_one = [&](std::string_view name, std::string_view value) __attribute__((always_inline)) {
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
    put_traceparent(item.second.data(), trace_id, span_id, sampled);
  } else {
    // Put together on the stack when the ids are of a usual length.
    char buf[3 + 2 * kMaxIncomingIdLength + 4];
    std::string longer;
    char* p = buf;
    if (size > sizeof buf) {
      longer.resize(size);
      p = longer.data();
    }
    put_traceparent(p, trace_id, span_id, sampled);
    put_one("traceparent", std::string_view(p, size));
  }
  put_one("X-Trace-ID", trace_id);
  put_one("X-Span-ID", span_id);
  if (!parent_span_id.empty()) put_one("X-Parent-Span-ID", parent_span_id);
  return at;
}

std::size_t put(std::span<FieldView, 4> out, std::string& room, std::string_view trace_id, std::string_view span_id,
                std::string_view parent_span_id, bool sampled) {
  const std::size_t size = 3 + trace_id.size() + 1 + span_id.size() + 3;
  if (room.size() < size) room.resize(size);
  put_traceparent(room.data(), trace_id, span_id, sampled);
  out[0] = {"traceparent", std::string_view(room.data(), size)};
  out[1] = {"X-Trace-ID", trace_id};
  out[2] = {"X-Span-ID", span_id};
  if (parent_span_id.empty()) return 3;
  out[3] = {"X-Parent-Span-ID", parent_span_id};
  return 4;
}

std::vector<std::pair<std::string, std::string>> inject(std::string_view trace_id, std::string_view span_id,
                                                        std::string_view parent_span_id, bool sampled) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(4);
  put(out, out.size(), trace_id, span_id, parent_span_id, sampled);
  return out;
}

}  // namespace qv::monitoring::trace_headers
