/*
 * Builds the replies that handlers return, and the errors they throw instead. The factories fill
 * status, headers and either a body or, for streams and large files, a producer that runs later
 * and writes to a StreamWriter; such a producer must own what it uses. Cookies are written
 * straight into a Set-Cookie value whose length is worked out first, so the counted and the
 * written texts must agree. Fields waiting in ready stay apart from headers until settle moves
 * them in, and until then has_field looks at both.
 */
#include "http/response.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>
#include <system_error>

namespace qv::http {

namespace {
constexpr std::string_view kNoCache = "no-cache";
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

namespace {
std::string default_description(int status) {
  switch (status) {
    case 400: return "The browser (or proxy) sent a request that this server could not understand.";
    case 404:
      return "The requested URL was not found on the server. If you entered the URL manually please check your "
             "spelling and try again.";
    case 405: return "The method is not allowed for the requested URL.";
    case 500:
      return "The server encountered an internal error and was unable to complete your request. Either the server "
             "is overloaded or there is an error in the application.";
    default: return {};
  }
}

std::string error_text(int status, const std::string& description) {
  std::string s = std::to_string(status) + " " + std::string(reason_phrase(status));
  if (!description.empty()) s += ": " + description;
  return s;
}
}  // namespace

// The base class is built before the members, so error_text still reads the description that the
// last initializer moves away. HttpError(404) gives "404 Not Found: " and the default description;
// HttpError(403), which has no default, gives just "403 Forbidden".
HttpError::HttpError(int status, std::string description)
    : std::runtime_error(error_text(status, description.empty() ? default_description(status) : description)),
      status_(status),
      description_(description.empty() ? default_description(status) : std::move(description)) {}

void abort(int status, std::string description) { throw HttpError(status, std::move(description)); }

bool SseWriter::send(std::string_view data, std::string_view event, std::string_view id) {
  std::string msg;
  msg.reserve(data.size() + event.size() + id.size() + 32);
  if (!id.empty()) msg.append("id: ").append(id).append("\n");
  if (!event.empty()) msg.append("event: ").append(event).append("\n");
  std::size_t start = 0;
  // An event ends at the first empty line, so each line of data gets its own "data: ": "a\nb" goes
  // out as "data: a", "data: b" and an empty line. Empty data still gives one data line.
  for (;;) {
    std::size_t nl = data.find('\n', start);
    msg.append("data: ").append(data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    msg.append("\n");
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  msg.append("\n");
  return w_.write(msg);
}

bool SseWriter::comment(std::string_view text) {
  std::string msg = ": ";
  msg.append(text).append("\n\n");
  return w_.write(msg);
}

Response Response::json(const Json& value, int status) {
  Response r(status);
  // Bytes that are not valid UTF-8 are written as the replacement character; the default handler
  // would throw. The text is compact, with no indentation.
  r.body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  r.headers.add("Content-Type", "application/json");
  return r;
}

Response Response::text(std::string body, int status, std::string content_type) {
  Response r(status);
  r.body = std::move(body);
  r.headers.add("Content-Type", std::move(content_type));
  return r;
}

Response Response::html(std::string body, int status) {
  return text(std::move(body), status, "text/html; charset=utf-8");
}

Response Response::bytes(std::string data, std::string content_type, int status) {
  return text(std::move(data), status, std::move(content_type));
}

Response Response::redirect(std::string location, int status) {
  Response r(status);
  r.headers.add("Location", std::move(location));
  r.headers.add("Content-Type", "text/html; charset=utf-8");
  r.body = "<!doctype html>\n<html lang=en>\n<title>Redirecting...</title>\n<h1>Redirecting...</h1>\n";
  return r;
}

Response Response::empty(int status) { return Response(status); }

Response Response::stream_body(std::string content_type, std::function<void(StreamWriter&)> producer) {
  Response r(200);
  r.headers.add("Content-Type", std::move(content_type));
  r.stream = std::make_shared<BodyStream>(BodyStream{std::move(producer), std::nullopt});
  return r;
}

Response Response::sse(std::function<void(SseWriter&)> producer) {
  // The producer is moved into the lambda because it runs after sse has returned. The SseWriter
  // lives only during that call, so the producer must not keep a reference to it.
  Response r = stream_body("text/event-stream", [p = std::move(producer)](StreamWriter& w) {
    SseWriter sse(w);
    p(sse);
  });
  r.headers.set("Cache-Control", std::string(kNoCache));
  // Tells nginx not to buffer the reply, which would hold events back.
  r.headers.add("X-Accel-Buffering", "no");
  return r;
}

namespace {
constexpr std::uint64_t kInlineFileLimit = 1 << 20;

// Tells whether a name can stand between double quotes as it is. Spaces pass, so "my file.txt"
// does; control bytes, quotes, backslashes and bytes above ASCII do not.
bool is_ascii_token(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return false;
  }
  return true;
}
}  // namespace

Response Response::file(const std::filesystem::path& path, std::string_view download_name, bool as_attachment) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw HttpError(404);
  std::uint64_t size = fs::file_size(path, ec);
  if (ec) throw HttpError(404);
  // A time that cannot be read is no error: ec is looked at below, and just Last-Modified is left
  // out.
  auto mtime = fs::last_write_time(path, ec);

  Response r(200);
  // The content type follows the name shown to the client, not the path: a file stored as "ab12"
  // with the download name "x.pdf" is sent as application/pdf.
  std::string name = download_name.empty() ? path.filename().string() : std::string(download_name);
  r.headers.add("Content-Type", mime_type_for(name));
  r.headers.set("Cache-Control", std::string(kNoCache));
  if (!ec) {
    auto sys = std::chrono::file_clock::to_sys(mtime);
    r.headers.add("Last-Modified", http_date(std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count()));
  }
  if (as_attachment) {
    std::string disp = "attachment; filename=";
    if (is_ascii_token(name)) {
      disp += "\"" + name + "\"";
    } else {
      disp += "\"download\"; filename*=UTF-8''" + url_encode(name);
    }
    r.headers.add("Content-Disposition", disp);
  }
  if (size <= kInlineFileLimit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw HttpError(404);
    r.body.resize(size);
    in.read(r.body.data(), static_cast<std::streamsize>(size));
    r.body.resize(static_cast<std::size_t>(in.gcount()));
    return r;
  }
  // The lambda holds its own copy of the path and opens the file when it runs. A file of 1100000
  // bytes goes out as 16 blocks of 65536 and one of 51424; the short read ends the loop, as does a
  // failed write or a closed writer.
  r.stream = std::make_shared<BodyStream>(BodyStream{
      [path](StreamWriter& w) {
        std::ifstream in(path, std::ios::binary);
        std::string buf(64 * 1024, '\0');
        while (in && !w.closed()) {
          in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
          auto n = in.gcount();
          if (n <= 0) break;
          if (!w.write(std::string_view(buf.data(), static_cast<std::size_t>(n)))) break;
        }
      },
      size});
  return r;
}

Response Response::from_directory(const std::filesystem::path& root, std::string_view relative) {
  auto full = safe_join(root, relative);
  if (!full) throw HttpError(404);
  return file(*full);
}

namespace {

constexpr std::string_view kMaxAge = "; Max-Age=";

// The attributes, in their order, as texts given to put: those before Max-Age, then those after.
template <class Put>
void put_attributes_before_age(const CookieOptions& o, Put&& put) {
  if (!o.domain.empty()) put("; Domain="), put(o.domain);
  if (!o.expires.empty()) put("; Expires="), put(o.expires);
}

template <class Put>
void put_attributes_after_age(const CookieOptions& o, Put&& put) {
  if (o.secure) put("; Secure");
  if (o.http_only) put("; HttpOnly");
  if (!o.path.empty()) put("; Path="), put(o.path);
  if (!o.same_site.empty()) put("; SameSite="), put(o.same_site);
}

// Copies texts one after the other from out on.
struct PutAt {
  char* out;
  void operator()(std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    out += text.size();
  }
};

// A Set-Cookie value of size characters, added to headers and written in place, with room for
// the attributes the secure-headers hook may add.
char* add_cookie_text(Headers& headers, std::size_t size) {
  std::string& c = headers.add_value("Set-Cookie");
  c.reserve(size + 32);
  c.resize(size);
  // Exactly size characters must be written through this pointer, before anything else is done
  // with headers, which could move the string.
  return c.data();
}

}  // namespace

// Prepares a cookie as three texts that fit around the value and the age: "sid=", then any Domain
// and Expires up to "; Max-Age=", then the other attributes. The max_age of options is not read;
// set_cookie takes one with each call.
CookieLayout::CookieLayout(std::string_view name, const CookieOptions& options) {
  auto append = [](std::string& to) { return [&to](std::string_view text) { to.append(text); }; };
  head_.append(name).append("=");
  put_attributes_before_age(options, append(middle_));
  middle_.append(kMaxAge);
  put_attributes_after_age(options, append(tail_));
}

void Response::settle() {
  // insert takes the texts over: views of the hook's storage, copied.
  MultiDict::Field batch[16];
  std::size_t at = ready.at;
  // Forty ready fields go in as batches of 16, 16 and 8, at ready.at, ready.at + 16 and ready.at +
  // 32; moving at along keeps their order.
  for (std::span<const MultiDict::Field> rest = ready.fields; !rest.empty();) {
    const std::size_t n = std::min(rest.size(), std::size(batch));
    std::copy_n(rest.begin(), n, batch);
    headers.insert(at, {batch, n});
    at += n;
    rest = rest.subspan(n);
  }
  ready = {};
}

bool Response::has_field(std::string_view name) const {
  // The ready fields first: a hook's prepared block mostly holds what is asked after it.
  for (const MultiDict::Field& f : ready.fields)
    if (iequals(f.name.view(), name)) return true;
  return headers.contains(name);
}

Response& Response::set_cookie(std::string_view name, std::string_view value, const CookieOptions& o) {
  char age[24];
  std::size_t age_size = 0;
  if (o.max_age) age_size = static_cast<std::size_t>(std::to_chars(age, age + sizeof age, *o.max_age).ptr - age);
  // The first pass counts and the second writes, and both must go through the same texts or the
  // pointer runs past the value. For "sid", "abc" and an age of 3600 the count starts at 3 + 1 + 3
  // + 10 + 4 = 21, before the other attributes.
  std::size_t size = name.size() + 1 + value.size() + (o.max_age ? kMaxAge.size() + age_size : 0);
  auto count = [&size](std::string_view text) { size += text.size(); };
  put_attributes_before_age(o, count);
  put_attributes_after_age(o, count);
  PutAt put{add_cookie_text(headers, size)};
  put(name);
  put("=");
  put(value);
  // put is passed by reference, so its position carries over from one call to the next; with a
  // copy the later texts would overwrite these.
  put_attributes_before_age(o, put);
  if (o.max_age) put(kMaxAge), put({age, age_size});
  put_attributes_after_age(o, put);
  return *this;
}

Response& Response::set_cookie(const CookieLayout& layout, std::string_view value, long long max_age) {
  // A long long takes at most 20 characters with its sign, and to_chars writes no closing NUL, so
  // the length comes from the pointer it returns.
  char age[24];
  const auto age_size = static_cast<std::size_t>(std::to_chars(age, age + sizeof age, max_age).ptr - age);
  PutAt put{add_cookie_text(headers, layout.head_.size() + value.size() + layout.middle_.size() + age_size +
                                         layout.tail_.size())};
  put(layout.head_);
  put(value);
  put(layout.middle_);
  put({age, age_size});
  put(layout.tail_);
  return *this;
}

// A browser drops a cookie only when name, path and domain match the ones it was set with, so pass
// the same. Max-Age=0 expires it at once, and the past Expires serves clients that do not read
// Max-Age.
Response& Response::delete_cookie(std::string_view name, std::string_view path, std::string_view domain) {
  CookieOptions o;
  o.path = std::string(path);
  o.domain = std::string(domain);
  o.max_age = 0;
  o.expires = "Thu, 01 Jan 1970 00:00:00 GMT";
  return set_cookie(name, "", o);
}

std::string mime_type_for(std::string_view filename) {
  // The text behind the last dot decides, in upper or lower case: "a.tar.gz" gives "gz" and so
  // application/gzip.
  std::size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(filename.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, const char*> table[] = {
      {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"}, {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"}, {"json", "application/json"},
      {"map", "application/json"}, {"txt", "text/plain; charset=utf-8"},
      {"md", "text/markdown; charset=utf-8"}, {"csv", "text/csv; charset=utf-8"},
      {"xml", "application/xml"}, {"yml", "application/yaml"}, {"yaml", "application/yaml"},
      {"toml", "application/toml"}, {"svg", "image/svg+xml"}, {"png", "image/png"},
      {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"}, {"webp", "image/webp"},
      {"ico", "image/vnd.microsoft.icon"}, {"bmp", "image/bmp"}, {"woff", "font/woff"},
      {"woff2", "font/woff2"}, {"ttf", "font/ttf"}, {"otf", "font/otf"},
      {"eot", "application/vnd.ms-fontobject"}, {"pdf", "application/pdf"}, {"zip", "application/zip"},
      {"gz", "application/gzip"}, {"tgz", "application/gzip"}, {"tar", "application/x-tar"},
      {"wasm", "application/wasm"}, {"mp4", "video/mp4"}, {"webm", "video/webm"}, {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"}, {"sql", "application/sql"}, {"log", "text/plain; charset=utf-8"},
  };
  for (const auto& [e, m] : table) {
    if (ext == e) return m;
  }
  return "application/octet-stream";
}

std::optional<std::filesystem::path> safe_join(const std::filesystem::path& root, std::string_view relative) {
  namespace fs = std::filesystem;
  // A NUL would cut the name short once it reaches the file system calls.
  if (relative.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path rel(relative);
  // Joining with operator/ drops base when the right side is absolute, so such a path is turned
  // away first.
  if (rel.is_absolute() || rel.has_root_name()) return std::nullopt;
  std::error_code ec;
  fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  // The dot segments go first: behind a part that does not exist, weakly_canonical only folds
  // them as text, and "missing/../link" would keep a link it never resolved.
  fs::path full = fs::weakly_canonical((base / rel).lexically_normal(), ec);
  if (ec) return std::nullopt;
  // Compared part by part, not as text: with the root "/srv/www", "../www2/a" becomes
  // "/srv/www2/a" and is refused, though a plain prefix test would let it through. "../etc"
  // becomes "/srv/etc" and fails at the same part.
  auto b = base.begin(), f = full.begin();
  for (; b != base.end(); ++b, ++f) {
    if (b->empty()) continue;  // a trailing separator of base
    if (f == full.end() || *f != *b) return std::nullopt;
  }
  return full;
}

std::string http_date(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // With a four-digit year the text is 29 characters and fits with its NUL: 0 gives "Thu, 01 Jan
  // 1970 00:00:00 GMT".
  char buf[40];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace qv::http
