/*
 * Looks up the parts of an incoming request and builds the replies. Lookups return a copy of the
 * first match; header names compare without regard to case, while query and path parameter names
 * must match exactly. api_success and api_error fill an envelope with the same four keys, and
 * Response turns that envelope into a JSON body with its status code.
 */
#include "quillvane/http.hpp"

#include <strings.h>

#include "bounded_json.hpp"

namespace qv::sdk {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  // Sizes are compared first because strncasecmp gets a single length for both, and a string_view
  // need not end in a NUL.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

Json build_meta(const std::optional<std::string>& trace_id, const std::optional<Json>& execution_ms,
                const std::optional<Json>& extra) {
  Json meta = Json::object();
  if (trace_id && !trace_id->empty()) meta["trace_id"] = *trace_id;
  if (execution_ms && !execution_ms->is_null()) meta["execution_ms"] = *execution_ms;
  // Copied last, so a caller's own key wins: trace_id "a" with extra {"trace_id":"b"} gives "b".
  // An extra that is not an object is ignored.
  if (extra && extra->is_object())
    for (auto it = extra->begin(); it != extra->end(); ++it) meta[it.key()] = it.value();
  return meta;
}

}  // namespace

std::optional<std::string> Request::arg(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return std::nullopt;
}

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (same_name(k, name)) return v;
  return std::nullopt;
}

// An absent parameter and an empty one both come back as "", unlike arg(), which tells them apart.
std::string Request::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

// Empty, malformed and too deeply nested bodies all give nullopt. A body of just null is valid and
// gives an optional that holds a JSON null.
std::optional<Json> Request::json() const {
  if (body.empty()) return std::nullopt;
  return detail::read_json(body, 512);  // the core's bound (kernel/json_reader.hpp)
}

ApiEnvelope api_success(const ApiSuccessOptions& options) {
  Json body = Json::object();
  body["success"] = true;
  // Absent or null data becomes {}, so clients never see a null here; other values, such as [] or
  // 0, pass unchanged.
  body["data"] = options.data && !options.data->is_null() ? *options.data : Json::object();
  body["meta"] = build_meta(options.trace_id, options.execution_ms, options.meta);
  body["errors"] = Json::array();
  return {std::move(body), options.status_code};
}

ApiEnvelope api_error(const std::string& message, const ApiErrorOptions& options) {
  Json item = Json::object();
  item["code"] = options.code;
  item["message"] = message;
  // empty() is true for {} and [] but not for a number or a string, so details of 0 or "" are
  // still sent.
  if (options.details && !options.details->is_null() && !options.details->empty()) item["details"] = *options.details;
  Json body = Json::object();
  body["success"] = false;
  body["data"] = Json::object();
  body["meta"] = build_meta(options.trace_id, std::nullopt, options.meta);
  body["errors"] = Json::array({std::move(item)});
  return {std::move(body), options.status_code};
}

Response::Response(const ApiEnvelope& envelope) : Response(json(envelope.body, envelope.status_code)) {}

Response Response::json(const Json& value, int status) {
  Response r(status);
  r.headers.emplace_back("Content-Type", "application/json");
  // Bytes that are not valid UTF-8 become U+FFFD; the default handler would throw, and the reply
  // would be lost over one bad string. The -1 keeps the output on one line.
  r.body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return r;
}

Response Response::text(std::string body, int status, std::string content_type) {
  Response r(status);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Response& Response::set_header(std::string name, std::string value) {
  // Drops every header of that name in any case, so "content-type" replaces "Content-Type". This
  // must come before the next line, which moves name away.
  std::erase_if(headers, [&](const auto& h) { return same_name(h.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (same_name(k, name)) return v;
  return std::nullopt;
}

}  // namespace qv::sdk
