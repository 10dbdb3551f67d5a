/*
 * Runs the whole update pipeline against a local TLS server and temporary directories, and checks
 * the returned JSON, the reported progress and what is left on disk. The fixture serves an
 * archive, builds the matching job and config, and calls the pipeline with a manual clock. The
 * order under test is input checks, signature, download, checksum, staging, switching `current`,
 * then the restart marker. Failure tests compare directory snapshots to show that a job stopped at
 * one of these steps leaves nothing behind or puts the former state back.
 */
#include "market/in_process_pipeline.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "kernel/ascii_text.hpp"
#include "kernel/clock.hpp"
#include "kernel/digest.hpp"
#include "market/release_signature.hpp"
#include "market/release_signing_keys.hpp"
#include "support/artifact_downloads.hpp"
#include "support/tar_gz_builder.hpp"
#include "support/test_certs.hpp"
#include "support/test_env.hpp"

using namespace qv;
using namespace qv::market;
using qv::test::TarGzBuilder;
namespace fs = std::filesystem;

namespace {

// Keeps the temporary directory together with the paths into it, so the certificate files last as
// long as their names are in use.
struct Certs {
  qv::test::TempDir dir;
  qv::test::TestCertificates files;
};

// Creates the certificates on the first call and shares them between tests, since the static holds
// them until the program ends. Server and client must use the same set, or the client would not
// trust the server.
const qv::test::TestCertificates& certs() {
  static std::unique_ptr<Certs> c = [] {
    auto c = std::make_unique<Certs>();
    c->files = qv::test::make_test_certificates(c->dir.path());
    return c;
  }();
  return c->files;
}

std::shared_ptr<qv::test::fasio::ssl::context> server_tls() {
  auto ctx = std::make_shared<qv::test::fasio::ssl::context>(qv::test::fasio::ssl::context::tls_server);
  ctx->use_certificate_chain_file(certs().server_cert);
  ctx->use_private_key_file(certs().server_key, qv::test::fasio::ssl::context::pem);
  return ctx;
}

// Everything below `root`: relative path -> "dir", "file:<content>" or "link:<target>".
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  // A missing root gives an empty map, so comparing with an empty map accepts both a missing and
  // an empty directory.
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    // symlink_status looks at the link itself. The iterator does not follow directory links
    // either, so `current` is one "link:" entry and the release behind it is not listed twice.
    auto st = it->symlink_status().type();
    if (st == fs::file_type::symlink) out[rel] = "link:" + fs::read_symlink(it->path()).string();
    else if (st == fs::file_type::directory) out[rel] = "dir";
    else out[rel] = "file:" + qv::test::read_file(it->path().string());
  }
  return out;
}

// One top directory holds everything, and the version is written into both files, so a snapshot
// tells which release is in place.
std::string release_archive(const std::string& top, const std::string& version) {
  return TarGzBuilder()
      .dir(top + "/")
      .dir(top + "/bin/")
      .file(top + "/bin/quillvane", "binary " + version, 0755)
      .file(top + "/VERSION", version)
      .build();
}

// GoogleTest builds a new fixture for each test, so directories, server and clock start fresh. The
// state and install directories are only named here, not created, which lets a test check that a
// refused job made neither.
class InProcessPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure inside a helper returns only from that helper; the macro is what ends SetUp
    // as well.
    ASSERT_NO_FATAL_FAILURE(certs());
    downloads = std::make_unique<qv::test::ArtifactDownloads>(server_tls());
    options.ca_file = certs().ca;
    options.clock = clock;
  }

  // `apply` allows the switch of `current`, and `restart` asks for the marker after it. Tests turn
  // them off to stop the pipeline at an earlier stage.
  Json config(bool apply = true, bool restart = true) const {
    return {{"in_process_state_dir", state()},
            {"in_process_install_root", root()},
            {"in_process_apply_changes", apply},
            {"in_process_request_restart", restart},
            {"in_process_download_timeout_seconds", 30.0}};
  }
  // A job for `file` (served at /downloads/<file>) with its checksum in the metadata.
  Json job(const std::string& version, const std::string& file, const std::string& body,
           const std::string& type = "core", const std::string& id = "quillvane") {
    // Serves the body that the checksum is computed from, so the returned job is consistent. Tests
    // that need a mismatch edit the JSON afterwards.
    downloads->put("/downloads/" + file, body);
    return {{"operation", "core_update"},
            {"artifact_id", id},
            {"artifact_type", type},
            {"target_version", version},
            {"requested_by", 1},
            {"payload", {{"download_url", downloads->url("/downloads/" + file)},
                         {"metadata", {{"checksum_sha256", sha256_hex(body)}}}}}};
  }
  Json run(const Json& j, const Json& cfg) {
    // `seen` holds the progress of the latest run only, in the same shape as the result's "steps",
    // so the two can be compared directly.
    seen.clear();
    return run_in_process_pipeline(j, cfg, [this](int p, const std::string& m) { seen.push_back({{"message", m}, {"progress_percent", p}}); },
                                   options);
  }
  // The job's error text.
  std::string failure(const Json& j, const Json& cfg) {
    // Covers raised errors only: a job that returns with "success" false also yields "no error".
    try {
      run(j, cfg);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }

  std::string state() const { return dir.path() + "/state"; }
  std::string root() const { return dir.path() + "/opt"; }
  std::string current() const { return root() + "/current"; }

  // Declared first and so destroyed last, after the server and the options that were used with it.
  qv::test::TempDir dir;
  std::unique_ptr<qv::test::ArtifactDownloads> downloads;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  InProcessPipelineOptions options;
  Json seen = Json::array();
};

}  // namespace

TEST_F(InProcessPipeline, CoreReleaseOverTlsIsStagedSwitchedAndMarked) {
  const std::string body = release_archive("quillvane-2.1.0", "2.1.0");
  Json j = job("2.1.0", "quillvane-2.1.0.tar.gz", body);
  // Upper-case hex must match the computed lower-case digest.
  j["payload"]["metadata"]["checksum_sha256"] = ascii_upper(sha256_hex(body));
  Json r = run(j, config());

  const std::string staged = root() + "/releases/quillvane/2.1.0";
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["final_message"], "In-process pipeline завершен: версия переключена, требуется контролируемый restart");
  Json steps = Json::array();
  // The percentages and texts are compared in order, both in the result and as reported through
  // the callback.
  for (auto [p, m] : std::vector<std::pair<int, std::string>>{{15, "Preflight in-process pipeline"},
                                                               {40, "Артефакт загружен"},
                                                               {55, "Checksum validation завершен"},
                                                               {75, "Staged deployment подготовлен"},
                                                               {90, "Атомарное переключение current symlink выполнено"}})
    steps.push_back({{"message", m}, {"progress_percent", p}});
  EXPECT_EQ(r["steps"], steps);
  EXPECT_EQ(seen, steps);
  // Compares the whole object, so an extra or missing key fails as well as a wrong value.
  EXPECT_EQ(r["details"], (Json{{"mode", "in_process"},
                                {"download_url", downloads->url("/downloads/quillvane-2.1.0.tar.gz")},
                                {"download_path", state() + "/downloads/quillvane-2.1.0.tar.gz"},
                                {"checksum_verified", true},
                                {"staged_dir", staged},
                                {"switch_applied", true},
                                {"current_link", current()},
                                {"restart_marker", state() + "/restart-required.json"},
                                {"apply_changes", true}}));
  // The one top directory's content is the release.
  EXPECT_EQ(snapshot(staged), (std::map<std::string, std::string>{
                                  {"VERSION", "file:2.1.0"}, {"bin", "dir"}, {"bin/quillvane", "file:binary 2.1.0"}}));
  EXPECT_EQ(fs::read_symlink(current()), staged);
  EXPECT_EQ(qv::test::read_file(state() + "/downloads/quillvane-2.1.0.tar.gz"), body);
  const std::string marker = qv::test::read_file(state() + "/restart-required.json");
  // Compared as exact text, which fixes the key order, the two-space indent and the absence of a
  // final newline. The time is 1700000000 Unix seconds, taken from the manual clock and not from
  // the system.
  EXPECT_EQ(marker, "{\n  \"at\": \"2023-11-14T22:13:20+00:00\",\n  \"artifact_id\": \"quillvane\",\n"
                    "  \"artifact_type\": \"core\",\n  \"target_version\": \"2.1.0\",\n  \"staged_dir\": \"" +
                        staged + "\",\n  \"operation\": \"core_update\"\n}");
  // Nothing else is left in the state directory: no partial download, no extraction directory.
  auto left = snapshot(state());
  // The three entries are the downloads directory, the archive in it and the marker.
  EXPECT_EQ(left.size(), 3u) << Json(left).dump();
}

// A query part is no part of the file name; a release of the same version is replaced whole, and a
// regular file beside the top directory makes the whole extraction the release.
TEST_F(InProcessPipeline, QueryPartsAndRestagedVersions) {
  // Stages an "old" 3.0 first, so that the second run meets an existing directory for the same
  // version.
  ASSERT_EQ(run(job("3.0", "r.tgz", release_archive("top", "old")), config())["success"], true);
  const std::string body = TarGzBuilder().dir("top/").file("top/VERSION", "new").file("README", "r").build();
  Json j = job("3.0", "R.TGZ", body);
  // The query holds a slash and ".zip". Taking the name after the last slash of the whole URL
  // would give b.zip, which is not an accepted type; the right name is R.TGZ, whose upper-case
  // ending is accepted.
  j["payload"]["download_url"] = downloads->url("/downloads/R.TGZ?token=a/b.zip");
  Json r = run(j, config(false));
  EXPECT_EQ(r["final_message"], "In-process pipeline завершен: staged deployment готов");
  EXPECT_EQ(r["details"]["download_path"], state() + "/downloads/R.TGZ");
  // No bin directory from the old release remains, so the two were not merged. With README beside
  // it, "top" is kept as a directory instead of being stripped.
  EXPECT_EQ(snapshot(root() + "/releases/quillvane/3.0"),
            (std::map<std::string, std::string>{{"README", "file:r"}, {"top", "dir"}, {"top/VERSION", "file:new"}}));
  EXPECT_EQ(downloads->requests().back(), "/downloads/R.TGZ?token=a/b.zip");
  // The release directory's only siblings are the releases themselves.
  EXPECT_EQ(snapshot(root() + "/releases/quillvane").count("3.0"), 1u);
  // Staging uses directories with ".stage-" in their name; one left here would sit among the
  // releases.
  for (const auto& [p, v] : snapshot(root() + "/releases")) EXPECT_EQ(p.find(".stage-"), std::string::npos) << p;
}

TEST_F(InProcessPipeline, ModulesArePreparedOnlyAndApplyOffSwitchesNothing) {
  // "Plugin" with a capital shows that the type is matched without regard to case. A core release
  // gets the same outcome only because applying is off.
  struct Case {
    const char* type;
    bool apply;
    const char* step;
  } cases[] = {
      {"module", true, "module/plugin: релиз подготовлен, current не переключается"},
      {"Plugin", true, "module/plugin: релиз подготовлен, current не переключается"},
      {"core", false, "apply_changes=false: переключение не применено"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Each row has its own artifact id, as the rows share one install root.
    Json r = run(job("1.0", "m.tar.gz", release_archive("m", "1.0"), c.type, std::string("a-") + c.type), config(c.apply));
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(r["final_message"], "In-process pipeline завершен: staged deployment готов");
    EXPECT_EQ(r["steps"].back(), (Json{{"message", c.step}, {"progress_percent", 90}}));
    EXPECT_EQ(r["details"]["switch_applied"], false);
    EXPECT_EQ(r["details"]["restart_marker"], "");
    EXPECT_TRUE(fs::exists(root() + "/releases/a-" + std::string(c.type) + "/1.0/VERSION"));
    // Looks at the link itself, because exists() on the path would follow it and miss a dangling
    // one.
    EXPECT_FALSE(fs::exists(fs::symlink_status(current())));
    EXPECT_FALSE(fs::exists(state() + "/restart-required.json"));
  }
}

// Without a URL or a checksum the job fails as a result; a bad id or version raises. None of them
// downloads or creates anything.
TEST_F(InProcessPipeline, MissingOrUnsafeInputsStopBeforeDownload) {
  const std::string body = release_archive("t", "1");
  struct Case {
    // Each edit spoils one input of an otherwise good job. A URL or checksum of blanks counts as
    // missing, and the blank checksum row clears both places a checksum can come from. The id and
    // version become directory names, so "..", "a/b", "." and an empty text could lead out of the
    // release's own directory.
    std::string name;
    std::function<void(Json&)> edit;
    std::string message;  // a returned failure; empty: an error raised
  } cases[] = {
      {"no url", [](Json& j) { j["payload"]["download_url"] = "  "; }, "In-process режим требует download_url в payload"},
      {"no payload", [](Json& j) { j["payload"] = nullptr; }, "In-process режим требует download_url в payload"},
      {"no checksum", [](Json& j) { j["payload"]["metadata"].erase("checksum_sha256"); }, "In-process режим требует checksum_sha256"},
      {"blank checksum", [](Json& j) { j["payload"]["checksum_sha256"] = " "; j["payload"]["metadata"]["checksum_sha256"] = ""; },
       "In-process режим требует checksum_sha256"},
      {"id ..", [](Json& j) { j["artifact_id"] = ".."; }, ""},
      {"id a/b", [](Json& j) { j["artifact_id"] = "a/b"; }, ""},
      {"version .", [](Json& j) { j["target_version"] = "."; }, ""},
      {"empty version", [](Json& j) { j["target_version"] = ""; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json j = job("1.0", "t.tar.gz", body);
    c.edit(j);
    if (!c.message.empty()) {
      Json r = run(j, config());
      // A returned failure still carries its one step at 15 percent, and its details name just the
      // mode.
      EXPECT_EQ(r, (Json{{"success", false},
                         {"final_message", c.message},
                         {"steps", {{{"message", "Проверка входных данных in-process pipeline"}, {"progress_percent", 15}}}},
                         {"details", {{"mode", "in_process"}}}}));
    } else {
      EXPECT_NE(failure(j, config()).find("Unsafe release path component"), std::string::npos);
    }
  }
  // job() put the archive on the server for each row, so an empty request list means that nothing
  // was fetched.
  EXPECT_TRUE(downloads->requests().empty());
  EXPECT_FALSE(fs::exists(state()));
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(InProcessPipeline, DownloadAndFileTypeFailuresLeaveNoDownloadBehind) {
  const std::string body = release_archive("t", "1");
  // The edit may change the job, the options or both. Each row ends in a raised error with an
  // exact text.
  struct Case {
    std::string name;
    std::function<void(Json&, InProcessPipelineOptions&)> edit;
    std::string error;
  } cases[] = {
      {"wrong checksum", [](Json& j, auto&) { j["payload"]["metadata"]["checksum_sha256"] = std::string(64, 'a'); },
       "Checksum verification failed for downloaded artifact"},
      {"not found", [&](Json& j, auto&) { j["payload"]["download_url"] = downloads->url("/downloads/missing.tar.gz"); },
       "Artifact download failed with HTTP 404"},
      {"zip", [&](Json& j, auto&) {
         // The file is really served under the .zip name, so the error is about the type and not a
         // 404. In the next row the final slash leaves no file name at all.
         downloads->put("/downloads/t.zip", body);
         j["payload"]["download_url"] = downloads->url("/downloads/t.zip");
       }, "In-process fallback currently supports only tar.gz artifacts"},
      {"trailing slash", [&](Json& j, auto&) {
         downloads->put("/downloads/dir/", body);
         j["payload"]["download_url"] = downloads->url("/downloads/dir/");
       }, "In-process fallback currently supports only tar.gz artifacts"},
      {"past the size bound", [&](Json&, InProcessPipelineOptions& o) { o.max_bytes = body.size() - 1; },
       "Artifact exceeds size limits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json j = job("1.0", "t.tar.gz", body);
    // A row may lower the size bound; restoring the options keeps it from reaching the next row.
    InProcessPipelineOptions saved = options;
    c.edit(j, options);
    EXPECT_EQ(failure(j, config()), c.error);
    options = saved;
    // The archive may have arrived in full before it was refused, as with the wrong checksum, so
    // its removal is part of the check.
    EXPECT_EQ(snapshot(state() + "/downloads"), (std::map<std::string, std::string>{}));
    EXPECT_EQ(snapshot(root() + "/releases"), (std::map<std::string, std::string>{}));
  }
  // The download checks the server's certificate: without the test CA it is not trusted.
  options.ca_file.clear();
  Json j = job("1.0", "t.tar.gz", body);
  // Asks only that the job fails, since the text of a TLS error is not fixed here.
  EXPECT_NE(failure(j, config()), "no error");
  EXPECT_FALSE(fs::exists(root() + "/releases/quillvane"));
}

// A server that sends the head and a little of the body, then nothing: the download's time-out
// ends the job, and no partial file stays.
TEST_F(InProcessPipeline, StalledDownloadEndsWithTheTimeout) {
  // The head promises 100000 bytes and 7 follow, so the client has to wait for the rest. The
  // second read keeps the connection open; closing it would end the download for another reason
  // than time.
  qv::test::FakeServer stalled([](qv::test::FakeConn& c) {
    if (!c.read()) return;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial");
    c.read();  // until the client gives up (or the server stops)
  });
  Json j = job("1.0", "t.tar.gz", "unused");
  j["payload"]["download_url"] = stalled.url("/downloads/t.tar.gz");
  Json cfg = config();
  // A number written as text is accepted, here 0.3 seconds. Text that is no number is refused
  // below, with the setting's name and the quoted value.
  cfg["in_process_download_timeout_seconds"] = "0.3";
  EXPECT_EQ(failure(j, cfg), "Artifact download timed out");
  EXPECT_EQ(snapshot(state() + "/downloads"), (std::map<std::string, std::string>{}));
  cfg["in_process_download_timeout_seconds"] = "soon";
  EXPECT_EQ(failure(j, cfg), "updates.in_process_download_timeout_seconds is not a number: \"soon\"");
}

TEST_F(InProcessPipeline, SignaturesAreCheckedBeforeDownloadWhenAKeyIsConfigured) {
  qv::test::TempDir keys;
  ASSERT_NO_FATAL_FAILURE(qv::test::make_signing_key(keys.path(), "pub", "ed25519"));
  const std::string body = release_archive("t", "5.0");
  const std::string sum = sha256_hex(body);
  // The signature covers type, id, version, checksum and the downgrade flag, so a change to any of
  // them after signing must make it fail.
  const std::string sig = qv::test::openssl_sign(keys.path(), "pub", "ed25519",
                                                 release_signed_text("core", "quillvane", "5.0", sum, false));
  ASSERT_FALSE(HasFatalFailure());
  auto signed_job = [&] {
    Json j = job("5.0", "t.tar.gz", body);
    j["payload"]["metadata"]["signature"] = sig;
    j["payload"]["metadata"]["signature_cert_id"] = "cert-1";
    // The text "false" has to read as the boolean false that was signed, or the good job would be
    // refused.
    j["payload"]["metadata"]["allow_downgrade"] = "false";
    return j;
  };
  Json cfg = config();
  cfg["trusted_signing_keys"] = {{"cert-1", qv::test::read_file(keys.path() + "/pub.pub")}};
  Json by_file = config();
  // An empty map of inline keys must not hide the keys given as file paths.
  by_file["trusted_signing_keys"] = Json::object();
  by_file["signing_public_keys"] = {{"cert-1", keys.path() + "/pub.pub"}};
  EXPECT_EQ(run(signed_job(), cfg)["success"], true);
  EXPECT_EQ(run(signed_job(), by_file)["success"], true);
  // One request for each accepted job; the same count after the rows below proves that they
  // fetched nothing.
  EXPECT_EQ(downloads->requests().size(), 2u);

  // Each row changes one thing in a correctly signed job. The other checksum is set directly in
  // the payload, where it is used ahead of the signed one in the metadata. Once a key is
  // configured, a missing signature is refused like a wrong one.
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
  } cases[] = {
      {"other version", [](Json& j) { j["target_version"] = "5.1"; }},
      {"other checksum", [](Json& j) { j["payload"]["checksum_sha256"] = std::string(64, 'b'); }},
      {"downgrade allowed", [](Json& j) { j["payload"]["metadata"]["allow_downgrade"] = true; }},
      {"unknown cert id", [](Json& j) { j["payload"]["metadata"]["signature_cert_id"] = "cert-2"; }},
      {"no signature", [](Json& j) { j["payload"]["metadata"].erase("signature"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json j = signed_job();
    c.edit(j);
    EXPECT_EQ(failure(j, cfg), "Signature verification failed for artifact");
  }
  EXPECT_EQ(downloads->requests().size(), 2u);
}

// Hostile archives for a version already staged and switched to: each is refused with its text,
// and the release, `current`, the marker and the state directory stay exactly as they were.
TEST_F(InProcessPipeline, CraftedArchivesLeaveTheInstallAsItWas) {
  // Gives the later failures something to damage: a staged 1.0, `current` pointing to it, the
  // marker and the kept download.
  ASSERT_EQ(run(job("1.0", "good.tar.gz", release_archive("top", "1.0")), config())["success"], true);
  const auto install_before = snapshot(root());
  const auto state_before = snapshot(state());
  const std::string unsafe = "Unsafe tar member path: ";
  // The first row has a good member before the bad one, so a refusal must also clear what was
  // already unpacked. "top/l" sits one level down, so "../../x" climbs out where "../x" would not.
  // The limit rows have three members against a bound of two, and 200,000 zero bytes against
  // 100,000.
  struct Case {
    std::string name;
    std::string archive;
    std::string error;
    InProcessPipelineOptions limits;
  } cases[] = {
      {"climbs out", TarGzBuilder().file("top/a", "1").file("../x", "x").build(), unsafe + "../x"},
      {"absolute", TarGzBuilder().file("/abs", "x").build(), unsafe + "/abs"},
      {"link out", TarGzBuilder().dir("top/").symlink("top/l", "../../x").build(), unsafe + "top/l"},
      {"absolute target", TarGzBuilder().symlink("l", "/etc").build(), unsafe + "l"},
      {"hard link out", TarGzBuilder().hardlink("h", "../etc/passwd").build(), unsafe + "h"},
      {"fifo", TarGzBuilder().member("top/f", TarGzBuilder::kFifo).build(), unsafe + "top/f"},
      {"device", TarGzBuilder().member("top/d", TarGzBuilder::kCharDevice).build(), unsafe + "top/d"},
      {"too many members", TarGzBuilder().file("a", "").file("b", "").file("c", "").build(),
       "Artifact exceeds size limits", {.max_members = 2}},
      {"unpacks too large", TarGzBuilder().file("zeros", std::string(200000, '\0')).build(),
       "Artifact exceeds size limits", {.max_bytes = 100000}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    InProcessPipelineOptions saved = options;
    // Copies just the two bounds; assigning the whole struct would lose the fixture's CA file and
    // clock. Rows that give no limits carry the defaults.
    options.max_members = c.limits.max_members;
    options.max_bytes = c.limits.max_bytes;
    // Uses the name and version of the good release on purpose: a download or staging step that
    // overwrote the old files before the checks had passed would show in the snapshots.
    EXPECT_EQ(failure(job("1.0", "good.tar.gz", c.archive), config()), c.error);
    options = saved;
    EXPECT_EQ(snapshot(root()), install_before);
    EXPECT_EQ(snapshot(state()), state_before);
  }
}

// A marker that cannot be written (its path is a directory) fails the job, and `current` goes back
// to the release it named before, or away when there was none; the new release goes too.
TEST_F(InProcessPipeline, UnwritableMarkerSetsCurrentBack) {
  // The child makes this a non-empty directory, which can neither be opened for writing nor be
  // replaced by renaming a file onto it.
  fs::create_directories(state() + "/restart-required.json/taken");
  EXPECT_NE(failure(job("1.0", "a.tar.gz", release_archive("t", "1.0")), config()), "no error");
  // There was no `current` before this job, so undoing the switch means removing the link, and a
  // dangling one would count as a failure.
  EXPECT_FALSE(fs::exists(fs::symlink_status(current())));
  EXPECT_FALSE(fs::exists(root() + "/releases/quillvane/1.0"));

  fs::remove_all(state() + "/restart-required.json");
  // These three runs leave 1.0 current with 2.0 staged beside it. Going back to 1.0 matters: the
  // release to be restaged must differ from the one `current` has to return to. The last two runs
  // ask for no restart, so the marker is the one from the first.
  ASSERT_EQ(run(job("1.0", "a.tar.gz", release_archive("t", "1.0")), config())["success"], true);
  ASSERT_EQ(run(job("2.0", "b.tar.gz", release_archive("t", "2.0")), config(true, false))["success"], true);
  ASSERT_EQ(run(job("1.0", "a.tar.gz", release_archive("t", "1.0")), config(true, false))["success"], true);
  const auto before = snapshot(root());
  // That marker is a regular file and has to go before a directory can take its path.
  fs::remove_all(state() + "/restart-required.json");
  fs::create_directories(state() + "/restart-required.json/taken");
  // 2.0 again: staged over the existing 2.0, switched, then the marker fails.
  EXPECT_NE(failure(job("2.0", "b.tar.gz", release_archive("t", "2.0-new")), config()), "no error");
  EXPECT_EQ(fs::read_symlink(current()), root() + "/releases/quillvane/1.0");
  // The failed archive says "2.0-new", so equal snapshots show that the former 2.0 files are back
  // in place, not just that the link was reset.
  EXPECT_EQ(snapshot(root()), before);
}
