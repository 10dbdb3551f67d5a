#pragma once
// An HTTP request as handlers see it. Free of Boost so that handler code compiles fast.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.hpp"
#include "kernel/json.hpp"

namespace qv::http {

// One file part of a multipart/form-data body.
struct UploadedFile {
  std::string field;         // form field name
  std::string filename;      // as the client sent it: never use it as a path unchecked
  std::string content_type;  // of the part, may be empty
  std::string data;
};

class Request {
 public:
  std::string method;        // upper case, as received
  std::string target;        // raw request target
  std::string path;          // percent-decoded path
  std::string query_string;  // raw text after '?'
  MultiDict query;           // multi-valued; get() gives the first value
  Headers headers;
  std::string body;

  std::string remote_addr;  // client IP address text
  std::uint16_t remote_port = 0;
  std::uint16_t local_port = 0;
  bool is_tls = false;
  int version = 11;  // 10 or 11

  // A request with method and target (path and query parsed from it).
  static Request make(std::string method, std::string_view target, std::string body = {}, Headers headers = {});
  // Sets target, path, query_string and query. False when the target is not a valid
  // origin-form ("/..."), absolute-form ("http://host/...") or "*", or its path decodes to a
  // control byte.
  bool set_target(std::string_view target);

  // First value of a header, or def.
  std::string header(std::string_view name, std::string_view def = {}) const { return headers.get(name, def); }
  // Lower-case mime type of Content-Type without parameters ("application/json").
  std::string mimetype() const;
  // True when Content-Type is application/json or any "+json" type.
  bool is_json() const;
  // The body parsed as JSON whatever the Content-Type; nullopt when empty or not JSON.
  const std::optional<Json>& json() const;
  // Fields of an application/x-www-form-urlencoded or multipart/form-data body (files excluded).
  const MultiDict& form() const;
  // File parts of a multipart/form-data body.
  const std::vector<UploadedFile>& files() const;
  const MultiDict& cookies() const;
  // Scheme, Host header and path with query: "/a/b?x=1".
  std::string scheme() const { return is_tls ? "https" : "http"; }
  std::string host() const { return header("Host"); }
  std::string full_path() const { return query_string.empty() ? path : path + "?" + query_string; }
  std::string url() const { return scheme() + "://" + host() + full_path(); }
  // Whether the client asked for a WebSocket upgrade.
  bool is_websocket_upgrade() const;
  // Readies the request for the next one read on the same connection: the start line's texts and
  // the peer's address stay until the next request writes over them; strings keep small room.
  void reset();

 private:
  void parse_form() const;
  mutable bool json_done_ = false;
  mutable std::optional<Json> json_;
  mutable bool form_done_ = false;
  mutable MultiDict form_;
  mutable std::vector<UploadedFile> files_;
  mutable bool cookies_done_ = false;
  mutable MultiDict cookies_;
};

// Parses a multipart body with the given boundary; false when the body is malformed
// (whatever was read before the fault is kept).
bool parse_multipart(std::string_view body, std::string_view boundary, MultiDict& fields,
                     std::vector<UploadedFile>& files);

}  // namespace qv::http
