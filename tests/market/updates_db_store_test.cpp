// The update jobs' store on a scratch MariaDB: records round-trip with times to the second, bad
// stored values read as their defaults, an upsert keeps one row, and a database that is not
// there gives warnings and empty reads until it is, when the tables are made.
#include "market/updates_db_store.hpp"

#include <gtest/gtest.h>

#include "db/database_manager.hpp"
#include "db/orm_session.hpp"
#include "db/schema_test_db.hpp"
#include "support/log_capture.hpp"

namespace qv::market {
namespace {

// A running job whose three times are written in three ways: with a fraction, with an offset of
// two hours, and with Z. The Cyrillic and accented texts show whether the character set holds on
// the way in and out. finished_at, error and details are left unset for the tests to fill or to
// find empty.
UpdateJobRecord sample_record(const std::string& id) {
  UpdateJobRecord r;
  r.id = id;
  r.operation = "install";
  r.artifact_id = "seo";
  r.artifact_type = "plugin";
  r.target_version = "1.2.0";
  r.status = "running";
  r.message = "Запуск пайплайна обновления";
  r.requested_by = 3;
  r.payload = {{"channel", "stable"}, {"note", "ünïcode"}};
  r.progress_percent = 5;
  r.created_at = "2026-03-04T05:06:07.250000+00:00";
  r.updated_at = "2026-03-04T07:06:08+02:00";
  r.started_at = "2026-03-04T05:06:09Z";
  return r;
}

// Gives each test a scratch database with an engine and a store over it. Members are destroyed in
// reverse order, so the store and this engine pointer go before the database they use; keep db_
// first.
class UpdatesDbStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    db_ = std::make_unique<test::ScratchDatabase>("updates");
    engine_ = db::OrmEngine::from_section(db_->section());
    store_ = std::make_unique<UpdatesDbStore>(engine_);
  }
  std::unique_ptr<test::ScratchDatabase> db_;
  std::shared_ptr<db::OrmEngine> engine_;
  std::unique_ptr<UpdatesDbStore> store_;
};

TEST_F(UpdatesDbStoreTest, ARecordRoundTripsWithTimesToTheSecondWithoutOffset) {
  UpdateJobRecord r = sample_record("upd-000000000001");
  store_->upsert_job(r);
  r.status = "completed";
  r.progress_percent = 100;
  // A text that is not a time must not stop the write: the column ends up null, as the comparison
  // below shows.
  r.finished_at = "not a time";
  store_->upsert_job(r);
  // Both upserts used the same id, so the second has to change the row made by the first and not
  // add another.
  EXPECT_EQ(db_->rows("SELECT COUNT(*) AS n FROM update_jobs").at(0)["n"], 1);
  EXPECT_EQ(db_->rows("SELECT payload_json FROM update_jobs").at(0)["payload_json"],
            R"({"channel":"stable","note":"ünïcode"})");

  auto back = store_->fetch_job("upd-000000000001");
  ASSERT_TRUE(back.has_value());
  // Times come back in UTC without an offset: 05:06:07.25 loses its fraction, and 07:06:08+02:00
  // becomes 05:06:08. Code that reads them must take them as UTC, since nothing in the text says
  // so.
  EXPECT_EQ(back->to_json(), Json({{"id", "upd-000000000001"},
                                   {"operation", "install"},
                                   {"artifact_id", "seo"},
                                   {"artifact_type", "plugin"},
                                   {"target_version", "1.2.0"},
                                   {"status", "completed"},
                                   {"message", "Запуск пайплайна обновления"},
                                   {"requested_by", 3},
                                   {"payload", {{"channel", "stable"}, {"note", "ünïcode"}}},
                                   {"progress_percent", 100},
                                   {"created_at", "2026-03-04T05:06:07"},
                                   {"updated_at", "2026-03-04T05:06:08"},
                                   {"started_at", "2026-03-04T05:06:09"},
                                   {"finished_at", nullptr},
                                   {"error", nullptr},
                                   {"details", Json::object()}}));
  EXPECT_FALSE(store_->fetch_job("upd-missing").has_value());
}

TEST_F(UpdatesDbStoreTest, ListsNewestFirstAndReadsBadColumnsAsDefaults) {
  // Job 0 gets 1 March, job 1 gets 2 March and job 2 gets 3 March, so newest first means 2, 1, 0.
  for (int i = 0; i < 3; ++i) {
    auto r = sample_record("upd-00000000000" + std::to_string(i));
    r.created_at = "2026-03-0" + std::to_string(i + 1) + "T00:00:00+00:00";
    store_->upsert_job(r);
  }
  // Spoilt straight in SQL, in two ways: the payload does not parse, while the details parse but
  // are an array and not an object. Both must read as an empty object.
  db_->sql("UPDATE update_jobs SET payload_json = '{broken', details_json = '[1]' WHERE job_id = 'upd-000000000000'");
  auto jobs = store_->fetch_jobs(2);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].id, "upd-000000000002");
  EXPECT_EQ(jobs[1].id, "upd-000000000001");
  // Job 0 is the oldest and fell outside the limit of 2, so it is fetched by id.
  auto broken = store_->fetch_job("upd-000000000000");
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ(broken->payload, Json::object());
  EXPECT_EQ(broken->details, Json::object());

  // A row with null progress and times (not something upsert writes).
  auto row = update_job_from_row({{"job_id", "j"}, {"progress_percent", nullptr}, {"created_at", nullptr},
                                  {"payload_json", nullptr}});
  EXPECT_EQ(row.progress_percent, 0);
  EXPECT_EQ(row.payload, Json::object());
  // started_at is not in the row at all, and a column that is absent reads like one that is null.
  EXPECT_FALSE(row.started_at.has_value());
}

TEST_F(UpdatesDbStoreTest, ArtifactEventsAndAbandonedJobs) {
  store_->add_installed_artifact("seo", "plugin", "1.2.0", "upd-a", {{"operation", "install"}, {"details", {{"mode", "dry_run"}}}});
  // An unknown earlier version is stored as an empty text, while a missing user is stored as null;
  // the checks below keep the two apart.
  store_->add_rollback_point("seo", "plugin", "", "1.1.0", "manual rollback", std::nullopt, "upd-b", {{"details", Json::object()}});
  auto art = db_->rows("SELECT artifact_id, version, source_job_id, metadata_json, installed_at FROM installed_artifacts");
  ASSERT_EQ(art.size(), 1u);
  EXPECT_EQ(art[0]["source_job_id"], "upd-a");
  EXPECT_FALSE(art[0]["installed_at"].is_null());
  auto rb = db_->rows("SELECT from_version, to_version, reason, created_by FROM rollback_points");
  ASSERT_EQ(rb.size(), 1u);
  EXPECT_EQ(rb[0]["from_version"], "");
  EXPECT_TRUE(rb[0]["created_by"].is_null());

  auto queued = sample_record("upd-q");
  queued.status = "queued";
  auto done = sample_record("upd-d");
  done.status = "completed";
  store_->upsert_job(queued);
  store_->upsert_job(sample_record("upd-r"));
  store_->upsert_job(done);
  // Queued and running jobs both count as abandoned, which gives 2; the completed one is left
  // alone. The text handed in becomes the job's error, and finished_at is set although the record
  // had none.
  EXPECT_EQ(store_->fail_abandoned_jobs("gone"), 2);
  auto r = store_->fetch_job("upd-r");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "failed");
  EXPECT_EQ(r->error, "gone");
  EXPECT_TRUE(r->finished_at.has_value());
  EXPECT_EQ(store_->fetch_job("upd-d")->status, "completed");
}

// A plain TEST, because the fixture would create the database before the store could be tried
// without it.
TEST(UpdatesDbStoreOffline, WarnsAndReadsNothingUntilTheDatabaseIsThereThenMakesTheTables) {
  QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
  // The process id keeps runs side by side on one server from using the same database. The drop
  // below clears what an earlier run with the same id may have left.
  const std::string name = "qv_updates_late_" + std::to_string(::getpid());
  db::DatabaseManager admin(test::mysql_server_section());
  admin.get_driver()->execute("DROP DATABASE IF EXISTS `" + name + "`");
  // The engine names a database that does not exist yet, while admin connects without naming one
  // and so can create it later.
  auto engine = db::OrmEngine::from_section(test::mysql_server_section(name));
  UpdatesDbStore store(engine);
  {
    // The store must not throw here: a write is lost with a warning, a single read gives nothing
    // and a list comes back empty.
    test::LogCapture log;
    store.upsert_job(sample_record("upd-x"));
    EXPECT_FALSE(store.fetch_job("upd-x").has_value());
    EXPECT_TRUE(store.fetch_jobs().empty());
    EXPECT_FALSE(store.schema_ready());
    EXPECT_TRUE(log.contains("Failed to ensure updates schema: ")) << log.text();
    EXPECT_TRUE(log.contains("Failed to persist update job: "));
    EXPECT_TRUE(log.contains("Failed to load update jobs: "));
  }
  // The server's default character set: the tables bring their own.
  admin.get_driver()->execute("CREATE DATABASE `" + name + "` CHARACTER SET latin1");
  // The same store object is used again. Its failed first try must not be remembered as final, so
  // this call makes the tables and then writes the row.
  store.upsert_job(sample_record("upd-x"));
  EXPECT_TRUE(store.schema_ready());
  auto back = store.fetch_job("upd-x");
  ASSERT_TRUE(back.has_value());
  // latin1 has no Cyrillic letters, so the text comes back whole only if the tables did not take
  // the database's character set.
  EXPECT_EQ(back->message, "Запуск пайплайна обновления");
  admin.get_driver()->execute("DROP DATABASE IF EXISTS `" + name + "`");
}

}  // namespace
}  // namespace qv::market
