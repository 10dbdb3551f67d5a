#pragma once
// The records of outside monitoring and logging systems (table `integrations`) and their probes:
// Grafana and Elasticsearch answer a request, a Prometheus Pushgateway receives the gateway's
// metrics. Credentials are masked in listings and kept when an update sends the mask back.
// Every call blocks (database, outbound HTTP): worker threads only. Thread-safe.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::db {
class OrmEngine;
class Session;
}
namespace qv::http {
class BlockingHttpClient;
}

namespace qv::security {

struct IntegrationsOptions {
  std::shared_ptr<db::OrmEngine> engine;  // null: the process-wide one
  std::shared_ptr<Clock> clock;           // null: the system clock
  // The whole exchange of one probe, connection included.
  std::chrono::milliseconds probe_timeout{std::chrono::seconds(10)};
  // The gateway's metrics in the Prometheus text format, pushed to a Pushgateway; null: none.
  std::function<std::string()> metrics_text;
  std::string ca_file;  // CAs the probes trust; empty: the system's store
};

class IntegrationsManager {
 public:
  static constexpr std::string_view kMask = "********";

  explicit IntegrationsManager(IntegrationsOptions options = {});
  ~IntegrationsManager();
  IntegrationsManager(const IntegrationsManager&) = delete;
  IntegrationsManager& operator=(const IntegrationsManager&) = delete;

  Json create_integration(const std::string& name, const std::string& integration_type, const Json& config,
                          const std::optional<std::string>& description = std::nullopt, bool enabled = true,
                          std::optional<std::int64_t> created_by = std::nullopt);
  // Newest first, credentials masked. Throws on database failures and on a stored config that
  // is not JSON.
  Json get_integrations(const std::optional<std::string>& integration_type = std::nullopt, bool enabled_only = false);
  Json update_integration(std::int64_t integration_id, const Json& fields);
  Json delete_integration(std::int64_t integration_id);
  // The probe's result, recorded in the row.
  Json sync_integration(std::int64_t integration_id);

  // The listing's copy of a configuration.
  static Json masked(const Json& config);
  // `incoming` with every value that equals the masked form of the stored one put back.
  static Json unmasked(const Json& incoming, const Json& stored);

 private:
  Json probe(const std::string& type, const Json& config);
  Json exchange(const std::string& method, const std::string& url, const std::string& authorization,
                const std::string& body);
  db::Session session() const;

  IntegrationsOptions options_;
  Logger log_{"security.integrations"};
  std::unique_ptr<http::BlockingHttpClient> http_;
};

}  // namespace qv::security
