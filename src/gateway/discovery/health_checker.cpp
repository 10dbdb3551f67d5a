/*
 * Runs one probe of one endpoint and turns whatever happens into a single JSON result.
 * check_health settles the probe kind, parse_options lays the caller's options over the defaults,
 * and one of three coroutines does the work; outcome and failed give the results their common
 * shape, to which check_health adds the elapsed time. Failures a probe foresees come back through
 * failed, while exceptions are caught in check_health, logged and given the same shape. Script
 * probes hand their blocking file checks and the process run to the runtime's worker pool, so they
 * need a current http::Runtime.
 */
#include "gateway/discovery/health_checker.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "gateway/discovery/endpoint.hpp"
#include "http/http_client.hpp"
#include "kernel/process_runner.hpp"
#include "http/runtime.hpp"
#include "http/tcp_probe.hpp"
#include "kernel/utf8.hpp"

// GCC 12 sees Asio's coroutine-frame allocation (aligned_alloc) and its release (the frame's
// operator delete) in different places and warns although they match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qv::gateway {

namespace {

using Steady = std::chrono::steady_clock;

constexpr std::size_t kMaxOutputChars = 500;

// UTF-8 text with undecodable bytes dropped, at most max_chars characters.
std::string utf8_clean(std::string_view in, std::size_t max_chars = std::string::npos) {
  std::string out;
  // Counts kept characters only, so dropped bytes do not use up max_chars; a multi-byte character
  // is appended whole or not at all, so the cut never splits one.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < in.size() && chars < max_chars;) {
    bool valid;
    std::size_t n = utf8_unit(in, i, valid);
    if (valid) {
      out.append(in.substr(i, n));
      ++chars;
    }
    i += n;
  }
  return out;
}

// Characters of the text a body decodes to, each undecodable run counting as one replacement character.
std::size_t utf8_text_length(std::string_view in) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < in.size(); ++chars) {
    bool valid;
    i += utf8_unit(in, i, valid);
  }
  return chars;
}

// A text comes out without JSON quotes, anything else as its JSON form: the number 80 gives 80.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Absent, null and "not an object" all give nullptr, so callers need a single test. The pointer
// leads into obj and is good only while obj lives unchanged.
const Json* member_at(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// The fallback stands in for an absent or null member only; a member that is an empty string is
// returned empty.
std::string string_or(const Json& obj, const char* key, std::string fallback) {
  const Json* v = member_at(obj, key);
  return v ? text_of(*v) : fallback;
}

// The endpoint's port: an integer as given (one out of range fails the probe); any other form read
// as the proxy reads it (a text or whole float holding the port, else 80), so the probe asks the
// port requests go to.
Json port_value(const Json& endpoint) {
  const Json* v = member_at(endpoint, "port");
  if (!v) return Json(80);
  // Kept unclamped on purpose: 70000 must reach port_number and fail there instead of quietly
  // becoming another port.
  if (v->is_number_integer()) return *v;
  return Json(EndpointRecord::from_json(Json{{"port", *v}}).port);
}

// Without the range test the cast would wrap, 65536 becoming port 0. The exception is caught in
// check_health and ends as an unhealthy result.
std::uint16_t port_number(const Json& port) {
  auto p = port.get<long long>();
  if (p < 0 || p > 65535) throw std::invalid_argument("invalid port " + std::to_string(p));
  return static_cast<std::uint16_t>(p);
}

std::chrono::milliseconds to_ms(double seconds) {
  // Zero would mean "no limit" to the clients below, and a huge value overflows: keep it bounded.
  seconds = std::clamp(seconds, 0.001, 1e7);
  // 2.5 gives 2500 ms; 0 or a negative value is first raised to 0.001 and gives 1 ms.
  return std::chrono::milliseconds(std::llround(seconds * 1000.0));
}

// Takes a text or a binary value; other types count as not given. An empty value does too, so an
// option that is set holds at least one byte.
std::optional<std::string> bytes_option(const Json& cfg, const char* key) {
  const Json* v = member_at(cfg, key);
  if (!v) return std::nullopt;
  std::string s;
  if (v->is_string()) s = v->get<std::string>();
  else if (v->is_binary()) s.assign(v->get_binary().begin(), v->get_binary().end());
  else return std::nullopt;
  if (s.empty()) return std::nullopt;
  return s;
}

// The settings of one probe; a default stays in force when its key is absent or has the wrong
// type.
struct ProbeOptions {
  double timeout = 5.0;
  Json expected_status = Json::array({200, 201, 204});
  std::string method = "GET";
  std::optional<std::string> send_data;
  std::optional<std::string> expect_data;
  std::optional<std::string> script_path;
};

// A value of the wrong type is ignored, not rejected, and cfg may be null because member_at then
// finds nothing. An empty expected_status array is accepted as given, and no status can match it.
ProbeOptions parse_options(const Json& cfg, double default_timeout) {
  ProbeOptions o;
  o.timeout = default_timeout;
  if (const Json* t = member_at(cfg, "timeout"); t && t->is_number()) o.timeout = t->get<double>();
  if (const Json* e = member_at(cfg, "expected_status"); e && e->is_array()) o.expected_status = *e;
  if (const Json* m = member_at(cfg, "method"); m && m->is_string()) o.method = m->get<std::string>();
  o.send_data = bytes_option(cfg, "send_data");
  o.expect_data = bytes_option(cfg, "expect_data");
  if (const Json* s = member_at(cfg, "script_path"); s && s->is_string() && !s->get<std::string>().empty())
    o.script_path = s->get<std::string>();
  return o;
}

// Sets healthy and status together so the two cannot disagree.
Json outcome(bool healthy) {
  return Json{{"healthy", healthy}, {"status", healthy ? "healthy" : "unhealthy"}};
}

// The text may come from a library or contain a path in arbitrary bytes, so it is cleaned before
// it goes into the JSON result.
Json failed(const std::string& error, Json details = Json::object()) {
  Json r = outcome(false);
  r["error"] = utf8_clean(error);
  r["details"] = std::move(details);
  return r;
}

// Sends one request and judges it by the status code alone; the body only contributes its length
// to the details.
boost::asio::awaitable<Json> http_probe(const Json& endpoint, const ProbeOptions& o) {
  std::string scheme = string_or(endpoint, "protocol", "");
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  // Spaces around the protocol and its case do not matter: " HTTPS " is read as https. Anything
  // that is not https after this, an absent protocol included, is probed over http.
  scheme.erase(scheme.begin(), std::find_if(scheme.begin(), scheme.end(), not_space));
  scheme.erase(std::find_if(scheme.rbegin(), scheme.rend(), not_space).base(), scheme.end());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "https") scheme = "http";
  // health_path is appended as it stands, so it must bring its own leading slash.
  const std::string url = scheme + "://" + url_host(text_of(endpoint.at("host"))) + ":" +
                          port_value(endpoint).dump() + string_or(endpoint, "health_path", "/health");

  http::ClientOptions copts;
  auto limit = to_ms(o.timeout);
  copts.timeouts = http::Timeouts{limit, limit, limit};
  // The client lives for this one request, so one connection is enough.
  copts.max_connections_per_host = 1;
  auto ex = co_await boost::asio::this_coro::executor;
  http::HttpClient client(ex, copts);
  std::string method = o.method;
  std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::toupper(c); });
  http::ClientRequest req(std::move(method), url);
  http::ClientResult res = co_await client.try_request(std::move(req));
  // No response at all: a time limit gets the fixed text "Timeout", other failures keep the
  // client's own description.
  if (!res) co_return failed(http::is_timeout(res.error) ? std::string("Timeout") : res.detail, Json{{"url", url}});

  const int status = res.response.status;
  // Only whole numbers in the list can match; an entry written as the text "200" never does.
  bool healthy = std::any_of(o.expected_status.begin(), o.expected_status.end(),
                             [status](const Json& s) { return s.is_number_integer() && s.get<long long>() == status; });
  Json r = outcome(healthy);
  r["status_code"] = status;
  // The method is reported as configured, not in the upper-case form that was sent.
  r["details"] = Json{{"url", url},
                      {"method", o.method},
                      {"expected_status", o.expected_status},
                      {"response_length", utf8_text_length(res.response.body)}};
  co_return r;
}

boost::asio::awaitable<Json> probe_tcp(const Json& endpoint, const ProbeOptions& o) {
  const Json host = endpoint.at("host");
  const Json port = port_value(endpoint);
  const Json where{{"host", host}, {"port", port}};
  // With neither send_data nor expect_data the flag is false, and a successful connect alone
  // decides the verdict.
  auto probe = http::tcp_probe(text_of(host), port_number(port), o.send_data, o.send_data || o.expect_data,
                               to_ms(o.timeout));
  http::TcpProbeOutcome got = co_await std::move(probe);
  switch (got.status) {
    case http::TcpProbeStatus::connect_timeout: co_return failed("Connection timeout", where);
    case http::TcpProbeStatus::refused: co_return failed("Connection refused", where);
    case http::TcpProbeStatus::failed: co_return failed(got.error, where);
    case http::TcpProbeStatus::ok: break;
  }
  bool healthy = true;
  // The expected bytes may stand anywhere in the reply: "PONG" is found in "+PONG". An empty reply
  // fails whenever something was expected.
  if (o.expect_data) healthy = !got.received.empty() && got.received.find(*o.expect_data) != std::string::npos;
  Json r = outcome(healthy);
  r["details"] = where;
  r["details"]["received_data_length"] = got.received.size();
  co_return r;
}

// Carries the worker's findings back to the coroutine. It starts as not_found, so the job can
// return early without setting anything; result has meaning only for ran, error only for
// start_failed.
struct ScriptRun {
  enum Kind { not_found, not_executable, start_failed, ran } kind = not_found;
  ProcessResult result;
  std::string error;
};

// The script is chosen in this order: the script_path option, the endpoint's health_script, then
// the service name plus ".sh" in scripts_dir. Exit code 0 means healthy.
boost::asio::awaitable<Json> script_probe(const Json& endpoint, const ProbeOptions& o, const std::string& scripts_dir) {
  std::string path;
  // Stays true for the two explicit paths, which may contain slashes; only a name taken from the
  // service is tested.
  bool plain_name = true;
  if (o.script_path) {
    path = *o.script_path;
  } else if (const Json* s = member_at(endpoint, "health_script"); s && s->is_string() && !s->get<std::string>().empty()) {
    path = s->get<std::string>();
  } else {
    std::string name = string_or(endpoint, "service_name", "default");
    // The name is a file name inside the scripts directory, never a path leading elsewhere.
    plain_name = name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
    path = (std::filesystem::path(scripts_dir) / (name + ".sh")).string();
  }

  ProcessSpec spec;
  // A bare file name is the file here, not a program looked up in PATH.
  spec.argv = {path.find('/') == std::string::npos ? "./" + path : path};
  spec.env = {{"HOST", text_of(endpoint.at("host"))},
              {"PORT", port_value(endpoint).dump()},
              {"SERVICE_NAME", string_or(endpoint, "service_name", "")}};
  spec.timeout = to_ms(o.timeout);
  spec.max_output = 64 * 1024;  // only the first 500 characters are kept

  // Runs on a worker thread, so it captures copies and does not touch the coroutine's locals.
  auto job = [path, plain_name, spec = std::move(spec)]() {
    ScriptRun run;
    struct stat sb;
    // c_str() would end at an embedded NUL and stat would look at a shorter path than the one
    // reported, so such a path counts as not found.
    if (!plain_name || path.find('\0') != std::string::npos || ::stat(path.c_str(), &sb) != 0) return run;
    if (::access(path.c_str(), X_OK) != 0) {
      run.kind = ScriptRun::not_executable;
      return run;
    }
    try {
      run.result = ProcessRunner::run(spec);
      run.kind = ScriptRun::ran;
    } catch (const std::exception& e) {
      run.kind = ScriptRun::start_failed;
      run.error = e.what();
    }
    return run;
  };
  http::Runtime* rt = http::Runtime::current();
  // This throw is caught in check_health as well, so a caller outside the runtime gets an
  // unhealthy result.
  if (!rt) throw std::runtime_error("script health checks must run on an io thread of the runtime");
  ScriptRun run = co_await rt->run_blocking(std::move(job));

  const Json script{{"script", path}};
  switch (run.kind) {
    case ScriptRun::not_found: co_return failed("Script not found: " + path);
    case ScriptRun::not_executable: co_return failed("Script is not executable: " + path);
    case ScriptRun::start_failed: co_return failed(run.error, script);
    case ScriptRun::ran: break;
  }
  // Tested before the exit code, so a run ended by the limit is reported as a timeout whatever
  // code or signal it left.
  if (run.result.timed_out) co_return failed("Script execution timeout", script);
  // A script ended by signal 9 gives -9, one that exits with 3 gives 3; both are non-zero and
  // therefore unhealthy.
  const int exit_code = run.result.signal ? -run.result.signal : run.result.exit_code;
  Json r = outcome(exit_code == 0);
  r["exit_code"] = exit_code;
  r["details"] = Json{{"script", path},
                      {"stdout", utf8_clean(run.result.out, kMaxOutputChars)},
                      {"stderr", utf8_clean(run.result.err, kMaxOutputChars)}};
  co_return r;
}

}  // namespace

HealthChecker::HealthChecker(const Json& config) {
  if (const Json* t = member_at(config, "timeout"); t && t->is_number()) timeout_ = t->get<double>();
  if (const Json* d = member_at(config, "custom_scripts_dir"); d && d->is_string()) scripts_dir_ = d->get<std::string>();
}

boost::asio::awaitable<Json> HealthChecker::check_health(Json endpoint, std::optional<std::string> check_type,
                                                         Json custom_config) const {
  // host points into endpoint, which is a by-value parameter kept in the coroutine frame, so it is
  // still valid after the awaits when the error path reads it.
  const Json* host = member_at(endpoint, "host");
  if (!host || (host->is_string() && host->get_ref<const std::string&>().empty())) {
    co_return Json{{"healthy", false},
                   {"status", "unhealthy"},
                   {"response_time", 0.0},
                   {"error", "Host not specified"},
                   {"details", Json::object()}};
  }
  // The caller's type wins, then the endpoint's own health_check_type, then http; an empty text
  // counts as not given.
  std::string kind = check_type && !check_type->empty() ? *check_type : string_or(endpoint, "health_check_type", "");
  if (kind.empty()) kind = "http";

  const auto start = Steady::now();
  Json result;
  // The handlers only note the text; logging and the result follow after the try block, where the
  // elapsed time is known for both outcomes.
  std::optional<std::string> escaped;
  try {
    const ProbeOptions opts = parse_options(custom_config, timeout_);
    if (kind == "http") result = co_await http_probe(endpoint, opts);
    else if (kind == "tcp") result = co_await probe_tcp(endpoint, opts);
    else if (kind == "custom") result = co_await script_probe(endpoint, opts, scripts_dir_);
    else result = failed("Unknown health check type: " + kind);
  } catch (const std::exception& e) {
    escaped = e.what();
  } catch (...) {
    escaped = "unknown error";
  }
  const double elapsed = std::chrono::duration<double>(Steady::now() - start).count();
  if (escaped) {
    const std::string host_text = text_of(*host);
    const Json port = port_value(endpoint);
    const std::string error = utf8_clean(*escaped);
    log_.error("Health check failed for %s:%s", host_text, port.dump(), field("host", host_text), field("port", port),
               field("check_type", kind), field("error", error));
    Json r = outcome(false);
    r["response_time"] = elapsed;
    r["error"] = error;
    r["details"] = Json::object();
    co_return r;
  }
  result["response_time"] = elapsed;
  co_return result;
}

}  // namespace qv::gateway
