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

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    parts.emplace_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

std::optional<std::string> text_setting(const Json& settings, const char* key) {
  const Json& v = json_member(settings, key);
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
  return std::nullopt;
}

http::Timeouts timeouts(std::chrono::milliseconds total) { return http::Timeouts{total, total, total}; }

struct ProviderClient::State {
  std::mutex mu;
  http::Runtime* runtime = nullptr;  // the runtime the client was made on
  std::shared_ptr<http::HttpClient> client;
};

ProviderClient::ProviderClient() : state_(std::make_shared<State>()) {}

std::shared_ptr<http::HttpClient> ProviderClient::get(const asio::any_io_executor& ex, const http::ClientOptions& options) {
  http::Runtime* rt = http::Runtime::current();
  std::lock_guard lock(state_->mu);
  if (state_->client && state_->runtime == rt) return state_->client;
  if (!rt || state_->client) return std::make_shared<http::HttpClient>(ex, options);
  state_->client = std::make_shared<http::HttpClient>(ex, options);
  state_->runtime = rt;
  // Its connections belong to the runtime's io threads: it goes before they do.
  rt->at_teardown([weak = std::weak_ptr<State>(state_)] {
    auto st = weak.lock();
    if (!st) return;  // went with its provider
    std::shared_ptr<http::HttpClient> gone;
    std::lock_guard lock(st->mu);
    gone = std::move(st->client);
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
  if (v.is_number()) return v.dump();
  return def;
}

bool starts_with(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

// A present, non-null member, else the default.
Json value_or(const Json& obj, const char* key, Json def) {
  const Json& v = json_member(obj, key);
  return v.is_null() ? std::move(def) : v;
}

}  // namespace

// ---- Consul ----

ConsulProvider::ConsulProvider(const Json& settings) {
  std::string host = text_setting(settings, "host").value_or("localhost");
  base_ = "http://" + url_host(host) + ":" + scalar_text(json_member(settings, "port"), "8500");
  datacenter_ = text_setting(settings, "datacenter");
  token_ = text_setting(settings, "token");
}

namespace {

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
  if (catalog_res.status != 200) co_return services.take();
  Json catalog = read_json_or_throw(catalog_res.body);
  if (!catalog.is_object()) throw std::runtime_error("catalog answer is not an object");

  for (const auto& [name, catalog_tags] : catalog.items()) {
    if (starts_with(name, "consul-")) continue;
    auto health_req = make("/v1/health/service/" + http::url_encode(name), {{"passing", "true"}});
    auto health_res = co_await client->request(std::move(health_req));
    if (health_res.status != 200) continue;
    Json entries = read_json_or_throw(health_res.body);
    if (!entries.is_array()) throw std::runtime_error("health answer is not a list");
    if (entries.empty()) continue;

    Json metadata = {{"version", "unknown"},
                     {"environment", datacenter.value_or("default")},
                     {"tags", catalog_tags.is_array() ? catalog_tags : Json::array()}};
    Json endpoints = Json::array();
    for (const Json& entry : entries) {
      const Json& svc = entry.at("Service");
      const Json& node = entry.at("Node");
      if (!svc.is_object() || !node.is_object()) throw std::runtime_error("health entry without Service or Node");
      const Json& tags = json_member(svc, "Tags");
      if (tags.is_array()) {
        for (const Json& t : tags) {
          if (!t.is_string()) continue;
          const auto& tag = t.get_ref<const std::string&>();
          if (starts_with(tag, "version="))
            metadata["version"] = tag.substr(tag.find('=') + 1);
          else if (starts_with(tag, "env="))
            metadata["environment"] = tag.substr(tag.find('=') + 1);
        }
      }
      Json host = json_member(svc, "Address");
      if (!host.is_string() || host.get_ref<const std::string&>().empty()) host = json_member(node, "Address");
      endpoints.push_back({{"host", host},
                           {"port", value_or(svc, "Port", 80)},
                           {"health_path", value_or(json_member(svc, "Meta"), "health_path", "/health")},
                           {"node", json_member(node, "Node")}});
    }
    services[name] = {{"endpoints", std::move(endpoints)}, {"metadata", std::move(metadata)}};
  }
  co_return services.take();
}
#pragma GCC diagnostic pop

}  // namespace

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
  Json hosts = value_or(settings, "hosts", Json::array({"localhost:2379"}));
  if (hosts.is_string()) hosts = Json::array({hosts});
  if (hosts.is_array() && !hosts.empty() && hosts[0].is_string() && !hosts[0].get_ref<const std::string&>().empty()) {
    std::string host = hosts[0].get<std::string>();
    base_ = host.find("://") == std::string::npos ? "http://" + host : host;
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
  }
  if (const Json& p = json_member(settings, "prefix"); p.is_string()) prefix_ = p.get<std::string>();
  username_ = text_setting(settings, "username");
  password_ = text_setting(settings, "password");
}

namespace {

asio::awaitable<bool> etcd_health_ok(std::shared_ptr<http::HttpClient> client, std::string base) {
  http::ClientRequest health("GET", base + "/health");
  health.timeouts = discovery::timeouts(discovery::kAvailabilityTimeout);
  auto res = co_await client->try_request(std::move(health));
  if (res) co_return res.response.status == 200;
  // No answer at all: an etcd without the health endpoint still answers the v2 keys API.
  http::ClientRequest keys("GET", base + "/v2/keys/");
  keys.timeouts = discovery::timeouts(discovery::kAvailabilityTimeout);
  auto res2 = co_await client->try_request(std::move(keys));
  co_return res2 && (res2.response.status == 200 || res2.response.status == 404);
}

}  // namespace

asio::awaitable<bool> EtcdProvider::is_available() {
  if (base_.empty()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  auto client = http_.get(ex);
  co_return co_await or_default(etcd_health_ok(std::move(client), base_), false);
}

namespace {

std::string replace_all(std::string s, const std::string& what) {
  if (what.empty()) return s;
  std::string out;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(what, start);
    if (pos == std::string::npos) break;
    out.append(s, start, pos - start);
    start = pos + what.size();
  }
  out.append(s, start);
  return out;
}

// The (key, value) pairs of a v3 range answer; throws when it is not the expected shape.
std::vector<std::pair<std::string, std::string>> v3_pairs(const std::string& body) {
  Json answer = read_json_or_throw(body);
  if (!answer.is_object()) throw std::runtime_error("range answer is not an object");
  std::vector<std::pair<std::string, std::string>> pairs;
  const Json& kvs = json_member(answer, "kvs");
  if (kvs.is_null()) return pairs;
  if (!kvs.is_array()) throw std::runtime_error("kvs is not a list");
  for (const Json& kv : kvs) {
    auto text = [&](const char* field) {
      const Json& v = json_member(kv, field);
      if (v.is_null()) return std::string();  // the gateway leaves out empty fields
      auto decoded = discovery::base64_decode(v.get<std::string>());
      if (!decoded || !valid_utf8(*decoded)) throw std::runtime_error("undecodable key or value");
      return *decoded;
    };
    pairs.emplace_back(text("key"), text("value"));
  }
  return pairs;
}

void v2_pairs(const Json& node, std::vector<std::pair<std::string, std::string>>& pairs) {
  const Json& children = json_member(node, "nodes");
  if (!children.is_array()) return;
  for (const Json& child : children) {
    if (json_truthy(json_member(child, "dir"))) {
      v2_pairs(child, pairs);
      continue;
    }
    const Json& key = json_member(child, "key");
    const Json& value = json_member(child, "value");
    if (!key.is_string()) continue;
    pairs.emplace_back(key.get<std::string>(), value.is_string() ? value.get<std::string>() : std::string("{}"));
  }
}

}  // namespace

Json EtcdProvider::services_from_pairs(const std::vector<std::pair<std::string, std::string>>& pairs,
                                       const std::string& prefix) {
  JsonObjectBuilder services;
  for (const auto& [key, raw] : pairs) {
    std::string rest = replace_all(key, prefix);
    auto b = rest.find_first_not_of('/');
    rest = b == std::string::npos ? std::string() : rest.substr(b, rest.find_last_not_of('/') - b + 1);
    auto parts = discovery::split(rest, '/');
    if (parts.size() < 2) continue;
    const std::string& name = parts[0];
    const std::string& instance_id = parts[1];

    Json value = read_json_or_discarded(raw);
    if (!value.is_object()) value = Json::object();  // not JSON, or not a map: no fields

    Json& service = services[name];
    if (service.is_null()) {
      const Json& tags = json_member(value, "tags");
      service = {{"endpoints", Json::array()},
                 {"metadata",
                  {{"version", value_or(value, "version", "unknown")},
                   {"environment", value_or(value, "environment", "default")},
                   {"tags", tags.is_array() ? tags : Json::array()}}}};
    }
    auto non_empty = [](const Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); };
    Json host = json_member(value, "host");
    if (!non_empty(host)) host = json_member(value, "address");
    if (!non_empty(host)) continue;
    service["endpoints"].push_back({{"host", host},
                                    {"port", value_or(value, "port", 80)},
                                    {"health_path", value_or(value, "health_path", "/health")},
                                    {"instance_id", instance_id}});
  }
  return services.take();
}

namespace {

// The services of a v3 range answer, or nullopt when the answer cannot be read.
std::optional<Json> read_v3(const std::string& body, const std::string& prefix) {
  try {
    return EtcdProvider::services_from_pairs(v3_pairs(body), prefix);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// GCC 12 reports a mismatched delete of this coroutine's frame that is not there (Asio's frame
// allocator pairs its own new and delete).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// One discovery pass; throws on a failure of the v2 fallback.
asio::awaitable<Json> etcd_pass(std::shared_ptr<http::HttpClient> client, std::string base, std::string prefix,
                                std::optional<std::string> username, std::optional<std::string> password) {

  std::string stem = prefix;
  while (!stem.empty() && stem.back() == '/') stem.pop_back();
  Json body = {{"key", discovery::base64_encode(prefix)},
               {"range_end", discovery::base64_encode(stem + "/\xC3\xBF")}};
  http::ClientRequest range("POST", base + "/v3/kv/range");
  range.timeouts = discovery::timeouts(discovery::kDiscoveryTimeout);
  range.headers.emplace_back("Content-Type", "application/json");
  if (username && password)
    range.headers.emplace_back("Authorization", "Basic " + discovery::base64_encode(*username + ":" + *password));
  range.body = body.dump();
  auto res = co_await client->try_request(std::move(range));
  if (res && res.response.status == 200) {
    if (auto services = read_v3(res.response.body, prefix)) co_return std::move(*services);
  }

  std::string path = prefix.empty() || prefix.front() != '/' ? "/" + prefix : prefix;
  http::ClientRequest listing("GET", base + "/v2/keys" + http::percent_encode(path, "-._~/"));
  listing.query.emplace_back("recursive", "true");
  listing.timeouts = discovery::timeouts(discovery::kDiscoveryTimeout);
  auto res2 = co_await client->try_request(std::move(listing));
  if (!res2 || res2.response.status != 200) co_return Json::object();
  Json answer = read_json_or_throw(res2.response.body);
  std::vector<std::pair<std::string, std::string>> pairs;
  v2_pairs(json_member(answer, "node"), pairs);
  co_return EtcdProvider::services_from_pairs(pairs, prefix);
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
  co_return services_from_static(config_.get("routing.static_services", Json::object()));
}

Json StaticProvider::services_from_static(const Json& static_services) {
  if (!static_services.is_object()) return Json::object();
  JsonObjectBuilder services;
  for (const auto& [name, raw] : static_services.items()) {
    if (!raw.is_object()) continue;
    Json entry = normalize_static_service_entry(raw);  // throws on a malformed port
    const Json& host = json_member(entry, "host");
    const Json& port = json_member(entry, "port");
    if (!host.is_string() || host.get_ref<const std::string&>().empty()) continue;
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
