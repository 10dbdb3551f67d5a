#pragma once
// What the proxy tells the container area around each request sent to an endpoint that names
// a container (graceful stops wait for these counts to fall to zero).
#include <string>

namespace qv::containers {

class RequestTracker {
 public:
  virtual ~RequestTracker() = default;
  virtual void track_request_start(const std::string& container_id) = 0;
  virtual void track_request_end(const std::string& container_id) = 0;
};

}  // namespace qv::containers
