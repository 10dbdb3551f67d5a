// The snapshot cell: values published whole, read per thread, freed once their readers move on.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kernel/snapshot_cell.hpp"

namespace qv {
namespace {

// A value whose parts must agree: a reader given a half-made or freed value finds them apart.
struct Numbered {
  explicit Numbered(std::uint64_t v = 0) : n(v), copies(16, v) {}
  bool whole() const {
    for (std::uint64_t c : copies)
      if (c != n) return false;
    return true;
  }
  std::uint64_t n;
  std::vector<std::uint64_t> copies;
};

struct Named {
  std::string name;
};

std::shared_ptr<const Named> named(std::string name) { return std::make_shared<const Named>(Named{std::move(name)}); }

// Two writers publish 1, 2, 3, ... in turn, by store and by update (with refused updates in
// between), while readers read and load. Every reader sees whole values in publishing order;
// the values it keeps stay whole and unchanged while newer ones come; a read made after the
// writers are done gives the last value.
TEST(SnapshotCell, ReadersSeeWholeValuesInPublishingOrder) {
  constexpr std::uint64_t kLast = 4000;
  SnapshotCell<Numbered> cell;
  std::mutex turn;  // the writers take numbers in order
  std::uint64_t next = 0;
  auto writer = [&](bool by_store) {
    for (;;) {
      std::lock_guard lock(turn);
      if (next == kLast) return;
      const std::uint64_t n = ++next;
      if (by_store) {
        cell.store(std::make_shared<const Numbered>(n));
      } else {
        EXPECT_FALSE(cell.update([](Numbered&) { return false; }));  // publishes nothing
        cell.update([n](Numbered& v) {
          EXPECT_EQ(v.n, n - 1) << "the copy starts from the newest value";
          v = Numbered(n);
          return true;
        });
      }
    }
  };

  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      struct Kept {
        std::shared_ptr<const Numbered> value;
        std::uint64_t n;
      };
      std::vector<Kept> kept;
      std::uint64_t last = 0;
      for (std::size_t i = 0; !done.load(std::memory_order_acquire); ++i) {
        const Numbered& r = cell.read();
        if (!r.whole() || r.n < last) ++faults;
        last = r.n;
        auto p = cell.load();
        if (!p->whole() || p->n < last) ++faults;
        last = p->n;
        if (kept.size() < 8)
          kept.push_back({p, p->n});
        else
          kept[i % 8] = {p, p->n};
        for (const Kept& k : kept)
          if (!k.value->whole() || k.value->n != k.n) ++faults;
      }
      if (cell.read().n != kLast || cell.load()->n != kLast) ++faults;
    });
  std::thread by_store(writer, true), by_update(writer, false);
  by_store.join();
  by_update.join();
  done.store(true, std::memory_order_release);
  for (auto& r : readers) r.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(cell.read().n, kLast);
}

// An old value lives while a reader's entry or a loaded pointer has it, and is freed once every
// thread that read it has read again; a cell that goes takes its readers' entries with it, and a
// new cell in the same storage shares nothing with it.
TEST(SnapshotCell, AnOldValueIsFreedOnceItsReadersMoveOnOrTheCellGoes) {
  auto a = named("a");
  const std::weak_ptr<const Named> a_alive = a;
  std::optional<SnapshotCell<Named>> cell;
  cell.emplace(std::move(a));
  std::barrier step(4);               // three readers and this thread
  std::shared_ptr<const Named> held;  // reader 0's load of a, kept past its next read
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&, t] {
      EXPECT_EQ(cell->read().name, "a");
      if (t == 0) held = cell->load();
      step.arrive_and_wait();  // 1: every reader has a
      step.arrive_and_wait();  // 2: b is published
      if (t != 2) {
        EXPECT_EQ(cell->read().name, "b");
      }
      step.arrive_and_wait();  // 3: readers 0 and 1 moved on; reader 2 is idle
      step.arrive_and_wait();  // 4
      if (t == 2) {
        EXPECT_EQ(cell->read().name, "b");
      }
      step.arrive_and_wait();  // 5: every reader moved on
      step.arrive_and_wait();  // 6: a new cell stands in the old one's storage
      EXPECT_EQ(cell->read().name, "c");
      EXPECT_EQ(cell->load()->name, "c");
    });

  step.arrive_and_wait();  // 1
  auto b = named("b");
  const std::weak_ptr<const Named> b_alive = b;
  cell->store(std::move(b));
  EXPECT_FALSE(a_alive.expired()) << "the readers' entries keep a";
  step.arrive_and_wait();  // 2
  step.arrive_and_wait();  // 3
  EXPECT_EQ(held->name, "a") << "a loaded value outlives its reader's next read";
  held.reset();
  EXPECT_FALSE(a_alive.expired()) << "the idle reader's entry keeps a";
  step.arrive_and_wait();  // 4
  step.arrive_and_wait();  // 5
  EXPECT_TRUE(a_alive.expired()) << "freed once every reader moved on";

  // Every reader's entry has b; this thread loads it too, then the cell goes.
  auto survivor = cell->load();
  const void* storage = &*cell;
  cell.reset();
  EXPECT_FALSE(b_alive.expired());
  EXPECT_EQ(survivor->name, "b") << "a loaded value outlives the cell";
  survivor.reset();
  EXPECT_TRUE(b_alive.expired()) << "the cell's entries went with it";
  cell.emplace(named("c"));
  EXPECT_EQ(storage, static_cast<const void*>(&*cell));
  EXPECT_EQ(cell->read().name, "c");
  step.arrive_and_wait();  // 6
  for (auto& r : readers) r.join();
}

// More cells than a thread's table of entries has places, some replaced by new ones as they go:
// each read gives the value of the cell asked, on this thread and another.
TEST(SnapshotCell, ManyCellsKeepTheirOwnValues) {
  constexpr int kCells = 200;
  std::vector<std::unique_ptr<SnapshotCell<Named>>> cells;
  std::vector<std::string> expected;
  for (int i = 0; i < kCells; ++i) {
    expected.push_back("cell " + std::to_string(i));
    cells.push_back(std::make_unique<SnapshotCell<Named>>(named(expected.back())));
  }
  auto check_all = [&] {
    for (int i = 0; i < kCells; ++i) {
      EXPECT_EQ(cells[i]->read().name, expected[i]) << i;
      EXPECT_EQ(cells[i]->load()->name, expected[i]) << i;
    }
  };
  check_all();
  const Named* before = &cells[0]->read();
  EXPECT_FALSE(cells[0]->update([](Named&) { return false; }));
  EXPECT_EQ(&cells[0]->read(), before) << "a refused update publishes nothing";
  for (int i = 0; i < kCells; i += 3) {
    cells[i].reset();
    expected[i] = "new cell " + std::to_string(i);
    cells[i] = std::make_unique<SnapshotCell<Named>>(named(expected[i]));
  }
  for (int i = 1; i < kCells; i += 3) {
    expected[i] = "stored " + std::to_string(i);
    cells[i]->store(named(expected[i]));
  }
  check_all();
  std::thread other(check_all);
  other.join();
}

}  // namespace
}  // namespace qv
