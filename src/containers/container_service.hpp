#pragma once
// Our client of the Docker Engine API (HTTP over the engine's Unix socket, or TCP with TLS as
// DOCKER_HOST / DOCKER_TLS_VERIFY / DOCKER_CERT_PATH say). Every call blocks until the engine
// answers: call it from the worker pool, never from an io thread. Map-returning operations
// answer {success, ...} and never throw; get_container throws.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "http/client_types.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::http {
class BlockingHttpClient;
class BlockingStream;
}

namespace qv::containers {

// Where the engine is and how to reach it.
struct EngineSettings {
  // "unix:///var/run/docker.sock", "tcp://host:2376", "http://...", "https://..."
  std::string host = "unix:///var/run/docker.sock";
  bool tls = false;
  bool tls_verify = false;
  std::string ca_file, cert_file, key_file;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};  // per engine call (logs and events excepted)
  std::string api_version = "v1.41";

  // The engine's own client's rules: DOCKER_HOST, DOCKER_TLS_VERIFY, DOCKER_CERT_PATH.
  static EngineSettings from_environment();
};

// An engine failure (HTTP status and the engine's message). Not-found is status 404.
class EngineError : public std::runtime_error {
 public:
  EngineError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }
  bool not_found() const { return status_ == 404; }

 private:
  int status_;
};

class ContainerService;

// A live handle of one container: its inspection record and the engine actions on it.
struct ContainerHandle {
  std::string id;
  std::string name;    // as the engine gives it ("/name")
  std::string status;  // State.Status ("running", ...)
  Json labels = Json::object();
  Json image = Json::object();  // {id, short_id, tags} of the container's image, when it exists
  Json attrs = Json::object();  // the inspection record

  // Each throws EngineError (or http::ClientError for transport failures).
  void start() const;
  void stop(std::optional<int> timeout_seconds = std::nullopt) const;
  void restart(std::optional<int> timeout_seconds = std::nullopt) const;
  void remove(bool force = false) const;

  const ContainerService* service = nullptr;
};

// A followed log stream: read() gives the next chunk of raw engine output (the multiplexed
// frames already split for non-TTY containers), nullopt at its end. Blocking.
class LogStream {
 public:
  virtual ~LogStream() = default;
  virtual std::optional<std::string> read() = 0;
  // The same, waiting about `slice` at most: an empty chunk when nothing came in that time (the
  // engine read stays under way for the next call). A quiet container's follower so gets to
  // look up now and then.
  virtual std::optional<std::string> read_for(std::chrono::milliseconds slice) = 0;
};

class ContainerService {
 public:
  // Sets up the client and pings the engine; never throws (available() tells the outcome).
  explicit ContainerService(EngineSettings settings = EngineSettings::from_environment());
  ~ContainerService();
  ContainerService(const ContainerService&) = delete;
  ContainerService& operator=(const ContainerService&) = delete;

  bool available() const { return available_; }
  const std::optional<std::string>& error() const { return error_; }
  const EngineSettings& settings() const { return settings_; }

  // {success, containers: [ContainerSummary]} in the engine's order.
  Json list_containers(bool all_containers = true) const;
  // Throws std::runtime_error when unavailable, EngineError (404 when missing) on engine errors.
  ContainerHandle get_container(const std::string& container_id) const;
  Json start_container(const std::string& container_id) const;
  Json stop_container(const std::string& container_id) const;
  Json restart_container(const std::string& container_id) const;
  // Without follow: {success, logs: [lines], follow: false}. With follow: {success, follow: true}
  // and *stream set to the live stream (not part of the map).
  Json get_container_logs(const std::string& container_id, int tail = 100, bool follow = false,
                          const std::optional<std::string>& since = std::nullopt,
                          std::unique_ptr<LogStream>* stream = nullptr) const;
  Json get_container_resources(const std::string& container_id) const;
  Json update_container_resources(const std::string& container_id, std::optional<long long> cpu_quota = std::nullopt,
                                  std::optional<long long> cpu_period = std::nullopt,
                                  std::optional<long long> memory = std::nullopt,
                                  std::optional<long long> memory_swap = std::nullopt) const;
  // Reads at most 100 events or for 5 s, whichever comes first.
  Json get_container_events(const std::string& container_id, const std::optional<std::string>& since = std::nullopt,
                            const std::optional<std::string>& until = std::nullopt) const;
  Json get_container_details(const std::string& container_id) const;

  // Thin engine calls for the lifecycle manager and the service operations; each throws
  // EngineError (or a transport error). create_container answers the new container's full id.
  std::string create_container(const Json& body, const std::optional<std::string>& name = std::nullopt) const;
  void rename_container(const std::string& container_id, const std::string& new_name) const;
  // endpoint_config: the engine's EndpointConfig (aliases and so on), {} for none.
  void connect_network(const std::string& network, const std::string& container_id,
                       const Json& endpoint_config = Json::object()) const;
  // Pulls one reference; without a tag or digest only "latest". The engine reports a failed pull
  // inside its progress stream, which is read to its end and thrown as EngineError.
  void pull_image(const std::string& reference) const;

  // ContainerResources from one stats sample and the inspection record (pure; tested alone).
  static Json compute_resources(const Json& stats, const Json& inspect);
  // Splits the engine's multiplexed stdout/stderr frames into the plain output.
  static std::string demultiplex(const std::string& raw);

  // One engine call: method, path below the API version ("/containers/json"), query, JSON body.
  // Answers the parsed JSON (null for an empty body); throws EngineError on a status >= 400.
  Json call(const std::string& method, const std::string& path, const std::vector<std::pair<std::string, std::string>>& query = {},
            const std::optional<Json>& body = std::nullopt) const;

 private:
  friend struct ContainerHandle;
  using Query = std::vector<std::pair<std::string, std::string>>;

  http::ClientRequest make_request(const std::string& method, const std::string& path, const Query& query,
                                   const std::optional<Json>& body, std::chrono::milliseconds timeout) const;
  // One exchange; throws EngineError on an engine error status, http::ClientError on transport.
  http::ClientResponse exchange(const std::string& method, const std::string& path, const Query& query = {},
                                const std::optional<Json>& body = std::nullopt,
                                std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;
  // The handle without the image look-up (lifecycle calls need only the record).
  ContainerHandle inspect(const std::string& container_id) const;
  std::string image_label(const Json& record, const Json& inspected) const;
  Json summarize(const Json& record, const ContainerHandle& handle) const;
  Json list_record(const std::string& full_id) const;

  EngineSettings settings_;
  std::string base_url_;     // scheme and authority ("http://localhost" for the Unix socket)
  std::string unix_socket_;  // socket path, empty over TCP
  bool available_ = false;
  std::optional<std::string> error_;
  std::unique_ptr<http::BlockingHttpClient> client_;
  Logger log_{"gateway.containers"};
};

}  // namespace qv::containers
