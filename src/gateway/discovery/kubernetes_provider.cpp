// The Kubernetes discovery provider: services and Endpoints objects of one namespace, read from
// the core v1 API with the credentials of a kubeconfig file or of the pod's service account.
#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "gateway/discovery/discovery_providers.hpp"
#include "gateway/discovery/discovery_support.hpp"
#include "gateway/discovery/endpoint.hpp"
#include "http/headers.hpp"
#include "http/http_client.hpp"
#include "http/runtime.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/json_reader.hpp"

namespace qv::gateway {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// What a pass needs to reach the API server, made by load_client and shared between the provider
// and the passes in flight. It cannot be copied because the destructor deletes secrets_dir: a copy
// would remove files that the other one's tls still names.
struct KubernetesProvider::Client {
  std::string server;      // API server URL without a trailing "/"
  std::string token;       // bearer token; empty: none
  std::string token_file;  // re-read at each pass: service-account tokens are rotated
  http::TlsOptions tls;
  std::string secrets_dir;  // private directory of inline certificates and keys, removed with the client

  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() {
    if (secrets_dir.empty()) return;
    std::error_code ec;
    // The error_code form reports a failed removal in ec instead of throwing out of the
    // destructor.
    fs::remove_all(secrets_dir, ec);
  }
};

namespace {

using Client = KubernetesProvider::Client;

// Where Kubernetes mounts a pod's token and CA certificate.
constexpr const char* kServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";

std::string read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Token files may end in a newline, which must not get into the Authorization header. A text of
// blanks only becomes empty, which callers treat as no token.
std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}


// Writes decoded inline data into the client's private directory as an owner-only file.
std::string write_secret(Client& client, const std::string& name, const std::string& base64_data) {
  // The TLS options name files, so inline data has to be put on disk and its path returned. Each
  // name can be written once per client, because O_EXCL refuses an existing file.
  auto data = discovery::base64_decode(base64_data);
  if (!data) throw std::runtime_error("kubeconfig: " + name + " data is not base64");
  if (client.secrets_dir.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "qv-kube-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so tmpl holds the real directory name
    // afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    // Recorded before any file is written, so the client's destructor removes the directory even
    // if a later step throws.
    client.secrets_dir = tmpl;  // mode 0700
  }
  std::string path = client.secrets_dir + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + path);
  std::size_t off = 0;
  while (off < data->size()) {
    // write may take only part of the data, so the loop goes on from off until all of it is
    // written; a call interrupted by a signal is repeated.
    ssize_t n = ::write(fd, data->data() + off, data->size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "write " + path);
    }
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return path;
}

// Returns a reference into list, which must outlive it; with duplicate names the first entry wins.
const Json& named(const Json& list, const std::string& name, const char* what) {
  if (list.is_array()) {
    for (const Json& item : list)
      if (json_member(item, "name").is_string() && item["name"].get<std::string>() == name) return item;
  }
  throw std::runtime_error(std::string("kubeconfig: no ") + what + " named " + name);
}

// A file path of the kubeconfig (relative ones are taken from the file's directory), or the
// inline data written to a private file.
std::string file_or_data(Client& client, const Json& section, const char* file_key, const char* data_key,
                         const fs::path& base_dir) {
  // Inline data wins over a file path when both are given; with neither the result is empty. A
  // relative "pki/ca.crt" is looked for under base_dir.
  std::string data = json_scalar_text(json_member(section, data_key));
  if (!data.empty()) return write_secret(client, file_key, data);
  std::string file = json_scalar_text(json_member(section, file_key));
  if (file.empty()) return "";
  fs::path p(file);
  return (p.is_absolute() ? p : base_dir / p).string();
}

// Follows the names in the file: current-context leads to a context, which names a cluster and
// perhaps a user. A name that leads nowhere throws. The references taken on the way point into
// config, which lives until the end of the function.
std::shared_ptr<Client> from_kubeconfig(const fs::path& path) {
  Json config = parse_yaml_text(read_text_file(path));
  std::string current = json_scalar_text(json_member(config, "current-context"));
  if (current.empty()) throw std::runtime_error("kubeconfig: no current-context");
  const Json& context = json_member(named(json_member(config, "contexts"), current, "context"), "context");
  const std::string cluster_name = json_scalar_text(json_member(context, "cluster"));
  const Json& cluster = json_member(named(json_member(config, "clusters"), cluster_name, "cluster"), "cluster");

  auto client = std::make_shared<Client>();
  // Trailing slashes go because the request paths appended later begin with one.
  client->server = json_scalar_text(json_member(cluster, "server"));
  while (!client->server.empty() && client->server.back() == '/') client->server.pop_back();
  if (client->server.empty()) throw std::runtime_error("kubeconfig: the cluster has no server");
  // Made absolute so the stored certificate paths do not depend on the working directory when they
  // are used.
  fs::path base_dir = fs::absolute(path).parent_path();

  // The setting is the reverse of verify: only a true value turns verification off.
  client->tls.verify = !json_truthy(json_member(cluster, "insecure-skip-tls-verify"));
  client->tls.ca_file = file_or_data(*client, cluster, "certificate-authority", "certificate-authority-data", base_dir);

  std::string user_name = json_scalar_text(json_member(context, "user"));
  // A context may name no user; the client then has neither token nor client certificate.
  if (!user_name.empty()) {
    const Json& user = json_member(named(json_member(config, "users"), user_name, "user"), "user");
    client->token = json_scalar_text(json_member(user, "token"));
    client->tls.client_cert_file =
        file_or_data(*client, user, "client-certificate", "client-certificate-data", base_dir);
    client->tls.client_key_file = file_or_data(*client, user, "client-key", "client-key-data", base_dir);
  }
  return client;
}

std::shared_ptr<Client> from_service_account() {
  // Kubernetes sets both variables in its pods. If either is missing or empty the throw lets
  // load_client go on to a kubeconfig.
  const char* host = std::getenv("KUBERNETES_SERVICE_HOST");
  const char* port = std::getenv("KUBERNETES_SERVICE_PORT");
  if (!host || !*host || !port || !*port) throw std::runtime_error("not running inside a cluster");
  auto client = std::make_shared<Client>();
  client->server = "https://" + url_host(host) + ":" + port;
  client->token_file = std::string(kServiceAccountDir) + "/token";
  // Read here to prove that the file is usable and to give current_token something to fall back on
  // when a later read fails.
  client->token = trim(read_text_file(client->token_file));
  if (client->token.empty()) throw std::runtime_error("empty service-account token");
  std::string ca = std::string(kServiceAccountDir) + "/ca.crt";
  if (!fs::exists(ca)) throw std::runtime_error("no service-account CA");
  client->tls.ca_file = ca;
  return client;
}

// Takes the first existing file of the KUBECONFIG list and does not merge the others. If none
// exists the file under HOME is named without a check; reading it throws when it is absent.
fs::path default_kubeconfig() {
  if (const char* list = std::getenv("KUBECONFIG"); list && *list) {
    for (const std::string& item : discovery::split(list, ':'))
      if (!item.empty() && fs::exists(item)) return item;
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) throw std::runtime_error("no default kubeconfig");
  return fs::path(home) / ".kube" / "config";
}

// Blocking: reads files.
std::shared_ptr<Client> load_client(const Json& settings) {
  // A configured path is final: if it fails, the error goes to the caller and no other source is
  // tried.
  if (auto path = discovery::text_setting(settings, "kubeconfig")) return from_kubeconfig(*path);
  try {
    // The pod's own account comes first; any failure there leads to the default kubeconfig.
    return from_service_account();
  } catch (const std::exception&) {
    return from_kubeconfig(default_kubeconfig());
  }
}

bool api_ok(int status) { return status >= 200 && status < 300; }

}  // namespace

// Settings that are not a map are replaced by an empty one, so later lookups need no type test.
KubernetesProvider::KubernetesProvider(const Json& settings) : settings_(settings.is_object() ? settings : Json::object()) {
  if (auto ns = discovery::text_setting(settings_, "namespace")) namespace_ = *ns;
}

KubernetesProvider::~KubernetesProvider() = default;

// Loads the client on the first success and keeps it. A failed load is not remembered, so each
// later call tries again.
asio::awaitable<bool> KubernetesProvider::is_available() {
  {
    // The lock is confined to this block so that it is not held across the co_await below.
    std::lock_guard lock(mu_);
    if (client_) co_return true;
  }
  auto settings = settings_;
  auto job = [settings]() -> std::shared_ptr<Client> {
    try {
      return load_client(settings);
    } catch (const std::exception&) {
      return nullptr;
    }
  };
  std::shared_ptr<Client> client = co_await discovery::off_io_thread(std::move(job));
  if (!client) co_return false;
  std::lock_guard lock(mu_);
  // Two callers can load at the same time; the first to get here is kept, and the other's client
  // is destroyed together with its private directory.
  if (!client_) client_ = std::move(client);
  co_return true;
}

namespace {

// The bearer token; a service-account token file is read again, its token being rotated.
asio::awaitable<std::string> current_token(std::shared_ptr<Client> c) {
  // A kubeconfig client has no token file and uses its token unchanged.
  if (c->token_file.empty()) co_return c->token;
  auto path = c->token_file;
  auto job = [path]() -> std::string {
    try {
      return trim(read_text_file(path));
    } catch (const std::exception&) {
      return "";
    }
  };
  std::string fresh = co_await discovery::off_io_thread(std::move(job));
  // An unreadable or empty file gives "", and the token from load time is used instead.
  co_return fresh.empty() ? c->token : fresh;
}

// GCC 12 reports a mismatched delete of this coroutine's frame that is not there (Asio's frame
// allocator pairs its own new and delete).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// One discovery pass; throws on a failure other than an API error of an endpoints listing.
asio::awaitable<Json> kubernetes_pass(std::shared_ptr<Client> c, std::shared_ptr<http::HttpClient> client,
                                      std::string ns) {
  // Lists the services once, then asks for the endpoints of each in turn, all with the one token
  // read at the start.
  JsonObjectBuilder services;
  std::string token = co_await current_token(c);
  std::string ns_path = c->server + "/api/v1/namespaces/" + http::url_encode(ns);
  // TLS settings and token go with each request, so the shared HTTP client needs none of its own.
  // The lambda refers to this frame's locals and must not outlive it.
  auto make = [&](const std::string& url) {
    http::ClientRequest req("GET", url);
    req.timeouts = discovery::timeouts(discovery::kDiscoveryTimeout);
    req.tls = c->tls;
    req.headers.emplace_back("Accept", "application/json");
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    return req;
  };

  auto list_req = make(ns_path + "/services");
  auto list_res = co_await client->request(std::move(list_req));
  // A refused listing gives an empty map, not an exception.
  if (!api_ok(list_res.status)) co_return services.take();
  Json items = discovery::kubernetes_service_items(list_res.body);

  for (const Json& svc : items) {
    auto name = discovery::kubernetes_service_name(svc);
    if (!name) continue;
    // An Endpoints object bears its service's name, so the selector narrows the list to that one.
    // It is encoded because its "=" is part of the parameter's value.
    auto ep_req = make(ns_path + "/endpoints?fieldSelector=" + http::url_encode("metadata.name=" + *name));
    auto ep_res = co_await client->request(std::move(ep_req));
    // When the endpoints request is refused, a null body is passed and the service itself is still
    // considered.
    if (auto service = discovery::kubernetes_service(svc, api_ok(ep_res.status) ? &ep_res.body : nullptr, ns))
      services[*name] = std::move(*service);
  }
  co_return services.take();
}
#pragma GCC diagnostic pop

}  // namespace

asio::awaitable<Json> KubernetesProvider::discover_services() {
  std::shared_ptr<Client> c;
  {
    std::lock_guard lock(mu_);
    // The copy keeps the client and its certificate files alive for the whole pass. It is null
    // until is_available has succeeded, and the answer is then empty.
    c = client_;
  }
  if (!c) co_return Json::object();
  auto ex = co_await asio::this_coro::executor;
  auto client = http_.get(ex);
  co_return co_await discovery::or_default(kubernetes_pass(std::move(c), std::move(client), namespace_), Json::object());
}

}  // namespace qv::gateway
