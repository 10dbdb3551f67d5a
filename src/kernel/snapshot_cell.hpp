#pragma once
// SnapshotCell<T>: an immutable value that writers replace whole and every io thread reads per
// request. An atomic<shared_ptr> load writes the shared control block (a lock bit and the count)
// on every read, a cache line all io threads then pass around. Here a read compares one shared
// version number, written only by writers, with the version this thread saw last, and answers
// with the pointer this thread keeps: a shared_ptr whose count lives in a holder this thread
// made, so a read writes nothing another thread touches.
//
// Lifetime: a thread's entry keeps the value it saw last until that thread reads the cell again
// or the cell goes. An old value is therefore freed once every thread that read it has read the
// cell again (and nobody holds a load() of it); meanwhile at most one old value per such thread
// stays alive (a thread that ended keeps its entry until the cell goes). Io threads read per
// request, so theirs move on with their next request.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "kernel/per_thread.hpp"

namespace qv {

template <class T>
class SnapshotCell {
 public:
  // initial: the first value (never null, as no stored value is).
  explicit SnapshotCell(std::shared_ptr<const T> initial = std::make_shared<const T>()) : value_(std::move(initial)) {}
  SnapshotCell(const SnapshotCell&) = delete;
  SnapshotCell& operator=(const SnapshotCell&) = delete;

  // The newest value for the current step: valid until this thread reads this cell again. A
  // suspension lets other work on the thread read it, so hold a load() across one.
  const T& read() const { return *seen()->value; }

  // The newest value, alive for as long as the pointer is held; its count is on this thread's
  // holder.
  std::shared_ptr<const T> load() const {
    const std::shared_ptr<const Holder>& h = seen();
    return std::shared_ptr<const T>(h, h->value.get());
  }

  // Publishes next (not null) as the newest value.
  void store(std::shared_ptr<const T> next) {
    {
      std::lock_guard lock(mu_);
      value_.swap(next);
      version_.fetch_add(1, std::memory_order_release);
    }
    // next, now the old value, is let go outside the lock
  }

  // Copies the newest value, lets f change the copy and publishes it; f may return false to
  // publish nothing. Writers wait for each other; f must not read this cell. Gives what f gave.
  template <class F>
  bool update(F&& f) {
    std::shared_ptr<const T> old;
    {
      std::lock_guard lock(mu_);
      auto next = std::make_shared<T>(*value_);
      if (!f(*next)) return false;
      old = std::exchange(value_, std::move(next));
      version_.fetch_add(1, std::memory_order_release);
    }
    return true;
  }

 private:
  // One thread's reference to a value. Aligned so that its count, which that thread's load()s
  // write, shares a cache line with nothing else.
  struct alignas(64) Holder {
    std::shared_ptr<const T> value;
  };
  struct Seen {
    std::uint64_t version = 0;  // versions start at 1: the first read takes the value
    std::shared_ptr<const Holder> holder;
  };

  const std::shared_ptr<const Holder>& seen() const {
    Seen& s = seen_.local();
    if (s.version != version_.load(std::memory_order_acquire)) [[unlikely]]
      refresh(s);
    return s.holder;
  }

  // Takes the newest value under the writers' mutex into a new holder of this thread's; the old
  // holder (maybe the last owner of an old value) is let go outside the lock.
  [[gnu::noinline]] void refresh(Seen& s) const {
    std::shared_ptr<const T> newest;
    std::uint64_t version;
    {
      std::lock_guard lock(mu_);
      newest = value_;
      version = version_.load(std::memory_order_relaxed);
    }
    std::shared_ptr<const Holder> old = std::exchange(s.holder, std::make_shared<const Holder>(Holder{std::move(newest)}));
    s.version = version;
  }

  mutable std::mutex mu_;  // writers, and a reader taking a value newer than its own
  std::shared_ptr<const T> value_;
  std::atomic<std::uint64_t> version_{1};
  mutable PerThread<Seen> seen_;
};

}  // namespace qv
