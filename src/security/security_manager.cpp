/*
 * Holds the in-memory state that request checks read, a snapshot of lists and rules and a table of
 * temporary blocks, and writes changes and events to the database. List and rule changes commit
 * first and then call refresh_after_change, which rebuilds the snapshot. report_event queues
 * events for one writer thread that inserts them in batches and adds deny entries for critical
 * ones; log_security_event does the same work on the calling thread. in_force sums up both stores
 * in one atomic, so a request can skip the checks. The destructor stops the loops, then wakes and
 * joins the writer.
 */
#include "security/security_manager.hpp"

#include "security/block_table.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>


#include "db/orm_session.hpp"
#include "db/row_values.hpp"
#include "http/async_utils.hpp"
#include "http/blueprint.hpp"
#include "http/runtime.hpp"
#include "kernel/py_json.hpp"
#include "kernel/time_util.hpp"
#include "kernel/utf8.hpp"

namespace qv::security {

// ---------------------------------------------------------------------------------------------
// The event queue: many producers (io threads), one consumer (the writer); bounded, lock-free.

namespace {

// A ring whose cells carry sequence numbers in place of a lock. For position p, a cell with seq p
// is free for a producer, p + 1 holds a value for the consumer, and p + capacity is free for the
// next lap. With 4 cells, cell 1 goes through 1, 2, 5, 6, 9. Only one thread may call pop, since
// tail_ is a plain integer.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) {
    // Rounded up to a power of two so that pos & mask_ finds the cell: 1000 gives 1024 cells and
    // the mask 1023. Two is the least: with one cell, a filled cell would carry the very number
    // that marks it free for the next position.
    std::size_t n = 2;
    while (n < capacity) n <<= 1;
    mask_ = n - 1;
    cells_ = std::make_unique<Cell[]>(n);
    // Relaxed is enough here, as no other thread can see the queue yet.
    for (std::size_t i = 0; i < n; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }
  bool push(T&& v) {
    std::size_t pos = head_.load(std::memory_order_relaxed);
    Cell* c;
    for (;;) {
      c = &cells_[pos & mask_];
      const std::size_t seq = c->seq.load(std::memory_order_acquire);
      // With 4 cells and pos 5, a seq of 5 means free, 2 means the value of the last lap is still
      // there and the queue is full, and 6 means another producer has taken this position, so
      // head_ is read again.
      const auto dif = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos);
      if (dif == 0) {
        // A failed exchange loads the current head_ into pos and the loop tries that position.
        // Relaxed order will do, because the value is handed over through seq and not through
        // head_.
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (dif < 0) {
        return false;  // full
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
    c->value.emplace(std::move(v));
    // Must follow the emplace: the consumer reads the value as soon as it sees pos + 1, and the
    // release order makes the finished value visible to it.
    c->seq.store(pos + 1, std::memory_order_release);
    return true;
  }
  // Single consumer.
  std::optional<T> pop() {
    const std::size_t pos = tail_;
    Cell& c = cells_[pos & mask_];
    const std::size_t seq = c.seq.load(std::memory_order_acquire);
    // Also negative when a producer has claimed this cell and not yet filled it. pop then reports
    // nothing, even if later cells are ready, and so keeps the order of the positions.
    if (static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos + 1) < 0) return std::nullopt;
    tail_ = pos + 1;
    std::optional<T> out(std::move(c.value));
    // Empties the cell before it is given back, so nothing of the old value stays until the next
    // lap.
    c.value.reset();
    // The position that will use this cell one lap later, which marks it free for that producer.
    c.seq.store(pos + mask_ + 1, std::memory_order_release);
    return out;
  }

 private:
  struct Cell {
    std::atomic<std::size_t> seq{0};
    std::optional<T> value;
  };
  std::unique_ptr<Cell[]> cells_;
  std::size_t mask_ = 0;
  // Kept on separate 64-byte lines, so producers moving head_ do not keep invalidating the line
  // the consumer works on.
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::size_t tail_ = 0;
};

// The cap handed to the block table with each new block.
constexpr std::size_t kMaxBlocks = 10000;
// The most events the writer puts into one transaction.
constexpr std::size_t kWriterBatch = 200;

// Column sizes of security_events, in characters.
// Request texts are bytes: ill-formed UTF-8 goes (the columns are utf8mb4, which a strict server
// refuses it for), then the text is cut.
std::string clip(std::string_view s, std::size_t chars) {
  // Valid text skips the cleaning pass. A limit of SIZE_MAX, as used for descriptions, cleans the
  // text without cutting it.
  if (valid_utf8(s)) return std::string(utf8_prefix(s, chars));
  const std::string valid = utf8_drop_invalid(s);
  return std::string(utf8_prefix(valid, chars));
}
Json clip_opt(const std::optional<std::string>& s, std::size_t chars) {
  return s ? Json(clip(*s, chars)) : Json();
}

// Rounds down, so a time of 12:00:00.9 is sent to the database as 12:00:00.
UtcTime whole_second(UtcTime t) { return std::chrono::floor<std::chrono::seconds>(t); }
Json time_param(const std::optional<UtcTime>& t) { return t ? Json(db::sql_datetime(whole_second(*t))) : Json(); }
Json iso_or_null(const Json& row, const char* column) {
  auto t = db::row_opt_time(row, column);
  return t ? Json(isoformat(*t)) : Json();
}
Json int_or_null(const Json& row, const char* column) {
  auto v = db::row_opt_int(row, column);
  return v ? Json(*v) : Json();
}
Json opt_int(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(); }

std::string seconds_text(double d) {
  // Whole numbers print without a fraction, 3600.0 as "3600". The 1e15 bound keeps the cast within
  // long long and sends larger values to py_float_repr.
  if (std::floor(d) == d && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
  return py_float_repr(d);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Manager

struct QueuedEvent {
  SecurityEventInput event;
};

struct SecurityManager::Impl {
  Impl(std::shared_ptr<Clock> c, std::shared_ptr<db::OrmEngine> e, std::size_t queue)
      : clock(std::move(c)), engine(std::move(e)), events(queue) {}

  std::shared_ptr<Clock> clock;
  std::shared_ptr<db::OrmEngine> engine;
  Logger log{"security.manager"};
  SnapshotCell<SecuritySnapshot> snapshot;
  TemporaryBlocks blocks{[this](bool any) { note(kBlocks, any); }};
  // What the request-time checks could refuse: kLists (entries or rules in the snapshot), kBlocks
  // (blocks in the table). Zero lets a request pass on one load. Each bit changes under the lock
  // its value is published under, just before it, so bits and values change in the same order.
  static constexpr unsigned kLists = 1, kBlocks = 2;
  std::atomic<unsigned> in_force{0};
  std::mutex snapshot_writer;

  void note(unsigned bit, bool on) {
    // Each operation changes its own bit and leaves the other, so list and block updates cannot
    // overwrite each other.
    if (on)
      in_force.fetch_or(bit, std::memory_order_release);
    else
      in_force.fetch_and(~bit, std::memory_order_release);
  }
  void store_snapshot(std::shared_ptr<const SecuritySnapshot> next) {
    const bool any = !next->allow.keys.empty() || !next->deny.keys.empty() || !next->rules.empty();
    // Without the lock two writers could interleave and leave the cleared bit of an empty snapshot
    // beside a snapshot with rules, and requests would then skip the checks.
    std::lock_guard lock(snapshot_writer);
    note(kLists, any);
    snapshot.store(std::move(next));
  }

  http::SingleFlight refresh_flight;
  std::atomic<bool> refresh_pending{false};
  std::unique_ptr<http::PeriodicTask> refresh_loop, sweep_loop;

  BoundedQueue<QueuedEvent> events;
  // queued counts the events accepted by the queue, processed those the writer is done with,
  // whether written or dropped. flush_events compares the two.
  std::atomic<std::uint64_t> queued{0}, processed{0};
  // A wake-up counter, not a flag: the writer sleeps only while it still has the value read before
  // it drained the queue.
  std::atomic<std::uint32_t> signal{0};
  std::atomic<bool> stopping{false};
  // Lies so far back that the first dropped event is warned about at once.
  std::atomic<double> last_drop_warning{-1e300};
  std::thread writer;

  double now() const { return clock->unix_seconds(); }
  UtcTime utc() const { return utc_now(*clock); }

  void set_block(const std::string& address, double until) { blocks.set(address, until, kMaxBlocks); }

  void refresh_now() {
    // Both reads finish before anything is published, so when the database throws, the earlier
    // snapshot stays in force. The exception goes to the caller.
    db::Session s = db::session_on(engine);
    // Expiry is judged here alone: the column is not selected, so the snapshot cannot tell, and an
    // entry that runs out leaves with the next refresh.
    Json entries = s.execute("SELECT id, ip_address, ip_range, list_type, description FROM ip_access_list "
                             "WHERE enabled = TRUE AND (expires_at IS NULL OR expires_at > :now)",
                             Json{{"now", time_param(utc())}})
                       .rows;
    // The id breaks ties, so rules of equal priority come in the same order at each load.
    Json rules = s.execute("SELECT id, name, rule_type, pattern, action, severity, match_location, priority "
                           "FROM waf_rules WHERE enabled = TRUE ORDER BY priority DESC, id")
                     .rows;
    s.commit();
    auto next = build_security_snapshot(entries, rules, log);
    log.debug("Кэш безопасности обновлен: %s whitelist, %s blacklist, %s WAF правил", next->allow.keys.size(),
              next->deny.keys.size(), next->rules.size());
    store_snapshot(std::move(next));
  }

  // After a change: the change is in the snapshot when this returns (a refresh already running
  // takes it, or this call runs one).
  void refresh_after_change() {
    // Callers commit before they come here. The flag is cleared just before a refresh reads the
    // database, so the read that answers this flag starts after the commit.
    refresh_pending.store(true, std::memory_order_release);
    while (refresh_pending.load(std::memory_order_acquire)) {
      // The periodic refresh uses the same flight but does not look at the flag. When run_sync
      // reports that it did not run, the loop waits a millisecond and tries again as long as the
      // flag is set.
      const bool ran = refresh_flight.run_sync([&] {
        // A change that arrives during the refresh sets the flag again and gets another pass.
        while (refresh_pending.exchange(false, std::memory_order_acq_rel)) {
          // The flag is already cleared, so a failed refresh is logged and not repeated. The
          // committed change then waits for the next refresh, and its caller still reports
          // success.
          try {
            refresh_now();
          } catch (const std::exception& e) {
            log.error("Ошибка при обновлении кэша безопасности: %s", e.what());
          }
        }
      });
      if (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // ---- events ----
  int64_t insert_event(db::Session& s, const SecurityEventInput& e) {
    // Neither opens a session nor commits, so a batch can put many inserts into one transaction.
    // Metadata that is empty or not an object is stored as NULL. The timestamp is taken at the
    // insert, so a queued event carries the time the writer reached it.
    const bool has_meta = e.metadata.is_object() && !e.metadata.empty();
    auto res = s.execute(
        "INSERT INTO security_events (event_type, ip_address, severity, description, user_agent, request_path, "
        "request_method, metadata, `timestamp`, resolved) VALUES (:event_type, :ip, :severity, :description, :ua, "
        ":path, :method, :metadata, :ts, FALSE)",
        Json{{"event_type", clip(e.event_type, 64)},
             {"ip", clip(e.ip_address, 45)},
             {"severity", clip(e.severity, 16)},
             {"description", e.description ? Json(clip(*e.description, SIZE_MAX)) : Json()},
             {"ua", clip_opt(e.user_agent, 255)},
             {"path", clip_opt(e.request_path, 512)},
             {"method", clip_opt(e.request_method, 16)},
             {"metadata", has_meta ? Json(py_json_dumps(e.metadata)) : Json()},
             {"ts", time_param(utc())}});
    return res.last_insert_id ? static_cast<int64_t>(*res.last_insert_id) : 0;
  }

  // The deny entry of an automatic block, unless the lists already refuse the address. The list
  // holds one entry per address: an earlier one that has expired is renewed.
  void auto_deny_entry(SecurityManager& m, const std::string& address, const std::string& event_type) {
    // Answered from the snapshot, so repeated critical events of an address already refused cost
    // no query.
    if (security::check_ip_access(snapshot.read(), address, log) != AccessVerdict::allowed) return;
    const UtcTime until = utc() + std::chrono::seconds(kAutoBlockSeconds);
    try {
      db::Session s = db::session_on(engine);
      // The update comes first because add_ip_to_list refuses an address that has any row in the
      // list, expired or not. Disabled rows and rows without an end are not touched.
      const auto renewed = s.execute(
          "UPDATE ip_access_list SET expires_at = :until WHERE ip_address = :ip AND list_type = 'blacklist' "
          "AND enabled = TRUE AND expires_at IS NOT NULL AND expires_at <= :now",
          Json{{"until", time_param(until)}, {"ip", address}, {"now", time_param(utc())}});
      s.commit();
      if (renewed.affected_rows > 0) {
        refresh_after_change();
        return;
      }
    } catch (const std::exception& e) {
      log.error("Ошибка при добавлении IP в список: %s", e.what());
      return;
    }
    // Reached when no expired row was renewed. The result is not read: if a disabled row holds the
    // address, the insert is refused and that row stays as it is.
    m.add_ip_to_list(address, "blacklist", "Автоматическая блокировка после события: " + event_type, std::nullopt,
                     until, std::nullopt);
  }

  // One transaction for the batch; when it fails, each event on its own, so that one event the
  // database refuses loses only itself. After a few failures in a row the database is taken to be
  // away and the rest is not tried. What is not written counts as dropped.
  void write_batch(SecurityManager& m, std::vector<QueuedEvent>& batch) {
    try {
      db::Session s = db::session_on(engine);
      for (const auto& q : batch) insert_event(s, q.event);
      s.commit();
      // After the commit, since each deny entry opens a session of its own and should follow a
      // stored event. Its database errors are logged where they occur.
      for (const auto& q : batch) deny_if_critical(m, q.event);
      return;
    } catch (const std::exception& e) {
      log.error("Ошибка при логировании события безопасности: %s", e.what());
    }
    constexpr int kFailuresInARow = 3;
    int failures = 0;
    for (const auto& q : batch) {
      // When the database is away, a batch of 200 costs the batch attempt and three single ones;
      // the other 197 events go straight to the drop count. A success sets the count back to 0, so
      // scattered refusals do not end the attempts.
      if (failures < kFailuresInARow) {
        try {
          db::Session s = db::session_on(engine);
          insert_event(s, q.event);
          s.commit();
          failures = 0;
          deny_if_critical(m, q.event);
          continue;
        } catch (const std::exception& e) {
          ++failures;
          log.error("Ошибка при логировании события безопасности: %s", e.what());
        }
      }
      m.dropped_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  void deny_if_critical(SecurityManager& m, const SecurityEventInput& e) {
    if (e.severity == "critical") auto_deny_entry(m, e.ip_address, e.event_type);
  }

  void writer_loop(SecurityManager& m) {
    std::vector<QueuedEvent> batch;
    batch.reserve(kWriterBatch);
    for (;;) {
      // Has to be read before the queue is drained. An event pushed after the last pop changes
      // signal, so the wait below returns at once; read later, that wake-up would be lost and the
      // event would lie in the queue.
      const std::uint32_t seen = signal.load(std::memory_order_acquire);
      while (batch.size() < kWriterBatch) {
        auto e = events.pop();
        if (!e) break;
        batch.push_back(std::move(*e));
      }
      if (!batch.empty()) {
        const std::size_t n = batch.size();
        write_batch(m, batch);
        batch.clear();
        // Counted after the write and also for dropped events, so flush_events returns even when
        // the database is away.
        processed.fetch_add(n, std::memory_order_acq_rel);
        processed.notify_all();
        continue;
      }
      // Tested only after a drain that found nothing, so events queued before the destructor ran
      // are still written.
      if (stopping.load(std::memory_order_acquire)) return;
      signal.wait(seen, std::memory_order_acquire);
    }
  }
};

// A null clock means the system clock, and a queue size below 2 is raised to 2.
SecurityManager::SecurityManager(std::shared_ptr<Clock> clock, std::shared_ptr<db::OrmEngine> engine,
                                 std::size_t event_queue)
    : impl_(std::make_unique<Impl>(clock ? std::move(clock) : Clock::system(), std::move(engine),
                                   std::max<std::size_t>(event_queue, 2))) {
  // Started in the body, when impl_ and the other members exist, because the thread uses them
  // through this.
  impl_->writer = std::thread([this] { impl_->writer_loop(*this); });
}

SecurityManager::~SecurityManager() {
  stop();
  // Set before signal changes, so the woken writer finds it; in the other order it could go back
  // to sleep. Changing signal, and not just notifying, also reaches a writer that has not begun to
  // wait yet.
  impl_->stopping.store(true, std::memory_order_release);
  impl_->signal.fetch_add(1, std::memory_order_acq_rel);
  impl_->signal.notify_one();
  if (impl_->writer.joinable()) impl_->writer.join();
}

void SecurityManager::initialize() {
  // A database failure goes to the caller, unlike in the periodic refresh, which logs it.
  impl_->refresh_now();
  impl_->log.info("Security Manager инициализирован");
}

void SecurityManager::refresh() { impl_->refresh_now(); }

void SecurityManager::publish(std::shared_ptr<const SecuritySnapshot> snapshot) {
  // Puts a ready snapshot in force without the database. It goes through store_snapshot so that
  // in_force follows, and it must not be null, as its lists are read there at once.
  impl_->store_snapshot(std::move(snapshot));
}

void SecurityManager::start(http::Runtime& rt) {
  // A second start replaces the running loops instead of doubling them.
  stop();
  Impl* im = impl_.get();
  http::PeriodicTask::Options refresh;
  refresh.name = "security cache refresh";
  refresh.interval = std::chrono::seconds(300);
  // The first periodic refresh comes after 300 seconds, so the first load needs a call of
  // initialize or refresh.
  refresh.run_immediately = false;
  refresh.clock = im->clock;
  im->refresh_loop = std::make_unique<http::PeriodicTask>(rt.io_executor(), refresh, [im, &rt]() -> boost::asio::awaitable<void> {
    // The queries go through run_blocking to keep them off the io thread. The shared flight keeps
    // this refresh from running beside one of refresh_after_change.
    auto job = [im] {
      try {
        im->refresh_flight.run_sync([im] { im->refresh_now(); });
      } catch (const std::exception& e) {
        im->log.error("Ошибка при обновлении кэша безопасности: %s", e.what());
      }
    };
    co_await rt.run_blocking(std::move(job));
  });
  http::PeriodicTask::Options sweep;
  sweep.name = "security block sweep";
  sweep.interval = std::chrono::seconds(60);
  sweep.run_immediately = false;
  sweep.clock = im->clock;
  im->sweep_loop = std::make_unique<http::PeriodicTask>(rt.io_executor(), sweep, [this]() -> boost::asio::awaitable<void> {
    // Works on memory only, so it runs directly in the coroutine without the blocking pool.
    sweep_blocks();
    co_return;
  });
  im->refresh_loop->start();
  im->sweep_loop->start();
}

// The loops go now, while their runtime still exists: their strands and timers must not outlive
// its executor (the manager itself may be destroyed after the runtime).
void SecurityManager::stop() {
  // Moved out first, so the members are null at once and a second call finds nothing to stop. The
  // loop objects are destroyed when this function returns.
  auto refresh = std::move(impl_->refresh_loop);
  auto sweep = std::move(impl_->sweep_loop);
  if (refresh) refresh->stop();
  if (sweep) sweep->stop();
}

void SecurityManager::sweep_blocks() {
  const double now = impl_->now();
  // Expired blocks refuse nobody even before this runs. The sweep gives their places in the table
  // back and can let the kBlocks bit drop.
  const std::vector<std::string> lifted = impl_->blocks.sweep(now);
  for (const auto& a : lifted) impl_->log.info("IP %s разблокирован автоматически", a);
}

bool SecurityManager::anything_in_force() const {
  // May stay true for a while with nothing left to refuse, as an expired block counts until it is
  // swept.
  return impl_->in_force.load(std::memory_order_acquire) != 0;
}

bool SecurityManager::is_ip_blocked(std::string_view address) const {
  const BlockTable& t = impl_->blocks.read();
  // Spares the lookup and the clock reading when there are no blocks.
  if (t.empty()) return false;
  const auto until = t.find(address);
  // An expired block reads as none; the sweep removes it.
  return until && impl_->now() < *until;
}

AccessVerdict SecurityManager::check_ip_access(std::string_view address) const {
  return security::check_ip_access(impl_->snapshot.read(), address, impl_->log);
}

std::optional<WafMatch> SecurityManager::check_waf_rules(std::string_view path, const HeaderSource& headers,
                                                         std::optional<std::string_view> body) const {
  // Read once, so the tests below and the search use the same rules. When NeedsWorkerThread is
  // thrown there is no verdict yet, and the check has to be made again on a worker.
  const SecuritySnapshot& s = impl_->snapshot.read();
  if (s.rules.empty()) return std::nullopt;
  // A long body under a body rule is searched on the worker pool, not on an io thread.
  if (s.rules_read_body && body && body->size() > kWorkerBodyBytes && http::on_io_thread())
    throw http::NeedsWorkerThread{};
  thread_local std::string header_text;  // scratch reused by the thread's checks
  return security::check_waf_rules(s, path, headers, body, header_text, impl_->now(), impl_->log);
}

void SecurityManager::report_event(SecurityEventInput event) {
  // The block comes before the queue, so the address is refused from now on even if the event is
  // dropped below. It also has to come before the push, which moves the event's texts away.
  if (event.severity == "critical") {
    impl_->set_block(event.ip_address, impl_->now() + kAutoBlockSeconds);
    impl_->log.warning("IP %s автоматически заблокирован на %s секунд", event.ip_address, kAutoBlockSeconds);
  }
  if (!impl_->events.push(QueuedEvent{std::move(event)})) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    const double now = impl_->now();
    // One warning a minute for all threads: those that pass the time test compete to replace last,
    // and only the winner logs. Drops at 100, 130 and 161 seconds warn at 100 and 161.
    double last = impl_->last_drop_warning.load(std::memory_order_relaxed);
    if (now - last >= 60 && impl_->last_drop_warning.compare_exchange_strong(last, now))
      impl_->log.warning("Очередь событий безопасности заполнена: событие отброшено (всего %s)", dropped_.load());
    return;
  }
  impl_->queued.fetch_add(1, std::memory_order_acq_rel);
  // Must follow the push. The writer compares signal with the value it read before draining, and a
  // change made earlier could be used up before the event is there to pop.
  impl_->signal.fetch_add(1, std::memory_order_acq_rel);
  impl_->signal.notify_one();
}

void SecurityManager::flush_events() {
  // Waits for the events counted up to this moment; later ones do not move the target. It must not
  // be called on the writer thread, which would wait for its own progress.
  const std::uint64_t target = impl_->queued.load(std::memory_order_acquire);
  for (;;) {
    const std::uint64_t done = impl_->processed.load(std::memory_order_acquire);
    if (done >= target) return;
    // Returns once processed differs from done, which may still be short of the target, hence the
    // loop. With a target of 5 and 3 done, one more event wakes it and it waits again.
    impl_->processed.wait(done, std::memory_order_acquire);
  }
}

ResultMap SecurityManager::log_security_event(const SecurityEventInput& event) {
  int64_t id = 0;
  try {
    db::Session s = db::session_on(impl_->engine);
    id = impl_->insert_event(s, event);
    s.commit();
  } catch (const std::exception& e) {
    impl_->log.error("Ошибка при логировании события безопасности: %s", e.what());
    return result_error(e.what());
  }
  // Reached only when the event was stored: a failed insert returns above and sets no block,
  // whereas report_event blocks before it queues.
  if (event.severity == "critical") {
    impl_->set_block(event.ip_address, impl_->now() + kAutoBlockSeconds);
    impl_->auto_deny_entry(*this, event.ip_address, event.event_type);
    impl_->log.warning("IP %s автоматически заблокирован на %s секунд", event.ip_address, kAutoBlockSeconds);
  }
  return result_ok({{"id", id}});
}

ResultMap SecurityManager::add_ip_to_list(const std::string& ip_address, const std::string& list_type,
                                          const std::optional<std::string>& description,
                                          const std::optional<std::string>& ip_range,
                                          const std::optional<UtcTime>& expires_at,
                                          const std::optional<int64_t>& created_by) {
  if (list_type != "whitelist" && list_type != "blacklist") return result_error("Неверный тип списка");
  int64_t id = 0;
  try {
    db::Session s = db::session_on(impl_->engine);
    // Finds any row of the address in this list, disabled and expired ones included, so those give
    // the error too. The early return leaves without a commit, as nothing has been written.
    if (s.execute("SELECT id FROM ip_access_list WHERE ip_address = :ip AND list_type = :t LIMIT 1",
                  Json{{"ip", ip_address}, {"t", list_type}})
            .first())
      return result_error("IP уже в списке");
    auto res = s.execute(
        "INSERT INTO ip_access_list (ip_address, ip_range, list_type, description, enabled, created_at, created_by, "
        "expires_at) VALUES (:ip, :range, :t, :description, TRUE, :created_at, :created_by, :expires_at)",
        Json{{"ip", ip_address},
             {"range", ip_range ? Json(*ip_range) : Json()},
             {"t", list_type},
             {"description", description ? Json(*description) : Json()},
             {"created_at", time_param(impl_->utc())},
             {"created_by", opt_int(created_by)},
             {"expires_at", time_param(expires_at)}});
    id = res.last_insert_id ? static_cast<int64_t>(*res.last_insert_id) : 0;
    s.commit();
  } catch (const std::exception& e) {
    impl_->log.error("Ошибка при добавлении IP в список: %s", e.what());
    return result_error(e.what());
  }
  // Outside the try and after the commit, because the refresh reads through a session of its own
  // and has to find the new row.
  impl_->refresh_after_change();
  return result_ok({{"id", id}});
}

ResultMap SecurityManager::remove_ip_from_list(int64_t ip_id) {
  try {
    db::Session s = db::session_on(impl_->engine);
    // Looked up first, so an unknown id is reported as an error instead of passing as a delete
    // that removed nothing.
    if (!s.execute("SELECT id FROM ip_access_list WHERE id = :id", Json{{"id", ip_id}}).first())
      return result_error("Запись не найдена");
    s.execute("DELETE FROM ip_access_list WHERE id = :id", Json{{"id", ip_id}});
    s.commit();
  } catch (const std::exception& e) {
    impl_->log.error("Ошибка при удалении IP из списка: %s", e.what());
    return result_error(e.what());
  }
  impl_->refresh_after_change();
  return result_ok();
}

ResultMap SecurityManager::get_ip_lists(const std::optional<std::string>& list_type) {
  // The condition 1 = 1 gives and_where a clause to append to. Disabled and expired rows are
  // listed as well, unlike in the snapshot query.
  std::string sql =
      "SELECT id, ip_address, ip_range, list_type, description, enabled, created_at, expires_at, created_by "
      "FROM ip_access_list WHERE 1 = 1";
  Json params = Json::object();
  db::and_where(sql, params, list_type, "list_type = :t", "t");
  sql += " ORDER BY created_at DESC, id DESC";
  auto res = db::execute_once(impl_->engine, sql, params);
  Json entries = Json::array();
  for (const auto& r : res.rows)
    entries.push_back({{"id", db::row_int(r, "id")},
                       {"ip_address", db::row_value(r, "ip_address")},
                       {"ip_range", db::row_value(r, "ip_range")},
                       {"list_type", db::row_value(r, "list_type")},
                       {"description", db::row_value(r, "description")},
                       {"enabled", db::row_bool(r, "enabled", true)},
                       {"created_at", iso_or_null(r, "created_at")},
                       {"expires_at", iso_or_null(r, "expires_at")},
                       {"created_by", int_or_null(r, "created_by")}});
  return result_ok({{"entries", entries}});
}

ResultMap SecurityManager::create_waf_rule(const Json& f, const std::optional<int64_t>& created_by) {
  const Json& pattern = json_member(f, "pattern");
  // Tested before the text is taken, since get throws on another kind. The pattern is then tried
  // before the insert, so a rule with a bad one is not stored.
  if (!pattern.is_string()) return result_error("Неверный regex паттерн: pattern must be a string");
  if (auto err = pattern_error(pattern.get<std::string>())) return result_error("Неверный regex паттерн: " + *err);
  int64_t id = 0;
  try {
    db::Session s = db::session_on(impl_->engine);
    // A rule starts enabled. An absent priority becomes 0 and an absent match_location "all",
    // while a null given for either is passed on as null.
    auto res = s.execute(
        "INSERT INTO waf_rules (name, description, rule_type, pattern, action, severity, enabled, priority, "
        "match_location, created_at, created_by) VALUES (:name, :description, :rule_type, :pattern, :action, "
        ":severity, TRUE, :priority, :match_location, :created_at, :created_by)",
        Json{{"name", json_member(f, "name")},
             {"description", json_member(f, "description")},
             {"rule_type", json_member(f, "rule_type")},
             {"pattern", pattern},
             {"action", json_member(f, "action")},
             {"severity", json_member(f, "severity")},
             {"priority", f.contains("priority") ? f["priority"] : Json(0)},
             {"match_location", f.contains("match_location") ? f["match_location"] : Json("all")},
             {"created_at", time_param(impl_->utc())},
             {"created_by", opt_int(created_by)}});
    id = res.last_insert_id ? static_cast<int64_t>(*res.last_insert_id) : 0;
    s.commit();
  } catch (const std::exception& e) {
    impl_->log.error("Ошибка при создании WAF правила: %s", e.what());
    return result_error(e.what());
  }
  impl_->refresh_after_change();
  return result_ok({{"id", id}});
}

ResultMap SecurityManager::get_waf_rules() {
  // Disabled rules are listed too. Among equal priorities the newest comes first here, while the
  // snapshot query puts the lowest id first, so this is not the order in which the snapshot gets
  // them.
  auto res = db::execute_once(impl_->engine,
                              "SELECT id, name, description, rule_type, pattern, action, severity, enabled, priority, "
                              "match_location, created_at, created_by FROM waf_rules "
                              "ORDER BY priority DESC, created_at DESC, id DESC");
  Json rules = Json::array();
  for (const auto& r : res.rows)
    rules.push_back({{"id", db::row_int(r, "id")},
                     {"name", db::row_value(r, "name")},
                     {"description", db::row_value(r, "description")},
                     {"rule_type", db::row_value(r, "rule_type")},
                     {"pattern", db::row_value(r, "pattern")},
                     {"action", db::row_value(r, "action")},
                     {"severity", db::row_value(r, "severity")},
                     {"enabled", db::row_bool(r, "enabled", true)},
                     {"priority", db::row_int(r, "priority")},
                     {"match_location", db::row_value(r, "match_location")},
                     {"created_at", iso_or_null(r, "created_at")},
                     {"created_by", int_or_null(r, "created_by")}});
  return result_ok({{"rules", rules}});
}

ResultMap SecurityManager::update_waf_rule(int64_t rule_id, const Json& fields) {
  // The rule's own fields that a change may write (its id and creation time stay).
  static constexpr const char* kColumns[] = {"name",     "description", "rule_type",      "pattern",   "action",
                                             "severity", "enabled",     "match_location", "priority", "created_by"};
  try {
    db::Session s = db::session_on(impl_->engine);
    if (!s.execute("SELECT id FROM waf_rules WHERE id = :id", Json{{"id", rule_id}}).first())
      return result_error("Правило не найдено");
    // A new pattern passes the same test as in create_waf_rule; a change without one leaves the
    // stored pattern alone.
    if (fields.contains("pattern")) {
      const Json& p = fields["pattern"];
      if (!p.is_string()) return result_error("Неверный regex паттерн: pattern must be a string");
      if (auto err = pattern_error(p.get<std::string>())) return result_error("Неверный regex паттерн: " + *err);
    }
    std::string sql;
    Json params{{"id", rule_id}};
    // Column names go into the SQL text, so they come from this list and not from the request,
    // while the values are bound. {"priority": 5, "x": 1} gives "priority = :priority", and x is
    // ignored.
    for (const char* c : kColumns) {
      if (!fields.is_object() || !fields.contains(c)) continue;
      sql += (sql.empty() ? "" : ", ") + std::string(c) + " = :" + c;
      params[c] = fields[c];
    }
    // With no known field there is nothing to set, and the call still succeeds for an existing
    // rule.
    if (!sql.empty()) s.execute("UPDATE waf_rules SET " + sql + " WHERE id = :id", params);
    s.commit();
  } catch (const std::exception& e) {
    impl_->log.error("Ошибка при обновлении WAF правила: %s", e.what());
    return result_error(e.what());
  }
  impl_->refresh_after_change();
  return result_ok();
}

ResultMap SecurityManager::delete_waf_rule(int64_t rule_id) {
  try {
    db::Session s = db::session_on(impl_->engine);
    if (!s.execute("SELECT id FROM waf_rules WHERE id = :id", Json{{"id", rule_id}}).first())
      return result_error("Правило не найдено");
    s.execute("DELETE FROM waf_rules WHERE id = :id", Json{{"id", rule_id}});
    s.commit();
  } catch (const std::exception& e) {
    impl_->log.error("Ошибка при удалении WAF правила: %s", e.what());
    return result_error(e.what());
  }
  impl_->refresh_after_change();
  return result_ok();
}

ResultMap SecurityManager::get_security_events(const EventFilter& f) {
  std::string where = " WHERE 1 = 1";
  Json params = Json::object();
  db::and_where(where, params, f.event_type, "event_type = :event_type", "event_type");
  db::and_where(where, params, f.severity, "severity = :severity", "severity");
  db::and_where(where, params, f.ip_address, "ip_address = :ip", "ip");
  db::and_where(where, params, f.resolved, "resolved = :resolved", "resolved");
  db::Session s = db::session_on(impl_->engine);
  // A copy with limit and offset added. The count runs with params alone, as its statement names
  // neither.
  Json page = params;
  // A page is bounded whatever the query asks.
  page["limit"] = std::clamp<int64_t>(f.limit, 0, 10000);
  page["offset"] = std::max<int64_t>(f.offset, 0);
  auto rows = s.execute(
      "SELECT id, event_type, ip_address, severity, description, user_agent, request_path, request_method, metadata, "
      "`timestamp`, resolved, resolved_at, resolved_by FROM security_events" +
          where + " ORDER BY `timestamp` DESC, id DESC LIMIT :limit OFFSET :offset",
      page);
  auto count = s.execute("SELECT COUNT(*) AS n FROM security_events" + where, params);
  s.commit();
  Json events = Json::array();
  for (const auto& r : rows.rows) {
    Json meta;
    // Parsed with exceptions off: text that is not JSON gives a discarded value, which becomes
    // null below, so one such row does not fail the page.
    if (auto text = db::row_opt_text(r, "metadata"); text && !text->empty())
      meta = Json::parse(*text, nullptr, false);
    if (meta.is_discarded()) meta = nullptr;
    events.push_back({{"id", db::row_int(r, "id")},
                      {"event_type", db::row_value(r, "event_type")},
                      {"ip_address", db::row_value(r, "ip_address")},
                      {"severity", db::row_value(r, "severity")},
                      {"description", db::row_value(r, "description")},
                      {"user_agent", db::row_value(r, "user_agent")},
                      {"request_path", db::row_value(r, "request_path")},
                      {"request_method", db::row_value(r, "request_method")},
                      {"metadata", meta},
                      {"timestamp", iso_or_null(r, "timestamp")},
                      {"resolved", db::row_bool(r, "resolved")},
                      {"resolved_at", iso_or_null(r, "resolved_at")},
                      {"resolved_by", int_or_null(r, "resolved_by")}});
  }
  const int64_t total = count.first() ? db::row_int(*count.first(), "n") : 0;
  // total counts all rows that match the filters, not just this page. limit and offset are
  // returned as asked: a limit of 20000 reads at most 10000 rows and is still given back as 20000.
  return result_ok({{"events", events}, {"total", total}, {"limit", f.limit}, {"offset", f.offset}});
}

ResultMap SecurityManager::resolve_security_event(int64_t event_id, const std::optional<int64_t>& resolved_by) {
  try {
    db::Session s = db::session_on(impl_->engine);
    if (!s.execute("SELECT id FROM security_events WHERE id = :id", Json{{"id", event_id}}).first())
      return result_error("Событие не найдено");
    // The row's present state is not tested, so resolving an event again replaces the earlier time
    // and user.
    s.execute("UPDATE security_events SET resolved = TRUE, resolved_at = :at, resolved_by = :by WHERE id = :id",
              Json{{"id", event_id}, {"at", time_param(impl_->utc())}, {"by", opt_int(resolved_by)}});
    s.commit();
  } catch (const std::exception& e) {
    impl_->log.error("Ошибка при разрешении события: %s", e.what());
    return result_error(e.what());
  }
  return result_ok();
}

ResultMap SecurityManager::block_ip_temporarily(const std::string& ip_address, double duration_seconds) {
  // Ten years at most: the end must stay a time the clock can write.
  if (!std::isfinite(duration_seconds)) duration_seconds = 0;
  // A negative duration is kept and gives an end in the past, which is_ip_blocked reads as no
  // block.
  duration_seconds = std::clamp(duration_seconds, -3.0e8, 3.0e8);
  const double until = impl_->now() + duration_seconds;
  impl_->set_block(ip_address, until);
  SecurityEventInput e;
  e.event_type = "manual_ip_block";
  e.ip_address = ip_address;
  // Not "critical": log_security_event would then replace this block with one of kAutoBlockSeconds
  // and add a deny entry to the list.
  e.severity = "high";
  e.description = "IP заблокирован вручную на " + seconds_text(duration_seconds) + " секунд";
  log_security_event(e);  // a failure here leaves the block in place
  // Read from the clock again after the insert, so the reported time can lie slightly behind the
  // end kept in the table.
  const auto end = impl_->utc() + std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::duration<double>(duration_seconds));
  return result_ok({{"unblock_time", local_isoformat(end)}});
}

ResultMap SecurityManager::unblock_ip(const std::string& ip_address) {
  // Lifts the temporary block only. A deny entry, such as the one auto_deny_entry adds after a
  // critical event, stays until it expires or remove_ip_from_list takes it out.
  impl_->blocks.erase(ip_address);
  return result_ok();
}

}  // namespace qv::security
