/*
 * Sends single HTTP requests to the agent and turns the outcome into an AgentCallResult. The three
 * public calls share exchange, which reports a transport failure as text instead of throwing it
 * on. They differ in how they judge a reply: health looks at the status first, while submit_job
 * and get_job go through job_reply, which wants a JSON body before it looks at the status. Between
 * calls the client holds nothing but its path and time-out.
 */
#include "market/update_agent_client.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>

#include "http/http_client.hpp"
#include "kernel/ascii_text.hpp"
#include "kernel/json_reader.hpp"
#include "kernel/logger.hpp"
#include "kernel/time_util.hpp"
#include "market/registry_contracts.hpp"

namespace qv::market {
namespace {

Logger log() {
  return Logger("quillvane.updates.agent");
}

// An agent's reply is small; anything larger is no reply of it.
constexpr std::uint64_t kMaxAgentReply = 4 * 1024 * 1024;

struct Exchange {
  http::ClientResponse response;
  // Callers tell success from failure by this text alone, so a failed exchange must put something
  // in it.
  std::string error;  // empty when a reply came
};

// `socket` is a reference held across the suspension. The callers pass their own socket_path_, so
// the UpdateAgentClient must outlive the awaited call.
boost::asio::awaitable<Exchange> exchange(const std::string& socket, double timeout_seconds, http::ClientRequest req) {
  http::ClientOptions opts;
  opts.max_body_bytes = kMaxAgentReply;
  // A redirect comes back as an ordinary reply; its status is below 400, so it goes on to the JSON
  // check.
  opts.follow_redirects = false;
  const auto total = clamped_millis(timeout_seconds * 1000.0);
  opts.timeouts = {total, total, total};
  // A client per call: each call has a connection of its own, closed when the call ends.
  auto ex = co_await boost::asio::this_coro::executor;
  auto client = std::make_shared<http::HttpClient>(ex, opts);
  req.unix_socket = socket;
  auto r = co_await client->try_request(std::move(req));
  Exchange out;
  if (!r) {
    out.error = r.detail.empty() ? r.error.message() : r.detail;
  } else {
    out.response = std::move(r.response);
  }
  co_return out;
}

// The body as JSON: a JSON content type and text that parses; throws with the reason otherwise.
Json reply_json(const http::ClientResponse& res) {
  std::string type = ascii_lower(std::string(res.header("Content-Type").value_or("")));
  // Cuts the parameters: "application/json; charset=utf-8" becomes "application/json". Blanks
  // before the semicolon go in the loop below.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  // Structured types such as "application/problem+json" pass too; the size test turns away a bare
  // "+json".
  bool json_type = type == "application/json" || (type.size() > 5 && type.ends_with("+json"));
  if (!json_type) throw std::runtime_error("Agent reply is not JSON (Content-Type: " + type + ")");
  return read_json_or_throw(res.body);
}

AgentCallResult failure(std::string error, std::optional<int> status = std::nullopt) {
  AgentCallResult r;
  r.error = std::move(error);
  r.status = status;
  return r;
}

// submit_job and get_job: the body is read as JSON before the status is looked at.
AgentCallResult job_reply(const Exchange& x, const char* warning) {
  if (!x.error.empty()) {
    log().warning(std::string(warning) + x.error);
    return failure(x.error);
  }
  Json body;
  try {
    // Since the body comes first, a 500 with an HTML page fails with the content type text and
    // without a status, not as "HTTP 500".
    body = reply_json(x.response);
  } catch (const std::exception& e) {
    log().warning(std::string(warning) + e.what());
    return failure(e.what());
  }
  if (x.response.status >= 400) {
    // A 409 with {"error": "busy"} gives "busy"; if the error is missing, empty or no string, the
    // text is "HTTP 409". The status is set in both cases.
    const Json& err = json_member(body, "error");
    std::string text = err.is_string() && !err.get_ref<const std::string&>().empty()
                           ? err.get<std::string>()
                           : "HTTP " + std::to_string(x.response.status);
    return failure(text, x.response.status);
  }
  AgentCallResult ok;
  ok.success = true;
  ok.data = std::move(body);
  return ok;
}

}  // namespace

Json AgentCallResult::to_json() const {
  if (success) return {{"success", true}, {"data", data}};
  Json j = {{"success", false}, {"error", error}};
  if (status) j["status"] = *status;
  return j;
}

UpdateAgentClient::UpdateAgentClient(std::string socket_path, double timeout_seconds)
    : socket_path_(std::move(socket_path)), timeout_seconds_(timeout_seconds) {}

boost::asio::awaitable<AgentCallResult> UpdateAgentClient::health() const {
  http::ClientRequest req("GET", "http://localhost/health");
  Exchange x = co_await exchange(socket_path_, timeout_seconds_, std::move(req));
  if (!x.error.empty()) co_return failure(x.error);
  // Checked before the body, so an error page that is not JSON still yields its status, here
  // inside the text and not in `status`.
  if (x.response.status >= 400) co_return failure("Agent health HTTP " + std::to_string(x.response.status));
  try {
    AgentCallResult ok;
    ok.success = true;
    ok.data = reply_json(x.response);
    co_return ok;
  } catch (const std::exception& e) {
    co_return failure(e.what());
  }
}

// The payload is taken by value so that the coroutine owns it after the caller's copy is gone.
boost::asio::awaitable<AgentCallResult> UpdateAgentClient::submit_job(Json payload) const {
  http::ClientRequest req("POST", "http://localhost/v1/jobs");
  req.headers = {{"Content-Type", "application/json"}};
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // make dump throw.
  req.body = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  Exchange x = co_await exchange(socket_path_, timeout_seconds_, std::move(req));
  co_return job_reply(x, "UpdateAgent submit failed: ");
}

boost::asio::awaitable<AgentCallResult> UpdateAgentClient::get_job(std::string agent_job_id) const {
  // The id is encoded as one path segment, so its characters cannot alter the route.
  http::ClientRequest req("GET", "http://localhost/v1/jobs/" + percent_encode_segment(agent_job_id));
  Exchange x = co_await exchange(socket_path_, timeout_seconds_, std::move(req));
  co_return job_reply(x, "UpdateAgent get_job failed: ");
}

}  // namespace qv::market
