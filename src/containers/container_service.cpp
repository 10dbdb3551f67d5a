/*
 * Talks to a container engine over the Docker HTTP API, by unix socket or TCP, and turns its
 * records into plain JSON answers. The constructor parses the address, builds the client and pings
 * once, setting `available_`, which the map-returning operations check first. Ordinary requests
 * pass through `exchange`, which throws EngineError on a bad status, and `call`, which also parses
 * the body; followed logs and events open a stream instead. Inspection yields a handle with a raw
 * pointer to its service, so it must not outlive it. Map-returning operations turn failures into
 * {success: false, error}, while handles, creation, renaming, networks and pulls throw.
 */
#include "containers/container_service.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "http/blocking_http_client.hpp"
#include "http/headers.hpp"
#include "kernel/utf8.hpp"
#include "kernel/json.hpp"
#include "kernel/json_reader.hpp"

namespace qv::containers {

namespace {

constexpr const char* kDockerUnavailable = "Docker API недоступен";
constexpr const char* kUnexpected = "Непредвиденная ошибка: ";
// Bounds the ping in the constructor, and so how long an engine that does not answer holds up
// construction.
constexpr std::chrono::seconds kPingTimeout{3};
constexpr std::chrono::seconds kConnectTimeout{5};
constexpr std::chrono::seconds kEventsWindow{5};
// One call returns at most this many events; later ones are not read.
constexpr std::size_t kMaxEvents = 100;

// A variable set to an empty text counts as unset, so an empty DOCKER_HOST leaves the default
// address.
std::string env_text(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// A caller's id becomes exactly one path segment: everything but letters, digits, '-' and '_'
// is escaped ('.' and '/' too), and redirects are never followed, so neither "../" nor an
// escaped slash that the engine decodes and cleans can move the request elsewhere.
std::string segment(const std::string& s) { return http::percent_encode(s, "-_"); }

// A stop or restart with a grace time: the engine waits up to `t` seconds for the container,
// so the request may take that much longer than usual.
struct GraceWait {
  std::vector<std::pair<std::string, std::string>> query;
  // When empty, `exchange` falls back to the usual timeout from the settings.
  std::optional<std::chrono::milliseconds> limit;
};

// With 30 s of grace and a usual limit of 60 s the request may take 90 s; otherwise the client
// could give up while the engine is still waiting properly. A negative value is sent as it is but
// does not shorten the limit. Without a value no `t` is sent and the engine's own grace time
// applies.
GraceWait grace_wait(std::optional<int> timeout_seconds, std::chrono::milliseconds usual) {
  GraceWait w;
  if (timeout_seconds) {
    w.query.emplace_back("t", std::to_string(*timeout_seconds));
    w.limit = usual + std::chrono::seconds(std::max(0, *timeout_seconds));
  }
  return w;
}

std::string container_path(const std::string& id, const std::string& tail) { return "/containers/" + segment(id) + tail; }

std::string text_of(const Json& j) { return j.is_string() ? j.get<std::string>() : std::string(); }

// Missing members, null and text count as 0, so the sums and differences in compute_resources need
// no checks of their own. Fractions are cut off: 12.9 gives 12.
long long int_value(const Json& j) {
  if (j.is_number_unsigned()) return static_cast<long long>(j.get<std::uint64_t>());
  if (j.is_number_integer()) return j.get<long long>();
  if (j.is_number_float()) return whole_part(j.get<double>()).value_or(0);
  return 0;
}

// The engine may send null in place of an empty map or list; these two let callers iterate without
// testing for it.
Json map_or_empty(const Json& j) { return j.is_object() ? j : Json::object(); }
Json list_or_empty(const Json& j) { return j.is_array() ? j : Json::array(); }
// The record's value as the engine gives it, or the fallback when missing or null.
Json value_or(const Json& j, Json fallback) { return j.is_null() ? std::move(fallback) : j; }

// White space alone gives "", which callers treat as a missing value.
std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

// A text made of slashes alone becomes empty, which sends summarize on to its next source for a
// name.
std::string strip_slashes(std::string s) {
  s.erase(0, s.find_first_not_of('/') == std::string::npos ? s.size() : s.find_first_not_of('/'));
  return s;
}

double round2(double v) { return std::round(v * 100.0) / 100.0; }

// "sha256:" plus 12 characters of the digest, whatever prefixes the text carried.
std::string short_image_id(const std::string& id) {
  std::string bare = id;
  // "sha256:sha256:0123456789abcdef" gives "sha256:0123456789ab". The search restarts at the front
  // after each removal until no prefix is left; a text that was nothing but prefixes is returned
  // unchanged.
  for (auto p = bare.find("sha256:"); p != std::string::npos; p = bare.find("sha256:")) bare.erase(p, 7);
  if (bare.empty()) return id;
  return "sha256:" + bare.substr(0, 12);
}

// The result has at least one entry, and a final newline adds an empty one: "a\nb\n" gives "a",
// "b" and "".
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    auto p = text.find('\n', start);
    if (p == std::string::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, p - start));
    start = p + 1;
  }
}

// Takes the complete frames off the front of `buf` and returns their payloads. A header that
// is not a frame header means the output is not multiplexed after all: it is passed on raw.
std::string take_frames(std::string& buf, bool at_end) {
  std::string out;
  std::size_t pos = 0;
  // A frame is an 8-byte header and its payload: stream number 0 to 2, three zero bytes, then the
  // length in four bytes, highest first. The bytes 1 0 0 0 0 0 0 5 followed by "hello" yield
  // "hello" and move `pos` by 13.
  while (buf.size() - pos >= 8) {
    const auto* h = reinterpret_cast<const unsigned char*>(buf.data() + pos);
    if (h[0] > 2 || h[1] || h[2] || h[3]) {
      out.append(buf, pos, std::string::npos);
      pos = buf.size();
      break;
    }
    std::size_t size = (std::size_t(h[4]) << 24) | (std::size_t(h[5]) << 16) | (std::size_t(h[6]) << 8) | h[7];
    // The payload has not fully arrived; the frame stays in `buf`, header included, until the next
    // call. The loop condition keeps this unsigned subtraction from wrapping.
    if (buf.size() - pos - 8 < size) break;
    out.append(buf, pos + 8, size);
    pos += 8 + size;
  }
  // Nothing more will come, so the rest is flushed. If even the header is cut short, min() moves
  // the start to the end of the buffer and nothing is added.
  if (at_end && pos < buf.size()) {
    // A truncated last frame: keep what there is of its payload.
    out.append(buf, std::min(buf.size(), pos + 8), std::string::npos);
    pos = buf.size();
  }
  // Erased once after the loop, so the remaining bytes are not shifted again for each frame.
  buf.erase(0, pos);
  return out;
}

// Looks for the most telling text: the `message` of a JSON body, else the body as plain text, else
// status and reason, such as "404 Not Found". A body that is not JSON is expected here, so the
// parse error is dropped.
std::string engine_message(const http::ClientResponse& r) {
  try {
    auto j = read_json_or_throw(r.body);
    if (j.is_object() && j.contains("message") && j["message"].is_string()) return j["message"].get<std::string>();
  } catch (const std::exception&) {
  }
  auto body = trim(r.body);
  if (!body.empty()) return body;
  return std::to_string(r.status) + (r.reason.empty() ? "" : " " + r.reason);
}

// The engine answers 304 for a start or stop that changes nothing; anything else outside 2xx
// (redirects included: they are never followed) is an error.
bool engine_ok(int status) { return (status >= 200 && status < 300) || status == 304; }

// A streamed answer (logs, events); an error answer is read to its end and thrown as EngineError.
http::BlockingStream open_engine_stream(http::BlockingHttpClient& client, http::ClientRequest req,
                                        http::StreamLimits limits = {}) {
  auto s = client.open_stream(std::move(req), limits);
  if (!engine_ok(s.status())) {
    http::ClientResponse r;
    r.status = s.status();
    while (auto piece = s.read()) r.body += *piece;
    throw EngineError(r.status, engine_message(r));
  }
  return s;
}

// Failure answer of a map-returning operation: engine and transport failures carry `prefix`
// before their text, anything else is unexpected.
template <class F>
Json guarded(const std::string& prefix, F&& body, const char* list_key = nullptr) {
  // With `list_key` the failure also carries an empty list under that key, so a caller can read
  // `logs` or `events` without checking success first.
  auto fail = [&](const std::string& text) {
    Json r{{"success", false}, {"error", text}};
    if (list_key) r[list_key] = Json::array();
    return r;
  };
  try {
    // Handlers are tried in order: the two kinds that carry the prefix must stand before the
    // general std::exception.
    return body();
  } catch (const EngineError& e) {
    return fail(prefix + e.what());
  } catch (const http::ClientError& e) {
    return fail(prefix + e.what());
  } catch (const std::exception& e) {
    return fail(kUnexpected + std::string(e.what()));
  } catch (...) {
    return fail(kUnexpected + std::string("unknown error"));
  }
}

// Why an operation cannot reach the engine: the unavailable text and the set-up failure.
std::string unavailable_text(const std::optional<std::string>& error) {
  return std::string(kDockerUnavailable) + ": " + error.value_or("");
}

// Gives the bare text; the set-up failure is added where unavailable_text is used, in the list
// answer and in thrown errors.
Json unavailable(const char* list_key = nullptr) {
  Json r{{"success", false}, {"error", kDockerUnavailable}};
  if (list_key) r[list_key] = Json::array();
  return r;
}

// Turns the engine's followed log into pieces of plain text. Pieces follow the transport, not the
// lines, so one may hold half a line or several. An empty piece means "nothing yet" and comes from
// read_for when its slice runs out; no value means the log has ended. read() waits until it has
// text or the end.
class EngineLogStream : public LogStream {
 public:
  EngineLogStream(http::BlockingStream s, bool multiplexed) : stream_(std::move(s)), multiplexed_(multiplexed) {}
  std::optional<std::string> read() override { return next(std::nullopt); }
  std::optional<std::string> read_for(std::chrono::milliseconds slice) override { return next(slice); }

 private:
  std::optional<std::string> next(std::optional<std::chrono::milliseconds> slice) {
    for (;;) {
      // The slice is granted anew on each turn of the loop, so a frame arriving in small parts can
      // keep read_for busy for longer than one slice.
      if (slice && !stream_.ready_within(*slice)) return std::string();
      auto chunk = stream_.read();
      if (!chunk) {
        if (!multiplexed_ || pending_.empty()) return std::nullopt;
        // Flushes a frame that was cut off. This empties `pending_`, so the next call reports the
        // end.
        auto rest = take_frames(pending_, true);
        if (rest.empty()) return std::nullopt;
        return rest;
      }
      if (!multiplexed_) {
        // Skipped, because returning it would read as "nothing yet".
        if (chunk->empty()) continue;
        return chunk;
      }
      pending_ += *chunk;
      auto out = take_frames(pending_, false);
      // The chunk may not have completed a frame; then the loop reads on.
      if (!out.empty()) return out;
    }
  }

  http::BlockingStream stream_;
  bool multiplexed_;
  // Bytes of frames still incomplete; unused when the output is not multiplexed.
  std::string pending_;
};

}  // namespace

EngineSettings EngineSettings::from_environment() {
  EngineSettings s;
  s.host = env_text("DOCKER_HOST", s.host);
  std::string verify = env_text("DOCKER_TLS_VERIFY");
  std::string cert_path = env_text("DOCKER_CERT_PATH");
  s.tls_verify = !verify.empty();
  // Each of the three variables turns TLS on, but only DOCKER_TLS_VERIFY sets `tls_verify`. Their
  // values are not interpreted: "0" counts as set.
  s.tls = s.tls_verify || !cert_path.empty() || !env_text("DOCKER_TLS").empty();
  if (s.tls) {
    // The same default directory as the docker command line uses.
    if (cert_path.empty()) cert_path = env_text("HOME", "") + "/.docker";
    s.ca_file = cert_path + "/ca.pem";
    s.cert_file = cert_path + "/cert.pem";
    s.key_file = cert_path + "/key.pem";
  }
  return s;
}

// Catches set-up failures and keeps their text in `error_`, so the owner can be built without an
// engine. A bad address leaves `client_` null; a failed ping leaves it in place, so operations
// that do not check `available_`, such as create_container, still try the engine.
ContainerService::ContainerService(EngineSettings settings) : settings_(std::move(settings)) {
  try {
    const std::string& h = settings_.host;
    bool tls = settings_.tls;
    std::string rest;
    if (h.rfind("unix://", 0) == 0) {
      unix_socket_ = h.substr(7);
      if (unix_socket_.empty()) throw std::invalid_argument("no socket path in " + h);
      base_url_ = "http://localhost";
    } else if (h.rfind("tcp://", 0) == 0) {
      rest = h.substr(6);
    } else if (h.rfind("http://", 0) == 0) {
      rest = h.substr(7);
    } else if (h.rfind("https://", 0) == 0) {
      rest = h.substr(8);
      tls = true;
    } else {
      throw std::invalid_argument("unsupported engine address: " + h);
    }
    if (unix_socket_.empty()) {
      while (!rest.empty() && rest.back() == '/') rest.pop_back();
      // With trailing slashes gone a path is refused, because make_request appends the API version
      // and its own path straight after the host.
      if (rest.empty() || rest.find('/') != std::string::npos) throw std::invalid_argument("bad engine address: " + h);
      // The search for a port starts at the closing bracket, so the colons of an IPv6 address are
      // not taken for one: "[::1]" has no port and gets the default, "[::1]:9000" keeps its own.
      // "engine" becomes "engine:2375", or "engine:2376" with TLS.
      bool has_port = rest.back() != ']' && rest.find(':', rest.rfind(']') == std::string::npos ? 0 : rest.rfind(']')) !=
                                                  std::string::npos;
      if (!has_port) rest += tls ? ":2376" : ":2375";
      base_url_ = (tls ? "https://" : "http://") + rest;
    }
    settings_.tls = tls;

    http::ClientOptions opts;
    opts.follow_redirects = false;
    opts.user_agent = "Quillvane";
    opts.timeouts = http::Timeouts{kConnectTimeout, settings_.timeout, settings_.timeout};
    opts.tls.verify = settings_.tls_verify;
    opts.tls.ca_file = settings_.ca_file;
    opts.tls.client_cert_file = settings_.cert_file;
    opts.tls.client_key_file = settings_.key_file;
    client_ = std::make_unique<http::BlockingHttpClient>(opts);

    auto req = make_request("GET", "/_ping", {}, std::nullopt, kPingTimeout);
    // The URL is replaced to drop the API version that make_request puts in, so the ping does not
    // depend on the engine supporting that version.
    req.url = base_url_ + "/_ping";
    auto r = client_->request(std::move(req));
    // Stricter than engine_ok: for the ping nothing but 200 will do.
    if (r.status != 200) throw EngineError(r.status, engine_message(r));
    available_ = true;
  } catch (const std::exception& e) {
    error_ = e.what();
    available_ = false;
  }
}

ContainerService::~ContainerService() = default;

// The path must begin with a slash and have its variable parts already escaped, since it is joined
// to the URL as it is. A timeout of 0 means no limit, which the streams ask for.
http::ClientRequest ContainerService::make_request(const std::string& method, const std::string& path,
                                                   const Query& query, const std::optional<Json>& body,
                                                   std::chrono::milliseconds timeout) const {
  http::ClientRequest req(method, base_url_ + "/" + settings_.api_version + path);
  req.unix_socket = unix_socket_;
  req.query = query;
  if (body) {
    req.body = body->dump();
    req.headers.emplace_back("Content-Type", "application/json");
  }
  // Connecting gets at most 5 s, or less when the whole request has less: the 3 s ping connects
  // within 3 s. With timeout 0 the 5 s stay, so even a request without a limit gives up on an
  // engine that cannot be reached.
  std::chrono::milliseconds connect = timeout.count() > 0 ? std::min<std::chrono::milliseconds>(kConnectTimeout, timeout)
                                                          : std::chrono::milliseconds(kConnectTimeout);
  req.timeouts = http::Timeouts{connect, timeout, timeout};
  req.follow_redirects = false;
  return req;
}

// Returns for 2xx and 304, so starting a container that already runs counts as success; other
// statuses throw EngineError with the engine's own text.
http::ClientResponse ContainerService::exchange(const std::string& method, const std::string& path, const Query& query,
                                                const std::optional<Json>& body,
                                                std::optional<std::chrono::milliseconds> timeout) const {
  // Null when the address was refused or the client could not be built; the message then carries
  // that reason.
  if (!client_) throw std::runtime_error(unavailable_text(error_));
  auto r = client_->request(make_request(method, path, query, body, timeout.value_or(settings_.timeout)));
  if (!engine_ok(r.status)) throw EngineError(r.status, engine_message(r));
  return r;
}

Json ContainerService::call(const std::string& method, const std::string& path, const Query& query,
                            const std::optional<Json>& body) const {
  auto r = exchange(method, path, query, body);
  // An empty answer, usual for actions such as a start, gives null instead of a parse error.
  if (r.body.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return nullptr;  // tested in place: lists are long
  return read_json_or_throw(r.body);
}

// ---- handles ----

ContainerHandle ContainerService::inspect(const std::string& container_id) const {
  if (!available_) throw std::runtime_error(unavailable_text(error_));
  Json attrs = call("GET", container_path(container_id, "/json"));
  if (!attrs.is_object()) throw std::runtime_error("unexpected inspection record of container " + container_id);
  ContainerHandle h;
  // The engine's full id. Callers may have given a name or a short id; requests made through the
  // handle use this one.
  h.id = text_of(json_member(attrs, "Id"));
  h.name = text_of(json_member(attrs, "Name"));
  h.status = text_of(json_member(json_member(attrs, "State"), "Status"));
  h.labels = map_or_empty(json_member(json_member(attrs, "Config"), "Labels"));
  // Moved last, because the fields above are read out of it.
  h.attrs = std::move(attrs);
  h.service = this;
  return h;
}

// Costs a second request, for the image; operations that do not need the image use inspect alone.
ContainerHandle ContainerService::get_container(const std::string& container_id) const {
  ContainerHandle h = inspect(container_id);
  // In the inspection record `Image` is the image's id, not its name.
  std::string image = text_of(json_member(h.attrs, "Image"));
  if (!image.empty()) {
    try {
      Json img = call("GET", "/images/" + segment(image) + "/json");
      std::string id = text_of(json_member(img, "Id"));
      h.image = Json{
          {"id", id}, {"short_id", short_image_id(id)}, {"tags", list_or_empty(json_member(img, "RepoTags"))}};
    } catch (const std::exception&) {
      // The image may be gone while the container lives on; the handle then has none.
    }
  }
  return h;
}

void ContainerHandle::start() const { service->exchange("POST", container_path(id, "/start")); }

void ContainerHandle::stop(std::optional<int> timeout_seconds) const {
  GraceWait w = grace_wait(timeout_seconds, service->settings().timeout);
  service->exchange("POST", container_path(id, "/stop"), w.query, std::nullopt, w.limit);
}

void ContainerHandle::restart(std::optional<int> timeout_seconds) const {
  GraceWait w = grace_wait(timeout_seconds, service->settings().timeout);
  service->exchange("POST", container_path(id, "/restart"), w.query, std::nullopt, w.limit);
}

// Without `force` the engine refuses a running container, and the refusal is thrown as
// EngineError.
void ContainerHandle::remove(bool force) const {
  ContainerService::Query q;
  if (force) q.emplace_back("force", "1");
  service->exchange("DELETE", container_path(id, ""), q);
}

// ---- summaries ----

std::string ContainerService::image_label(const Json& record, const Json& inspected) const {
  // Sources are tried from the cheapest on: the name in the list record, the record's image id,
  // the configured name from the inspection. An engine request comes last, since list_containers
  // runs this for each container.
  std::string image = trim(text_of(json_member(record, "Image")));
  if (!image.empty()) return image;
  std::string image_id = text_of(json_member(record, "ImageID"));
  // Both spellings of the key are accepted.
  if (trim(image_id).empty()) image_id = text_of(json_member(record, "ImageId"));
  if (!trim(image_id).empty()) return short_image_id(image_id);
  std::string configured = trim(text_of(json_member(json_member(inspected, "Config"), "Image")));
  if (!configured.empty()) return configured;
  // Last resort: ask the engine about the image the container was made from.
  try {
    std::string ref = text_of(json_member(inspected, "Image"));
    if (trim(ref).empty()) return "образ недоступен";
    Json img = call("GET", "/images/" + segment(ref) + "/json");
    const Json& tags = json_member(img, "RepoTags");
    // The first tag is preferred; an untagged image is shown by its shortened id.
    if (tags.is_array() && !tags.empty() && tags[0].is_string()) return tags[0].get<std::string>();
    return short_image_id(text_of(json_member(img, "Id")));
  } catch (const EngineError& e) {
    // An engine that no longer knows the image is told apart from one that could not answer.
    return e.not_found() ? "образ удалён" : "образ недоступен";
  } catch (const std::exception&) {
    return "образ недоступен";
  }
}

// Merges a list record with a fresh inspection: the inspection wins and the record fills its gaps.
// The record may be an empty object, as list_record returns when it finds nothing.
Json ContainerService::summarize(const Json& record, const ContainerHandle& h) const {
  std::string id = h.id.empty() ? text_of(json_member(record, "Id")) : h.id;
  // "/web-1" becomes "web-1". Failing that, the first of the record's names is used, then the
  // first 12 characters of the id, then "unknown".
  std::string name = strip_slashes(h.name);
  if (name.empty()) {
    const Json& names = json_member(record, "Names");
    if (names.is_array() && !names.empty()) name = strip_slashes(text_of(names[0]));
  }
  if (name.empty()) name = id.empty() ? "unknown" : id.substr(0, 12);

  std::string status = h.status;
  // In a list record `State` is the plain word, such as "running", while `Status` is a sentence
  // for people.
  if (status.empty()) status = text_of(json_member(record, "State"));
  if (status.empty()) status = "unknown";

  Json labels = h.labels;
  if (labels.empty()) labels = map_or_empty(json_member(record, "Labels"));

  Json exposed = nullptr;
  const Json& ports = json_member(json_member(h.attrs, "NetworkSettings"), "Ports");
  if (ports.is_object() && !ports.empty()) {
    // Only the first port in the map's order is shown, without its protocol: "8080/tcp" gives
    // "8080". With no ports the value stays null.
    const std::string& key = ports.begin().key();
    exposed = key.substr(0, key.find('/'));
  }
  return Json{{"id", id},
              {"short_id", id.substr(0, 12)},
              {"name", name},
              {"status", status},
              {"image", image_label(record, h.attrs)},
              {"labels", labels},
              {"exposed_port", exposed}};
}

// The engine's id filter also accepts partial ids, hence the exact comparison below. Stopped
// containers are included through `all`. A failure gives an empty object, and the caller goes on
// with the inspection alone.
Json ContainerService::list_record(const std::string& full_id) const {
  try {
    Json filters{{"id", Json::array({full_id})}};
    Json list = call("GET", "/containers/json", {{"all", "1"}, {"filters", filters.dump()}});
    if (list.is_array())
      for (const auto& r : list)
        if (text_of(json_member(r, "Id")) == full_id) return r;
  } catch (const std::exception&) {
  }
  return Json::object();
}

// One request for the list and then an inspection per container, so the time grows with their
// number. A container that vanishes in between is left out with a warning instead of failing the
// whole list.
Json ContainerService::list_containers(bool all_containers) const {
  if (!available_)
    return Json{{"success", false}, {"error", unavailable_text(error_)},
                {"containers", Json::array()}};
  try {
    Json list = call("GET", "/containers/json", {{"all", all_containers ? "1" : "0"}});
    if (!list.is_array()) throw std::runtime_error("unexpected container list from the engine");
    Json out = Json::array();
    for (const auto& record : list) {
      std::string id = text_of(json_member(record, "Id"));
      try {
        out.push_back(summarize(record, inspect(id)));
      } catch (const std::exception& e) {
        log_.warning("Пропуск контейнера %s при формировании списка: %s", id, std::string(e.what()));
      }
    }
    return Json{{"success", true}, {"containers", std::move(out)}};
  } catch (const std::exception& e) {
    return Json{{"success", false}, {"error", std::string(e.what())}, {"containers", Json::array()}};
  }
}

// ---- lifecycle ----

Json ContainerService::start_container(const std::string& container_id) const {
  if (!available_) return unavailable();
  return guarded("Ошибка запуска: ", [&] {
    // The inspection fails first for an unknown id, and its text is returned after the prefix. A
    // container that already runs is a success, because the engine's 304 is accepted.
    inspect(container_id).start();
    return Json{{"success", true}};
  });
}

Json ContainerService::stop_container(const std::string& container_id) const {
  if (!available_) return unavailable();
  return guarded("Ошибка остановки: ", [&] {
    // No grace time is passed, so the engine's own applies.
    inspect(container_id).stop();
    return Json{{"success", true}};
  });
}

Json ContainerService::restart_container(const std::string& container_id) const {
  if (!available_) return unavailable();
  return guarded("Ошибка рестарта: ", [&] {
    inspect(container_id).restart();
    return Json{{"success", true}};
  });
}

// ---- creation, names, networks, images ----

std::string ContainerService::create_container(const Json& body, const std::optional<std::string>& name) const {
  Query q;
  if (name) q.emplace_back("name", *name);
  Json r = call("POST", "/containers/create", q, body);
  std::string id = text_of(json_member(r, "Id"));
  // Later requests put the id into their path; an empty one would address "/containers//start".
  if (id.empty()) throw std::runtime_error("the engine gave no id for the new container");
  return id;
}

void ContainerService::rename_container(const std::string& container_id, const std::string& new_name) const {
  exchange("POST", container_path(container_id, "/rename"), {{"name", new_name}});
}

void ContainerService::connect_network(const std::string& network, const std::string& container_id,
                                       const Json& endpoint_config) const {
  Json body{{"Container", container_id}};
  // Left out when empty, so the engine picks the address and the other endpoint settings itself.
  if (endpoint_config.is_object() && !endpoint_config.empty()) body["EndpointConfig"] = endpoint_config;
  exchange("POST", "/networks/" + segment(network) + "/connect", {}, body);
}

// Blocks until the pull has ended. The engine sends its success status before the download is
// done, so a later failure shows up only as an `error` line in the body, which is why the body is
// searched.
void ContainerService::pull_image(const std::string& reference) const {
  // repository[:tag][@digest]; a colon after the last slash starts the tag.
  std::string repo = reference, tag;
  // The digest is looked for first, since it holds a colon itself: "app@sha256:abc" gives the
  // repository "app" and the tag "sha256:abc".
  if (auto at = repo.find('@'); at != std::string::npos) {
    tag = repo.substr(at + 1);
    repo.erase(at);
  } else if (auto colon = repo.rfind(':'); colon != std::string::npos && repo.find('/', colon) == std::string::npos) {
    // "localhost:5000/app" has a slash after its colon, so that colon marks a port and no tag is
    // taken; "localhost:5000/app:2" gives the tag "2".
    tag = repo.substr(colon + 1);
    repo.erase(colon);
  }
  // Without a tag the engine would pull every tag of the repository.
  if (tag.empty()) tag = "latest";
  // A pull of a large image takes long: the engine keeps sending progress meanwhile.
  auto r = exchange("POST", "/images/create", {{"fromImage", repo}, {"tag", tag}}, std::nullopt,
                    std::chrono::milliseconds(std::chrono::minutes(30)));
  for (const auto& line : split_lines(r.body)) {
    if (trim(line).empty()) continue;
    Json j;
    try {
      j = read_json_or_throw(line);
    } catch (const std::exception&) {
      // Progress lines that cannot be read are passed over; they decide nothing.
      continue;
    }
    const Json& err = json_member(j, "error");
    // The HTTP status was a success, so 500 is supplied here to mark the failure.
    if (err.is_string()) throw EngineError(500, err.get<std::string>());
  }
}

// ---- logs ----

std::string ContainerService::demultiplex(const std::string& raw) {
  // take_frames consumes its buffer, hence the copy. The text is complete, so a frame cut off at
  // its end is kept as far as it goes.
  std::string buf = raw;
  return take_frames(buf, true);
}

// Without `follow` the answer holds the log as lines. With it the answer merely confirms that the
// stream is open, and the text is read through `*stream`, which stays untouched on failure.
Json ContainerService::get_container_logs(const std::string& container_id, int tail, bool follow,
                                          const std::optional<std::string>& since,
                                          std::unique_ptr<LogStream>* stream) const {
  if (!available_) return unavailable("logs");
  return guarded(
      "",
      [&] {
        ContainerHandle h = inspect(container_id);
        // With a terminal the engine sends raw output; without one it frames stdout and stderr.
        // Comparing with true makes a missing or null member count as no terminal.
        bool tty = json_member(json_member(h.attrs, "Config"), "Tty") == Json(true);
        // A negative `tail` asks for the whole log; 100 asks for the last 100 lines.
        Query q{{"stdout", "1"}, {"stderr", "1"}, {"timestamps", "1"}, {"follow", follow ? "1" : "0"},
                {"tail", tail < 0 ? std::string("all") : std::to_string(tail)}};
        if (since) q.emplace_back("since", *since);
        std::string path = container_path(h.id, "/logs");
        if (!follow) {
          auto r = exchange("GET", path, q);
          std::string out = tty ? r.body : demultiplex(r.body);
          Json lines = Json::array();
          // Frames come off first, since a header may fall in the middle of a line. Containers may
          // write any bytes, while JSON text must be valid UTF-8, hence the replacement before
          // splitting.
          for (auto& l : split_lines(utf8_replace_invalid(out))) lines.push_back(std::move(l));
          return Json{{"success", true}, {"logs", std::move(lines)}, {"follow", false}};
        }
        // A followed log may stay silent for as long as the container likes.
        auto req = make_request("GET", path, q, std::nullopt, std::chrono::milliseconds(0));
        // An error status throws here, before `*stream` is set.
        auto s = open_engine_stream(*client_, std::move(req));
        if (stream) *stream = std::make_unique<EngineLogStream>(std::move(s), !tty);
        return Json{{"success", true}, {"follow", true}};
      },
      "logs");
}

// ---- resources ----

Json ContainerService::compute_resources(const Json& stats, const Json& inspect) {
  const Json& cpu = json_member(stats, "cpu_stats");
  const Json& precpu = json_member(stats, "precpu_stats");
  const Json& percpu = json_member(json_member(cpu, "cpu_usage"), "percpu_usage");
  long long cores = percpu.is_array() ? static_cast<long long>(percpu.size()) : 0;
  long long cpu_delta = int_value(json_member(json_member(cpu, "cpu_usage"), "total_usage")) -
                        int_value(json_member(json_member(precpu, "cpu_usage"), "total_usage"));
  // Both counters only mean something as differences between two readings: `cpu_stats` is the
  // newer one, `precpu_stats` the one before it.
  long long system_delta =
      int_value(json_member(cpu, "system_cpu_usage")) - int_value(json_member(precpu, "system_cpu_usage"));
  double cpu_percent = 0.0;
  // With 50 units used by the container out of 1000 on the system and 4 cores, 50 / 1000 * 4 * 100
  // gives 20 percent, so a container filling all 4 reaches 400. A difference of zero or below, as
  // after a counter reset, gives 0 and avoids dividing by zero.
  if (cpu_delta > 0 && system_delta > 0)
    cpu_percent = static_cast<double>(cpu_delta) / static_cast<double>(system_delta) * static_cast<double>(cores) * 100.0;

  const Json& host_config = json_member(inspect, "HostConfig");
  const Json& mem = json_member(stats, "memory_stats");
  long long usage = int_value(json_member(mem, "usage"));
  long long limit = int_value(json_member(mem, "limit"));
  // When the statistics carry no limit the configured one is used. 256 MiB used of 1 GiB gives
  // 25.0; with no limit at all the share is 0.
  if (limit == 0) limit = int_value(json_member(host_config, "Memory"));
  double mem_percent = limit > 0 ? round2(static_cast<double>(usage) / static_cast<double>(limit) * 100.0) : 0.0;

  // Totals over all the container's interfaces.
  long long rx = 0, tx = 0;
  const Json& networks = json_member(stats, "networks");
  if (networks.is_object())
    for (const auto& [_, n] : networks.items()) {
      rx += int_value(json_member(n, "rx_bytes"));
      tx += int_value(json_member(n, "tx_bytes"));
    }

  long long read = 0, write = 0;
  const Json& io = json_member(json_member(stats, "blkio_stats"), "io_service_bytes_recursive");
  if (io.is_array())
    for (const auto& e : io) {
      std::string op = text_of(json_member(e, "op"));
      // There is an entry per device and operation. Others, such as "Total", are left out because
      // they would count the same bytes again.
      if (op == "Read") read += int_value(json_member(e, "value"));
      else if (op == "Write") write += int_value(json_member(e, "value"));
    }

  // Quota, period, shares and swap are the configured values from the inspection, 0 when absent;
  // `swap` is therefore a limit, not the amount in use.
  return Json{{"cpu",
               {{"usage_percent", round2(cpu_percent)},
                {"quota", int_value(json_member(host_config, "CpuQuota"))},
                {"period", int_value(json_member(host_config, "CpuPeriod"))},
                {"shares", int_value(json_member(host_config, "CpuShares"))},
                {"cores", cores}}},
              {"memory",
               {{"usage", usage},
                {"limit", limit},
                {"usage_percent", mem_percent},
                {"swap", int_value(json_member(host_config, "MemorySwap"))}}},
              {"network", {{"rx_bytes", rx}, {"tx_bytes", tx}}},
              {"disk", {{"read_bytes", read}, {"write_bytes", write}}}};
}

Json ContainerService::get_container_resources(const std::string& container_id) const {
  if (!available_) return unavailable();
  return guarded("", [&] {
    ContainerHandle h = inspect(container_id);
    // Asks for a single record instead of an endless stream, which this blocking call would wait
    // on.
    Json stats = call("GET", container_path(h.id, "/stats"), {{"stream", "0"}});
    return Json{{"success", true}, {"resources", compute_resources(stats, h.attrs)}};
  });
}

// Only the given values are sent, so the rest of the container's limits are not touched.
Json ContainerService::update_container_resources(const std::string& container_id, std::optional<long long> cpu_quota,
                                                  std::optional<long long> cpu_period, std::optional<long long> memory,
                                                  std::optional<long long> memory_swap) const {
  if (!available_) return unavailable();
  return guarded("", [&] {
    Json body = Json::object();
    if (cpu_quota) body["CpuQuota"] = *cpu_quota;
    if (cpu_period) body["CpuPeriod"] = *cpu_period;
    if (memory) body["Memory"] = *memory;
    if (memory_swap) body["MemorySwap"] = *memory_swap;
    // With no value given there is no request, not even an inspection, and the answer is still
    // success.
    if (!body.empty()) call("POST", container_path(inspect(container_id).id, "/update"), {}, body);
    return Json{{"success", true}, {"message", "Ресурсы обновлены"}};
  });
}

// ---- events ----

Json ContainerService::get_container_events(const std::string& container_id, const std::optional<std::string>& since,
                                            const std::optional<std::string>& until) const {
  if (!available_) return unavailable("events");
  return guarded(
      "",
      [&] {
        // Without this check an unknown id would simply match no events and look like a quiet
        // container.
        inspect(container_id);  // the container must exist
        Json filters{{"container", Json::array({container_id})}};
        Query q{{"filters", filters.dump()}};
        if (since) q.emplace_back("since", *since);
        if (until) q.emplace_back("until", *until);
        auto req = make_request("GET", "/events", q, std::nullopt, std::chrono::milliseconds(0));
        req.timeouts = http::Timeouts{kConnectTimeout, kEventsWindow * 2, std::chrono::milliseconds(0)};
        http::StreamLimits limits;
        // Without `until` the engine keeps the stream open for events yet to come. The window ends
        // the wait, and what arrived by then is the answer.
        limits.max_duration = kEventsWindow;
        auto s = open_engine_stream(*client_, std::move(req), limits);
        Json events = Json::array();
        std::string buf;
        auto take = [&](const std::string& line) {
          // Blank lines are passed over. A line that is not JSON throws, and the whole call then
          // answers with an error.
          if (trim(line).empty() || events.size() >= kMaxEvents) return;
          Json e = read_json_or_throw(line);
          events.push_back(Json{{"time", value_or(json_member(e, "time"), 0)},
                                {"type", value_or(json_member(e, "Type"), "")},
                                {"action", value_or(json_member(e, "Action"), "")},
                                {"actor", value_or(json_member(e, "Actor"), Json::object())},
                                {"status", value_or(json_member(e, "status"), "")},
                                {"id", value_or(json_member(e, "id"), "")}});
        };
        while (events.size() < kMaxEvents) {
          auto piece = s.read();
          if (!piece) break;
          buf += *piece;
          std::size_t p;
          // A piece may end in the middle of a line, so only finished lines are taken and the rest
          // waits in `buf` for the next piece.
          while ((p = buf.find('\n')) != std::string::npos && events.size() < kMaxEvents) {
            take(buf.substr(0, p));
            buf.erase(0, p + 1);
          }
        }
        // The last line may lack its newline, but it is whole only when the stream ended by
        // itself. After a cut by the time window it may be half a record, and parsing that would
        // lose the events already gathered.
        if (s.finished()) take(buf);
        return Json{{"success", true}, {"events", std::move(events)}};
      },
      "events");
}

// ---- details ----

Json ContainerService::get_container_details(const std::string& container_id) const {
  if (!available_) return unavailable();
  return guarded("", [&] {
    ContainerHandle h = inspect(container_id);
    const Json& a = h.attrs;
    const Json& config = json_member(a, "Config");
    const Json& state = json_member(a, "State");
    const Json& net = json_member(a, "NetworkSettings");
    // Supplies the image name and id that the inspection gives in another form; empty when the
    // lookup fails.
    Json record = list_record(h.id);
    // Built by the same function as the list, so name, status and image agree in both views.
    Json summary = summarize(record, h);
    // The engine's inspection record names the image id `Image`; its list record `ImageID`.
    std::string image_id = text_of(json_member(record, "ImageID"));
    // Tried when the list record gave no id. The first key that holds text wins, and the id is
    // kept whole here, unlike the shortened form in `image`.
    if (image_id.empty()) image_id = text_of(json_member(a, "ImageID"));
    if (image_id.empty()) image_id = text_of(json_member(a, "ImageId"));
    if (image_id.empty()) image_id = text_of(json_member(a, "Image"));
    // The engine gives null for things that are not set, such as an entrypoint; value_or turns
    // these into an empty text, list or map, so a reader can rely on each key's type.
    Json details{{"id", h.id},
                 {"short_id", h.id.substr(0, 12)},
                 {"name", summary["name"]},
                 {"status", summary["status"]},
                 {"image", summary["image"]},
                 {"image_id", image_id},
                 {"created", value_or(json_member(a, "Created"), "")},
                 {"started_at", value_or(json_member(state, "StartedAt"), "")},
                 {"finished_at", value_or(json_member(state, "FinishedAt"), "")},
                 {"labels", h.labels},
                 {"ports", value_or(json_member(net, "Ports"), Json::object())},
                 {"network", value_or(json_member(net, "Networks"), Json::object())},
                 {"mounts", value_or(json_member(a, "Mounts"), Json::array())},
                 {"env", value_or(json_member(config, "Env"), Json::array())},
                 {"command", value_or(json_member(config, "Cmd"), Json::array())},
                 {"entrypoint", value_or(json_member(config, "Entrypoint"), Json::array())},
                 {"working_dir", value_or(json_member(config, "WorkingDir"), "")},
                 {"host_config", value_or(json_member(a, "HostConfig"), Json::object())}};
    return Json{{"success", true}, {"container", std::move(details)}};
  });
}

}  // namespace qv::containers
