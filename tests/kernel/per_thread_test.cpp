// Per-thread state and the keyed memo the request path's lookups use.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel/per_thread.hpp"

namespace qv {
namespace {

// The memo makes each key's object once per memo and answers every later ask with it, whether
// the key was the last one asked or an earlier one.
TEST(KeyedMemo, MakesEachKeyOnceAndAnswersWithItsOwnObject) {
  struct Case {
    std::vector<std::string> asks;
    std::vector<std::string> made;  // in making order
  };
  const std::vector<Case> cases = {
      {{"a", "a", "a"}, {"a"}},
      {{"a", "b", "a", "b"}, {"a", "b"}},
      {{"svc", "svc2", "sv", "svc"}, {"svc", "svc2", "sv"}},  // keys that are prefixes of others
      {{"", "x", ""}, {"", "x"}},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::unique_ptr<std::string>> objects;
    std::vector<std::string> made;
    KeyedMemo<std::string> memo;
    for (const std::string& key : c.asks) {
      std::string& got = memo.get(key, [&] {
        made.push_back(key);
        return (objects[key] = std::make_unique<std::string>("object of " + key)).get();
      });
      EXPECT_EQ(got, "object of " + key);
      EXPECT_EQ(&got, objects.at(key).get());
    }
    EXPECT_EQ(made, c.made);
  }
}

// An owner gone and a new one made in the same storage shares nothing with the old one, on a
// thread that used both; each thread has its own value and the readers see all of them.
TEST(PerThread, NewOwnerInTheSameStorageStartsAfreshAndThreadsKeepTheirOwn) {
  std::optional<PerThread<std::string>> cell;
  cell.emplace();
  const void* first_address = &*cell;
  cell->local() = "old owner's";
  cell.reset();
  cell.emplace();
  ASSERT_EQ(first_address, static_cast<const void*>(&*cell));
  EXPECT_EQ(cell->local(), "") << "a new owner at the old one's address starts empty";

  cell->local() = "main";
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&cell, i] {
      EXPECT_EQ(cell->local(), "");
      cell->local() = "thread " + std::to_string(i);
      EXPECT_EQ(cell->local(), "thread " + std::to_string(i));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(cell->local(), "main");
  std::set<std::string> seen;
  cell->for_each([&](const std::string& v) { seen.insert(v); });
  EXPECT_EQ(seen, (std::set<std::string>{"main", "thread 0", "thread 1", "thread 2"}));

  // Owners beyond the thread's direct-mapped table (64 places) keep their values apart.
  std::vector<std::unique_ptr<PerThread<int>>> many;
  for (int i = 0; i < 200; ++i) {
    many.push_back(std::make_unique<PerThread<int>>());
    many.back()->local() = i;
  }
  for (int i = 0; i < 200; ++i) EXPECT_EQ(many[i]->local(), i);
}

}  // namespace
}  // namespace qv

// Every length through the word, 16-byte and tail paths: equal bytes compare equal, and a
// difference at any one place (first, inside a block, in the overlapping tail) is seen.
TEST(PerThread, SameBytesSeesEveryDifference) {
  std::string a(80, 'x'), b;
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>('A' + i % 50);
  for (std::size_t n = 0; n <= a.size(); ++n) {
    b = a;
    EXPECT_TRUE(qv::same_bytes(a.data(), b.data(), n)) << n;
    for (std::size_t at = 0; at < n; ++at) {
      b[at] ^= 0x20;
      EXPECT_FALSE(qv::same_bytes(a.data(), b.data(), n)) << n << " at " << at;
      b[at] ^= 0x20;
    }
  }
}
