/*
 * Judges whether updates can run in production by asking five gates and folding their verdicts
 * into one report. The configuration is read once and its execution mode normalised; the mode then
 * decides which gates really check something, as the agent and in-process gates pass unasked in
 * other modes. The default database probe and the agent's health call, a coroutine run to its end,
 * both block, so the call belongs on a thread that may wait.
 */
#include "market/updates_readiness.hpp"

#include <stdexcept>

#include "db/orm_session.hpp"
#include "http/run_to_completion.hpp"
#include "kernel/ascii_text.hpp"
#include "kernel/number_text.hpp"
#include "kernel/utf8.hpp"
#include "market/update_agent_client.hpp"
#include "market/updates_db_store.hpp"

namespace qv::market {
namespace {

constexpr const char* kDefaultAgentSocket = "/run/quillvane-update-agent.sock";
constexpr double kDefaultAgentTimeout = 10.0;

// Unlike the market's as_text, false and 0 keep their text here.
std::string setting_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.is_null() ? "" : v.dump(); }

Json gate(const char* id, bool ok, std::string message, Json details) {
  return {{"id", id}, {"ok", ok}, {"message", std::move(message)}, {"details", std::move(details)}};
}

// The keys that are missing: absent, null or empty text. False and 0 count as set.
Json missing_keys(const Json& config, std::initializer_list<const char*> keys) {
  Json out = Json::array();
  for (const char* k : keys) {
    const Json& v = json_member(config, k);
    if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) out.push_back(k);
  }
  return out;
}

// The agent's time-out as a number; anything else is a value error of the readiness call.
double agent_timeout(const Json& config) {
  // Only an absent key takes the default; a key present as null falls through to the exception
  // below.
  if (!config.contains("agent_timeout_seconds")) return kDefaultAgentTimeout;
  const Json& v = config["agent_timeout_seconds"];
  // Tested on its own because is_number is false for a JSON boolean, which would otherwise be
  // refused.
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string())
    if (auto d = parse_decimal_number(v.get_ref<const std::string&>())) return *d;
  // agent_gate does not catch this, so it leaves build_updates_readiness as an exception instead
  // of a failed gate, and only in agent mode, where the time-out is read.
  throw std::invalid_argument("could not convert agent_timeout_seconds to float: " + v.dump());
}

Json config_gate(const Json& config) {
  Json missing = missing_keys(config, {"registry_url", "download_base_url", "channel", "require_signed_artifacts",
                                       "anti_rollback"});
  // Taken before missing is moved into the details.
  const bool ok = missing.empty();
  return gate("config", ok, ok ? "Конфигурация updates задана" : "Отсутствуют обязательные ключи updates",
              {{"missing_keys", std::move(missing)}});
}

Json db_gate(const UpdatesReadinessSources& sources) {
  // A probe given by the sources replaces the real database check.
  auto [ok, error] = sources.probe_db ? sources.probe_db() : probe_updates_db_tables();
  return gate("db_tables", ok,
              ok ? "Таблицы update_jobs/installed_artifacts/rollback_points доступны"
                 : "Таблицы аудита обновлений недоступны",
              {{"error", ok ? std::string() : error}});
}

Json agent_gate(const Json& config, const std::string& mode) {
  if (mode != "agent")
    return gate("agent_health", true, "Проверка агента не обязательна для текущего режима", Json::object());
  // The contains test comes first because operator[] on a const object must not be given a missing
  // key.
  const std::string socket = config.contains("agent_socket") ? setting_text(config["agent_socket"]) : kDefaultAgentSocket;
  UpdateAgentClient client(socket, agent_timeout(config));
  AgentCallResult health = http::run_to_completion(client.health());
  return gate("agent_health", health.success, health.success ? "Update Agent доступен" : "Update Agent недоступен",
              {{"socket_path", socket}, {"health", health.to_json()}});
}

Json in_process_gate(const Json& config, const std::string& mode) {
  if (mode != "in_process")
    return gate("in_process_config", true, "Проверка in_process конфигурации не обязательна для текущего режима",
                Json::object());
  Json missing = missing_keys(
      config, {"in_process_state_dir", "in_process_install_root", "in_process_download_timeout_seconds"});
  const bool ok = missing.empty();
  return gate("in_process_config", ok, ok ? "Конфигурация in_process задана" : "Не задана конфигурация in_process",
              {{"missing_keys", std::move(missing)}});
}

Json explorer_gate(const UpdatesReadinessSources& sources) {
  try {
    // Thrown into the handler below, so a missing source fails this gate and the rest of the
    // report still comes out.
    if (!sources.api_explorer_readiness) throw std::runtime_error("API Explorer readiness unavailable");
    Json report = sources.api_explorer_readiness();
    // Only a JSON true passes; a missing key or the text "true" does not.
    const bool ok = json_member(report, "production_ready") == true;
    const Json& gates = json_member(report, "gates");
    return gate("api_explorer", ok, ok ? "API Explorer готов" : "API Explorer: проверки не пройдены",
                {{"gates", gates.is_array() ? gates : Json::array()},
                 {"readiness_url", "/api/v1/admin/openapi/readiness"}});
  } catch (const std::exception& e) {
    return gate("api_explorer", false, "API Explorer readiness check failed", {{"error", e.what()}});
  }
}

}  // namespace

std::pair<bool, std::string> probe_updates_db_tables(std::shared_ptr<db::OrmEngine> engine) {
  try {
    // A store of its own: its table creation takes its own lock, not the job manager's store's.
    UpdatesDbStore store(engine);
    // ensure_schema reports nothing to its caller, so the selects below are what finds a missing
    // or unreadable table. LIMIT 1 keeps them cheap, and an empty table still passes.
    store.ensure_schema();
    db::Session s = db::session_on(engine);
    try {
      for (const char* sql : {"SELECT * FROM update_jobs LIMIT 1", "SELECT * FROM installed_artifacts LIMIT 1",
                              "SELECT * FROM rollback_points LIMIT 1"})
        s.execute(sql);
    } catch (...) {
      // Closed before the exception goes on, so the session is released on both paths.
      s.close();
      throw;
    }
    s.close();
    return {true, {}};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

Json build_updates_readiness(const UpdatesReadinessSources& sources) {
  const Json config = sources.updates_config ? sources.updates_config() : Json::object();
  const std::string mode = [&] {
    const Json& v = json_member(config, "execution_mode");
    std::string m = v.is_null() ? "dry_run" : setting_text(v);
    // " Agent " becomes "agent", since the gates compare the mode as exact lower-case text.
    return ascii_lower(strip_ascii_space(m));
  }();
  Json gates = Json::array();
  gates.push_back(config_gate(config));
  gates.push_back(db_gate(sources));
  gates.push_back(agent_gate(config, mode));
  gates.push_back(in_process_gate(config, mode));
  gates.push_back(explorer_gate(sources));
  bool ready = true;
  // Every gate has already run, so one failure does not hide the others: four passes and one
  // failure give false with all five entries listed.
  for (const Json& g : gates) ready = ready && g["ok"] == true;
  return {{"execution_mode", mode}, {"production_ready", ready}, {"gates", std::move(gates)}};
}

}  // namespace qv::market
