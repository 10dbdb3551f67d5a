/*
 * Keeps a bounded in-memory log per plugin and feeds it from two sides: direct append() and
 * lifecycle() calls, and a log sink attached to the plugin's logger. Bridged text is cut and
 * masked on its way into append(), while direct callers' messages are stored as given. Entries and
 * bridges have separate mutexes, so a bridged line needs just the entry lock.
 */
#include "extensions/plugin_log_ring.hpp"

#include <regex>

#include "kernel/log_sinks.hpp"
#include "kernel/utf8.hpp"

namespace qv::extensions {

namespace {

constexpr std::size_t kMaxMessageChars = 2000;

// Advances by whole UTF-8 units, so the cut never splits a multi-byte character.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) {
    bool valid = true;
    i += utf8_unit(s, i, valid);
  }
  return std::string(s.substr(0, i));
}

// Appends each bridged line of one plugin to the ring.
class PluginLogBridgeHandler : public LogSink {
 public:
  PluginLogBridgeHandler(std::weak_ptr<PluginLogRing> ring, std::string plugin)
      : ring_(std::move(ring)), plugin_(std::move(plugin)) {}
  void write(const LogRecord& rec) override {
    // Once the ring is gone the weak reference yields null and the line is dropped.
    if (auto ring = ring_.lock()) ring->append(plugin_, level_name_lower(rec.level), sanitize_log_message(rec.line));
  }

 private:
  std::weak_ptr<PluginLogRing> ring_;
  std::string plugin_;
};

}  // namespace

std::string sanitize_log_message(std::string_view text) {
  static const std::regex bearer(R"(bearer\s+\S+)", std::regex::icase);
  // Also a field of a JSON line (the default rendering): the name is followed by its closing
  // quote, and a quoted value is masked whole, blanks and escaped quotes included.
  static const std::regex secret(
      R"re((password|token|api[_-]?key|secret|authorization)"?\s*[=:]\s*("[^"\\]*(?:\\.[^"\\]*)*"|\S+))re",
      std::regex::icase);
  std::string out = first_chars(text, kMaxMessageChars);
  // The bearer pass must run first: "Authorization: Bearer abc" becomes "Authorization: ***" and
  // then "***". In the other order the second pattern would take "Bearer" as the value and leave
  // "abc" readable.
  out = std::regex_replace(out, bearer, "***");
  return std::regex_replace(out, secret, "***");
}

PluginLogRing::PluginLogRing(std::shared_ptr<Clock> clock) : clock_(clock ? std::move(clock) : Clock::system()) {}

PluginLogRing::~PluginLogRing() {
  for (const auto& [plugin, handler] : bridges_) remove_log_handler("Plugin." + plugin, handler);
}

void PluginLogRing::append(const std::string& plugin, std::string_view level, std::string message, const Json& extra) {
  Json entry = Json::object();
  entry["timestamp"] = clock_->unix_seconds();
  entry["level"] = std::string(level);
  entry["message"] = std::move(message);
  // Extra keys are written last, so one named "level" or "message" replaces the standard value.
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) entry[it.key()] = it.value();
  std::lock_guard lock(mu_);
  auto& ring = logs_[plugin];
  ring.push_back(std::move(entry));
  while (ring.size() > kMaxLogsPerPlugin) ring.pop_front();
}

void PluginLogRing::lifecycle(const std::string& plugin, const std::string& event) {
  append(plugin, "info", "lifecycle:" + event, Json{{"event", event}});
}

Json PluginLogRing::get_plugin_logs(const std::string& plugin, int64_t limit,
                                    const std::optional<std::string>& level) const {
  std::vector<Json> picked;
  {
    std::lock_guard lock(mu_);
    auto it = logs_.find(plugin);
    if (it == logs_.end()) return Json::array();
    for (const auto& e : it->second)
      if (!level || e.value("level", std::string()) == *level) picked.push_back(e);
  }
  std::size_t from = 0;
  if (limit > 0) {
    // With 250 picked entries, limit 100 starts at 150 and returns the newest 100; limit -30
    // starts at 30 and returns 220; limit 0 returns all 250.
    from = picked.size() > std::size_t(limit) ? picked.size() - std::size_t(limit) : 0;
  } else if (limit < 0) {
    from = std::min(picked.size(), std::size_t(-limit));
  }
  Json out = Json::array();
  for (std::size_t i = from; i < picked.size(); ++i) out.push_back(std::move(picked[i]));
  return out;
}

void PluginLogRing::attach_bridge(const std::string& plugin) {
  std::lock_guard lock(bridges_mu_);
  if (bridges_.count(plugin)) return;
  // weak_from_this() is empty unless a shared_ptr owns the ring. The weak link also avoids a
  // cycle, since bridges_ owns the handler.
  auto handler = std::make_shared<PluginLogBridgeHandler>(weak_from_this(), plugin);
  add_log_handler("Plugin." + plugin, handler);
  bridges_[plugin] = std::move(handler);
}

void PluginLogRing::detach_bridge(const std::string& plugin) {
  std::lock_guard lock(bridges_mu_);
  auto it = bridges_.find(plugin);
  if (it == bridges_.end()) return;
  // Removal needs the same logger name and handler pointer that attach_bridge() registered.
  // Entries already collected stay in the ring.
  remove_log_handler("Plugin." + plugin, it->second);
  bridges_.erase(it);
}

bool PluginLogRing::bridge_attached(const std::string& plugin) const {
  std::lock_guard lock(bridges_mu_);
  return bridges_.count(plugin) != 0;
}

}  // namespace qv::extensions
