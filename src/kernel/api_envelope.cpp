/*
 * Builds the JSON body and status code of success and error replies. Both shapes carry success,
 * data, meta and errors, so a client can read the same keys whatever the outcome; build_meta fills
 * meta for both.
 */
#include "kernel/api_envelope.hpp"

namespace qv {

namespace {

// Absent, empty or null values leave their key out. The extra members are copied last, so an extra
// "trace_id" replaces the one set from the argument.
Json build_meta(const std::optional<std::string>& trace_id, const std::optional<Json>& execution_ms,
                const std::optional<Json>& extra) {
  Json meta = Json::object();
  if (trace_id && !trace_id->empty()) meta["trace_id"] = *trace_id;
  if (execution_ms && !execution_ms->is_null()) meta["execution_ms"] = *execution_ms;
  if (extra && extra->is_object())
    for (auto it = extra->begin(); it != extra->end(); ++it) meta[it.key()] = it.value();
  return meta;
}

}  // namespace

ApiEnvelope api_success(const ApiSuccessOptions& options) {
  Json body = Json::object();
  body["success"] = true;
  body["data"] = options.data && !options.data->is_null() ? *options.data : Json::object();
  body["meta"] = build_meta(options.trace_id, options.execution_ms, options.meta);
  body["errors"] = Json::array();
  return {std::move(body), options.status_code};
}

ApiEnvelope api_error(const std::string& message, const ApiErrorOptions& options) {
  Json item = Json::object();
  item["code"] = options.code;
  item["message"] = message;
  // Null or empty details are left out, so a client must not expect the key.
  if (options.details && !options.details->is_null() && !options.details->empty()) item["details"] = *options.details;
  Json body = Json::object();
  body["success"] = false;
  body["data"] = Json::object();
  body["meta"] = build_meta(options.trace_id, std::nullopt, options.meta);
  body["errors"] = Json::array({std::move(item)});
  return {std::move(body), options.status_code};
}

}  // namespace qv
