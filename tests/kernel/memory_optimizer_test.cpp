/*
 * Checks the pooling, memory-reporting and ring-buffer helpers through their public calls alone.
 * The pool tests hand objects back and take them out again, then read the JSON counters to tell a
 * reused object from a newly made one. The optimizer tests put the same round trip through dict
 * and list pools and add process figures and object tracking. Two tests run four threads against
 * one shared instance and check its totals or order after the join.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernel/circular_buffer.hpp"
#include "kernel/memory_optimizer.hpp"
#include "kernel/object_pool.hpp"

TEST(ObjectPool, KeepsAtMostMaxIdleAndCountsReuse) {
  int made = 0;
  qv::ObjectPool<std::string> pool([&] { return "new" + std::to_string(++made); }, 2);
  // Nothing has been acquired yet, so the ratio would be 0/0; the expected answer is 0.0, not NaN.
  EXPECT_EQ(pool.get_stats()["hit_rate"], 0.0);

  pool.release("a");
  pool.release("b");
  pool.release("c");  // beyond the bound: dropped
  EXPECT_EQ(pool.get_stats()["pool_size"], 2);

  EXPECT_EQ(pool.acquire(), "a");  // oldest first
  EXPECT_EQ(pool.acquire(), "b");
  // Had "c" been kept, it would come out here instead of a factory-made "new1".
  EXPECT_EQ(pool.acquire(), "new1");
  const auto s = pool.get_stats();
  EXPECT_EQ(s["created"], 1);
  EXPECT_EQ(s["reused"], 2);
  EXPECT_EQ(s["pool_size"], 0);
  EXPECT_DOUBLE_EQ(s["hit_rate"].get<double>(), 2.0 / 3.0);
}

TEST(ObjectPool, ResetRunsOnlyOnReuse) {
  qv::ObjectPool<std::vector<int>> pool([] { return std::vector<int>{7}; }, 4, [](auto& v) { v.clear(); });
  // The factory's 7 must survive the first acquire: a reset applied to new objects too would
  // return an empty vector.
  EXPECT_EQ(pool.acquire(), std::vector<int>{7});
  pool.release({1, 2, 3});
  EXPECT_TRUE(pool.acquire().empty());
}

TEST(ObjectPool, ConcurrentUseKeepsCountsAndBound) {
  qv::ObjectPool<std::unique_ptr<int>> pool([] { return std::make_unique<int>(0); }, 8);
  constexpr int kThreads = 4, kRounds = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto a = pool.acquire();
        auto b = pool.acquire();
        // A null pointer here would mean the pool handed out a moved-from shell. The assertion
        // leaves only this thread's lambda, so the other threads carry on.
        ASSERT_TRUE(a && b);
        ++*a;
        pool.release(std::move(a));
        pool.release(std::move(b));
      }
    });
  for (auto& t : threads) t.join();
  const auto s = pool.get_stats();
  // Each acquire must count once, as created or reused: 4 threads * 5000 rounds * 2 = 40000. A
  // lost update under contention would break the sum.
  EXPECT_EQ(s["created"].get<int>() + s["reused"].get<int>(), kThreads * kRounds * 2);
  // Nothing is ever dropped here (at most 8 objects are out at once), so at most 8 are made.
  EXPECT_LE(s["created"].get<int>(), kThreads * 2);
  EXPECT_LE(s["pool_size"].get<int>(), 8);
}

TEST(MemoryOptimizer, PooledMapsAndListsComeBackEmpty) {
  qv::MemoryOptimizer mo(qv::Json{{"dict_pool_size", 1}, {"list_pool_size", 5}});
  auto d = mo.get_dict();
  EXPECT_TRUE(d.is_object() && d.empty());
  d["Host"] = "example";
  mo.release_dict(std::move(d));
  // The map released just before fills the single slot, so this one and the next are both turned
  // away. That is why one get_dict leaves pool_size at 0.
  mo.release_dict(qv::Json{{"x", 1}});  // pool of one: dropped
  mo.release_dict(qv::Json::object());
  auto again = mo.get_dict();
  EXPECT_TRUE(again.is_object() && again.empty());

  mo.release_list(qv::Json::array({1, 2}));
  // A value of the wrong type still takes a slot and must come back as an empty array; the reused
  // count of 2 below shows that both lists came from the pool.
  mo.release_list(qv::Json("not a list"));
  EXPECT_EQ(mo.get_list(), qv::Json::array());
  EXPECT_EQ(mo.get_list(), qv::Json::array());

  const auto stats = mo.get_memory_stats();
  EXPECT_EQ(stats["dict_pool"]["reused"], 1);
  EXPECT_EQ(stats["dict_pool"]["pool_size"], 0);
  EXPECT_EQ(stats["list_pool"]["reused"], 2);
}

TEST(MemoryOptimizer, ReportsProcessMemoryAndTrackedObjects) {
  qv::MemoryOptimizer mo;
  auto keep = std::make_shared<int>(1);
  {
    auto gone = std::make_shared<std::string>("x");
    mo.track_object(keep);
    mo.track_object(gone);
    EXPECT_EQ(mo.get_memory_stats()["tracked_objects"], 2);
  }
  const auto stats = mo.get_memory_stats();
  // The tracker must not keep objects alive: leaving the block destroys the string, and only the
  // integer held by keep still counts.
  EXPECT_EQ(stats["tracked_objects"], 1);
  EXPECT_GT(stats["rss"].get<uint64_t>(), 0u);
  EXPECT_GE(stats["vms"].get<uint64_t>(), stats["rss"].get<uint64_t>());
  EXPECT_GT(stats["percent"].get<double>(), 0.0);
  EXPECT_LT(stats["percent"].get<double>(), 100.0);
  // The return value counts dead entries removed. Reading the stats left the expired one in place,
  // so the first call gives 1 and the second finds none.
  EXPECT_EQ(mo.optimize_memory(), 1u);
  EXPECT_EQ(mo.optimize_memory(), 0u);
}

TEST(CircularBuffer, KeepsTheNewestInOrder) {
  qv::CircularBuffer<int> ring(3);
  EXPECT_TRUE(ring.get_all().empty());
  for (int i = 1; i <= 4; ++i) ring.append(i);
  EXPECT_EQ(ring.get_all(), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(ring.get_recent(2), (std::vector<int>{3, 4}));
  EXPECT_EQ(ring.get_recent(10), (std::vector<int>{2, 3, 4}));
  EXPECT_TRUE(ring.get_recent(0).empty());
  // The count must stay signed: as an unsigned value, -1 would become huge and return the whole
  // buffer.
  EXPECT_TRUE(ring.get_recent(-1).empty());
  for (int i = 5; i <= 11; ++i) ring.append(i);  // wraps more than once
  EXPECT_EQ(ring.get_all(), (std::vector<int>{9, 10, 11}));
  EXPECT_EQ(ring.size(), 3u);
  ring.clear();
  EXPECT_EQ(ring.size(), 0u);
  ring.append(12);
  EXPECT_EQ(ring.get_all(), (std::vector<int>{12}));

  // With zero capacity an append must store nothing, and an index taken modulo the capacity would
  // divide by zero.
  qv::CircularBuffer<int> none(0);
  none.append(1);
  EXPECT_EQ(none.size(), 0u);
}

TEST(CircularBuffer, ConcurrentAppendsKeepEachWritersOrder) {
  constexpr int kThreads = 4, kPerThread = 20000, kMax = 1000;
  qv::CircularBuffer<std::pair<int, int>> ring(kMax);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        ring.append({t, i});
        if (i % 1000 == 0) {
          EXPECT_LE(ring.get_recent(50).size(), 50u);
        }
      }
    });
  for (auto& t : threads) t.join();
  const auto all = ring.get_all();
  // Fatal on purpose, since all.back() below needs a non-empty vector. 80000 appends leave exactly
  // the newest 1000.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kMax));
  std::map<int, int> last;
  for (const auto& [t, i] : all) {
    // How the writers interleave is unspecified, so an item is compared only with the previous one
    // from the same writer; the first has nothing to compare with.
    if (last.count(t)) {
      EXPECT_GT(i, last[t]) << "writer " << t;
    }
    last[t] = i;
  }
  // The very last append of some writer is the newest item.
  EXPECT_EQ(all.back().second, kPerThread - 1);
}
