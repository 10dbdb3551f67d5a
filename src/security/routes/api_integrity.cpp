/*
 * Serves integrity statistics, checkpoints and state values through one DataIntegrityManager. A
 * checkpoint is saved within the request, so its route carries save_failed to report what went
 * wrong with the save. A state value goes through m.state() instead, and its route adds only the
 * reply for a refused entry.
 */
#include "security/routes/api_integrity.hpp"

#include "http/context.hpp"
#include "security/data_integrity_manager.hpp"

namespace qv::security {

namespace {

using http::json_failure;
using http::json_success;
using http::RequestContext;
using http::Response;

Response stats(DataIntegrityManager& m, RequestContext&) { return json_success({{"stats", m.get_stats()}}); }

Response read_checkpoint(DataIntegrityManager& m, RequestContext& ctx) {
  return json_success({{"checkpoint", m.load_checkpoint(ctx.param("checkpoint_name"))}});
}

// The whole body is the checkpoint (null when empty), saved at once.
Response write_checkpoint(DataIntegrityManager& m, RequestContext& ctx) {
  const std::string& name = ctx.param("checkpoint_name");
  Json data;
  // The raw body decides. Text that is there but does not parse must not pass for an empty body,
  // or it would overwrite the checkpoint with null.
  if (!ctx.request().body.empty()) {
    const auto& body = ctx.request().json();
    if (!body) return json_failure("Тело запроса не является JSON", 400);
    data = *body;
  }
  m.save_checkpoint(name, std::move(data));
  return json_success({{"message", "Контрольная точка " + name + " сохранена"}});
}

Response read_state(DataIntegrityManager& m, RequestContext& ctx) {
  const std::string& key = ctx.param("key");
  return json_success({{"key", key}, {"value", m.state().get_state(key)}});
}

// Memory only: the value reaches the store with the next autosave.
Response write_state(DataIntegrityManager& m, RequestContext& ctx) {
  const std::string& key = ctx.param("key");
  // A body without a value member stores null, since json_member gives null for an absent one.
  m.state().set_state(key, json_member(http::json_object_body(ctx), "value"));
  return json_success({{"message", "Состояние " + key + " обновлено"}});
}

// A key or value the store cannot keep: 400 with its text.
const http::OnError::Expected refused_entry = http::failure_for<StateEntryError>(400);

}  // namespace

void register_api_integrity_routes(http::Blueprint& bp, IntegrityApiDeps deps, http::RouteGuards g) {
  const http::Guards admin = g.admin();
  // A failed save was logged by the save: answered 500 with its text.
  const http::OnError save_failed =
      http::OnError(nullptr, [](RequestContext&, const std::exception& e) { return json_failure(e.what(), 500); })
          .expecting(refused_entry);
  http::RouteTable<DataIntegrityManager> t(
      bp, std::move(deps.manager), [](RequestContext&) { return json_failure("DataIntegrityManager не инициализирован", 500); });
  t.get("/integrity/stats", "get_integrity_stats", admin, stats);
  t.get("/integrity/checkpoint/<checkpoint_name>", "get_checkpoint", admin, read_checkpoint);
  // A StateEntryError is matched first and gives 400; other exceptions reach the handler of
  // save_failed and give 500.
  t.post("/integrity/checkpoint/<checkpoint_name>", "save_checkpoint", admin, write_checkpoint, save_failed);
  t.get("/integrity/state/<key>", "get_state", admin, read_state);
  t.post("/integrity/state/<key>", "set_state", admin, write_state, http::expecting(refused_entry));
}

}  // namespace qv::security
