// The request pipeline: the listed stages in run order, which of them start-up installs, and the
// after stages running in the listed order on a composed web host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/request_pipeline.hpp"
#include "host/web_server.hpp"
#include "http/app.hpp"
#include "http/context.hpp"
#include "kernel/config_loader.hpp"
#include "served_app.hpp"
#include "support/test_env.hpp"

namespace qv::host {
namespace {

TEST(RequestPipeline, StagesInRunOrder) {
  struct Expected {
    const char* name;
    PipelinePhase phase;
    bool at_start;  // installed by install_request_pipeline, not later by its owner
  };
  const std::vector<Expected> expected = {
      {"cors_preflight", PipelinePhase::before, true},
      {"platform_port_guard", PipelinePhase::before, true},
      {"public_api_access_guard", PipelinePhase::before, true},
      {"rate_limits", PipelinePhase::before, true},
      {"plugin_middleware_before", PipelinePhase::before, false},
      {"security_checks", PipelinePhase::before, false},
      {"blueprint_before", PipelinePhase::before, false},
      {"blueprint_after", PipelinePhase::after, false},
      {"plugin_middleware_after", PipelinePhase::after, false},
      {"secure_headers", PipelinePhase::after, true},
      {"explorer_audit", PipelinePhase::after, true},
      {"cors_and_session_cookie", PipelinePhase::after, true},
  };
  const auto& stages = request_pipeline();
  ASSERT_EQ(stages.size(), expected.size());
  for (std::size_t i = 0; i < stages.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(stages[i].name, expected[i].name);
    EXPECT_EQ(stages[i].phase, expected[i].phase);
    EXPECT_EQ(stages[i].install != nullptr, expected[i].at_start);
    EXPECT_FALSE(stages[i].what.empty());
  }
}

// A plugin's after middleware sees the reply before the secure headers; the API Explorer audit
// sees it after them.
TEST(RequestPipeline, AfterStagesRunInListedOrder) {
  test::TempDir dir;
  test::write_file(dir.file("config.yml"), "web:\n  secret_key: abc\ndatabase:\n  host: 127.0.0.1\n  port: 1\n");
  ConfigLoader config(dir.file("config.yml"));
  ASSERT_TRUE(config.load());
  WebServer web(config);
  std::vector<std::string> seen;
  auto note = [&seen](const char* stage, const http::Response& reply) {
    seen.push_back(std::string(stage) + (reply.headers.contains("Strict-Transport-Security") ? " +sts" : " -sts"));
  };
  web.app().get("/page", [](http::RequestContext&) { return http::Response::html("<p>hi</p>"); });
  web.app().after_request([&](http::RequestContext&, http::Response& reply) { note("plugin", reply); });
  web.services().hooks->add_explorer_audit_hook(
      [&](http::RequestContext&, http::Response& reply) { note("explorer_audit", reply); });
  hosttest::ServedApp served(web.app_ptr());
  EXPECT_EQ(served.call("GET", "/page").status, 200);
  EXPECT_EQ(seen, (std::vector<std::string>{"plugin -sts", "explorer_audit +sts"}));
}

// The rate-limit hooks see the versioned API's paths only; the real limiters behind them still
// refuse there (the public sign-in's, after its 20 a minute).
TEST(RequestPipeline, RateLimitHooksSeeOnlyTheVersionedApi) {
  test::TempDir dir;
  test::write_file(dir.file("config.yml"), "web:\n  secret_key: abc\ndatabase:\n  host: 127.0.0.1\n  port: 1\n");
  ConfigLoader config(dir.file("config.yml"));
  ASSERT_TRUE(config.load());
  WebServer web(config);
  std::vector<std::string> seen;
  web.services().hooks->add_rate_limit_hook([&seen](http::RequestContext& ctx) -> std::optional<http::Response> {
    seen.push_back(ctx.request().path);
    return std::nullopt;
  });
  web.app().route("/<path:p>", {"GET", "POST"}, [](http::RequestContext&) { return http::Response::text("ok"); });
  hosttest::ServedApp served(web.app_ptr());
  for (const char* path : {"/api/v1/x", "/api/module/bench/items", "/api/v1", "/API/v1/x", "/x/api/v1/", "/api/v1/"})
    served.call("GET", path);
  EXPECT_EQ(seen, (std::vector<std::string>{"/api/v1/x", "/api/v1/"}));
  int status = 0;
  for (int i = 0; i < 21 && status != 429; ++i) status = served.call("POST", "/api/v1/auth/login").status;
  EXPECT_EQ(status, 429);
}

}  // namespace
}  // namespace qv::host
