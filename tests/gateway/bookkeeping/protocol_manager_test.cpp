// The protocol table, its counters and the optional gRPC listener.
#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <chrono>

#include "gateway/bookkeeping/protocol_manager.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace qv::gateway {
namespace {

// The manager built without a section shows the default table. The second one shows that a section
// changes just the values it names: "grpc" gives a port and nothing else, so that row moves from
// 50051 to 6000.
TEST(ProtocolManager, TableFromTheSection) {
  ProtocolManager defaults;
  EXPECT_EQ(defaults.get_all_protocols(), Json::parse(R"({
    "http/1.1": {"type": "http/1.1", "status": "enabled", "enabled": true, "port": null, "connections_count": 0, "requests_count": 0, "config": {}},
    "http/2": {"type": "http/2", "status": "disabled", "enabled": false, "port": null, "connections_count": 0, "requests_count": 0, "config": {}},
    "http/3": {"type": "http/3", "status": "disabled", "enabled": false, "port": null, "connections_count": 0, "requests_count": 0, "config": {}},
    "websocket": {"type": "websocket", "status": "enabled", "enabled": true, "port": null, "connections_count": 0, "requests_count": 0, "config": {}},
    "grpc": {"type": "grpc", "status": "disabled", "enabled": false, "port": 50051, "connections_count": 0, "requests_count": 0, "config": {}}
  })"));
  defaults.start_grpc_server();  // disabled: nothing is opened
  EXPECT_EQ(defaults.get_stats()["grpc_enabled"], false);
  EXPECT_EQ(defaults.get_stats()["total_connections"], 0);

  // Section keys are not the table keys: "http1" fills the row "http/1.1" and "http2" the row
  // "http/2".
  const Json section = {{"http1", {{"max_header", 8}}},
                        {"http2", {{"enabled", true}, {"port", 8443}}},
                        {"websocket", {{"enabled", false}}},
                        {"grpc", {{"port", 6000}}}};
  ProtocolManager custom(section);
  const Json all = custom.get_all_protocols();
  // The parentheses around the expected value are needed, as the preprocessor would split the
  // macro arguments at the comma inside the braces.
  EXPECT_EQ(all["http/1.1"]["config"], (Json{{"max_header", 8}}));
  EXPECT_EQ(all["http/2"]["status"], "enabled");
  EXPECT_EQ(all["http/2"]["port"], 8443);
  EXPECT_TRUE(custom.is_protocol_enabled(ProtocolType::HTTP2));
  EXPECT_FALSE(custom.is_protocol_enabled(ProtocolType::WEBSOCKET));
  EXPECT_EQ(all["grpc"]["port"], 6000);

  custom.record_request(ProtocolType::HTTP1);
  custom.add_websocket_connection("a", nullptr);
  custom.add_websocket_connection("b", nullptr);
  EXPECT_EQ(custom.get_stats()["websocket_connections"], 2);
  custom.remove_websocket_connection("a");
  // An id that was not added must leave the count alone: 2 added, "a" removed, 1 left.
  custom.remove_websocket_connection("unknown");
  const Json stats = custom.get_stats();
  EXPECT_EQ(stats["websocket_connections"], 1);
  // Removals do not lower this total. Two connections were added and one left, so it stays 2 while
  // websocket_connections falls to 1.
  EXPECT_EQ(stats["total_connections"], 2);
  EXPECT_EQ(stats["total_requests"], 1);
  EXPECT_EQ(stats["protocols"]["websocket"]["connections_count"], 2);
}

TEST(ProtocolManager, GrpcListenerOnAFreePortAndOnAHeldOne) {
  qv::test::LogCapture logs;
  {
    // Keeps the port occupied until the block ends, so the listener cannot bind to it.
    qv::test::HeldPort held;
    ProtocolManager m(Json{{"grpc", {{"enabled", true}, {"port", held.port()}}}});
    m.start();
    m.start_grpc_server();
    // The section asked for an enabled gRPC, but after the failed start the row and the statistics
    // must tell what is really running.
    EXPECT_EQ(m.get_all_protocols()["grpc"]["status"], "disabled");
    EXPECT_FALSE(m.is_protocol_enabled(ProtocolType::GRPC));
    EXPECT_EQ(m.get_stats()["grpc_enabled"], false);
    EXPECT_TRUE(logs.contains("Ошибка при запуске gRPC сервера: ")) << logs.text();
  }
  const int port = qv::test::free_tcp_port();
  ProtocolManager m(Json{{"grpc", {{"enabled", true}, {"port", port}}}});
  m.start_grpc_server();
  EXPECT_EQ(m.get_stats()["grpc_enabled"], true);
  EXPECT_EQ(m.get_all_protocols()["grpc"]["status"], "enabled");
  EXPECT_TRUE(logs.contains("gRPC сервер запущен на порту " + std::to_string(port)));
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  // A gRPC channel connects lazily, so creating it proves nothing. This wait forces a connection
  // attempt and gives it up to 5 seconds.
  EXPECT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5)));
  m.stop();
  EXPECT_EQ(m.get_stats()["grpc_enabled"], false);

  // A port that is text without a number must end as a disabled row, not as an exception leaving
  // start_grpc_server.
  ProtocolManager bad(Json{{"grpc", {{"enabled", true}, {"port", "fifty"}}}});
  bad.start_grpc_server();
  EXPECT_EQ(bad.get_all_protocols()["grpc"]["status"], "disabled");
}

}  // namespace
}  // namespace qv::gateway
