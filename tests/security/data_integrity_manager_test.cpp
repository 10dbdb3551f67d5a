// Delivery with a guarantee (retries and their pauses on a manual clock, exactly-once replays),
// idempotency records, and the state with its file back end. The database back end and the
// routes are tried against MariaDB in the host tests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "http/runtime.hpp"
#include "kernel/clock.hpp"
#include "security/data_integrity_manager.hpp"
#include "support/log_capture.hpp"
#include "support/run_coroutine.hpp"
#include "support/test_env.hpp"

namespace qv::security {
namespace {

using namespace std::chrono_literals;
using Awaitable = boost::asio::awaitable<Json>;

DeliveryRequest order(Json body = Json{{"id", 1}}) {
  DeliveryRequest r;
  r.service_name = "orders";
  r.method = "POST";
  r.url = "/orders";
  r.body = std::move(body);
  return r;
}

// The error text of a delivery, taken on the io thread: an exception object handed to another
// thread through a future is freed by the io thread in no order the sanitizer can see.
boost::asio::awaitable<std::string> error_of(DeliveryGuaranteeManager& m, DeliveryGuaranteeManager::Handler handler,
                                             DeliveryRequest request) {
  std::string error = "no error";
  try {
    co_await m.execute_with_guarantee(std::move(handler), std::move(request));
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  co_return error;
}

TEST(DeliveryGuarantee, AnAlwaysFailingHandlerIsTriedFourTimesWithDoublingPauses) {
  auto clock = std::make_shared<ManualClock>();
  test::LogCapture log;
  DeliveryGuaranteeManager m(Json::object(), clock);
  http::Runtime rt(http::RuntimeOptions{.io_threads = 1, .worker_threads = 1});
  std::atomic<int> calls{0};
  auto handler = [&]() -> Awaitable {
    if (++calls > 0) throw std::runtime_error("нет связи");
    co_return Json();
  };
  auto done = boost::asio::co_spawn(rt.io_executor(), error_of(m, handler, order()), boost::asio::use_future);
  for (auto pause : {1s, 2s, 4s}) {
    auto left = clock->wait_for_sleeper(10s);
    ASSERT_TRUE(left) << "no pause after attempt " << calls;
    EXPECT_EQ(*left, pause);
    clock->advance(*left);
  }
  EXPECT_EQ(done.get(), std::string("Не удалось обработать запрос после 4 попыток: нет связи"));
  EXPECT_EQ(calls, 4);
  for (int n = 1; n <= 4; ++n)
    EXPECT_TRUE(log.contains("Ошибка при выполнении запроса (попытка " + std::to_string(n) + "/4): нет связи")) << n;
  auto [found, record] = m.idempotency().check_idempotency(IdempotencyManager::generate_idempotency_key(
      Json{{"method", "POST"}, {"url", "/orders"}, {"body", {{"id", 1}}}}));
  ASSERT_TRUE(found);
  EXPECT_EQ(record->status, "failed");
  EXPECT_EQ(record->error, "нет связи");
}

TEST(DeliveryGuarantee, ExactlyOnceReplaysTheFirstResultWithoutTheHandler) {
  auto clock = std::make_shared<ManualClock>();
  DeliveryGuaranteeManager m(Json{{"default_guarantee", "exactly-once"}}, clock);
  int calls = 0;
  auto handler = [&]() -> Awaitable { co_return Json{{"call", ++calls}}; };
  EXPECT_EQ(test::run_here(m.execute_with_guarantee(handler, order())), (Json{{"call", 1}}));
  EXPECT_EQ(test::run_here(m.execute_with_guarantee(handler, order())), (Json{{"call", 1}}));
  EXPECT_EQ(calls, 1);
  // Another body is another request; at-least-once never answers from the record.
  EXPECT_EQ(test::run_here(m.execute_with_guarantee(handler, order(Json{{"id", 2}}))), (Json{{"call", 2}}));
  DeliveryRequest again = order();
  again.guarantee = DeliveryGuarantee::AT_LEAST_ONCE;
  EXPECT_EQ(test::run_here(m.execute_with_guarantee(handler, again)), (Json{{"call", 3}}));
  // Once the record is older than its lifetime, the request runs again.
  EXPECT_EQ(test::run_here(m.execute_with_guarantee(handler, order())), (Json{{"call", 3}}));
  clock->advance(86401s);
  EXPECT_EQ(test::run_here(m.execute_with_guarantee(handler, order())), (Json{{"call", 4}}));
}

TEST(DeliveryGuarantee, AnUnknownGuaranteeFailsConstruction) {
  for (const Json& bad : {Json("twice"), Json("EXACTLY-ONCE"), Json(1)})
    EXPECT_THROW(DataIntegrityManager(Json{{"delivery_guarantee", {{"default_guarantee", bad}}}}), std::invalid_argument)
        << bad;
  try {
    DataIntegrityManager m(Json{{"delivery_guarantee", {{"default_guarantee", "twice"}}}});
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "'twice' is not a valid DeliveryGuarantee");
  }
  EXPECT_NO_THROW(DataIntegrityManager(Json{{"delivery_guarantee", {{"default_guarantee", "exactly-once"}}}}));
}

TEST(Idempotency, KeysRecordsAndTheirLifetime) {
  // The digest of the other runtime's sorted, ASCII-escaped JSON text of body, method and url.
  EXPECT_EQ(IdempotencyManager::generate_idempotency_key(
                Json{{"url", "/orders"}, {"method", "POST"}, {"headers", {{"X", "y"}}},
                     {"body", {{"b", {1, 2.5, nullptr}}, {"a", "заказ"}}}}),
            "afb747a6da6073ccf02772972a2fd41595b31ca1baede15e2119739f0c8daf06");
  EXPECT_EQ(IdempotencyManager::generate_idempotency_key(Json::object()),
            "df095273391771b45d43d342d778f772daa135c8ea27cb219f9e302a7110dda5");

  auto clock = std::make_shared<ManualClock>();
  IdempotencyManager m(Json{{"record_ttl", 100}}, clock);
  m.record_request("k", "r1", "svc", "GET", "/x", Json::object(), nullptr);
  m.update_request_status("k", "processing");
  m.update_request_status("k", "failed", std::nullopt, "boom");
  m.update_request_status("k", "failed", std::nullopt, "boom again");
  m.update_request_status("missing", "completed", Json(1));
  auto [found, record] = m.check_idempotency("k");
  ASSERT_TRUE(found);
  EXPECT_EQ(record->retry_count, 2);
  EXPECT_EQ(record->error, "boom again");
  EXPECT_EQ(record->last_attempt, clock->unix_seconds());
  clock->advance(60s);
  m.record_request("young", "r2", "svc", "GET", "/y", Json::object(), nullptr);
  clock->advance(41s);
  EXPECT_EQ(m.cleanup(), 1u);
  EXPECT_FALSE(m.check_idempotency("k").first);
  EXPECT_TRUE(m.check_idempotency("young").first);
  clock->advance(100s);
  EXPECT_FALSE(m.check_idempotency("young").first);  // an expired record is dropped when asked
  EXPECT_EQ(m.size(), 0u);
}

TEST(StatePersistence, TheFileBackEndMakesItsFolderAndMergesOnLoad) {
  test::TempDir dir;
  const std::string path = dir.file("nested/deeper/state.json");
  const Json config{{"backend", "file"}, {"file_path", path}};
  {
    DataIntegrityManager m(Json{{"state_persistence", config}});
    m.state().set_state("ключ", "значение");
    m.save_checkpoint("backup", 42);
  }
  EXPECT_EQ(test::read_file(path), "{\n  \"ключ\": \"значение\",\n  \"checkpoint:backup\": 42\n}");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  test::LogCapture log;
  StatePersistence later(config);
  later.set_state("checkpoint:backup", 1);
  later.set_state("only in memory", true);
  later.load_state();
  EXPECT_TRUE(log.contains("Загружено 2 записей состояния"));
  EXPECT_EQ(later.get_state("checkpoint:backup"), 42);  // the stored value wins
  EXPECT_EQ(later.get_state("only in memory"), true);
  EXPECT_EQ(later.get_state("ключ"), "значение");
  EXPECT_EQ(later.get_state("absent", "default"), "default");
  EXPECT_EQ(later.backend(), "file");

  test::write_file(path, "{broken");
  StatePersistence broken(config);
  broken.load_state();
  EXPECT_TRUE(log.contains("Не удалось загрузить состояние из файла: "));
  EXPECT_EQ(broken.size(), 0u);
}

TEST(StatePersistence, KeysAndValuesTheStoreCannotKeepAreRefused) {
  test::TempDir dir;
  const Json file_config{{"backend", "file"}, {"file_path", dir.file("s.json")}};
  DataIntegrityManager m(Json{{"state_persistence", file_config}});
  auto& state = m.state();
  std::string cyrillic;
  for (int i = 0; i < 255; ++i) cyrillic += "я";
  EXPECT_NO_THROW(state.set_state(cyrillic, 1));  // 255 characters, 510 bytes
  Json deep = Json::array();
  for (std::size_t i = 1; i < kMaxStateValueDepth; ++i) deep = Json::array({deep});
  EXPECT_NO_THROW(state.set_state("deep", deep));
  struct Case {
    std::string key;
    Json value;
    const char* error;
  };
  const Case cases[] = {
      {std::string(256, 'k'), 1, "Ключ состояния длиннее 255 символов"},
      {"checkpoint:" + std::string(245, 'c'), 1, "Ключ состояния длиннее 255 символов"},
      {"\xC3\x28", 1, "Ключ состояния не является текстом UTF-8"},
      {"deeper", Json::array({deep}), "Значение состояния вложено глубже 511 уровней"},
      {"big", std::string(kMaxStateValueBytes, 'x'), "Значение состояния больше 8 МиБ"},
  };
  for (const auto& c : cases) {
    try {
      if (c.key.rfind("checkpoint:", 0) == 0) m.save_checkpoint(c.key.substr(11), c.value);
      else state.set_state(c.key, c.value);
      ADD_FAILURE() << c.error;
    } catch (const StateEntryError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  EXPECT_EQ(state.size(), 2u);
  EXPECT_NO_THROW(state.save_state_checked());
  // The deepest value let in sits one level deeper in the file, and the file still reads back.
  StatePersistence later(file_config);
  later.load_state();
  EXPECT_EQ(later.get_state("deep"), deep);
  EXPECT_EQ(later.get_state(cyrillic), 1);
}

TEST(DataIntegrity, StatisticsAndTheStartAndStopLines) {
  test::TempDir dir;
  test::LogCapture log;
  DataIntegrityManager m(Json{{"state_persistence", {{"backend", "file"}, {"file_path", dir.file("s.json")}}}});
  m.state().set_state("a", 1);
  EXPECT_EQ(m.get_stats(),
            (Json{{"delivery_guarantee", {{"default_guarantee", "at-least-once"}, {"pending_requests", 0}}},
                  {"state_persistence", {{"backend", "file"}, {"state_keys_count", 1}}},
                  {"idempotency", {{"processed_requests", 0}}}}));
  http::Runtime rt(http::RuntimeOptions{.io_threads = 1, .worker_threads = 1});
  m.start(rt.io_executor());
  m.stop();
  for (const char* line : {"IdempotencyManager запущен", "DeliveryGuaranteeManager запущен", "StatePersistence запущен",
                           "DataIntegrityManager запущен", "IdempotencyManager остановлен",
                           "DeliveryGuaranteeManager остановлен", "StatePersistence остановлен",
                           "DataIntegrityManager остановлен"})
    EXPECT_TRUE(log.contains(line)) << line;
  EXPECT_EQ(Json::parse(test::read_file(dir.file("s.json"))), (Json{{"a", 1}}));  // saved once more
}

}  // namespace
}  // namespace qv::security
