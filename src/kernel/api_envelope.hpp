#pragma once
#include <optional>
#include <string>

#include "kernel/json.hpp"

namespace qv {

// A reply of the newer handlers: the ApiEnvelope body (sent as application/json) and the status.
struct ApiEnvelope {
  Json body;
  int status_code = 200;
};

struct ApiSuccessOptions {
  // The payload, kept as it is (false, 0 and [] stay); absent or null gives {}.
  std::optional<Json> data;
  // Extra meta members; they may replace trace_id and execution_ms.
  std::optional<Json> meta;
  // Put into meta only when non-empty.
  std::optional<std::string> trace_id;
  // A number; put into meta whenever given, zero included.
  std::optional<Json> execution_ms;
  int status_code = 200;
};

struct ApiErrorOptions {
  std::string code = "request_failed";
  int status_code = 400;
  // Put into the error item only when non-empty.
  std::optional<Json> details;
  std::optional<Json> meta;
  std::optional<std::string> trace_id;
};

// {"success": true, "data": ..., "meta": {...}, "errors": []}
ApiEnvelope api_success(const ApiSuccessOptions& options = {});
// {"success": false, "data": {}, "meta": {...}, "errors": [{"code", "message"[, "details"]}]}
ApiEnvelope api_error(const std::string& message, const ApiErrorOptions& options = {});

}  // namespace qv
