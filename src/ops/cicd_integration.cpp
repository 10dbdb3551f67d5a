/*
 * Checks a CI/CD sender's proof, decides from the notification's body whether it reports something
 * to deploy, and hands the body to the webhook subscribers. verify() must come first, on the raw
 * bytes, because neither interpret() nor handle() looks at a proof. handle() joins the reading and
 * the delivery, and the subscribers get the notification even when the answer asks for no
 * deployment. The secrets are taken once in the constructor, and no method changes them
 * afterwards.
 */
#include "ops/cicd_integration.hpp"

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "kernel/digest.hpp"
#include "kernel/time_util.hpp"
#include "ops/webhook_manager.hpp"

namespace qv::ops {

namespace {

constexpr const char* kProcessed = "Webhook обработан";

// Only a non-empty string counts as configured. A number, a list or an empty text gives none, and
// verify() then refuses that sender.
std::optional<std::string> configured(const Json& section, const char* key) {
  const Json& v = json_member(section, key);
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
  return std::nullopt;
}

// Exact, case-sensitive comparison. A missing member or one of another type is simply no match, so
// an unexpected shape leads to "no deployment" rather than to an exception.
bool text_is(const Json& payload, const char* key, std::string_view want) {
  const Json& v = json_member(payload, key);
  return v.is_string() && v.get_ref<const std::string&>() == want;
}

}  // namespace

CICDIntegration::CICDIntegration(const Json& section, std::shared_ptr<WebhookManager> webhooks,
                                 std::shared_ptr<Clock> clock)
    : github_secret_(configured(section, "github_secret")),
      gitlab_token_(configured(section, "gitlab_token")),
      jenkins_secret_(configured(section, "jenkins_secret")),
      webhooks_(std::move(webhooks)),
      clock_(clock ? std::move(clock) : Clock::system()) {}

const char* CICDIntegration::proof_header(CicdSender sender) {
  switch (sender) {
    case CicdSender::github: return "X-Hub-Signature-256";
    case CicdSender::gitlab: return "X-Gitlab-Token";
    case CicdSender::jenkins: return "X-Webhook-Signature";
  }
  // Reached only with a value outside the enumerators. A new sender needs a case here and in the
  // other switches over CicdSender below.
  return "";
}

const char* CICDIntegration::event_type(CicdSender sender) {
  switch (sender) {
    case CicdSender::github: return "github_webhook";
    case CicdSender::gitlab: return "gitlab_webhook";
    case CicdSender::jenkins: return "jenkins_webhook";
  }
  return "";
}

bool CICDIntegration::verify(CicdSender sender, std::string_view raw_body, const std::optional<std::string>& proof) const {
  if (!proof) return false;
  switch (sender) {
    // GitLab sends the shared token itself, so the two texts are compared directly. For GitHub and
    // Jenkins the proof is a signature, computed again here from the secret and the body. That
    // needs the bytes exactly as received: JSON parsed and written again may differ in spacing or
    // key order and would no longer match.
    case CicdSender::gitlab:
      return gitlab_token_ && constant_time_equal(*proof, *gitlab_token_);
    case CicdSender::github:
      return github_secret_ && constant_time_equal(*proof, webhook_signature(*github_secret_, std::string(raw_body)));
    case CicdSender::jenkins:
      return jenkins_secret_ && constant_time_equal(*proof, webhook_signature(*jenkins_secret_, std::string(raw_body)));
  }
  return false;
}

Json CICDIntegration::interpret(CicdSender sender, const Json& payload) const {
  if (!payload.is_object()) throw std::invalid_argument("тело уведомления должно быть объектом JSON");
  bool deploy = false;
  const char* log_text = "";
  const char* message = "";
  switch (sender) {
    case CicdSender::github:
      // Both conditions are needed: a push to refs/heads/dev, or a main ref without a pusher, gets
      // the plain "processed" answer below.
      deploy = text_is(payload, "ref", "refs/heads/main") && json_truthy(json_member(payload, "pusher"));
      log_text = "GitHub webhook: push в main ветку";
      message = "Запущено развертывание из GitHub";
      break;
    case CicdSender::gitlab:
      deploy = text_is(payload, "object_kind", "push") && text_is(payload, "ref", "refs/heads/main");
      log_text = "GitLab webhook: push в main ветку";
      message = "Запущено развертывание из GitLab";
      break;
    case CicdSender::jenkins: {
      // A missing build reads as an empty object, which has no status and so calls for no
      // deployment; a build that is present but null or text is refused. contains() comes first
      // because operator[] on a const object needs the key to exist.
      Json build = payload.contains("build") ? payload["build"] : Json::object();
      if (!build.is_object()) throw std::invalid_argument("поле build должно быть объектом");
      deploy = text_is(build, "status", "SUCCESS");
      log_text = "Jenkins webhook: успешная сборка";
      message = "Запущено развертывание после успешной сборки Jenkins";
      break;
    }
  }
  if (!deploy) return Json{{"success", true}, {"message", kProcessed}};
  log_.info("%s", log_text);
  return Json{{"success", true}, {"action", "deploy"}, {"message", message}};
}

boost::asio::awaitable<Json> CICDIntegration::handle(CicdSender sender, Json payload) {
  // Read first, while the payload is still whole: it is moved away below. A malformed body throws
  // here, before any subscriber is called.
  Json answer = interpret(sender, payload);
  if (webhooks_) {
    std::string event = event_type(sender);
    co_await webhooks_->trigger_webhook(std::move(event), std::move(payload));
  }
  co_return answer;
}

Json CICDIntegration::trigger_deployment(const std::string& service_name, const std::string& image_tag,
                                         const std::string& environment) const {
  log_.info("Запуск развертывания: %s:%s в %s", service_name, image_tag, environment);
  // The time is cut to whole seconds, then split into the calendar day and the rest of that day:
  // 07:08:09 UTC ends the stamp with 070809. Zero padding gives 14 digits for a four-digit year,
  // so the ids of one service sort by time as text.
  const auto now = std::chrono::floor<std::chrono::seconds>(utc_now(*clock_));
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{now - day};
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02u%02u%02d%02d%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return Json{{"success", true},
              {"message", "Развертывание " + service_name + ":" + image_tag + " запущено"},
              {"deployment_id", service_name + "-" + stamp}};
}

Json CICDIntegration::generate_deployment_config(const std::string& service_name, const std::string& image_tag,
                                                 const std::string& environment) const {
  // Replicas, cpu and memory are fixed; only the three arguments and the creation time vary.
  return Json{{"service_name", service_name},
              {"image_tag", image_tag},
              {"environment", environment},
              {"replicas", 1},
              {"resources", {{"cpu", "100m"}, {"memory", "128Mi"}}},
              {"created_at", isoformat(utc_now(*clock_))}};
}

}  // namespace qv::ops
