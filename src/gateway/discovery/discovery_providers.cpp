// The Consul, etcd and static discovery providers, and the helpers all providers share.
#include "gateway/discovery/discovery_providers.hpp"

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <functional>
#include <stdexcept>
#include <utility>

#include "gateway/discovery/discovery_support.hpp"
#include "gateway/discovery/endpoint.hpp"
#include "gateway/discovery/provider_client.hpp"
#include "gateway/discovery/static_services.hpp"
#include "http/headers.hpp"
#include "http/http_client.hpp"
#include "http/runtime.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/utf8.hpp"
#include "kernel/json_reader.hpp"

namespace qv::gateway {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace discovery {

// An empty string counts as not set, and so does any value that is not a string. A caller's
// value_or default therefore also covers a setting written as "".
std::optional<std::string> text_setting(const Json& settings, const char* key) {
  const Json& v = json_member(settings, key);
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
  return std::nullopt;
}

// The same limit goes into all three Timeouts members, so no single one of them can exceed the
// total given.
http::Timeouts timeouts(std::chrono::milliseconds total) { return http::Timeouts{total, total, total}; }

// Held through a shared_ptr so that the teardown callback can keep a weak_ptr to it. The callback
// may run after the provider is gone, and then finds nothing to do.
struct ProviderClient::State {
  std::mutex mu;
  http::Runtime* runtime = nullptr;  // the runtime the client was made on
  std::shared_ptr<http::HttpClient> client;
};

ProviderClient::ProviderClient() : state_(std::make_shared<State>()) {}

// Hands out one cached client per runtime. The first call on a runtime creates and stores it, and
// later calls there get the same one, whatever ex and options they pass. A call outside a runtime,
// or on a second runtime while the first still holds the slot, gets a client of its own that is
// not stored.
std::shared_ptr<http::HttpClient> ProviderClient::get(const asio::any_io_executor& ex, const http::ClientOptions& options) {
  http::Runtime* rt = http::Runtime::current();
  std::lock_guard lock(state_->mu);
  if (state_->client && state_->runtime == rt) return state_->client;
  if (!rt || state_->client) return std::make_shared<http::HttpClient>(ex, options);
  // Reached only with a current runtime and an empty slot, so the teardown callback is registered
  // once for each client stored.
  state_->client = std::make_shared<http::HttpClient>(ex, options);
  state_->runtime = rt;
  // Its connections belong to the runtime's io threads: it goes before they do.
  rt->at_teardown([weak = std::weak_ptr<State>(state_)] {
    auto st = weak.lock();
    if (!st) return;  // went with its provider
    // Declared before the lock, so it is destroyed after the lock is released. The cache's
    // reference to the client is thus dropped with the mutex free, and a client destructor cannot
    // run under it.
    std::shared_ptr<http::HttpClient> gone;
    std::lock_guard lock(st->mu);
    gone = std::move(st->client);
    // With the client moved out as well, the slot is empty again and the next runtime to call get
    // can fill it.
    st->runtime = nullptr;
  });
  return state_->client;
}

}  // namespace discovery

using discovery::or_default;
using discovery::text_setting;

namespace {

// The text of a scalar setting (a port may be written as a number or a text).
std::string scalar_text(const Json& v, const std::string& def) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  // A non-integer number becomes its JSON text. Null, booleans, arrays and objects fall through to
  // the default.
  if (v.is_number()) return v.dump();
  return def;
}

// A present, non-null member, else the default.
Json value_or(const Json& obj, const char* key, Json def) {
  const Json& v = json_member(obj, key);
  return v.is_null() ? std::move(def) : v;
}

}  // namespace

// ---- Consul ----

ConsulProvider::ConsulProvider(const Json& settings) {
  // With no settings the base is built from localhost and 8500. A port given as 8501 or as "8501"
  // produces the same URL.
  std::string host = text_setting(settings, "host").value_or("localhost");
  base_ = "http://" + url_host(host) + ":" + scalar_text(json_member(settings, "port"), "8500");
  datacenter_ = text_setting(settings, "datacenter");
  token_ = text_setting(settings, "token");
}

namespace {

// The arguments are taken by value because they live in the coroutine's frame, which keeps the
// client alive across the suspension.
asio::awaitable<bool> consul_leader_ok(std::shared_ptr<http::HttpClient> client, std::string base) {
  http::ClientRequest req("GET", base + "/v1/status/leader");
  req.timeouts = discovery::timeouts(discovery::kAvailabilityTimeout);
  auto res = co_await client->try_request(std::move(req));
  co_return res && res.response.status == 200;
}

// GCC 12 reports a mismatched delete of this coroutine's frame that is not there (Asio's frame
// allocator pairs its own new and delete).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// One discovery pass; throws on any failure.
asio::awaitable<Json> consul_pass(std::shared_ptr<http::HttpClient> client, std::string base,
                                  std::optional<std::string> datacenter, std::optional<std::string> token) {
  JsonObjectBuilder services;
  // Captures by reference, which holds across the awaits because the lambda and what it refers to
  // share this coroutine's frame. The timeout is set on each request, not on the pass: ten wanted
  // services mean eleven requests one after another, each with its own limit.
  auto make = [&](const std::string& path, http::HeaderList query) {
    http::ClientRequest req("GET", base + path);
    req.timeouts = discovery::timeouts(discovery::kDiscoveryTimeout);
    req.query = std::move(query);
    if (datacenter) req.query.emplace_back("dc", *datacenter);
    if (token) req.headers.emplace_back("X-Consul-Token", *token);
    return req;
  };

  auto catalog_req = make("/v1/catalog/services", {});
  auto catalog_res = co_await client->request(std::move(catalog_req));
  // A refused catalog gives an empty result without throwing.
  if (catalog_res.status != 200) co_return services.take();
  Json catalog = discovery::consul_catalog(catalog_res.body);

  for (const auto& [name, catalog_tags] : catalog.items()) {
    if (!discovery::consul_service_wanted(name)) continue;
    // The name becomes part of the path, so it is encoded to keep a slash or a space in it from
    // changing the URL.
    auto health_req = make("/v1/health/service/" + http::url_encode(name), {{"passing", "true"}});
    auto health_res = co_await client->request(std::move(health_req));
    // A bad status drops this service alone, whereas an exception from the request ends the pass
    // and loses the services already gathered.
    if (health_res.status != 200) continue;
    if (auto service = discovery::consul_service(health_res.body, catalog_tags, datacenter))
      services[name] = std::move(*service);
  }
  co_return services.take();
}
#pragma GCC diagnostic pop

}  // namespace

// A failed probe is reported as false through or_default and does not reach the caller as an
// exception.
asio::awaitable<bool> ConsulProvider::is_available() {
  auto ex = co_await asio::this_coro::executor;
  auto client = http_.get(ex);
  co_return co_await or_default(consul_leader_ok(std::move(client), base_), false);
}

asio::awaitable<Json> ConsulProvider::discover_services() {
  auto ex = co_await asio::this_coro::executor;
  auto client = http_.get(ex);
  // Any failure discards the whole pass.
  co_return co_await or_default(consul_pass(std::move(client), base_, datacenter_, token_), Json::object());
}

// ---- etcd ----

EtcdProvider::EtcdProvider(const Json& settings) {
  // A missing or null hosts gets the default, but an empty array does not: it fails the test below
  // and assigns no base_.
  Json hosts = value_or(settings, "hosts", Json::array({"localhost:2379"}));
  if (hosts.is_string()) hosts = Json::array({hosts});
  // Only the first entry is used; further hosts are ignored.
  if (hosts.is_array() && !hosts.empty() && hosts[0].is_string() && !hosts[0].get_ref<const std::string&>().empty()) {
    std::string host = hosts[0].get<std::string>();
    base_ = host.find("://") == std::string::npos ? "http://" + host : host;
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
  }
  // Unlike the text settings, an empty prefix is accepted here and replaces the member's value.
  if (const Json& p = json_member(settings, "prefix"); p.is_string()) prefix_ = p.get<std::string>();
  username_ = text_setting(settings, "username");
  password_ = text_setting(settings, "password");
}

namespace {

asio::awaitable<bool> etcd_health_ok(std::shared_ptr<http::HttpClient> client, std::string base) {
  http::ClientRequest health("GET", base + "/health");
  health.timeouts = discovery::timeouts(discovery::kAvailabilityTimeout);
  auto res = co_await client->try_request(std::move(health));
  // Any answer settles the matter, so a 503 from the health endpoint means unavailable and the
  // second probe is not tried.
  if (res) co_return res.response.status == 200;
  // No answer at all: an etcd without the health endpoint still answers the v2 keys API.
  http::ClientRequest keys("GET", base + "/v2/keys/");
  keys.timeouts = discovery::timeouts(discovery::kAvailabilityTimeout);
  auto res2 = co_await client->try_request(std::move(keys));
  // A 404 counts as available, since it still shows that a server answered.
  co_return res2 && (res2.response.status == 200 || res2.response.status == 404);
}

}  // namespace

asio::awaitable<bool> EtcdProvider::is_available() {
  // Without a host there is no URL to build, so no client is requested.
  if (base_.empty()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  auto client = http_.get(ex);
  co_return co_await or_default(etcd_health_ok(std::move(client), base_), false);
}

Json EtcdProvider::services_from_pairs(const std::vector<std::pair<std::string, std::string>>& pairs,
                                       const std::string& prefix) {
  return discovery::etcd_services_from_pairs(pairs, prefix);
}

namespace {

// GCC 12 reports a mismatched delete of this coroutine's frame that is not there (Asio's frame
// allocator pairs its own new and delete).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// One discovery pass; throws on a failure of the v2 fallback.
asio::awaitable<Json> etcd_pass(std::shared_ptr<http::HttpClient> client, std::string base, std::string prefix,
                                std::optional<std::string> username, std::optional<std::string> password) {

  std::string stem = prefix;
  while (!stem.empty() && stem.back() == '/') stem.pop_back();
  // The v3 JSON interface carries keys as base64. The range end is exclusive, and its last
  // character is encoded as the bytes C3 BF, above every ASCII byte, so a key like "/services/api"
  // falls inside the range.
  Json body = {{"key", discovery::base64_encode(prefix)},
               {"range_end", discovery::base64_encode(stem + "/\xC3\xBF")}};
  http::ClientRequest range("POST", base + "/v3/kv/range");
  range.timeouts = discovery::timeouts(discovery::kDiscoveryTimeout);
  range.headers.emplace_back("Content-Type", "application/json");
  // With only one of the two set, no Authorization header is sent.
  if (username && password)
    range.headers.emplace_back("Authorization", "Basic " + discovery::base64_encode(*username + ":" + *password));
  range.body = body.dump();
  // try_request lets a connection failure arrive as a result, so control can go on to the v2
  // listing instead of leaving by an exception.
  auto res = co_await client->try_request(std::move(range));
  if (res && res.response.status == 200) {
    // A 200 whose body yields no value here also falls through to v2.
    if (auto services = discovery::etcd_v3_services(res.response.body, prefix)) co_return std::move(*services);
  }

  // The path needs a leading slash to join onto /v2/keys: "services" becomes "/services", and an
  // empty prefix becomes "/". The slash is in the list of characters left unencoded, so nested
  // prefixes keep their levels.
  std::string path = prefix.empty() || prefix.front() != '/' ? "/" + prefix : prefix;
  http::ClientRequest listing("GET", base + "/v2/keys" + http::percent_encode(path, "-._~/"));
  listing.query.emplace_back("recursive", "true");
  listing.timeouts = discovery::timeouts(discovery::kDiscoveryTimeout);
  auto res2 = co_await client->try_request(std::move(listing));
  if (!res2 || res2.response.status != 200) co_return Json::object();
  co_return discovery::etcd_v2_services(res2.response.body, prefix);
}
#pragma GCC diagnostic pop

}  // namespace

asio::awaitable<Json> EtcdProvider::discover_services() {
  if (base_.empty()) co_return Json::object();
  auto ex = co_await asio::this_coro::executor;
  auto client = http_.get(ex);
  co_return co_await or_default(etcd_pass(std::move(client), base_, prefix_, username_, password_), Json::object());
}

// ---- static ----

StaticProvider::StaticProvider(ConfigLoader& config) : config_(config) {}

asio::awaitable<bool> StaticProvider::is_available() { co_return true; }

asio::awaitable<Json> StaticProvider::discover_services() {
  // The setting is read on every pass, not stored at construction. No or_default wraps this call,
  // so an exception from a malformed port goes to the caller.
  co_return services_from_static(config_.get("routing.static_services", Json::object()));
}

// Turns each usable entry into a service with a single endpoint. Entries that are not objects, or
// lack a host or port, are skipped one by one, but a malformed port ends the whole conversion.
Json StaticProvider::services_from_static(const Json& static_services) {
  if (!static_services.is_object()) return Json::object();
  JsonObjectBuilder services;
  for (const auto& [name, raw] : static_services.items()) {
    if (!raw.is_object()) continue;
    Json entry = normalize_static_service_entry(raw);  // throws on a malformed port
    // Both references point into entry, which must stay unchanged until the endpoint below has
    // copied them.
    const Json& host = json_member(entry, "host");
    const Json& port = json_member(entry, "port");
    if (!host.is_string() || host.get_ref<const std::string&>().empty()) continue;
    // Zero counts as no port, the same as null.
    if (port.is_null() || (port.is_number() && port.get<double>() == 0)) continue;
    Json endpoint = {{"host", host},
                     {"port", port},
                     {"protocol", value_or(entry, "protocol", "http")},
                     {"health_path", value_or(entry, "health_path", "/health")}};
    services[name] = {{"endpoints", Json::array({std::move(endpoint)})},
                      {"metadata",
                       {{"version", value_or(entry, "version", "unknown")},
                        {"environment", value_or(entry, "environment", "production")},
                        {"tags", Json::array()}}}};
  }
  return services.take();
}

}  // namespace qv::gateway
