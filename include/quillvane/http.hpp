#pragma once
// Plain request and reply types of plugin routes, middleware and port handlers, and the JSON
// reply envelope. No networking types: the core converts its own requests to these.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillvane/json.hpp"

namespace qv::sdk {

// Opaque: the core's own state of the request being served (null for requests a plugin or a
// test builds itself). The context's require_admin and require_permission read it.
struct HostRequest;

using NameValues = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;        // upper case
  std::string path;          // percent-decoded
  std::string query_string;  // raw text after '?'
  NameValues query;          // in order; a name may repeat
  NameValues headers;        // as received; names compare without regard to case
  NameValues params;         // values of the route's variables ("<id>")
  std::string body;
  std::string remote_addr;
  HostRequest* host = nullptr;

  // First query value of the name.
  std::optional<std::string> arg(std::string_view name) const;
  // First header of the name, any letter case.
  std::optional<std::string> header(std::string_view name) const;
  // A route variable ("" when absent).
  std::string param(std::string_view name) const;
  // The body parsed as JSON; nothing when it is empty or not JSON.
  std::optional<Json> json() const;
};

// The newer JSON reply: {"success", "data", "meta", "errors"} and the status.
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

struct Response {
  int status = 200;
  NameValues headers;
  std::string body;

  Response() = default;
  explicit Response(int status_code) : status(status_code) {}
  // An envelope as its JSON reply.
  Response(const ApiEnvelope& envelope);  // NOLINT: implicit on purpose, handlers return envelopes

  static Response json(const Json& value, int status = 200);
  static Response text(std::string body, int status = 200, std::string content_type = "text/plain; charset=utf-8");

  // Replaces every header of that name.
  Response& set_header(std::string name, std::string value);
  std::optional<std::string> header(std::string_view name) const;
};

}  // namespace qv::sdk
