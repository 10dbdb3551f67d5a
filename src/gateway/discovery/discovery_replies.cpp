/*
 * Turns reply bodies that have already been fetched into the service maps the providers return.
 * Each back end has its own readers, but they all build the same record: a list of endpoints plus
 * one metadata map per service. Where several entries share a service name, as with etcd keys and
 * Docker containers, the first one fixes the metadata and later ones only add endpoints. No state
 * is kept between calls. Bad input either throws, yields an empty result or falls back to defaults
 * such as port 80 and "/health", depending on the reader.
 */
#include "gateway/discovery/discovery_replies.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

#include "kernel/base64.hpp"
#include "kernel/json_object_builder.hpp"
#include "kernel/json_reader.hpp"
#include "kernel/utf8.hpp"

namespace qv::gateway::discovery {

// The loop ends only after the last piece is added, so the result has at least one element and
// parts[0] can be read. With ',' the text "a,,b" gives "a", "" and "b", and "a," gives "a" and "".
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

namespace {

// compare() clamps the length to what s holds, so a text shorter than the prefix is simply unequal
// and nothing throws.
bool starts_with(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

// A present, non-null member, else the default.
Json value_or(const Json& obj, const char* key, Json def) {
  const Json& v = json_member(obj, key);
  return v.is_null() ? std::move(def) : v;
}

}  // namespace

// ---- Consul ----

Json consul_catalog(std::string_view body) {
  Json catalog = read_json_or_throw(body);
  if (!catalog.is_object()) throw std::runtime_error("catalog answer is not an object");
  return catalog;
}

// The hyphen is part of the test: a service called just "consul" is still wanted, while "consul-x"
// is not.
bool consul_service_wanted(const std::string& name) { return !starts_with(name, "consul-"); }

// Metadata starts from defaults and is then overwritten by the tags of each instance in turn, so
// the last matching tag wins for the whole service: instances tagged "version=1" and then
// "version=2" give version "2". The tags list itself comes from the catalog, not from the
// instances.
std::optional<Json> consul_service(std::string_view health_body, const Json& catalog_tags,
                                   const std::optional<std::string>& datacenter) {
  Json entries = read_json_or_throw(health_body);
  if (!entries.is_array()) throw std::runtime_error("health answer is not a list");
  if (entries.empty()) return std::nullopt;

  Json metadata = {{"version", "unknown"},
                   {"environment", datacenter.value_or("default")},
                   {"tags", catalog_tags.is_array() ? catalog_tags : Json::array()}};
  Json endpoints = Json::array();
  for (const Json& entry : entries) {
    // at() throws when the member is missing or the entry is not a map, and the check below covers
    // members of another type. One bad entry therefore rejects the whole answer.
    const Json& svc = entry.at("Service");
    const Json& node = entry.at("Node");
    if (!svc.is_object() || !node.is_object()) throw std::runtime_error("health entry without Service or Node");
    const Json& tags = json_member(svc, "Tags");
    if (tags.is_array()) {
      for (const Json& t : tags) {
        if (!t.is_string()) continue;
        const auto& tag = t.get_ref<const std::string&>();
        // The value starts after the first '=', so "version=1=b" gives "1=b".
        if (starts_with(tag, "version="))
          metadata["version"] = tag.substr(tag.find('=') + 1);
        else if (starts_with(tag, "env="))
          metadata["environment"] = tag.substr(tag.find('=') + 1);
      }
    }
    // Consul leaves the service address empty when the service was registered without one; the
    // service is then reached at its node's address.
    Json host = json_member(svc, "Address");
    if (!host.is_string() || host.get_ref<const std::string&>().empty()) host = json_member(node, "Address");
    endpoints.push_back({{"host", host},
                         {"port", value_or(svc, "Port", 80)},
                         {"health_path", value_or(json_member(svc, "Meta"), "health_path", "/health")},
                         {"node", json_member(node, "Node")}});
  }
  return Json{{"endpoints", std::move(endpoints)}, {"metadata", std::move(metadata)}};
}

// ---- etcd ----

namespace {

// Drops every occurrence of what, wherever it stands in s, and does not rescan text joined by a
// removal. The guard for an empty what is needed: find() would match at start each time without
// moving on, and the loop would never end.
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
std::vector<std::pair<std::string, std::string>> v3_pairs(std::string_view body) {
  Json answer = read_json_or_throw(body);
  if (!answer.is_object()) throw std::runtime_error("range answer is not an object");
  std::vector<std::pair<std::string, std::string>> pairs;
  const Json& kvs = json_member(answer, "kvs");
  // A range without keys comes without kvs. That is a valid empty answer, so it must not throw, or
  // the caller would take it for an unreadable one.
  if (kvs.is_null()) return pairs;
  if (!kvs.is_array()) throw std::runtime_error("kvs is not a list");
  for (const Json& kv : kvs) {
    auto text = [&](const char* field) {
      const Json& v = json_member(kv, field);
      if (v.is_null()) return std::string();  // the gateway leaves out empty fields
      // get() throws on a field that is not a text. Like the throw below, this discards the pairs
      // already read, so a v3 answer is used whole or not at all.
      auto decoded = base64_decode(v.get<std::string>());
      if (!decoded || !valid_utf8(*decoded)) throw std::runtime_error("undecodable key or value");
      return *decoded;
    };
    pairs.emplace_back(text("key"), text("value"));
  }
  return pairs;
}

// Walks the tree depth first and appends the leaves in listing order; directories add no pair of
// their own. A leaf without a text value gets "{}", which later parses to a map without fields, so
// its service is still listed but gains no endpoint.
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

Json etcd_services_from_pairs(const std::vector<std::pair<std::string, std::string>>& pairs,
                              const std::string& prefix) {
  JsonObjectBuilder services;
  for (const auto& [key, raw] : pairs) {
    std::string rest = replace_all(key, prefix);
    auto b = rest.find_first_not_of('/');
    // Trims slashes at both ends: for "/api/i1/" b is 1 and the last other character is at 6, so 6
    // characters remain, "api/i1". A key of slashes alone becomes empty, splits into one piece and
    // is skipped below.
    rest = b == std::string::npos ? std::string() : rest.substr(b, rest.find_last_not_of('/') - b + 1);
    auto parts = split(rest, '/');
    // A key must name both a service and an instance. Parts after the second are ignored, so
    // "api/i1/extra" also counts for instance "i1".
    if (parts.size() < 2) continue;
    const std::string& name = parts[0];
    const std::string& instance_id = parts[1];

    Json value = read_json_or_discarded(raw);
    if (!value.is_object()) value = Json::object();  // not JSON, or not a map: no fields

    Json& service = services[name];
    // A null record marks a name met for the first time. It is filled before the host is checked,
    // so a service whose values hold no usable host still appears, with an empty endpoint list.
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

// nullopt means unreadable, while an empty map means a readable answer without services; callers
// need the difference to decide on the fallback. A value that is not JSON does not lead to
// nullopt, since it is read as a map without fields.
std::optional<Json> etcd_v3_services(std::string_view body, const std::string& prefix) {
  try {
    return etcd_services_from_pairs(v3_pairs(body), prefix);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Only the descendants of the top node are collected, so an answer without "node", or whose node
// has no children, gives an empty map.
Json etcd_v2_services(std::string_view body, const std::string& prefix) {
  Json answer = read_json_or_throw(body);
  std::vector<std::pair<std::string, std::string>> pairs;
  v2_pairs(json_member(answer, "node"), pairs);
  return etcd_services_from_pairs(pairs, prefix);
}

// ---- Kubernetes ----

namespace {

// The annotation wins over the label, and only null or absence moves on to the next source. An
// empty text counts as set and is returned as it is.
Json label_or_annotation(const Json& annotations, const char* annotation, const Json& labels, const char* label,
                         Json def) {
  const Json& a = json_member(annotations, annotation);
  if (!a.is_null()) return a;
  const Json& l = json_member(labels, label);
  if (!l.is_null()) return l;
  return def;
}

// The empty text is handled first because split() would turn it into a list with one empty tag.
// Pieces are not trimmed: "a, b" gives "a" and " b".
Json split_tags(const Json& value) {
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) return Json::array();
  return Json(split(value.get_ref<const std::string&>(), ','));
}

// Only the first entry is looked at; if it has no port the result is 80, even when a later entry
// has one.
Json first_port(const Json& ports) {
  if (ports.is_array() && !ports.empty()) {
    const Json& p = json_member(ports[0], "port");
    if (!p.is_null()) return p;
  }
  return 80;
}

// One endpoint per address of every subset of an Endpoints listing.
Json endpoints_of(const Json& listing, const Json& health_path) {
  Json endpoints = Json::array();
  const Json& items = json_member(listing, "items");
  if (!items.is_array()) return endpoints;
  for (const Json& obj : items) {
    const Json& subsets = json_member(obj, "subsets");
    if (!subsets.is_array()) continue;
    for (const Json& subset : subsets) {
      const Json& addresses = json_member(subset, "addresses");
      if (!addresses.is_array()) continue;
      // In an Endpoints object the ports belong to the subset and hold for all its addresses. Two
      // addresses with ports 8080 and 9090 give two endpoints, both on 8080. Pods that are not
      // ready are listed under another member and so are not picked up.
      Json port = first_port(json_member(subset, "ports"));
      for (const Json& addr : addresses) {
        endpoints.push_back({{"host", json_member(addr, "ip")},
                             {"port", port},
                             {"health_path", health_path},
                             {"pod_name", json_member(json_member(addr, "targetRef"), "name")}});
      }
    }
  }
  return endpoints;
}

}  // namespace

// Valid JSON of another shape counts as an empty listing. The items are moved out of the local
// document, as returning *it directly would copy the whole list.
Json kubernetes_service_items(std::string_view body) {
  Json list = read_json_or_throw(body);
  if (!list.is_object()) return Json::array();
  auto it = list.find("items");
  if (it == list.end() || !it->is_array()) return Json::array();
  return std::move(*it);
}

// Kubernetes maintains endpoints by itself only for services with a selector, so the others are
// passed over.
std::optional<std::string> kubernetes_service_name(const Json& service) {
  const Json& selector = json_member(json_member(service, "spec"), "selector");
  if (!selector.is_object() || selector.empty()) return std::nullopt;
  const Json& name = json_member(json_member(service, "metadata"), "name");
  if (!name.is_string()) return std::nullopt;
  return name.get<std::string>();
}

std::optional<Json> kubernetes_service(const Json& service, const std::string* endpoints_body, const std::string& ns) {
  const Json& spec = json_member(service, "spec");
  const Json& meta = json_member(service, "metadata");
  const Json& annotations = json_member(meta, "annotations");
  const Json& labels = json_member(meta, "labels");
  Json health_path = json_member(annotations, "gateway.health_path");
  if (health_path.is_null()) health_path = "/health";
  Json endpoints = Json::array();
  // A listing that was read but holds no address leaves the list empty and ends in nullopt; the
  // cluster IP is used only when there is no listing at all.
  if (endpoints_body) {
    endpoints = endpoints_of(read_json_or_throw(*endpoints_body), health_path);
  } else {
    const Json& cluster_ip = json_member(spec, "clusterIP");
    // "None" marks a headless service, which has no address of its own to connect to.
    if (cluster_ip.is_string() && !cluster_ip.get_ref<const std::string&>().empty() && cluster_ip != "None") {
      endpoints.push_back(
          {{"host", cluster_ip}, {"port", first_port(json_member(spec, "ports"))}, {"health_path", health_path}});
    }
  }
  if (endpoints.empty()) return std::nullopt;
  // Without annotation or label the environment is the namespace. Tags are taken from the labels
  // alone.
  Json metadata = {{"version", label_or_annotation(annotations, "gateway.version", labels, "version", "unknown")},
                   {"environment", label_or_annotation(annotations, "gateway.environment", labels, "environment", ns)},
                   {"tags", split_tags(json_member(labels, "gateway.tags"))},
                   {"namespace", ns},
                   {"service_type", json_member(spec, "type")}};
  return Json{{"endpoints", std::move(endpoints)}, {"metadata", std::move(metadata)}};
}

// ---- Docker ----

namespace {

// Ports whose check type defaults to "tcp". is_tcp_probe_port in endpoint.cpp holds the same set,
// so a change here without one there makes the two disagree.
constexpr std::array<int, 7> kTcpPorts = {22, 3306, 5432, 5672, 6379, 9092, 27017};

// A label's value when the label is present (labels are texts; anything else is shown as JSON).
std::optional<std::string> label(const Json& labels, const char* key) {
  if (!labels.is_object()) return std::nullopt;
  auto it = labels.find(key);
  if (it == labels.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// A label that is present but empty suppresses the fallback. An empty gateway.service, for
// example, gives an empty service name and the container is skipped.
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
  // Rejects a lone sign, and more than 9 digits so that stoi cannot overflow: 999999999 fits in an
  // int, but not every ten-digit number does.
  if (i == s.size() || s.size() - i > 9) return std::nullopt;
  for (std::size_t k = i; k < s.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) return std::nullopt;
  return std::stoi(s);
}

}  // namespace

// Groups containers by service name. Two containers labelled gateway.service=api give one record
// "api" with two endpoints, whose metadata describes the first container.
Json docker_services(const Json& containers) {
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
    // The first source present decides, even if its text is unreadable: gateway.port=abc gives
    // port 80 and does not move on to exposed_port.
    if (auto v = label(labels, "gateway.port")) port_value = *v;
    else if (auto w = label(labels, "gateway_port")) port_value = *w;
    else if (c.contains("exposed_port")) port_value = c["exposed_port"];
    int port = whole_number(port_value).value_or(80);

    std::string check_type;
    // The label is taken unchecked. Without it the port decides: 5432 gives "tcp", 8080 gives
    // "http".
    if (auto t = label(labels, "gateway.health_check_type")) check_type = *t;
    else check_type = std::find(kTcpPorts.begin(), kTcpPorts.end(), port) != kTcpPorts.end() ? "tcp" : "http";

    Json& record = services[service];
    if (record.is_null()) {
      Json tags = Json::array();
      const std::string raw_tags = label_or(labels, "gateway.tags", "");
      if (!raw_tags.empty()) tags = split(raw_tags, ',');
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
    // The container id and name are repeated here because the metadata holds only those of the
    // service's first container.
    record["endpoints"].push_back(Json{{"host", host},
                                       {"port", port},
                                       {"health_path", label_or(labels, "gateway.health_path", "/health")},
                                       {"health_check_type", check_type},
                                       {"container_id", id},
                                       {"container_name", name}});
  }
  return services.take();
}

}  // namespace qv::gateway::discovery
