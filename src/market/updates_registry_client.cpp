/*
 * Asks the registry for JSON with one GET per call and turns the reply into lists. Both fetches
 * build a path and a query, hand them to get_json, and pass what comes back, null included, to the
 * contract readers, which also report the records they left out so that each can be logged. A
 * request that fails ends in a warning and a null reply, not an exception. The coroutines read the
 * object's members through `this` once awaited, so the object must outlive them.
 */
#include "market/updates_registry_client.hpp"

#include <chrono>
#include <memory>

#include <boost/asio/this_coro.hpp>

#include "http/http_client.hpp"
#include "kernel/json_reader.hpp"
#include "kernel/logger.hpp"
#include "kernel/time_util.hpp"
#include "market/registry_contracts.hpp"

namespace qv::market {
namespace {

Logger log() {
  return Logger("quillvane.updates.registry");
}

std::chrono::milliseconds millis(double seconds) { return clamped_millis(seconds * 1000.0); }

}  // namespace

// The paths appended later begin with a slash, so trailing ones are cut here, however many: a base
// ending in "//" loses both.
UpdatesRegistryClient::UpdatesRegistryClient(std::string registry_url, double timeout_seconds, http::TlsOptions tls)
    : base_url_(std::move(registry_url)), timeout_seconds_(timeout_seconds), tls_(std::move(tls)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

boost::asio::awaitable<Json> UpdatesRegistryClient::get_json(std::string path, http::HeaderList query) const {
  // An unset registry is not an error: no request is made and no warning is logged.
  if (base_url_.empty()) co_return nullptr;
  const std::string url = base_url_ + path;
  http::ClientOptions opts;
  opts.max_body_bytes = kMaxReplyBytes;
  opts.tls = tls_;
  const auto total = millis(timeout_seconds_);
  // Each of the three timeouts gets the whole configured time, not a share of it: 8.0 seconds is
  // asked for as 8000 ms in each.
  opts.timeouts = {total, total, total};
  // A client of its own per request: the registry is asked a few times per check, and nothing
  // is kept between calls.
  auto ex = co_await boost::asio::this_coro::executor;
  auto client = std::make_shared<http::HttpClient>(ex, opts);
  http::ClientRequest req("GET", url);
  req.query = std::move(query);
  http::ClientResult result;
  std::string failure;
  try {
    result = co_await client->try_request(std::move(req));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    log().warning("Registry request error: " + failure, field("url", url));
    co_return nullptr;
  }
  if (!result) {
    log().warning("Registry request error: " + std::string(result.detail.empty() ? result.error.message() : result.detail),
                  field("url", url));
    co_return nullptr;
  }
  // Only 400 and above is turned away by status; any other reply must still parse as JSON below.
  if (result.response.status >= 400) {
    log().warning("Registry request failed", field("url", url), field("status", result.response.status));
    co_return nullptr;
  }
  try {
    co_return read_json_or_throw(result.response.body);
  } catch (const std::exception& e) {
    log().warning("Registry request error: " + std::string(e.what()), field("url", url));
    co_return nullptr;
  }
}

boost::asio::awaitable<Json> UpdatesRegistryClient::fetch_catalog(std::string current_core_version,
                                                                  std::string channel) const {
  http::HeaderList query{{"core_version", current_core_version}, {"channel", channel}};
  Json reply = co_await get_json("/v1/catalog", std::move(query));
  std::vector<SkippedRecord> skipped;
  Json items = read_catalog_reply(reply, &skipped);
  for (const auto& s : skipped)
    log().warning("Skip invalid catalog item", field("artifact_id", s.artifact_id), field("error", s.error));
  co_return items;
}

boost::asio::awaitable<Json> UpdatesRegistryClient::fetch_releases(std::string artifact_id, std::string channel) const {
  http::HeaderList query{{"channel", channel}};
  // The id is encoded only for the path; read_releases_reply gets it as given.
  std::string path = "/v1/releases/" + percent_encode_segment(artifact_id);
  Json reply = co_await get_json(std::move(path), std::move(query));
  std::vector<SkippedRecord> skipped;
  Json releases = read_releases_reply(reply, artifact_id, &skipped);
  for (const auto& s : skipped)
    log().warning("Skip invalid release item", field("artifact_id", s.artifact_id), field("error", s.error));
  co_return releases;
}

}  // namespace qv::market
