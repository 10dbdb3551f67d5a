#pragma once
// Replies, HTTP errors and streamed bodies. Free of Boost.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http/headers.hpp"
#include "kernel/json.hpp"

namespace qv::http {

// "Not Found" for 404; "Unknown" for codes without a phrase.
std::string_view reason_phrase(int status);

// Thrown by handlers (or the router) to answer with an HTTP error; error handlers see it.
// what() gives "404 Not Found: <description>".
class HttpError : public std::runtime_error {
 public:
  explicit HttpError(int status, std::string description = {});
  int status() const { return status_; }
  const std::string& description() const { return description_; }

 private:
  int status_;
  std::string description_;
};

[[noreturn]] void abort(int status, std::string description = {});

// Receives a streamed body from a producer running on the worker pool.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Queues data for sending; waits while too much is queued. False once the client has gone
  // (the producer should then return).
  virtual bool write(std::string_view data) = 0;
  virtual bool closed() const = 0;
};

// Server-sent events over a StreamWriter.
class SseWriter {
 public:
  explicit SseWriter(StreamWriter& w) : w_(w) {}
  // One event; multi-line data becomes several "data:" lines.
  bool send(std::string_view data, std::string_view event = {}, std::string_view id = {});
  // A comment line, e.g. as a keep-alive.
  bool comment(std::string_view text);
  bool closed() const { return w_.closed(); }

 private:
  StreamWriter& w_;
};

// A body produced while it is sent. Without a known length it goes out chunked.
struct BodyStream {
  std::function<void(StreamWriter&)> producer;
  std::optional<std::uint64_t> content_length;
};

struct CookieOptions {
  std::string path = "/";
  std::string domain;
  std::optional<long long> max_age;  // seconds
  std::string expires;               // HTTP date text
  bool http_only = false;
  bool secure = false;
  std::string same_site;  // "Lax", "Strict", "None" or empty
};

// The Set-Cookie text of one cookie name and fixed attributes, for a value and a Max-Age that
// change from reply to reply: the texts around them are written once.
class CookieLayout {
 public:
  // options.max_age is left out: each use gives its own.
  CookieLayout(std::string_view name, const CookieOptions& options);

 private:
  friend class Response;
  std::string head_;    // the name and "="
  std::string middle_;  // the attributes that come before Max-Age, and "; Max-Age="
  std::string tail_;    // the attributes after it
};

// Fields an after-request hook hands over as their wire text ("Name: value\r\n" each) instead
// of items, to stand in front of item `at` of the reply's fields: the server copies them out in
// one piece. `fields` are the same fields, for whoever wants them as items (see
// Response::settle_ready_fields). Both view storage of the hook's own that outlasts the request,
// and every field is known valid (see known_name).
struct ReadyFields {
  std::string_view text;
  std::span<const MultiDict::Field> fields;
  std::size_t at = 0;
};

class Response {
 public:
  int status = 200;
  Headers headers;
  std::string body;
  std::shared_ptr<BodyStream> stream;  // when set, body is ignored
  // Empty but on the server's way from the after-request hooks to the wire: the framework puts
  // them among the items before anything else reads the fields.
  ReadyFields ready;

  Response() = default;
  explicit Response(int status_code) : status(status_code) {}

  // JSON reply: key order kept, non-ASCII characters not escaped (invalid UTF-8 replaced).
  static Response json(const Json& value, int status = 200);
  static Response text(std::string body, int status = 200, std::string content_type = "text/plain; charset=utf-8");
  static Response html(std::string body, int status = 200);
  static Response bytes(std::string data, std::string content_type = "application/octet-stream", int status = 200);
  static Response redirect(std::string location, int status = 302);
  static Response empty(int status = 204);
  // Chunked stream: producer runs on the worker pool and writes as it goes.
  static Response stream_body(std::string content_type, std::function<void(StreamWriter&)> producer);
  // Server-sent events.
  static Response sse(std::function<void(SseWriter&)> producer);
  // A file from disk with its MIME type by extension, no caching. Throws HttpError 404 when missing.
  static Response file(const std::filesystem::path& path, std::string_view download_name = {},
                       bool as_attachment = false);
  // A file named by outside input under root: the resolved path must stay inside root
  // (symbolic links included); otherwise, or when missing, HttpError 404.
  static Response from_directory(const std::filesystem::path& root, std::string_view relative);

  Response& header(std::string name, std::string value) {
    headers.set(std::move(name), std::move(value));
    return *this;
  }
  Response& set_cookie(std::string_view name, std::string_view value, const CookieOptions& options = {});
  // The same text as set_cookie with the layout's name and options and this max_age.
  Response& set_cookie(const CookieLayout& layout, std::string_view value, long long max_age);
  Response& delete_cookie(std::string_view name, std::string_view path = "/", std::string_view domain = {});
  std::string content_type() const { return headers.get("Content-Type"); }
  // Puts the ready fields among the items, where they stand on the wire.
  void settle_ready_fields() {
    if (!ready.fields.empty()) settle();
  }
  // Whether a field of that name is among the items or the ready fields.
  bool has_field(std::string_view name) const;

 private:
  void settle();
};

// MIME type for a file name by its extension ("application/octet-stream" when unknown).
std::string mime_type_for(std::string_view filename);
// root/relative resolved (symbolic links followed) when it stays inside root, else nullopt.
std::optional<std::filesystem::path> safe_join(const std::filesystem::path& root, std::string_view relative);
// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date(std::int64_t unix_seconds);

}  // namespace qv::http
