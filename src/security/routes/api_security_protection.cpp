/*
 * Serves the protection statistics and a trial run of the input validator on a posted JSON
 * document. validate_data hands the whole body to the manager's validator and reports its verdict:
 * 200 when allowed, 400 with the error and the attack type when not.
 */
#include "security/routes/api_security_protection.hpp"

#include "http/context.hpp"
#include "security/security_protection_manager.hpp"

namespace qv::security {

namespace {

using http::json_failure;
using http::json_success;
using http::RequestContext;
using http::Response;

Response protection_stats(SecurityProtectionManager& m, RequestContext&) { return json_success({{"stats", m.get_stats()}}); }

// Any JSON document: a map is walked, a list walked like a list value, a scalar tested.
Response validate_data(SecurityProtectionManager& m, RequestContext& ctx) {
  const auto& body = ctx.request().json();
  // The first test guards the others, which read through body. A null, {} and [] are refused here,
  // while 0, false and an empty string are documents and go to the validator.
  const bool empty = !body || body->is_null() || ((body->is_object() || body->is_array()) && body->empty());
  if (empty) return json_failure("Требуются данные для валидации", 400);
  const ProtectionVerdict v = m.validator().validate_request_data(*body);
  if (v.allowed) return json_success({{"message", "Данные валидны"}});
  // A verdict without details still fills both members, error as an empty text and attack_type as
  // null.
  return Response::json(Json{{"success", false},
                             {"error", v.error.value_or("")},
                             {"attack_type", v.attack_type ? Json(to_text(*v.attack_type)) : Json()}},
                        400);
}

}  // namespace

void register_api_security_protection_routes(http::Blueprint& bp, std::shared_ptr<SecurityProtectionManager> manager,
                                             http::RouteGuards g) {
  const http::Guards admin = g.admin();
  http::RouteTable<SecurityProtectionManager> t(bp, std::move(manager), [](RequestContext&) {
    return json_failure("SecurityProtectionManager не инициализирован", 500);
  });
  t.get("/security-protection/stats", "get_protection_stats", admin, protection_stats);
  t.post("/security-protection/validate", "validate_data", admin, validate_data);
}

}  // namespace qv::security
