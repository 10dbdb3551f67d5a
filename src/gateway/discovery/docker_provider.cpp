#include <algorithm>
#include <array>
#include <cctype>
#include <exception>

#include "containers/container_service.hpp"
#include "gateway/discovery/discovery_providers.hpp"
#include "gateway/discovery/discovery_support.hpp"
#include "kernel/json.hpp"

namespace qv::gateway {

namespace {

constexpr std::array<int, 7> kTcpPorts = {22, 3306, 5432, 5672, 6379, 9092, 27017};

// A label's value when the label is present (labels are texts; anything else is shown as JSON).
std::optional<std::string> label(const Json& labels, const char* key) {
  if (!labels.is_object()) return std::nullopt;
  auto it = labels.find(key);
  if (it == labels.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

std::string label_or(const Json& labels, const char* key, const std::string& fallback) {
  auto v = label(labels, key);
  return v ? *v : fallback;
}

// A whole number in the usual integer text form (blanks around and a sign allowed).
std::optional<int> whole_number(const Json& v) {
  if (v.is_number_integer()) return json_int(v);  // out of int's range: none, not wrapped
  if (!v.is_string()) return std::nullopt;
  std::string s = v.get<std::string>();
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::nullopt;
  auto e = s.find_last_not_of(" \t\r\n");
  s = s.substr(b, e - b + 1);
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size() || s.size() - i > 9) return std::nullopt;
  for (std::size_t k = i; k < s.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) return std::nullopt;
  return std::stoi(s);
}

}  // namespace

DockerProvider::DockerProvider(std::shared_ptr<containers::ContainerService> engine)
    : engine_(engine ? std::move(engine) : std::make_shared<containers::ContainerService>()) {}

Json DockerProvider::services_from_containers(const Json& containers) {
  JsonObjectBuilder services;
  if (!containers.is_array()) return services.take();
  for (const auto& c : containers) {
    if (!c.is_object()) continue;
    const Json labels = c.value("labels", Json::object());
    const std::string id = c.value("id", std::string());
    const std::string name = c.value("name", std::string());

    std::string service = label_or(labels, "gateway.service", name);
    std::string host = label_or(labels, "gateway.host", name);
    if (service.empty() || host.empty()) continue;

    Json port_value = nullptr;
    if (auto v = label(labels, "gateway.port")) port_value = *v;
    else if (auto w = label(labels, "gateway_port")) port_value = *w;
    else if (c.contains("exposed_port")) port_value = c["exposed_port"];
    int port = whole_number(port_value).value_or(80);

    std::string check_type;
    if (auto t = label(labels, "gateway.health_check_type")) check_type = *t;
    else check_type = std::find(kTcpPorts.begin(), kTcpPorts.end(), port) != kTcpPorts.end() ? "tcp" : "http";

    Json& record = services[service];
    if (record.is_null()) {
      Json tags = Json::array();
      const std::string raw_tags = label_or(labels, "gateway.tags", "");
      if (!raw_tags.empty()) tags = discovery::split(raw_tags, ',');
      std::string version = label_or(labels, "gateway.version", label_or(labels, "version", "unknown"));
      std::string environment =
          label_or(labels, "gateway.environment", label_or(labels, "environment", "production"));
      record = Json{{"endpoints", Json::array()},
                    {"metadata",
                     {{"version", version},
                      {"environment", environment},
                      {"tags", std::move(tags)},
                      {"container_id", id},
                      {"container_name", name},
                      {"image", c.value("image", Json(""))}}}};
    }
    record["endpoints"].push_back(Json{{"host", host},
                                       {"port", port},
                                       {"health_path", label_or(labels, "gateway.health_path", "/health")},
                                       {"health_check_type", check_type},
                                       {"container_id", id},
                                       {"container_name", name}});
  }
  return services.take();
}

std::shared_ptr<containers::ContainerService> DockerProvider::engine() const {
  std::lock_guard lock(mu_);
  return engine_;
}

boost::asio::awaitable<Json> DockerProvider::discover_services() {
  auto engine = this->engine();
  if (!engine->available()) co_return Json::object();
  auto job = [engine]() -> Json {
    try {
      Json listed = engine->list_containers(false);
      if (!listed.value("success", false)) return Json::object();
      return services_from_containers(listed["containers"]);
    } catch (const std::exception&) {
      return Json::object();
    }
  };
  try {
    co_return co_await discovery::off_io_thread(std::move(job));
  } catch (const std::exception&) {
    co_return Json::object();
  }
}

boost::asio::awaitable<bool> DockerProvider::is_available() {
  auto engine = this->engine();
  if (engine->available()) co_return true;
  // The engine may have come up since: a new client pings it again.
  auto settings = engine->settings();
  auto ping = [settings] { return std::make_shared<containers::ContainerService>(settings); };
  std::shared_ptr<containers::ContainerService> fresh;
  try {
    fresh = co_await discovery::off_io_thread(std::move(ping));
  } catch (const std::exception&) {
    co_return false;
  }
  if (!fresh->available()) co_return false;
  std::lock_guard lock(mu_);
  if (engine_ == engine) engine_ = std::move(fresh);
  co_return true;
}

}  // namespace qv::gateway
