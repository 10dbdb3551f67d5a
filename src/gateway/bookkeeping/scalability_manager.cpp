/*
 * Keeps one gateway process's view of its scaling: rows for the known instances, samples computed
 * from them and a lookup from tags to services. The constructor puts in a row for this process;
 * start() then runs two periodic tasks, one renewing that row's heartbeat and one dropping other
 * rows that have gone quiet. collect_scaling_metrics turns the rows into a sample and appends it
 * to the history, from which get_scaling_report draws its average and advice. mu_ guards rows,
 * history and tasks, index_mu_ the tag index, and no method holds both.
 */
#include "gateway/bookkeeping/scalability_manager.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "gateway/bookkeeping/section_settings.hpp"
#include "http/async_utils.hpp"
#include "kernel/hex.hpp"
#include "kernel/number_text.hpp"
#include "kernel/time_util.hpp"

namespace qv::gateway {

namespace {

std::string machine_name() {
  // The last byte is kept out of the call and stays 0, so a name cut to fit still ends.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

// Unix seconds as the shortest decimal text that reads back the same, always with a fraction
// ("1700000000.0", "1700000000.25").
std::string seconds_text(double t) {
  char buf[kFixedTextRoom];
  return std::string(buf, write_fixed_with_point(t, buf));
}

// Rounds up, so that a tiny interval does not become a pause of zero: 0.0004 s is 0.4 ms and gives
// 1 ms.
std::chrono::milliseconds period_of(double seconds) {
  return clamped_millis(std::ceil(seconds * 1000.0));
}

// One pass of a background task, while the manager lives.
boost::asio::awaitable<void> run_pass(std::weak_ptr<ScalabilityManager> weak, void (ScalabilityManager::*pass)()) {
  // The lock keeps the manager alive for the length of the pass; once the manager is gone, the
  // pass does nothing.
  if (auto self = weak.lock()) (self.get()->*pass)();
  co_return;
}

}  // namespace

// The digest's 16 bytes make 32 hex digits, of which the first half is kept. The same host name
// and time give the same id.
std::string make_instance_id(const std::string& host_name, double unix_seconds) {
  const std::string text = host_name + "-" + seconds_text(unix_seconds);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  return to_hex(digest, len).substr(0, 16);
}

Json GatewayInstance::to_json() const {
  Json out = Json::object();
  out["instance_id"] = instance_id;
  out["host"] = host;
  out["port"] = port;
  out["started_at"] = started_at;
  out["last_heartbeat"] = last_heartbeat;
  out["active_requests"] = active_requests;
  out["total_requests"] = total_requests;
  out["metadata"] = metadata;
  return out;
}

Json ScalingMetrics::to_json() const {
  Json out = Json::object();
  out["total_instances"] = total_instances;
  out["active_instances"] = active_instances;
  out["total_services"] = total_services;
  out["services_per_instance"] = services_per_instance;
  out["avg_requests_per_instance"] = avg_requests_per_instance;
  out["scaling_efficiency"] = scaling_efficiency;
  out["timestamp"] = timestamp;
  return out;
}

ScalabilityManager::ScalabilityManager(const Json& section, std::shared_ptr<Clock> clock,
                                       std::optional<std::string> host_name)
    : clock_(clock ? std::move(clock) : Clock::system()) {
  SectionSettings s(section, "scalability", log_);
  heartbeat_interval_ = s.interval("heartbeat_interval", 5);
  instance_timeout_ = s.interval("instance_timeout", 15);
  max_services_ = s.count("max_services", 10000);
  service_index_enabled_ = s.flag("service_index_enabled", true);
  max_metrics_history_ = s.count("max_metrics_history", 1000);

  // One clock reading serves the id, the start time and the first heartbeat, so the own row counts
  // as active even before start().
  const double now = clock_->unix_seconds();
  instance_id_ = make_instance_id(host_name ? *host_name : machine_name(), now);
  GatewayInstance own;
  own.instance_id = instance_id_;
  own.host = s.text("host", "localhost");
  own.port = s.count("port", 5000);
  own.started_at = own.last_heartbeat = now;
  instances_.push_back(std::move(own));
}

ScalabilityManager::~ScalabilityManager() { stop(); }

void ScalabilityManager::start(boost::asio::any_io_executor ex) {
  {
    std::lock_guard lock(mu_);
    // heartbeat_task_ stands for both tasks, which are set and cleared together under mu_.
    if (heartbeat_task_) {
      log_.warning("ScalabilityManager уже запущен");
      return;
    }
    auto task = [this, &ex](const char* name, double seconds, void (ScalabilityManager::*pass)()) {
      http::PeriodicTask::Options o;
      o.name = name;
      o.interval = period_of(seconds);
      o.run_immediately = true;
      o.clock = clock_;
      // The manager owns the tasks, so a shared pointer in their callbacks would form a cycle and
      // keep it alive. For a manager not held by a shared_ptr this pointer is empty and the passes
      // do nothing.
      std::weak_ptr<ScalabilityManager> weak = weak_from_this();
      return std::make_unique<http::PeriodicTask>(ex, o, [weak, pass] { return run_pass(weak, pass); });
    };
    heartbeat_task_ = task("scalability heartbeat", heartbeat_interval_, &ScalabilityManager::heartbeat_pass);
    // Cleanup runs at half the heartbeat's rate. With the defaults (5 s beats, 15 s timeout) it
    // runs every 10 s, so a quiet row may stay for about 25 s after its last beat.
    cleanup_task_ = task("scalability cleanup", heartbeat_interval_ * 2, &ScalabilityManager::cleanup_pass);
    heartbeat_task_->start();
    cleanup_task_->start();
  }
  log_.info("ScalabilityManager запущен (instance_id: %s)", instance_id_);
}

// Moving the tasks out leaves both members null, so running() turns false at once, a second stop()
// returns early and start() may be called again.
void ScalabilityManager::stop() {
  std::unique_ptr<http::PeriodicTask> heartbeat, cleanup;
  {
    std::lock_guard lock(mu_);
    if (!heartbeat_task_) return;
    heartbeat = std::move(heartbeat_task_);
    cleanup = std::move(cleanup_task_);
  }
  // Stopped with mu_ released, because the passes take that lock themselves.
  heartbeat->stop();
  cleanup->stop();
  log_.info("ScalabilityManager остановлен");
}

bool ScalabilityManager::running() const {
  std::lock_guard lock(mu_);
  return heartbeat_task_ != nullptr;
}

// Beats for the own row only; other rows are renewed by register_instance and
// update_instance_metrics. An exception is logged here and does not reach the periodic task.
void ScalabilityManager::heartbeat_pass() {
  try {
    std::lock_guard lock(mu_);
    for (auto& row : instances_)
      if (row.instance_id == instance_id_) row.last_heartbeat = clock_->unix_seconds();
  } catch (const std::exception& e) {
    log_.exception("Ошибка в heartbeat loop: %s", e.what());
  }
}

void ScalabilityManager::cleanup_pass() {
  try {
    std::lock_guard lock(mu_);
    const double now = clock_->unix_seconds();
    std::erase_if(instances_, [&](const GatewayInstance& row) {
      // The own row is kept however old its heartbeat is. A row exactly at the timeout is also
      // kept, although active_locked already counts it as inactive: at 15 s of 15, 15 <= 15 holds
      // but 15 < 15 does not.
      if (row.instance_id == instance_id_ || now - row.last_heartbeat <= instance_timeout_) return false;
      log_.info("Удаление неактивного экземпляра: %s", row.instance_id);
      return true;
    });
  } catch (const std::exception& e) {
    log_.exception("Ошибка в cleanup loop: %s", e.what());
  }
}

// Keeps one row per id. Registering a known id replaces its row in place: both request counts
// return to 0 and the start time is renewed, while its position in the table stays.
void ScalabilityManager::register_instance(const std::string& instance_id, const std::string& host, long long port,
                                           Json metadata) {
  {
    std::lock_guard lock(mu_);
    GatewayInstance row;
    row.instance_id = instance_id;
    row.host = host;
    row.port = port;
    row.started_at = row.last_heartbeat = clock_->unix_seconds();
    row.metadata = metadata.is_object() ? std::move(metadata) : Json::object();
    auto it = std::find_if(instances_.begin(), instances_.end(),
                           [&](const GatewayInstance& r) { return r.instance_id == instance_id; });
    if (it != instances_.end())
      *it = std::move(row);
    else
      instances_.push_back(std::move(row));
  }
  log_.info("Зарегистрирован новый экземпляр: %s (%s:%s)", instance_id, host, port);
}

// The counts replace the stored ones and are not added to them. An instance that cleanup has
// removed must register again before its updates count.
void ScalabilityManager::update_instance_metrics(const std::string& instance_id, long long active_requests,
                                                 long long total_requests) {
  std::lock_guard lock(mu_);
  for (auto& row : instances_) {
    if (row.instance_id != instance_id) continue;
    row.active_requests = active_requests;
    row.total_requests = total_requests;
    row.last_heartbeat = clock_->unix_seconds();
  }
}

// The caller passes the time, so that one count or sample judges its rows at the same moment.
bool ScalabilityManager::active_locked(const GatewayInstance& row, double now) const {
  return now - row.last_heartbeat < instance_timeout_;
}

long long ScalabilityManager::get_active_instances_count() const {
  std::lock_guard lock(mu_);
  const double now = clock_->unix_seconds();
  return std::count_if(instances_.begin(), instances_.end(),
                       [&](const GatewayInstance& row) { return active_locked(row, now); });
}

// ---- tag index ----

namespace {
// Tags that are not strings are indexed by their JSON text, so the number 5 and the string "5"
// share one entry.
std::string tag_text(const Json& tag) { return tag.is_string() ? tag.get<std::string>() : tag.dump(); }
}  // namespace

// The stored metadata is the only record of a service's former tags, so they are taken out before
// it is overwritten. Going from tags x and y to y alone drops the service from x, and x itself
// when no other service has it.
void ScalabilityManager::index_service(const std::string& service, const Json& metadata) {
  if (!service_index_enabled_) return;
  std::lock_guard lock(index_mu_);
  // The tags of its former metadata no longer name it (the pass indexes every service again).
  if (auto old = metadata_index_.find(service); old != metadata_index_.end()) {
    const Json& old_tags = json_member(old->second, "tags");
    if (old_tags.is_array())
      for (const auto& tag : old_tags)
        if (auto it = tag_index_.find(tag_text(tag)); it != tag_index_.end() && it->second.erase(service) &&
                                                     it->second.empty())
          tag_index_.erase(it);
  }
  const Json& tags = json_member(metadata, "tags");
  if (tags.is_array())
    for (const auto& tag : tags) tag_index_[tag_text(tag)].insert(service);
  // Stored even without a tag array, in which case no tag names the service.
  metadata_index_[service] = metadata;
}

std::vector<std::string> ScalabilityManager::search_services_by_tag(const std::string& tag) const {
  if (!service_index_enabled_) return {};
  std::lock_guard lock(index_mu_);
  auto it = tag_index_.find(tag);
  if (it == tag_index_.end()) return {};
  // Copied out under the lock, in the set's alphabetical order.
  return {it->second.begin(), it->second.end()};
}

// Walks the whole tag index without consulting the stored metadata; an unknown service changes
// nothing.
void ScalabilityManager::remove_service_index(const std::string& service) {
  if (!service_index_enabled_) return;
  std::lock_guard lock(index_mu_);
  for (auto& [tag, names] : tag_index_) names.erase(service);
  metadata_index_.erase(service);
}

// ---- samples and report ----

ScalingMetrics ScalabilityManager::collect_scaling_metrics(long long total_services) {
  std::lock_guard lock(mu_);
  const double now = clock_->unix_seconds();
  ScalingMetrics m;
  m.total_instances = static_cast<long long>(instances_.size());
  long long total_requests = 0, largest = 0, smallest = 0;
  // The first row seeds both extremes. Starting from 0, smallest would stay 0 and the efficiency
  // below would come out as 0 for any positive counts.
  bool first = true;
  for (const auto& row : instances_) {
    if (active_locked(row, now)) ++m.active_instances;
    total_requests += row.total_requests;
    largest = first ? row.total_requests : std::max(largest, row.total_requests);
    smallest = first ? row.total_requests : std::min(smallest, row.total_requests);
    first = false;
  }
  m.total_services = total_services;
  // With no active instance both ratios keep their 0, which avoids a division by zero.
  if (m.active_instances > 0) {
    m.services_per_instance = static_cast<double>(total_services) / static_cast<double>(m.active_instances);
    m.avg_requests_per_instance = static_cast<double>(total_requests) / static_cast<double>(m.active_instances);
  }
  m.scaling_efficiency = 1.0;
  // Efficiency falls as the request counts spread: 100 and 60 give 1 - 40/100 = 0.6. A single
  // active instance, or no requests yet, counts as 1.0, and the second test also guards the
  // division.
  if (m.active_instances > 1 && largest > 0)
    m.scaling_efficiency =
        std::max(0.0, 1.0 - static_cast<double>(largest - smallest) / static_cast<double>(largest));
  m.timestamp = now;
  // The oldest samples leave first. The limit is at least 1, so the new sample itself stays.
  history_.push_back(m);
  while (static_cast<long long>(history_.size()) > max_metrics_history_) history_.pop_front();
  return m;
}

Json ScalabilityManager::get_scaling_report() const {
  std::lock_guard lock(mu_);
  if (history_.empty()) return Json{{"status", "no_data"}, {"message", "Нет данных о масштабируемости"}};
  // The reference into the history holds because samples are added and dropped only under mu_.
  const ScalingMetrics& latest = history_.back();
  double avg_efficiency = latest.scaling_efficiency;
  // Below ten samples the latest efficiency stands in for the average, and the iterator never
  // steps back past the beginning.
  if (history_.size() >= 10) {
    double sum = 0;
    for (auto it = history_.end() - 10; it != history_.end(); ++it) sum += it->scaling_efficiency;
    avg_efficiency = sum / 10.0;
  }

  Json recommendations = Json::array();
  if (latest.active_instances < 2)
    recommendations.push_back("Рекомендуется добавить больше экземпляров для горизонтального масштабирования");
  if (latest.services_per_instance > 1000) {
    char n[64];
    std::snprintf(n, sizeof n, "%.0f", latest.services_per_instance);
    recommendations.push_back(std::string("Высокая нагрузка на экземпляр (") + n +
                              " сервисов). Рассмотрите добавление экземпляров");
  }
  if (avg_efficiency < 0.7)
    recommendations.push_back("Низкая эффективность масштабирования. Проверьте балансировку нагрузки");
  // Advice comes before the limit is reached: with 10000 allowed it starts at 9001, while
  // service_capacity below stays true up to 10000.
  if (static_cast<double>(latest.total_services) > 0.9 * static_cast<double>(max_services_))
    recommendations.push_back("Приближение к лимиту сервисов (" + std::to_string(latest.total_services) + "/" +
                              std::to_string(max_services_) + "). Рассмотрите оптимизацию");

  Json current = latest.to_json();
  current.erase("timestamp");
  Json out = Json::object();
  out["status"] = "ok";
  out["current_metrics"] = std::move(current);
  out["trends"] = {{"avg_efficiency", avg_efficiency},
                   {"efficiency_trend", avg_efficiency > latest.scaling_efficiency ? "improving" : "degrading"}};
  out["recommendations"] = std::move(recommendations);
  // linear_scaling asks for more than the advice does: an average of 0.75 fails this flag yet adds
  // no recommendation.
  out["nfr002_compliance"] = {{"horizontal_scaling", latest.active_instances >= 2},
                              {"linear_scaling", avg_efficiency >= 0.8},
                              {"service_capacity", latest.total_services <= max_services_}};
  return out;
}

Json ScalabilityManager::instances() const {
  std::lock_guard lock(mu_);
  Json out = Json::array();
  for (const auto& row : instances_) out.push_back(row.to_json());
  return out;
}

Json ScalabilityManager::metrics_history(long long limit) const {
  std::lock_guard lock(mu_);
  Json out = Json::array();
  // Tested before the cast to an unsigned type, where -1 would become a huge count and return the
  // whole history.
  if (limit <= 0) return out;
  const auto n = std::min<std::size_t>(history_.size(), static_cast<std::size_t>(limit));
  for (auto it = history_.end() - static_cast<long>(n); it != history_.end(); ++it) out.push_back(it->to_json());
  return out;
}

}  // namespace qv::gateway
