/*
 * Checks, mostly against real files in temporary directories, how the configuration is loaded,
 * changed, written back and found by path, and how YAML and JSON text is read and produced. The
 * loader tests follow one path: write a file, load it, change the tree in memory, save it by one
 * of the writers, then read the bytes, the mode or the directory listing back from disk. The text
 * tests need no files and pass trees through the writer and the reader to compare both ends. The
 * application root is state shared by the whole process, so tests that need a different one set it
 * through a scoped helper that clears it again.
 */
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <limits>
#include <set>
#include <atomic>
#include <thread>

#include "kernel/config_loader.hpp"
#include "kernel/paths.hpp"
#include "support/test_env.hpp"

namespace {

using qv::ConfigLoader;
using qv::Json;
using qv::test::read_file;
using qv::test::TempDir;
using qv::test::write_file;
namespace fs = std::filesystem;

// Gives only the permission bits: the mask drops the file type, so a regular file with mode
// 0100600 yields 0600. A failed stat records a test failure but does not stop the caller, which
// then gets 0 from the zeroed struct.
unsigned mode_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Collects the keys in iteration order, so a test can check the order of a map as well as its
// contents.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Searching backwards from position 0 can match only at the start, so this is a prefix test and
// the config file itself is left out. Names come in directory order, which is unspecified, so
// callers check the count before they index the result.
std::vector<std::string> backups_in(const std::string& dir, const std::string& base) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.rfind(base + ".bak.", 0) == 0) out.push_back(n);
  }
  return out;
}

// Points the application root at a temp dir for the life of the object.
struct ScopedAppRoot {
  // Members are constructed before this body runs, so the directory is ready here although it is
  // declared below.
  ScopedAppRoot() { qv::set_application_root_for_tests(fs::path(dir.path())); }
  // The body runs before the member is destroyed, so the root stops pointing at the directory
  // first. It resets to no override rather than to the previous one, so of two nested objects the
  // inner one would leave the outer without its root.
  ~ScopedAppRoot() { qv::set_application_root_for_tests(std::nullopt); }
  TempDir dir;
};

// With no file in the root, load succeeds by building the default tree and writing it out. The
// secret is kept outside the inner block so that a second fresh root can be compared with it: the
// key has to differ between installations, not be a constant among the defaults.
TEST(ConfigLoader, FreshRootCreatesDefaultFile) {
  std::string secret;
  {
    ScopedAppRoot root;
    ConfigLoader loader;
    EXPECT_EQ(loader.config_file(), fs::path(root.dir.file("config.yml")));
    ASSERT_TRUE(loader.load());
    ASSERT_TRUE(fs::is_regular_file(root.dir.file("config.yml")));
    EXPECT_EQ(mode_of(root.dir.file("config.yml")), 0600u);

    // What was written reads back as the same tree, types included.
    ConfigLoader again(root.dir.file("config.yml"));
    // This second loader finds the file already there, so its tree comes from the text on disk and
    // not from the defaults.
    ASSERT_TRUE(again.load());
    Json tree = again.get_all();
    EXPECT_EQ(tree, loader.get_all());
    EXPECT_EQ(keys_of(tree), (std::vector<std::string>{"app", "web", "database", "plugins", "routing", "modules",
                                                        "updates", "logging"}));
    EXPECT_EQ(keys_of(tree["app"]),
              (std::vector<std::string>{"name", "version", "setup_completed", "module_registry_url"}));
    EXPECT_EQ(tree["app"]["name"], "HarborDesk");
    EXPECT_EQ(tree["app"]["version"], "1.0.13");
    // The type is checked apart from the value because Json compares 180 and 180.0 as equal, so a
    // float that had turned into an integer would pass an equality check.
    EXPECT_TRUE(tree["web"]["port"].is_number_integer());
    EXPECT_TRUE(tree["updates"]["in_process_download_timeout_seconds"].is_number_float());
    EXPECT_EQ(tree["updates"]["in_process_download_timeout_seconds"], 180.0);
    EXPECT_EQ(tree["database"]["root"], (Json{{"username", "root"}, {"password", ""}}));
    EXPECT_EQ(tree["routing"]["static_services"], Json::object());
    EXPECT_EQ(tree["logging"]["max_size"], 10485760);
    secret = tree["web"]["secret_key"].get<std::string>();
    EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{48}"))) << secret;
  }
  ScopedAppRoot other;
  ConfigLoader loader;
  ASSERT_TRUE(loader.load());
  EXPECT_NE(loader.get("web.secret_key").get<std::string>(), secret);
}

TEST(ConfigLoader, FileChoiceByName) {
  struct Case {
    std::vector<std::string> files;
    std::string chosen;
  };
  // The order of preference is config.yml, then config.yaml, then config.json. With none present
  // the answer is still config.yml, the name under which a new file is created.
  const std::vector<Case> cases = {
      {{}, "config.yml"},
      {{"config.json"}, "config.json"},
      {{"config.yaml", "config.json"}, "config.yaml"},
      {{"config.yml", "config.yaml", "config.json"}, "config.yml"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : c.files) write_file(dir.file(f), "{}");
    EXPECT_EQ(qv::choose_config_file(dir.path()), fs::path(dir.file(c.chosen)));
  }
  // A directory with the name does not count.
  TempDir dir;
  fs::create_directory(dir.file("config.yml"));
  write_file(dir.file("config.json"), "{}");
  EXPECT_EQ(qv::choose_config_file(dir.path()), fs::path(dir.file("config.json")));
}

// The format follows the file that was loaded: a .json file is saved as JSON.
TEST(ConfigLoader, JsonFileReadAndWrittenAsJson) {
  TempDir dir;
  write_file(dir.file("config.json"), R"({"web": {"port": 8080}, "app": {"name": "X"}})");
  ScopedAppRoot unused;  // the explicit path wins over the application root
  ConfigLoader loader(dir.file("config.json"));
  ASSERT_TRUE(loader.load());
  EXPECT_EQ(loader.get("web.port"), 8080);
  loader.set("app.title", "Шлюз");
  ASSERT_TRUE(loader.save());
  // The exact text fixes several rules at once: two-space indent, a final newline, "web" still
  // before "app" as in the input, the new key after the existing ones, Cyrillic left unescaped,
  // and no defaults added to a file that was read successfully.
  EXPECT_EQ(read_file(dir.file("config.json")),
            "{\n  \"web\": {\n    \"port\": 8080\n  },\n  \"app\": {\n    \"name\": \"X\",\n    \"title\": \"Шлюз\"\n  }\n}\n");
}

// A file that cannot be read may still hold settings its owner can repair, so after a failed load
// each of the three ways to write has to refuse, and no backup may appear either.
TEST(ConfigLoader, UnparsableFileIsNeverWrittenOver) {
  struct Case {
    std::string name;
    std::string content;
  };
  // The case with a NUL byte passes its length, 13, because a string built from the bare literal
  // would end at the NUL after "num".
  const std::vector<Case> cases = {
      {"config.yml", "web:\n  port: [1, 2\n"},
      {"config.yml", "- a\n- b\n"},  // top level is a list, not a map
      {"config.yml", "just text\n"},
      {"config.json", "{\"web\": "},
      {"config.json", "[1, 2]"},
      // Ill-formed UTF-8 would be written back with U+FFFD in its place (a changed key).
      {"config.yml", "web:\n  port: 80\nname\xD7\x01: x\n"},
      {"config.yml", "title: caf\xE9\n"},
      // Well-formed text that the YAML reader turns into an ill-formed key.
      {"config.yml", std::string("num\0_text: x\n", 13)},
      {"config.yml", "name: \"a\\uFFFF\"\n"},  // a noncharacter YAML does not allow
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.file(c.name);
    write_file(path, c.content);
    ConfigLoader loader(path);
    EXPECT_FALSE(loader.load()) << c.content;
    EXPECT_TRUE(loader.load_failed());
    EXPECT_EQ(loader.get("web.port"), 5000) << "defaults in memory";
    // A change made in memory after the failure does not lift the refusal to write.
    loader.set("web.port", 1);
    EXPECT_FALSE(loader.save());
    // The same refusal shows up differently in each writer: save returns false, the atomic writer
    // throws, and persist_config_root returns false together with an error text.
    EXPECT_THROW(qv::atomic_write_config(loader), std::filesystem::filesystem_error);
    auto [saved, err] = qv::persist_config_root(loader);
    EXPECT_FALSE(saved);
    EXPECT_TRUE(err.has_value());
    EXPECT_EQ(read_file(path), c.content) << "byte for byte unchanged";
    EXPECT_TRUE(backups_in(dir.path(), c.name).empty());
  }
}

// Unlike a failed first load, a failed reload has a good tree to fall back on, so that tree stays
// and the defaults are not brought in. Writing is still refused, since it would replace the broken
// file with the older tree.
TEST(ConfigLoader, FailedReloadKeepsLastGoodTreeAndRefusesWrites) {
  TempDir dir;
  std::string path = dir.file("config.yml");
  write_file(path, "web:\n  port: 8081\n");
  ConfigLoader loader(path);
  ASSERT_TRUE(loader.load());
  write_file(path, "web: [\n");
  EXPECT_FALSE(loader.reload());
  EXPECT_EQ(loader.get("web.port"), 8081);
  // The tree holds only "web", so the lookup misses and yields null, the result when no fallback
  // is given.
  EXPECT_EQ(loader.get("app.name"), nullptr) << "no defaults mixed in";
  EXPECT_FALSE(loader.save());
  EXPECT_EQ(read_file(path), "web: [\n");

  write_file(path, "web:\n  port: 8082\n");
  // A successful reload clears the failed state, and only then does save work again.
  ASSERT_TRUE(loader.reload());
  EXPECT_FALSE(loader.load_failed());
  loader.set("web.port", 9000);
  ASSERT_TRUE(loader.save());
  EXPECT_EQ(ConfigLoader(path).get_all(), Json::object()) << "a new loader holds nothing before load";
  ConfigLoader check(path);
  ASSERT_TRUE(check.load());
  EXPECT_EQ(check.get("web.port"), 9000);
}

// An empty document is a valid choice and differs from a missing file: load succeeds, adds no
// defaults and leaves the bytes alone. A null at the top level ("~") also counts as an empty map,
// while a list or plain text there is an error.
TEST(ConfigLoader, EmptyYamlIsAnEmptyTreeAndStaysEmpty) {
  for (std::string content : {"", "\n# only a comment\n", "~\n"}) {
    TempDir dir;
    std::string path = dir.file("config.yml");
    write_file(path, content);
    ConfigLoader loader(path);
    EXPECT_TRUE(loader.load());
    EXPECT_EQ(loader.get_all(), Json::object());
    EXPECT_EQ(read_file(path), content);
  }
}

TEST(ConfigLoader, DottedGetAndSet) {
  TempDir dir;
  write_file(dir.file("config.yml"), "a:\n  b: 3\n  n: null\nx: text\ntop: null\n");
  ConfigLoader loader(dir.file("config.yml"));
  ASSERT_TRUE(loader.load());
  // The path cannot go below the 3 stored under "a.b", so the lookup counts as a miss and returns
  // the fallback instead of throwing.
  EXPECT_EQ(loader.get("a.b.c", 7), 7) << "second step holds a number";
  EXPECT_EQ(loader.get("a.n", 7), nullptr) << "a present null stays null";
  EXPECT_EQ(loader.get("top", 7), nullptr);
  EXPECT_EQ(loader.get("missing", 7), 7);
  EXPECT_EQ(loader.get("a.missing", 7), 7);
  EXPECT_EQ(loader.get("a.b"), 3);

  loader.set("x.y.z", 1);  // the text under "x" becomes a map
  EXPECT_EQ(loader.get("x"), (Json{{"y", {{"z", 1}}}}));
  loader.set("a.b", "replaced");
  EXPECT_EQ(loader.get("a"), (Json{{"b", "replaced"}, {"n", nullptr}}));
  loader.set("new", Json::array({1}));
  // "x" keeps its second place although its value changed from text to a map, and "new" goes to
  // the end.
  EXPECT_EQ(keys_of(loader.get_all()), (std::vector<std::string>{"a", "x", "top", "new"}));
  loader.mutate([](Json& t) { t["a"]["b"] = 4; });
  EXPECT_EQ(loader.get("a.b"), 4);
}

// Readers cache what they derived from the tree under its version: every change must give a
// number no tree of any loader had before.
TEST(ConfigLoader, EveryChangeGivesANewVersionNoOtherLoaderHas) {
  TempDir dir;
  write_file(dir.file("config.yml"), "a: 1\n");
  ConfigLoader one(dir.file("config.yml"));
  ConfigLoader two(dir.file("config.yml"));
  // Two loaders that have loaded nothing yet already carry different numbers, so a version
  // identifies a tree across loaders and not just within one.
  std::set<std::uint64_t> seen{one.version(), two.version()};
  EXPECT_EQ(seen.size(), 2u);
  // Insertion reports false for a number already in the set, so each check compares the new
  // version with all those recorded before it, from either loader.
  auto expect_new = [&](std::uint64_t v, const char* what) { EXPECT_TRUE(seen.insert(v).second) << what; };
  ASSERT_TRUE(one.load());
  expect_new(one.version(), "load");
  const auto before = one.version();
  EXPECT_EQ(one.get("a"), 1);
  (void)one.get_all();
  EXPECT_EQ(one.version(), before) << "reads change nothing";
  one.set("a", 2);
  expect_new(one.version(), "set");
  one.mutate([](Json& t) { t["b"] = 3; });
  expect_new(one.version(), "mutate");
  two.set("a", 5);
  expect_new(two.version(), "set on the other loader");
  write_file(dir.file("config.yml"), "a: [");
  EXPECT_FALSE(one.reload());
  EXPECT_EQ(one.get("a"), 2) << "a failed reload keeps the tree";
}

// Gives the UTC time as fourteen digits, year down to second. The form has to match the suffix of
// the backup names, because the test below compares the two directly.
std::string utc_stamp_now() {
  time_t t = ::time(nullptr);
  struct tm tmv;
  gmtime_r(&t, &tmv);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tmv);
  return buf;
}

TEST(ConfigLoader, TwoAtomicWritesInOneSecondLeaveOneBackup) {
  // Two writes in the same wall-clock second; retried when they straddle a second boundary.
  for (int attempt = 0; attempt < 5; ++attempt) {
    TempDir dir;
    std::string path = dir.file("config.yml");
    write_file(path, "app:\n  name: original\n");
    ::chmod(path.c_str(), 0644);
    ConfigLoader loader(path);
    ASSERT_TRUE(loader.load());
    // Taken before the first write and compared again after the second. If the two stamps agree,
    // both writes fell within that second, and the exact backup name can be predicted.
    std::string before = utc_stamp_now();
    loader.set("app.name", "first");
    qv::atomic_write_config(loader);
    std::string after_first = read_file(path);
    loader.set("app.name", "second");
    auto [saved, err] = qv::persist_config_root(loader);
    ASSERT_TRUE(saved) << err.value_or("");
    EXPECT_FALSE(err.has_value());
    // A new attempt starts before any check on the backups, because writes in two different
    // seconds may rightly leave two of them. The next attempt gets a fresh directory, so nothing
    // carries over.
    if (utc_stamp_now() != before) continue;

    EXPECT_EQ(mode_of(path), 0600u);
    auto backups = backups_in(dir.path(), "config.yml");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_TRUE(std::regex_match(backups[0], std::regex(R"(config\.yml\.bak\.\d{14})"))) << backups[0];
    EXPECT_EQ(backups[0], "config.yml.bak." + before);
    // Both writes share one backup name, and what remains is the file as the first write left it,
    // with the name "first" and not "original".
    EXPECT_EQ(read_file(dir.file(backups[0])), after_first);
    // The file started as 0644, but the first write had already tightened it to 0600 by the time
    // the second one copied it.
    EXPECT_EQ(mode_of(dir.file(backups[0])), 0600u) << "the backup keeps the mode of the file it copies";
    ConfigLoader check(path);
    ASSERT_TRUE(check.load());
    EXPECT_EQ(check.get("app.name"), "second");
    // No temp files are left behind.
    int entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
    // Just config.yml and its one backup.
    EXPECT_EQ(entries, 2);
    return;
  }
  FAIL() << "could not fit two writes into one second";
}

TEST(ConfigLoader, EveryWriteLeavesOwnerOnlyMode) {
  TempDir dir;
  std::string path = dir.file("sub/config.yml");
  fs::create_directories(dir.file("sub"));
  write_file(path, "app:\n  name: x\n");
  ::chmod(path.c_str(), 0664);
  ConfigLoader loader(path);
  ASSERT_TRUE(loader.load());
  // Nothing was changed since load, yet save still rewrites the file and so narrows 0664 to 0600.
  ASSERT_TRUE(loader.save());
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_TRUE(backups_in(dir.file("sub"), "config.yml").empty()) << "save makes no backup";

  ConfigLoader nested(dir.file("new/deeper/config.yml"));
  ASSERT_TRUE(nested.load());  // missing file: created, directories too
  EXPECT_EQ(mode_of(dir.file("new/deeper/config.yml")), 0600u);
}

// Two writers of different keys at once (a plain save and the atomic writer, as the routing
// and plugin APIs do): once a write has returned, the file holds that write, never an older
// tree renamed over it by the other writer.
TEST(ConfigLoader, ConcurrentWritersNeverRenameAnOlderTreeOverANewerOne) {
  TempDir dir;
  std::string path = dir.file("config.yml");
  write_file(path, "a: 0\nb: 0\n");
  ConfigLoader loader(path);
  ASSERT_TRUE(loader.load());
  std::atomic<int> stale{0};
  // Each thread changes only its own key, and its values only grow. After its write returns, the
  // file must therefore show at least i under that key; a smaller number means the other thread
  // put an older tree in place. The counter is atomic because both threads may raise it.
  auto writer = [&](const char* key, bool atomic) {
    for (int i = 1; i <= 150; ++i) {
      loader.set(key, i);
      if (atomic) {
        qv::atomic_write_config(loader);
      } else {
        // A failed assertion returns from this lambda only, so the other writer keeps running and
        // both joins still happen.
        ASSERT_TRUE(loader.save());
      }
      Json on_disk = qv::parse_yaml_text(read_file(path));
      if (on_disk.value(key, 0) < i) ++stale;
    }
  };
  std::thread a(writer, "a", false), b(writer, "b", true);
  a.join();
  b.join();
  EXPECT_EQ(stale.load(), 0) << "a returned write was overwritten by an older tree";
  // Both keys must reach 150: the last write, whichever thread made it, has to carry the other
  // thread's final value too.
  Json last = qv::parse_yaml_text(read_file(path));
  EXPECT_EQ(last["a"], 150);
  EXPECT_EQ(last["b"], 150);
}

TEST(ConfigLoader, AtomicWriteWithoutPathFails) {
  // An explicitly empty path differs from the default constructor, which looks for a file under
  // the application root. The braces matter: with parentheses this line would declare a function.
  ConfigLoader loader{fs::path()};
  try {
    qv::atomic_write_config(loader);
    FAIL() << "no exception";
  } catch (const fs::filesystem_error& e) {
    EXPECT_NE(std::string(e.what()).find("Config file path is not set"), std::string::npos);
  }
  auto [saved, err] = qv::persist_config_root(loader);
  EXPECT_FALSE(saved);
  ASSERT_TRUE(err.has_value());
}

TEST(ConfigText, CyrillicUnescapedInBothFormats) {
  Json tree = {{"app", {{"name", "Шлюз «Тест»"}, {"list", {"ёлка", "x"}}}}};
  std::string yaml = qv::to_yaml_text(tree);
  std::string json = qv::to_json_text(tree);
  EXPECT_NE(yaml.find("Шлюз «Тест»"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("ёлка"), std::string::npos) << yaml;
  EXPECT_EQ(yaml.find("\\u"), std::string::npos);
  EXPECT_EQ(yaml.find("\\x"), std::string::npos);
  EXPECT_NE(json.find("\"Шлюз «Тест»\""), std::string::npos) << json;
  EXPECT_EQ(qv::parse_yaml_text(yaml), tree);
  EXPECT_EQ(Json::parse(json), tree);
}

TEST(ConfigText, YamlRoundTripKeepsTypesAndOrder) {
  Json tree = Json::object();
  tree["z_first"] = 1;
  // The big integer is 2^53 + 1, which a double cannot hold: a detour through floating point would
  // return 9007199254740992. The very small and very large floats need care with their form,
  // because the reader takes a number such as 1e3, with no dot, for text.
  tree["a_second"] = {{"int", -42},
                      {"big", 9007199254740993LL},
                      {"float", 180.0},
                      {"small", 1e-7},
                      {"huge", 1e16},
                      {"t", true},
                      {"f", false},
                      {"n", nullptr},
                      {"empty_map", Json::object()},
                      {"empty_list", Json::array()}};
  // Texts that would read back as something else must stay texts.
  tree["texts"] = Json::array({"123", "1.5", "yes", "off", "null", "~", "", "0x1f", "true", " padded ", "a: b",
                               "- item", "#hash", "line1\nline2", "'quoted'", "@at", "%pct", "*star", "1e3"});
  // Covers a map inside a list, a list inside that map, and a list directly inside a list, where
  // the indentation is easiest to get wrong.
  tree["nested"] = Json::array({{{"id", 1}, {"tags", {"a", "b"}}}, Json::array({1, 2})});
  std::string yaml = qv::to_yaml_text(tree);
  Json back = qv::parse_yaml_text(yaml);
  EXPECT_EQ(back, tree) << yaml;
  // Compares the order of the top-level keys, "z_first" before "a_second", which shows that the
  // writer does not sort by default.
  EXPECT_EQ(keys_of(back), keys_of(tree));
  EXPECT_TRUE(back["a_second"]["float"].is_number_float());
  EXPECT_TRUE(back["a_second"]["huge"].is_number_float());
  EXPECT_TRUE(back["a_second"]["int"].is_number_integer());
  // Block style: no inline collections other than the empty ones.
  std::string without_empty = std::regex_replace(yaml, std::regex(R"(\{\}|\[\])"), "");
  // Works only while none of the sample texts contains a brace or an opening bracket; adding one
  // would make these two searches fail on correct output.
  EXPECT_EQ(without_empty.find('{'), std::string::npos) << yaml;
  EXPECT_EQ(without_empty.find('['), std::string::npos) << yaml;
}

TEST(ConfigText, LongKeysReadBackAsWritten) {
  // Keys around the reader's 1024-character bound for a plain "key:", written as they are or
  // escaped (a control byte takes four characters), at the top and nested.
  const std::string ctrl(300, '\x0f');
  // Escaping decides which side of the bound a key falls on: 255 control bytes take 1020
  // characters, or 1023 with two quotes and the colon, while 300 of them take 1200. The last key
  // also contains ": ", which would split it if it were written plain.
  for (const std::string& key : {std::string(255, 'k'), std::string(256, 'k'), std::string(1100, 'k'), std::string(255, '\x0f'),
                                 ctrl, "t" + ctrl + "e t:x\"\\u" + ctrl, std::string(3000, 'x') + ": y"}) {
    // The keys that follow the long one, "after" inside the nested map and "nu" at the top, show
    // that the reader finds its place again once a long key has ended.
    Json tree = {{key, ""}, {"nested", {{key, {{"v", 1}}}, {"after", true}}}, {"nu", nullptr}};
    const std::string yaml = qv::to_yaml_text(tree);
    Json back;
    ASSERT_NO_THROW(back = qv::parse_yaml_text(yaml)) << key.size() << "\n" << yaml;
    EXPECT_EQ(back, tree) << key.size();
    ASSERT_NO_THROW(back = qv::parse_yaml_text(qv::to_yaml_text(tree, true))) << key.size();
    EXPECT_EQ(back["nested"][key], tree["nested"][key]) << key.size();
  }
  // Short keys keep the plain form.
  EXPECT_EQ(qv::to_yaml_text(Json{{std::string(255, 'k'), 1}}), std::string(255, 'k') + ": 1\n");
}

TEST(ConfigText, TextsWithControlBytesReadBackAsWritten) {
  // The reader takes a CR for a line break: after "key:" it made the file unreadable, at the end
  // of a text it was lost.
  for (int c = 1; c < 0x20; ++c) {
    const std::string b(1, static_cast<char>(c));
    for (const std::string& text : {"a" + b + "z", "a:" + b, "a" + b, "a " + b, b + "a", "n:" + b + b + "I\"", b}) {
      // Puts the same text in four positions: a value, a key, a value under that key, and a list
      // element. The text always contains a control byte, so it cannot collide with the keys "k"
      // and "l".
      const Json tree = {{"k", text}, {text, {{"v", text}}}, {"l", {text}}};
      Json back;
      ASSERT_NO_THROW(back = qv::parse_yaml_text(qv::to_yaml_text(tree))) << c << " " << Json(text);
      EXPECT_EQ(back, tree) << c << " " << Json(text);
    }
  }
  EXPECT_EQ(qv::to_yaml_text(Json{{"k", "a\r"}}), "k: \"a\\r\"\n");
}

TEST(ConfigText, SortedKeysAtEveryLevelAndBoundedExpansion) {
  Json tree = Json::object();
  tree["web"] = {{"port", 5000}, {"host", "0.0.0.0"}};
  tree["app"] = {{"name", "Шлюз"}, {"list", Json::array({{{"z", 1}, {"a", 2}}})}};
  // Sorting reaches maps inside lists as well: the item given as z, a comes out as a, z. List
  // elements themselves keep their order.
  EXPECT_EQ(qv::to_yaml_text(tree, true),
            "app:\n  list:\n    - a: 2\n      z: 1\n  name: Шлюз\nweb:\n  host: 0.0.0.0\n  port: 5000\n");
  // Finding "web:" at position 0 means it is the first line.
  EXPECT_EQ(qv::to_yaml_text(tree).rfind("web:", 0), 0u);  // insertion order without the option
  // A repeated key keeps the last value at the first key's place.
  Json dup = qv::parse_yaml_text("b: 1\na: 2\nb: 3\n");
  EXPECT_EQ(keys_of(dup), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(dup["b"], 3);
  // Aliases expand: a few lines can stand for millions of values.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each of the seven lines from b to h refers eight times to the line before it, so h alone
  // stands for 10 * 8^7 = 20971520 values, far over the limit of 100000 passed below.
  for (char c = 'b'; c <= 'h'; ++c)
    bomb += std::string(1, c) + ": &" + c + " [*" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" +
            char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + "]\n";
  EXPECT_THROW(qv::parse_yaml_text(bomb, 100000), std::runtime_error);
  // The limit is inclusive. The map, the list and its two numbers make four values, so a limit of
  // 4 passes and 3 throws.
  EXPECT_EQ(qv::parse_yaml_text("a: [1, 2]\n", 4), (Json{{"a", {1, 2}}}));
  EXPECT_THROW(qv::parse_yaml_text("a: [1, 2]\n", 3), std::runtime_error);
  // An anchor used inside its own node is a tree holding itself: refused, never followed for ever.
  for (const char* cycle : {"a: &x [*x]\n", "a: &x {k: *x}\n", "a: &x [1, [2, *x]]\n", "? &x [*x]\n: 1\n"}) {
    // The refusal must also hold when the caller passes no limit.
    EXPECT_THROW(qv::parse_yaml_text(cycle), std::runtime_error) << cycle;
    EXPECT_THROW(qv::parse_yaml_text(cycle, 100000), std::runtime_error) << cycle;
  }
  // Using a finished anchor more than once is not a cycle: each alias becomes its own copy of [1],
  // even inside another collection.
  EXPECT_EQ(qv::parse_yaml_text("a: &x [1]\nb: [*x, {c: *x}]\n"), (Json{{"a", {1}}, {"b", {{1}, {{"c", {1}}}}}}));
}

TEST(ConfigText, ReadsYaml11Scalars) {
  Json t = qv::parse_yaml_text(
      "a: yes\nb: Off\nc: ~\nd: 0x1F\ne: 010\nf: 1_000\ng: .5\nh: -.inf\ni: '42'\nj: \"true\"\nk: 1e3\nl: 3.0e+2\n");
  EXPECT_EQ(t["a"], true);
  EXPECT_EQ(t["b"], false);
  EXPECT_EQ(t["c"], nullptr);
  EXPECT_EQ(t["d"], 31);
  // A leading zero means octal, so 010 is 8.
  EXPECT_EQ(t["e"], 8);
  EXPECT_EQ(t["f"], 1000);
  EXPECT_EQ(t["g"], 0.5);
  EXPECT_TRUE(std::isinf(t["h"].get<double>()));
  EXPECT_EQ(t["i"], "42");
  EXPECT_EQ(t["j"], "true");
  // A float needs a dot, so 1e3 stays text, while 3.0e+2 below becomes 300.
  EXPECT_EQ(t["k"], "1e3");
  EXPECT_EQ(t["l"], 300.0);
}

// The edges of each number form, and plain scalars hundreds of kilobytes long, which must read
// without a stack that grows with their length.
TEST(ConfigText, PlainScalarFormsAtTheirEdges) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::string long_digits(300000, '9');
  // An invalid digit turns the whole scalar into text instead of cutting it short: 07_7 is 7 * 8 +
  // 7 = 63, but 08 stays "08". Integers are kept up to 2^64 - 1 and become text one above that, so
  // no digits are lost. A float beyond the range of a double becomes infinity instead.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"0", 0}, {"-0", 0}, {"+12", 12}, {"0_", 0}, {"00", 0}, {"07_7", 63}, {"08", "08"}, {"012a", "012a"},
      {"0x", "0x"}, {"0x_", "0x_"}, {"-0x1F", -31}, {"0xg", "0xg"}, {"0b101", 5}, {"0b2", "0b2"},
      {"1_0", 10}, {"12a", "12a"}, {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", "18446744073709551616"},
      {"1.", 1.0}, {".", "."}, {"-.5", -0.5}, {"1_0.5", 10.5}, {"_1.5", "_1.5"}, {"1.5e3", 1500.0}, {"1.5E-1", 0.15},
      {"1.5e", "1.5e"}, {"1.5e+", "1.5e+"}, {"1.5e3x", "1.5e3x"}, {"1..5", "1..5"},
      {".inf", inf}, {"+.Inf", inf}, {"-.INF", -inf}, {".infinity", ".infinity"}, {"-.nan", "-.nan"},
      {long_digits, long_digits}, {"0x" + std::string(300000, 'f'), "0x" + std::string(300000, 'f')},
      {"0b" + std::string(300000, '1'), "0b" + std::string(300000, '1')}, {long_digits + ".5", inf},
      {"0" + std::string(300000, '7') + "8", "0" + std::string(300000, '7') + "8"}};
  for (const auto& [text, expected] : cases) {
    // Only the first 40 characters go into a failure message, since some inputs are 300000
    // characters long.
    const Json v = qv::parse_yaml_text("v: " + text + "\n")["v"];
    EXPECT_EQ(v, expected) << text.substr(0, 40);
  }
  // These stand apart from the table because NaN does not equal itself, so an equality check could
  // not pass.
  for (const std::string text : {".nan", ".NaN", ".NAN"})
    EXPECT_TRUE(std::isnan(qv::parse_yaml_text("v: " + text + "\n")["v"].get<double>())) << text;
}

TEST(Paths, RootsFollowTheApplicationRoot) {
  ScopedAppRoot root;
  EXPECT_EQ(qv::get_app_root(), root.dir.path());
  // Has to run before the templates directory is created below, as it checks the fallback to the
  // application root.
  EXPECT_EQ(qv::get_bundle_root(), root.dir.path());  // no web/templates anywhere above /tmp
  fs::create_directories(root.dir.file("web/templates"));
  EXPECT_EQ(qv::get_web_templates_path(), fs::path(root.dir.file("web/templates")));
  // Only web/templates was created, so the static path is returned without its directory having to
  // exist.
  EXPECT_EQ(qv::get_web_static_path(), fs::path(root.dir.file("web/static")));
  write_file(root.dir.file("config.yaml"), "{}");
  // The same choice by name applies here: with no config.yml present, config.yaml is taken.
  EXPECT_EQ(qv::get_config_path(), fs::path(root.dir.file("config.yaml")));
}

TEST(Paths, RealRootIsTheExecutablesDirectory) {
  // Linux exposes the running program as this link, which gives the expected directory
  // independently of the code under test. No ScopedAppRoot is alive here, so no temporary root is
  // in force.
  auto exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(qv::get_app_root_path(), exe.parent_path());
}

}  // namespace
