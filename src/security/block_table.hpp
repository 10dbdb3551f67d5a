#pragma once
// The temporary blocks of addresses: address text -> the instant (unix seconds) the block ends.
//
// BlockTable is a persistent hash trie: a value never changes, and setting or removing one
// address makes a new table that copies only the nodes on that address's path (a few dozen
// pointers) and shares the rest. A writer can therefore publish a new table per block without
// copying the others, and readers walk it with no lock and no allocation.
//
// TemporaryBlocks publishes the tables and keeps, for its writers only, the blocks ordered by end
// (for the sweep and for the block that goes when the table is full).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/snapshot_cell.hpp"

namespace qv::security {

class BlockTable {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // The end of the address's block, or none.
  std::optional<double> find(std::string_view address) const;

  // New tables; this one stays as it is.
  BlockTable with(std::string_view address, double until) const;
  BlockTable without(std::string_view address) const;

  struct Node;
  struct Leaf;

 private:
  std::shared_ptr<const Node> root_;
  std::size_t size_ = 0;
};

class TemporaryBlocks {
 public:
  // Told, under the writers' mutex and just before each publication, whether any block is left.
  explicit TemporaryBlocks(std::function<void(bool)> before_publish = nullptr)
      : before_publish_(std::move(before_publish)) {}

  // The newest table, valid until this thread reads it again (SnapshotCell::read).
  const BlockTable& read() const { return cell_.read(); }

  // Sets the address's block end; when the table holds `cap` blocks and not this address, the
  // block that ends first goes.
  void set(std::string_view address, double until, std::size_t cap);
  // Removes the address's block; false (nothing published) when it had none.
  bool erase(std::string_view address);
  // Removes every block whose end is at or before now; answers their addresses.
  std::vector<std::string> sweep(double now);

 private:
  void drop(std::string_view address, double until);  // from the table and the order, unpublished
  void publish(BlockTable next);

  std::function<void(bool)> before_publish_;
  SnapshotCell<BlockTable> cell_;
  std::mutex mu_;        // writers
  BlockTable current_;   // what cell_ holds
  std::set<std::pair<double, std::string>, std::less<>> by_end_;
};

}  // namespace qv::security
