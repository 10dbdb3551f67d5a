// An OpenAPI overlay file (YAML supplied with the installation) read within its limits and laid
// over a generated document, the result cut to a caller's rights; and a plugin's route rule
// turned into its OpenAPI path. Nothing may crash, and the limits must hold.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "admin/openapi/openapi_role_filter.hpp"
#include "admin/openapi/providers.hpp"
#include "admin/plugin_route_registry.hpp"
#include "fuzz_input.hpp"

using namespace qv;
using namespace qv::admin::openapi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  const std::string text(in.rest());
  if (mode & 1) {
    const std::string path = admin::openapi_path_of(text);
    if (path.empty() || path.front() != '/') __builtin_trap();
    return 0;
  }
  Json overlay;
  try {
    overlay = parse_overlay_text(text);
  } catch (const std::exception&) {
    return 0;  // skipped with a log line by the merger
  }
  Json spec = {{"openapi", "3.0.0"},
               {"paths",
                {{"/v1/admin/db/table/{table_name}/rows", {{"get", {{"x-permissions", {"db_view"}}}}}},
                 {"/v1/auth/login", {{"post", {{"summary", "s"}}}}}}},
               {"components", {{"schemas", Json::object()}}}};
  merge_overlay(spec, overlay);
  (void)OpenAPIRoleFilter::filter_spec(spec, {"db_view"}, (mode & 2) ? "mark" : "hide");
  (void)OpenAPIRoleFilter::filter_by_source(spec, "core");
  return 0;
}
