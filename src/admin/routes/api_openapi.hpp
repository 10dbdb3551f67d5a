#pragma once
// The OpenAPI and documentation routes (on the base route group): the public document, the
// admin document filtered to the caller and its download, the API Explorer's context and
// readiness, two stand-alone Swagger UI pages and the redirect to the explorer page.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/blueprint.hpp"
#include "kernel/json.hpp"

namespace qv::admin::openapi {

class OpenAPISpecGenerator;

struct OpenApiRouteDeps {
  std::shared_ptr<OpenAPISpecGenerator> generator;  // none: the document routes answer 500
  std::function<Json()> live_config;                // the whole live configuration
  // The report stored at start, else a fresh one (not stored).
  std::function<Json()> readiness;
};

void register_openapi_routes(http::Blueprint& bp, OpenApiRouteDeps deps);

// One Swagger UI page over spec_url; everything it loads comes from static_prefix.
std::string build_swagger_ui_html(std::string_view spec_url, std::string_view title = "Quillvane API",
                                  std::optional<std::string_view> banner = std::nullopt,
                                  std::string_view static_prefix = "/static/swagger");

// The download name's part taken from the query: every character outside A-Z a-z 0-9 . _ -
// written "_" (so no header can be injected through it).
std::string download_safe(std::string_view text);

}  // namespace qv::admin::openapi
