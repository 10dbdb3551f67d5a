/*
 * Fills a Request from a raw target and hands out the parts of it that cost work to parse. The
 * target is split into path and query at once, while JSON, form, files and cookies are parsed on
 * first use and kept behind done flags. Those caches read body and headers as they stand at that
 * first call, so both must be complete before it, and reset must drop the caches before the object
 * serves another request.
 */
#include "http/request.hpp"

#include <algorithm>

#include "kernel/json_reader.hpp"
#include "kernel/per_thread.hpp"

namespace qv::http {

Request Request::make(std::string method, std::string_view target, std::string body, Headers headers) {
  Request r;
  r.method = std::move(method);
  r.set_target(target);
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.remote_addr = "127.0.0.1";
  return r;
}

void Request::reset() {
  // What a kept-alive connection holds between requests stays small.
  constexpr std::size_t kKeptRoom = 4096;
  // clear() alone keeps the capacity, so one large body would hold its memory as long as the
  // connection lives; the swap gives it back. Room of 5000 bytes is released, room of 4000 is
  // kept.
  auto empty = [](std::string& s) {
    if (s.capacity() > kKeptRoom) std::string().swap(s);
    else s.clear();
  };
  // The start line and the peer come again with every request, mostly the same texts: kept, so
  // that writing the next ones over them costs a compare when they repeat.
  auto keep = [](std::string& s) {
    if (s.capacity() > kKeptRoom) std::string().swap(s);
  };
  keep(method);
  keep(target);
  keep(path);
  keep(query_string);
  if (!query.empty()) query.clear();  // an empty one was cleared when it became so
  headers.clear();
  empty(body);
  keep(remote_addr);
  remote_port = 0;
  local_port = 0;
  is_tls = false;
  version = 11;
  json_done_ = false;
  json_.reset();
  // The parsed parts change only when parsed (most requests never ask for them).
  if (form_done_) {
    form_done_ = false;
    form_.clear();
    files_.clear();
  }
  if (cookies_done_) {
    cookies_done_ = false;
    cookies_.clear();
  }
}

bool Request::set_target(std::string_view t) {
  assign_changed(target, t);
  std::string_view rest = t;
  // The usual origin form ("/...") is neither of the others.
  if (!rest.starts_with('/')) {
    if (rest == "*") {
      path = "*";
      query_string.clear();
      query.clear();
      return true;
    }
    if (rest.starts_with("http://") || rest.starts_with("https://")) {
      std::size_t scheme_end = rest.find("://") + 3;
      std::size_t slash = rest.find_first_of("/?", scheme_end);
      rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
      if (!rest.empty() && rest.front() == '?') {
        // "http://host?x" means "/?x".
        path = "/";
        query_string.assign(rest.substr(1));
        query = parse_query(query_string);
        return true;
      }
    }
    // Reached by an empty target or one such as "host:443". The parts are emptied because reset
    // leaves the previous request's path and query text in place.
    if (rest.empty() || rest.front() != '/') {
      path.clear();
      query_string.clear();
      query.clear();
      return false;
    }
  }
  // The split comes before decoding, so an escaped question mark stays in the path: "/a%3Fb?x=1"
  // gives the path "/a?b" and the query string "x=1".
  std::size_t q = rest.find('?');
  const std::string_view raw_path = rest.substr(0, q);
  // Most paths hold no escape: copied into the string's own room.
  if (raw_path.find('%') == std::string_view::npos) {
    assign_changed(path, raw_path);
  } else {
    path = url_decode(raw_path);
    // An escaped NUL or other control byte names no resource; a file name would end at a NUL.
    if (std::any_of(path.begin(), path.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
      path.clear();
      query_string.clear();
      query.clear();
      return false;
    }
  }
  if (q == std::string_view::npos) {
    query_string.clear();
    if (!query.empty()) query.clear();
  } else {
    query_string.assign(rest.substr(q + 1));
    query = parse_query(query_string);
  }
  return true;
}

std::string Request::mimetype() const { return mime_type_of(header("Content-Type")); }

bool Request::is_json() const {
  std::string m = mimetype();
  return m == "application/json" || (m.starts_with("application/") && m.ends_with("+json"));
}

const std::optional<Json>& Request::json() const {
  if (!json_done_) {
    // Set before the parse, so a body that is not JSON is tried once and the empty result is kept.
    json_done_ = true;
    if (!body.empty()) json_ = read_json(body);
  }
  return json_;
}

void Request::parse_form() const {
  if (form_done_) return;
  // One pass fills both form_ and files_, so form() and files() may be called in either order.
  // Other content types, or a multipart type without a boundary, leave both empty.
  form_done_ = true;
  MultiDict params;
  std::string m = mime_type_of(header("Content-Type"), &params);
  if (m == "application/x-www-form-urlencoded") {
    form_ = parse_query(body);
  } else if (m == "multipart/form-data") {
    std::string boundary = params.get("boundary");
    if (!boundary.empty()) parse_multipart(body, boundary, form_, files_);
  }
}

const MultiDict& Request::form() const {
  parse_form();
  return form_;
}

const std::vector<UploadedFile>& Request::files() const {
  parse_form();
  return files_;
}

const MultiDict& Request::cookies() const {
  if (!cookies_done_) {
    cookies_done_ = true;
    for (const auto& [k, v] : headers) {
      if (iequals(k, "Cookie")) {
        for (const auto& item : parse_cookies(v)) cookies_.add(item.first, item.second);
      }
    }
  }
  return cookies_;
}

bool Request::is_websocket_upgrade() const {
  std::string upgrade = header("Upgrade");
  if (!iequals(upgrade, "websocket")) return false;
  // Connection is a token list ("keep-alive, Upgrade").
  std::string conn = header("Connection");
  std::size_t start = 0;
  // The bound is <= so that an empty list, or one that ends in a comma, still gets a last, empty
  // token. In "keep-alive, Upgrade" the comma is at 10, and the next token starts at 11 and is
  // trimmed to "Upgrade".
  while (start <= conn.size()) {
    std::size_t comma = conn.find(',', start);
    std::string_view tok(conn.data() + start, (comma == std::string::npos ? conn.size() : comma) - start);
    while (!tok.empty() && tok.front() == ' ') tok.remove_prefix(1);
    while (!tok.empty() && tok.back() == ' ') tok.remove_suffix(1);
    if (iequals(tok, "upgrade")) return true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

namespace {

// Content-Disposition: form-data; name="x"; filename="y"
void disposition(std::string_view value, std::string& name, std::optional<std::string>& filename) {
  MultiDict params;
  mime_type_of(value, &params);
  name = params.get("name");
  if (const std::string* f = params.find("filename")) filename = *f;
}

}  // namespace

// Walks the body from delimiter to delimiter. At the top of the loop pos is just behind one, and
// it never passes the end of body, where substr would throw. With the boundary "b", the body
// "--b\r\nA: 1\r\n\r\nhi\r\n--b--" gives head_end 9, data_start 13 and next 15, so the data is
// "hi"; pos becomes 15 + 2 + 3 = 20, where "--" ends the walk.
bool parse_multipart(std::string_view body, std::string_view boundary, MultiDict& fields,
                     std::vector<UploadedFile>& files) {
  const std::string delim = "--" + std::string(boundary);
  std::size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return false;
  pos += delim.size();
  for (;;) {
    if (body.substr(pos, 2) == "--") return true;  // closing delimiter
    // Skip transport padding and the line end after the delimiter.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return false;
    pos += 2;
    std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return false;
    std::string_view head = body.substr(pos, head_end - pos);
    std::size_t data_start = head_end + 4;
    // The line end before a delimiter belongs to the delimiter, so it is searched for with it and
    // stays out of the data. A part with no delimiter after it is dropped.
    std::size_t next = body.find("\r\n" + delim, data_start);
    if (next == std::string_view::npos) return false;
    std::string_view data = body.substr(data_start, next - data_start);

    std::string name;
    std::optional<std::string> filename;
    std::string content_type;
    while (!head.empty()) {
      std::size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view hname = line.substr(0, colon);
      std::string_view hvalue = line.substr(colon + 1);
      while (!hvalue.empty() && hvalue.front() == ' ') hvalue.remove_prefix(1);
      if (iequals(hname, "Content-Disposition")) {
        disposition(hvalue, name, filename);
      } else if (iequals(hname, "Content-Type")) {
        content_type.assign(hvalue);
      }
    }
    if (filename) {
      files.push_back(UploadedFile{name, *filename, content_type, std::string(data)});
    } else {
      fields.add(name, std::string(data));
    }
    pos = next + 2 + delim.size();
  }
}

}  // namespace qv::http
