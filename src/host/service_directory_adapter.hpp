#pragma once
// The service registry and the metrics collector as the containers area sees them.
#include <memory>

#include "containers/routes/service_directory.hpp"

namespace qv::gateway {
class ServiceRegistry;
}
namespace qv::monitoring {
class MetricsCollector;
}

namespace qv::host {

// Null when the registry is missing.
std::shared_ptr<containers::ServiceDirectory> make_service_directory(
    std::shared_ptr<gateway::ServiceRegistry> registry, std::shared_ptr<monitoring::MetricsCollector> metrics);

}  // namespace qv::host
