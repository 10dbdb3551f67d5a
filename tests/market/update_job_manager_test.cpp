// The update job manager on a scratch MariaDB and an io-thread runtime: the queued reply, what
// completed and failed jobs leave in memory, in their rows and in the artifact events, the
// market counters, the store switched off, rows a previous process left running, and jobs at once.
#include "market/update_job_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "db/orm_session.hpp"
#include "db/schema_test_db.hpp"
#include "http/runtime.hpp"
#include "kernel/digest.hpp"
#include "market/in_process_pipeline.hpp"
#include "market/updates_db_store.hpp"
#include "monitoring/metrics_collector.hpp"
#include "support/artifact_downloads.hpp"
#include "support/fake_update_agent.hpp"
#include "support/tar_gz_builder.hpp"
#include "support/test_env.hpp"

namespace qv::market {
namespace {

using namespace std::chrono_literals;

// The artifact and the user are fixed, so tests differ only in operation and payload; the expected
// "seo", "1.2.0" and created_by 7 come from here.
UpdateJobCommand command(std::string operation, Json payload = Json::object()) {
  return {std::move(operation), "seo", "plugin", "1.2.0", 7, std::move(payload)};
}

// The "market" entry is what makes a job count in the market counters; the same operation without
// it leaves them alone.
Json market_payload() { return {{"channel", "stable"}, {"market", {{"source", "catalog"}}}}; }

// Managers made in one test share the engine and the metrics. A second manager therefore sees the
// rows and counter values the first one left, but not its jobs in memory, which is how tests tell
// stored state from live state.
class UpdateJobManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    db_ = std::make_unique<test::ScratchDatabase>("updjobs");
    engine_ = db::OrmEngine::from_section(db_->section());
    metrics_ = std::make_shared<monitoring::MetricsCollector>();
    metrics_->ensure_market_metrics();
  }
  std::shared_ptr<UpdateJobManager> manager(std::string mode = "dry_run", Json config = Json::object(),
                                            bool store = true, InProcessPipeline pipeline = nullptr) {
    UpdateJobManagerOptions o;
    o.mode = std::move(mode);
    o.executor_config = std::move(config);
    o.use_db_store = store;
    o.engine = engine_;
    o.metrics = metrics_;
    o.in_process_pipeline = std::move(pipeline);
    return UpdateJobManager::create(std::move(o));
  }
  // The record once the job has finished (its task has ended, so every write is in).
  UpdateJobRecord finished(UpdateJobManager& m, const std::string& id) {
    // A finished record from get_job is not enough, since the listing may still show the job as
    // live and unfinished. Both have to agree before the record is returned, otherwise a test
    // could query rows that are not yet written.
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      auto r = m.get_job(id);
      bool running = false;
      for (const auto& live : m.list_jobs()) running = running || (live.id == id && !live.finished());
      if (r && r->finished() && !running) return *r;
      std::this_thread::sleep_for(5ms);
    }
    // A job that hangs fails the test after 30 seconds, and the empty record returned makes the
    // caller's own checks fail too.
    ADD_FAILURE() << "job " << id << " did not finish";
    return {};
  }
  // Returns -1 for a counter that is not in the output, so an expected 0.0 also proves that the
  // counter is registered.
  double counter(const char* name) {
    // The value as /metrics shows it.
    std::string text = metrics_->get_metrics_prometheus();
    // The newline searched for before the name and the blank after it tie the match to a whole
    // sample line. Comment lines and longer names with the same beginning do not match.
    std::string key = std::string("quillvane_custom_") + name + " ";
    auto at = text.find("\n" + key);
    return at == std::string::npos ? -1 : std::stod(text.substr(at + 1 + key.size()));
  }

  // Members are destroyed in reverse order, so the runtime goes first, while the engine and the
  // database its jobs write to still exist. Keep `rt_` last.
  std::unique_ptr<test::ScratchDatabase> db_;
  std::shared_ptr<db::OrmEngine> engine_;
  std::shared_ptr<monitoring::MetricsCollector> metrics_;
  http::Runtime rt_{http::RuntimeOptions{2, 2}};
};

TEST_F(UpdateJobManagerTest, ADryRunInstallIsQueuedThenCompletesWithItsArtifactRow) {
  auto m = manager();
  // The returned record is a snapshot from the moment of queuing; it does not follow the job,
  // whose progress has to be asked for by id.
  auto queued = m->create_job(command("install", {{"channel", "beta"}}), rt_);
  Json q = queued.to_json();
  EXPECT_EQ(q["status"], "queued");
  EXPECT_EQ(q["progress_percent"], 0);
  EXPECT_EQ(q["message"], "Задача поставлена в очередь");
  EXPECT_FALSE(q.contains("details"));
  // The prefix "upd-" and twelve more characters.
  EXPECT_EQ(queued.id.size(), 16u);
  EXPECT_EQ(queued.id.rfind("upd-", 0), 0u);
  EXPECT_NE(queued.created_at.find("+00:00"), std::string::npos);

  auto done = finished(*m, queued.id);
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.progress_percent, 100);
  EXPECT_EQ(done.message, "Dry-run завершен: install plugin:seo@1.2.0");
  EXPECT_EQ(done.details, Json({{"mode", "dry_run"}}));
  EXPECT_TRUE(done.started_at && done.finished_at);

  auto rows = db_->rows("SELECT artifact_id, version, source_job_id, metadata_json FROM installed_artifacts");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["source_job_id"], queued.id);
  // The stored metadata joins three sources: the operation of the command, the channel of its
  // payload and the details the executor returned.
  EXPECT_EQ(Json::parse(rows[0]["metadata_json"].get<std::string>()),
            Json({{"operation", "install"}, {"channel", "beta"}, {"details", {{"mode", "dry_run"}}}}));
  auto row = db_->rows("SELECT status, progress_percent FROM update_jobs WHERE job_id = %s", {queued.id});
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0]["status"], "completed");
  // A job an earlier listing read back from its row is found again by id.
  auto fresh = manager();
  // This manager never ran the job, so the answer can only come from the database row.
  EXPECT_EQ(fresh->get_job(queued.id)->status, "completed");
}

TEST_F(UpdateJobManagerTest, RollbacksLeaveARollbackPointOrGoToTheAgent) {
  auto m = manager();
  // An empty reason is replaced by "manual rollback" in the stored point, as checked below.
  auto id = m->create_job(command("rollback", {{"mode", "dry-run"}, {"reason", ""}, {"confirm_rollback", true}}), rt_).id;
  EXPECT_EQ(finished(*m, id).status, "completed");
  auto points = db_->rows("SELECT from_version, to_version, reason, created_by, source_job_id FROM rollback_points");
  ASSERT_EQ(points.size(), 1u);
  // No earlier version is on record in this scratch database, so the point is still written, with
  // an empty text as its origin.
  EXPECT_EQ(points[0]["from_version"], "");
  EXPECT_EQ(points[0]["to_version"], "1.2.0");
  EXPECT_EQ(points[0]["reason"], "manual rollback");
  EXPECT_EQ(points[0]["created_by"], 7);
  EXPECT_EQ(points[0]["source_job_id"], id);

  test::TempDir dir;
  test::FakeUpdateAgent agent(dir.file("agent.sock"));
  agent.set_job_replies({test::FakeUpdateAgent::job_state("failed", "snapshot missing")});
  auto am = manager("agent", {{"agent_socket", agent.socket_path()}, {"agent_poll_interval_seconds", 0.01}});
  Json payload = {{"reason", "bad release of the plugin"}, {"confirm_rollback", true}};
  auto failed = finished(*am, am->create_job(command("rollback", payload), rt_).id);
  auto seen = agent.seen();
  // The first request is the health check and the second the submit, so the body of interest is at
  // index 1.
  ASSERT_GE(seen.size(), 2u);
  Json sent = Json::parse(seen[1].body);
  EXPECT_EQ(sent["operation"], "rollback");
  // The payload goes to the agent whole, including the confirmation flag.
  EXPECT_EQ(sent["payload"], payload);
  // A failure keeps the progress of the last step, with the message as error.
  EXPECT_EQ(failed.status, "failed");
  // The agent executor's last step is 95 percent. Only a completed job is raised to 100.
  EXPECT_EQ(failed.progress_percent, 95);
  EXPECT_EQ(failed.message, "snapshot missing");
  EXPECT_EQ(failed.error, "snapshot missing");
  // No details: none on the live record, an empty map once a listing has read the row back.
  EXPECT_EQ(failed.details.value_or(Json::object()), Json::object());
  // Still the one point from the dry run: a rollback that failed leaves none.
  EXPECT_EQ(db_->rows("SELECT COUNT(*) AS n FROM rollback_points").at(0)["n"], 1);
}

TEST_F(UpdateJobManagerTest, AThrowingPipelineFailsAtFivePercentAndMarketJobsAreCounted) {
  // An exception from the pipeline ends as a failed job. Since no step was reported, progress
  // stays at 5. The message is a general sentence and the exception text goes into the error,
  // unlike a failure returned as a result, where both are the same.
  auto m = manager("in_process", Json::object(), true,
                   [](const Json&, const Json&) -> Json { throw std::runtime_error("Artifact download failed with HTTP 503"); });
  auto failed = finished(*m, m->create_job(command("install", market_payload()), rt_).id);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.progress_percent, 5);
  EXPECT_EQ(failed.message, "Ошибка выполнения операции обновления");
  EXPECT_EQ(failed.error, "Artifact download failed with HTTP 503");
  EXPECT_EQ(counter("market_install_failed_total"), 1.0);
  EXPECT_EQ(counter("market_install_success_total"), 0.0);

  // An updates job counts nothing; a market job counts its success on completion.
  auto dry = manager();
  // This manager reports to the same metrics object, so its jobs add to the values already checked
  // above.
  finished(*dry, dry->create_job(command("install"), rt_).id);
  EXPECT_EQ(counter("market_install_success_total"), 0.0);
  // An update that carries the market entry is counted under the install success counter too.
  finished(*dry, dry->create_job(command("update", market_payload()), rt_).id);
  EXPECT_EQ(counter("market_install_success_total"), 1.0);
  EXPECT_EQ(counter("market_install_failed_total"), 1.0);
  // The failing side of the same rule: this job fails as well, but without the market entry the
  // failed counter stays at 1.
  finished(*m, m->create_job(command("install"), rt_).id);
  EXPECT_EQ(counter("market_install_failed_total"), 1.0);
}

TEST_F(UpdateJobManagerTest, WithTheStoreOffNothingIsWritten) {
  auto m = manager("dry_run", Json::object(), false);
  EXPECT_FALSE(m->use_db_store());
  auto a = m->create_job(command("install"), rt_).id;
  auto b = m->create_job(command("rollback"), rt_).id;
  finished(*m, a);
  finished(*m, b);
  // The listing has to come from memory alone, and both finished jobs are still in it.
  EXPECT_EQ(m->list_jobs().size(), 2u);
  // Not even the tables are created, so switching the store off leaves the schema untouched as
  // well.
  EXPECT_TRUE(db_->rows("SHOW TABLES").empty());
}

TEST_F(UpdateJobManagerTest, RowsLeftRunningByAnEarlierProcessFailWhenTheManagerIsMade) {
  UpdatesDbStore store(engine_);
  UpdateJobRecord r;
  r.id = "upd-abandoned001";
  r.operation = "install";
  r.status = "running";
  r.progress_percent = 45;
  r.created_at = r.updated_at = "2026-01-01T00:00:00+00:00";
  // The row has to exist before the manager is made, because abandoned jobs are dealt with during
  // its creation. No executor runs for this job; only its record changes.
  store.upsert_job(r);
  auto m = manager();
  auto back = m->get_job(r.id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, "failed");
  EXPECT_EQ(back->message, "Задача прервана перезапуском процесса");
  EXPECT_EQ(back->error, "Задача прервана перезапуском процесса");
  // The progress reached before the interruption is kept, as with other failures.
  EXPECT_EQ(back->progress_percent, 45);
}

// Holds a job open inside its pipeline, changes its row behind the manager's back and checks that
// both the listing and the lookup by id still answer from memory.
TEST_F(UpdateJobManagerTest, ARunningJobsLiveRecordWinsOverItsRowInListings) {
  std::promise<void> release;
  // A shared future can be copied into the lambda, and the pipeline's function object has to be
  // copyable; a plain future could not be captured this way.
  auto gate = release.get_future().share();
  auto m = manager("in_process", Json::object(), true, [gate](const Json&, const Json&) -> Json {
    gate.wait();
    return {{"success", true}, {"final_message", "ok"}, {"steps", Json::array()}, {"details", Json::object()}};
  });
  auto id = m->create_job(command("install"), rt_).id;
  // The live status changes first and the row follows separately, so each is awaited on its own.
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       m->get_job(id)->status != "running" && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(5ms);
  // Written while the job still runs: the row says something the job has not done.
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    // Without this wait the manager's own "running" write could arrive after the UPDATE and undo
    // it, and the test would pass without a conflicting row.
    if (!db_->rows("SELECT 1 FROM update_jobs WHERE job_id = %s AND status = 'running'", {id}).empty()) break;
    std::this_thread::sleep_for(5ms);
  }
  db_->sql("UPDATE update_jobs SET status = 'completed' WHERE job_id = %s", {id});
  auto listed = m->list_jobs();
  // One entry, not two: the live record and its row are merged by id.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].status, "running");
  EXPECT_EQ(m->get_job(id)->status, "running");
  // Lets the pipeline return. The job then has to finish normally, whatever its row said in
  // between.
  release.set_value();
  EXPECT_EQ(finished(*m, id).message, "ok");
}

// Jobs at once: many dry runs from several threads; in-process jobs wait for each other.
TEST_F(UpdateJobManagerTest, ConcurrentFiftyDryRunJobsComplete) {
  auto m = manager();
  // Sized in advance so that each thread writes only its own ten slots and no lock is needed:
  // thread 4 fills 40 to 49.
  std::vector<std::string> ids(50);
  std::vector<std::thread> threads;
  for (int t = 0; t < 5; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) ids[t * 10 + i] = m->create_job(command("install"), rt_).id;
    });
  // All ids have to be in place before they are read.
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(finished(*m, id).status, "completed");
  EXPECT_EQ(db_->rows("SELECT COUNT(*) AS n FROM update_jobs WHERE status = 'completed'").at(0)["n"], 50);
  // One row per job although artifact and version are the same fifty times: rows are added, not
  // replaced.
  EXPECT_EQ(db_->rows("SELECT COUNT(*) AS n FROM installed_artifacts").at(0)["n"], 50);
}

TEST_F(UpdateJobManagerTest, ConcurrentInProcessJobsRunOneAtATime) {
  // Captured by reference by the pipeline, so both jobs must have finished before the test
  // returns.
  std::atomic<int> active{0}, most{0}, runs{0};
  auto m = manager("in_process", Json::object(), false, [&](const Json& job, const Json&) -> Json {
    // The count includes this job, so two overlapping runs would see 2, and `most` would keep it.
    int now = ++active;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(30ms);  // long enough for the other job to try
    ++runs;
    --active;
    return {{"success", true},
            {"final_message", "staged " + job["target_version"].get<std::string>()},
            {"steps", {{{"message", "Артефакт загружен"}, {"progress_percent", 40}}}},
            {"details", {{"mode", "in_process"}}}};
  });
  auto a = m->create_job(command("install"), rt_).id;
  auto b = m->create_job(command("install"), rt_).id;
  EXPECT_EQ(finished(*m, a).status, "completed");
  EXPECT_EQ(finished(*m, b).message, "staged 1.2.0");
  // Both jobs ran, so the maximum of 1 comes from waiting, not from one of them being dropped.
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(most.load(), 1);
}

// Runs the built-in pipeline, with no replacement passed in, against a local download server and
// directories under a temporary root.
TEST_F(UpdateJobManagerTest, InProcessJobsOfOneVersionBothStageAndARollbackFailsWithoutUrl) {
  test::TempDir dir;
  test::ArtifactDownloads downloads;
  // The files sit in a top folder named after the release. The installed path checked below has no
  // such folder: VERSION ends up directly in releases/seo/1.2.0.
  const std::string body = test::TarGzBuilder().dir("seo-1.2.0/").file("seo-1.2.0/VERSION", "1.2.0").build();
  downloads.put("/downloads/seo-1.2.0.tar.gz", body);
  const Json config = {{"in_process_state_dir", dir.file("state")},
                       {"in_process_install_root", dir.file("opt")},
                       {"in_process_download_timeout_seconds", 30.0}};
  auto m = manager("in_process", config);
  // The checksum is computed from the very bytes served, so it matches whatever the archive
  // builder produces.
  Json payload = {{"channel", "stable"},
                  {"download_url", downloads.url("/downloads/seo-1.2.0.tar.gz")},
                  {"metadata", {{"checksum_sha256", sha256_hex(body)}}}};
  // The second job targets a version the first has already staged or is about to. It must complete
  // as well, so an existing release directory is no error.
  auto a = m->create_job(command("install", payload), rt_).id;
  auto b = m->create_job(command("install", payload), rt_).id;
  for (const auto& id : {a, b}) {
    auto done = finished(*m, id);
    EXPECT_EQ(done.status, "completed") << done.error.value_or("");
    EXPECT_EQ(done.message, "In-process pipeline завершен: staged deployment готов");
    EXPECT_EQ(done.details.value_or(Json())["mode"], "in_process");
  }
  EXPECT_EQ(test::read_file(dir.file("opt/releases/seo/1.2.0/VERSION")), "1.2.0");
  // One download per job: the second does not reuse the first one's archive.
  EXPECT_EQ(downloads.requests().size(), 2u);

  // A rollback in this mode goes through the same pipeline and needs a download URL too. It is
  // refused as a returned result, so message and error are equal, and the progress is that of the
  // reported step, 15.
  auto rollback = finished(*m, m->create_job(command("rollback", {{"reason", "broken"}, {"confirm_rollback", true}}), rt_).id);
  EXPECT_EQ(rollback.status, "failed");
  EXPECT_EQ(rollback.message, "In-process режим требует download_url в payload");
  EXPECT_EQ(rollback.error, rollback.message);
  EXPECT_EQ(rollback.progress_percent, 15);
  // Checked first, so that the empty result below means no row was written and not that the table
  // is missing.
  EXPECT_EQ(db_->rows("SHOW TABLES LIKE 'rollback_points'").size(), 1u);
  EXPECT_TRUE(db_->rows("SELECT 1 FROM rollback_points").empty());
}

}  // namespace
}  // namespace qv::market
