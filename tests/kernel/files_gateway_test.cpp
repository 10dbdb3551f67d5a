/*
 * Drives the files gateway against a fake provider placed in a capability registry under the name
 * "files". Each test sets the fake's health, availability or failures, then checks the readiness,
 * error code, message or URL the gateway gives, and what it logs on standard error. A manual clock
 * shared with the gateway moves the warning throttle without waiting. Provider exceptions are
 * expected to end as result codes and log lines, not to reach the caller. The last test covers the
 * factory that hands out gateways.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "kernel/capability_registry.hpp"
#include "kernel/clock.hpp"
#include "kernel/files_gateway.hpp"

using namespace std::chrono_literals;
using qv::FilesAbsencePolicy;
using qv::FilesErrorCode;
using qv::FilesReadiness;

namespace {

// A files provider whose health and availability the test sets.
struct FakeFiles : qv::FilesPort {
  // Returned as it stands by get_health, so a test can also put in a malformed status, an empty
  // object or null.
  qv::Json health = qv::Json{{"status", "ok"}};
  bool available = true;
  bool throw_on_health = false;
  bool throw_on_upload = false;
  int uploads = 0;
  std::optional<std::string> last_scope;
  std::string last_data;

  bool is_available() override { return available; }
  qv::Json get_health() override {
    if (throw_on_health) throw std::runtime_error("disk gone");
    return health;
  }
  qv::FileRef upload_bytes(const std::string& data, const std::string& filename, const std::string& mime_type,
                           const std::optional<std::string>& scope, const qv::Json&) override {
    // Counted before the throw, so uploads tells how often the provider was asked, not how often
    // it stored something.
    ++uploads;
    if (throw_on_upload) throw std::runtime_error("quota exceeded");
    last_scope = scope;
    last_data = data;
    qv::FileRef ref{.id = "f1", .filename = filename, .mime_type = mime_type, .size = static_cast<int64_t>(data.size())};
    // A fixed text, not a digest of the data; only the size follows from what was uploaded.
    ref.hash_sha256 = "abc";
    return ref;
  }
  std::optional<qv::FileRef> get_metadata(const std::string&) override { return std::nullopt; }
  std::optional<std::string> resolve_delivery_url(const std::string& id, std::optional<int64_t> ttl,
                                                  const std::optional<std::string>& variant) override {
    // Two ids are special: "missing" stands for an unknown file and "boom" for a failing backend.
    // For the others the URL spells out ttl and variant, so a test can see that both arguments
    // arrived.
    if (id == "missing") return std::nullopt;
    if (id == "boom") throw std::runtime_error("backend down");
    return "https://files.invalid/" + id + "?ttl=" + std::to_string(ttl.value_or(0)) + "&v=" + variant.value_or("");
  }
  bool delete_file(const std::string&, bool) override { return true; }
};

// A capability provider that does not implement FilesPort, for the wrong-type case.
struct NotFiles : qv::CapabilityProvider {};

// Gives each test its own registry, clock and gateway. The registry starts empty, so the fake
// counts only after install().
struct Fixture : ::testing::Test {
  std::shared_ptr<qv::CapabilityRegistry> registry = std::make_shared<qv::CapabilityRegistry>();
  std::shared_ptr<qv::ManualClock> clock = std::make_shared<qv::ManualClock>();
  qv::FilesGateway gw{registry, clock};
  std::shared_ptr<FakeFiles> fake = std::make_shared<FakeFiles>();

  // The gateway was built before this call, so it has to look the provider up in the registry when
  // used, not when constructed.
  void install() { registry->register_module("files", fake, "files-module"); }
};

// Counts occurrences, overlapping ones included, since the search goes on one character after each
// hit. The needle must not be empty, or the count would include every position.
int count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

constexpr FilesAbsencePolicy kAllPolicies[] = {FilesAbsencePolicy::fail_user, FilesAbsencePolicy::fail_m2m,
                                               FilesAbsencePolicy::skip_feature, FilesAbsencePolicy::notify_ops};

}  // namespace

using FilesGateway = Fixture;

// The absence policy changes neither the code nor the message of the result; what notify_ops adds
// is a log warning, tested further down.
TEST_F(FilesGateway, WithoutProviderEveryPolicyFailsAsUnavailable) {
  EXPECT_EQ(gw.get_provider(), nullptr);
  EXPECT_EQ(gw.is_ready(), FilesReadiness::unavailable);
  for (auto policy : kAllPolicies) {
    const auto r = gw.upload_bytes("data", "a.txt", "text/plain", std::nullopt, policy);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.code, FilesErrorCode::files_unavailable) << qv::to_text(policy);
    EXPECT_EQ(r.message, "Модуль файлов недоступен");
    EXPECT_FALSE(r.file_ref);
  }
  EXPECT_EQ(gw.resolve_delivery_url("f1"), std::nullopt);
}

// The rows add up to this rule: a provider that is not available is degraded whatever its health
// says. An available one is ready on "ok" in any case, degraded on "degraded", and unavailable on
// anything else, a status that is not text included.
TEST_F(FilesGateway, ReadinessFromHealthAndAvailability) {
  install();
  struct Row {
    qv::Json health;
    bool available;
    FilesReadiness want;
  };
  const Row rows[] = {
      {{{"status", "ok"}}, true, FilesReadiness::ready},
      {{{"status", "OK"}}, true, FilesReadiness::ready},
      {{{"status", "ok"}}, false, FilesReadiness::degraded},
      {{{"status", "degraded"}}, true, FilesReadiness::degraded},
      {{{"status", "degraded"}}, false, FilesReadiness::degraded},
      {{{"status", "error"}}, true, FilesReadiness::unavailable},
      {{{"status", "error"}}, false, FilesReadiness::degraded},
      {{{"status", "starting"}}, true, FilesReadiness::unavailable},
      {{{"status", 1}}, true, FilesReadiness::unavailable},
      {qv::Json::object(), true, FilesReadiness::unavailable},  // no status counts as "error"
      {nullptr, false, FilesReadiness::degraded},                // absent health counts as empty
  };
  for (const auto& r : rows) {
    fake->health = r.health;
    fake->available = r.available;
    // The health JSON and the flag go into the failure text, as the rows have no names of their
    // own.
    EXPECT_EQ(gw.is_ready(), r.want) << r.health.dump() << " available=" << r.available;
  }
}

TEST_F(FilesGateway, UploadOutcomes) {
  install();
  // Stored: the provider's reference comes back, the scope is passed through.
  auto r = gw.upload_bytes(std::string("\0bin", 4), "a.bin", "application/octet-stream", "avatars");
  ASSERT_TRUE(r.success);
  EXPECT_FALSE(r.code);
  ASSERT_TRUE(r.file_ref);
  EXPECT_EQ(r.file_ref->id, "f1");
  // Four bytes, so the leading NUL was kept; taken as a C string the data would have been empty.
  EXPECT_EQ(r.file_ref->size, 4);
  EXPECT_EQ(r.file_ref->scope, "platform");
  // The fake does not copy the scope into its reference, so the passed value can be seen here and
  // not in file_ref.
  EXPECT_EQ(fake->last_scope, "avatars");
  EXPECT_EQ(fake->last_data, std::string("\0bin", 4));

  // Healthy but not available: not configured, and the provider is not asked to store.
  fake->available = false;
  // Health is still "ok" here. Such a provider is degraded just like the next case, yet the upload
  // is refused, so availability and not readiness alone decides.
  const int before = fake->uploads;
  r = gw.upload_bytes("x", "a.txt", "text/plain");
  EXPECT_EQ(r.code, FilesErrorCode::files_not_configured);
  EXPECT_EQ(r.message, "Файловый сервис не настроен");
  EXPECT_EQ(fake->uploads, before);

  // Degraded and available: still uploads.
  fake->available = true;
  fake->health = {{"status", "degraded"}};
  EXPECT_TRUE(gw.upload_bytes("x", "a.txt", "text/plain").success);

  // Health check throws: unavailable, logged, nothing raised.
  fake->throw_on_health = true;
  // Capture starts right before the call, so the count below covers this one health check.
  testing::internal::CaptureStderr();
  r = gw.upload_bytes("x", "a.txt", "text/plain");
  EXPECT_EQ(r.code, FilesErrorCode::files_unavailable);
  EXPECT_EQ(count(testing::internal::GetCapturedStderr(), "Files provider health check failed: disk gone"), 1);

  // The provider fails while storing.
  fake->throw_on_health = false;
  fake->throw_on_upload = true;
  testing::internal::CaptureStderr();
  r = gw.upload_bytes("x", "a.txt", "text/plain");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.code, FilesErrorCode::files_internal);
  EXPECT_EQ(r.message, "Ошибка загрузки файла");
  EXPECT_EQ(count(testing::internal::GetCapturedStderr(), "Files upload failed: quota exceeded"), 1);
}

// An object of the wrong type gives the same results as an empty slot, with a log line to tell the
// two apart.
TEST_F(FilesGateway, ObjectThatIsNotFilesPortCountsAsAbsent) {
  registry->register_capability("files", std::make_shared<NotFiles>(), "odd-plugin");
  testing::internal::CaptureStderr();
  EXPECT_EQ(gw.get_provider(), nullptr);
  EXPECT_EQ(gw.is_ready(), FilesReadiness::unavailable);
  EXPECT_EQ(gw.upload_bytes("x", "a", "b").code, FilesErrorCode::files_unavailable);
  // One line for each of the three calls above: the lookup runs anew each time and this message is
  // not throttled.
  EXPECT_EQ(count(testing::internal::GetCapturedStderr(), "Capability files provider is not FilesPort"), 3);
}

// No URL is the answer for an unknown file, a throwing provider and an unavailable one alike; the
// captured log shows the exception's text.
TEST_F(FilesGateway, DeliveryUrl) {
  install();
  EXPECT_EQ(gw.resolve_delivery_url("f1", 60, "thumb"), "https://files.invalid/f1?ttl=60&v=thumb");
  EXPECT_EQ(gw.resolve_delivery_url("missing"), std::nullopt);
  testing::internal::CaptureStderr();
  EXPECT_EQ(gw.resolve_delivery_url("boom"), std::nullopt);
  EXPECT_EQ(count(testing::internal::GetCapturedStderr(), "backend down"), 1);
  fake->available = false;
  EXPECT_EQ(gw.resolve_delivery_url("f1"), std::nullopt);
}

// The timeline is 0 s (warns), 10 s (silent), 301 s (warns again). The result code stays
// files_unavailable whether or not a warning is written.
TEST_F(FilesGateway, NotifyOpsWarnsAtMostOncePerFiveMinutes) {
  const qv::Json ctx = {{"route", "/upload"}, {"user_id", 7}};
  auto fail = [&] {
    return gw.upload_bytes("x", "a", "b", std::nullopt, FilesAbsencePolicy::notify_ops, ctx);
  };
  // The warning names the context's keys but not their values: the route and the number 7 do not
  // appear.
  const std::string warning = "Модуль файлов недоступен (context_keys=[route, user_id])";

  testing::internal::CaptureStderr();
  fail();
  clock->advance(10s);
  fail();
  gw.upload_bytes("x", "a", "b", std::nullopt, FilesAbsencePolicy::fail_user, ctx);  // other policies stay quiet
  // One warning for three failed calls: the second is inside the five minutes and the third uses
  // another policy.
  EXPECT_EQ(count(testing::internal::GetCapturedStderr(), "context_keys="), 1);

  testing::internal::CaptureStderr();
  clock->advance(291s);  // 301 s after the first warning
  EXPECT_EQ(fail().code, FilesErrorCode::files_unavailable);
  const auto out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(out, warning), 1) << out;

  // The throttle belongs to the gateway: a fresh one warns at once.
  qv::FilesGateway other(registry, clock);
  testing::internal::CaptureStderr();
  // This gateway warned a moment ago at 301 s and the clock has not moved, so it stays silent; the
  // one line counted below is the other gateway's. It also shows that URL lookups share the
  // throttle with uploads.
  gw.resolve_delivery_url("f1", std::nullopt, std::nullopt, FilesAbsencePolicy::notify_ops);
  other.resolve_delivery_url("f1", std::nullopt, std::nullopt, FilesAbsencePolicy::notify_ops);
  // No context was passed, so the list of keys is empty.
  EXPECT_EQ(count(testing::internal::GetCapturedStderr(), "(context_keys=[])"), 1);
}

// Without an argument the factory returns the same gateway each time. With a registry slot it
// returns a new gateway per call but fills an empty slot once and reuses that registry.
TEST(FilesGatewayFactory, SharedProcessGatewayAndRegistrySlot) {
  EXPECT_EQ(qv::get_files_gateway(), qv::get_files_gateway());

  std::shared_ptr<qv::CapabilityRegistry> slot;
  const auto a = qv::get_files_gateway(slot);
  ASSERT_TRUE(slot);
  EXPECT_EQ(a->registry(), slot);
  const auto b = qv::get_files_gateway(slot);
  EXPECT_NE(a, b);
  EXPECT_EQ(b->registry(), slot);
  // Registered after both gateways were made; a sees it because it holds the same registry object
  // as the slot.
  slot->register_module("files", std::make_shared<FakeFiles>(), "files-module");
  EXPECT_EQ(a->is_ready(), FilesReadiness::ready);
}
