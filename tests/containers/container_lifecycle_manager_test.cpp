#include <gtest/gtest.h>

#include "containers/container_lifecycle_manager.hpp"

namespace qv::containers {
namespace {

TEST(ContainerLifecycleManager, CountsOnlyTrackedContainersAndNeverBelowZero) {
  ContainerLifecycleManager m;
  m.track_request_start("other");
  EXPECT_FALSE(m.is_tracked("other"));
  EXPECT_EQ(m.get_active_requests_count("other"), 0);

  m.track_container("c1");
  m.track_request_start("c1");
  m.track_request_start("c1");
  m.track_request_end("c1");
  EXPECT_EQ(m.get_active_requests_count("c1"), 1);
  m.track_request_end("c1");
  m.track_request_end("c1");
  EXPECT_EQ(m.get_active_requests_count("c1"), 0);

  m.untrack_container("c1");
  m.track_request_start("c1");
  EXPECT_EQ(m.get_active_requests_count("c1"), 0);
}

}  // namespace
}  // namespace qv::containers
