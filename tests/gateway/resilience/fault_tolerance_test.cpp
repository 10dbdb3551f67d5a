// Circuit breakers, retry handlers and the manager that nests them.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <cmath>
#include <optional>
#include <chrono>
#include <sstream>
#include <thread>
#include <utility>

#include "gateway/resilience/fault_tolerance.hpp"
#include "http/async_utils.hpp"
#include "http/client_types.hpp"
#include "http/runtime.hpp"
#include "support/run_coroutine.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;
using Op = std::function<asio::awaitable<int>()>;

using qv::test::run_here;

// An operation that counts its calls and fails with `error` (or answers 7 when none).
Op counting_op(int& calls, std::exception_ptr error = nullptr) {
  // The count goes up when the body starts to run, not when the operation is called, because an
  // asio awaitable is lazy. The counter is held by reference and must outlive the run. The error
  // lives in the closure, so the Op must also stay alive until its awaitable has finished.
  return [&calls, error]() -> asio::awaitable<int> {
    ++calls;
    // The co_return below makes the lambda a coroutine, so this throw surfaces where the awaitable
    // is awaited, not where it is created.
    if (error) std::rethrow_exception(error);
    co_return 7;
  };
}

std::exception_ptr boom() { return std::make_exception_ptr(std::runtime_error("boom")); }

// Turns a throw into its text, so that one comparison checks both that something was thrown and
// what it said. Exceptions not derived from std::exception pass through to the caller.
std::string fault_error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Pauses asked for by a retry handler, in seconds; returns at once.
struct RecordedPauses {
  // Shared, so that the sleeper copy kept by a handler writes to the same list that the test reads
  // afterwards.
  std::shared_ptr<std::vector<double>> list = std::make_shared<std::vector<double>>();
  RetryHandler::Sleeper sleeper() const {
    // Nothing is awaited, so a retry continues at once and no ManualClock moves during a pause.
    // That keeps breaker times exact in the tests below.
    return [list = list](std::chrono::nanoseconds d) -> asio::awaitable<void> {
      list->push_back(std::chrono::duration<double>(d).count());
      co_return;
    };
  }
};

// Each row runs its steps against a new breaker and compares the final snapshot. The steps are
// separated by spaces and run from left to right.
TEST(CircuitBreaker, TransitionsTable) {
  // Steps: F failing call, S succeeding call, X call refused while open (the operation is not
  // run), R reset, +N clock moves N seconds.
  struct Case {
    CircuitBreakerConfig config;
    std::string steps;
    std::string state;
    long long failures, successes;
  };
  const CircuitBreakerConfig d;
  // The order is failure threshold, success threshold, timeout in seconds. The default config
  // behaves as 5, 2 and 60 in the rows below.
  const CircuitBreakerConfig no_wait{5, 2, 0};
  // The counters follow from the thresholds. In the first row four failures are wiped by the
  // success and four more leave 4, one short of opening. In the row with +60 F +30 X, the test
  // call fails as failure 6 and restarts the wait, so 30 of 60 seconds have passed and X is
  // refused. The last row needs two failures, 10 seconds and one success to close.
  const std::vector<Case> cases = {
      {d, "F F F F S F F F F", "closed", 4, 0},  // a success resets the run of failures
      {d, "F F F F F", "open", 5, 0},
      {d, "F F F F F X +59 X", "open", 5, 0},     // refusals change no counter
      {no_wait, "F F F F F S", "half_open", 5, 1},  // timeout 0: the next call is the test call
      {d, "F F F F F +60 S S", "closed", 0, 2},    // closing keeps the success count
      {d, "F F F F F +60 S F X", "open", 6, 1},    // a half-open failure reopens
      {d, "F F F F F +60 F +30 X", "open", 6, 0},
      {d, "F F F F F R S", "closed", 0, 0},
      {{2, 1, 10}, "F F +10 S", "closed", 0, 1},
  };
  for (const auto& c : cases) {
    // A new clock and breaker per row keep one row's time and counters out of the next.
    auto clock = std::make_shared<ManualClock>();
    CircuitBreaker b("svc:h:1", c.config, clock);
    int calls = 0;
    std::istringstream in(c.steps);
    for (std::string step; in >> step;) {
      const int before = calls;
      if (step == "F") {
        // Expecting the operation's own text shows that the breaker passes the error through; a
        // refusal would carry the breaker's message instead.
        EXPECT_EQ(fault_error_of([&] { run_here(b.call<int>(counting_op(calls, boom()))); }), "boom") << c.steps;
      } else if (step == "S") {
        EXPECT_EQ(run_here(b.call<int>(counting_op(calls))), 7) << c.steps;
      } else if (step == "X") {
        // The operation given here would succeed, so a breaker that let it through would return 7
        // and fail this check.
        EXPECT_THROW(run_here(b.call<int>(counting_op(calls))), CircuitOpenError) << c.steps;
        EXPECT_EQ(calls, before) << "an open breaker never reaches the upstream: " << c.steps;
      } else if (step == "R") {
        b.reset();
      } else {
        // Drops the plus sign and reads the rest as whole seconds: +59 moves the clock by 59, one
        // second short of the default timeout.
        clock->advance(std::chrono::seconds(std::stoi(step.substr(1))));
      }
    }
    Json s = b.get_state();
    EXPECT_EQ(s["state"], c.state) << c.steps;
    EXPECT_EQ(s["failure_count"], c.failures) << c.steps;
    EXPECT_EQ(s["success_count"], c.successes) << c.steps;
  }
}

TEST(CircuitBreaker, OpenRefusalTextAndSnapshot) {
  auto clock = std::make_shared<ManualClock>();
  CircuitBreaker b("svc:h:1", CircuitBreakerConfig{1, 2, 60}, clock);
  // Comparing the dumped text also fixes the order of the keys. The two time fields are null until
  // a failure has been recorded.
  EXPECT_EQ(b.get_state().dump(),
            R"({"state":"closed","failure_count":0,"success_count":0,"last_failure_time":null,"time_until_retry":null})");
  // With a failure threshold of 1 this single failure opens the breaker. Recording and admitting
  // are called directly here, without running a coroutine.
  b.record_failure();
  clock->advance(std::chrono::milliseconds(12340));
  // 60 minus 12.34 leaves 47.66 seconds, shown with one decimal as 47.7. The snapshot below keeps
  // the unrounded figure.
  EXPECT_EQ(fault_error_of([&] { b.admit(); }), "Circuit breaker svc:h:1 is OPEN (retry in 47.7s)");
  Json s = b.get_state();
  EXPECT_EQ(s["state"], "open");
  // The manual clock starts at 1700000000 and the failure came before it was advanced, so this is
  // the start time in seconds.
  EXPECT_DOUBLE_EQ(s["last_failure_time"].get<double>(), 1700000000.0);
  EXPECT_NEAR(s["time_until_retry"].get<double>(), 47.66, 1e-6);
  // Now 112.34 seconds have passed since the failure, more than the timeout of 60. Taking a
  // snapshot does not move the breaker to half open; it takes a call to do that.
  clock->advance(std::chrono::seconds(100));
  EXPECT_EQ(b.get_state()["time_until_retry"], 0.0) << "never below 0 until a call arrives";
  EXPECT_EQ(b.get_state()["state"], "open");
}

TEST(FaultToleranceManager, BreakerRegistry) {
  FaultToleranceManager m;
  // Asking about an unknown pair, or resetting it, must not register a breaker; the snapshot two
  // lines down would show it.
  EXPECT_EQ(m.get_circuit_breaker_state("svc", "h:1"), Json({{"state", "not_initialized"}}));
  EXPECT_FALSE(m.reset_circuit_breaker("svc", "h:1"));
  EXPECT_EQ(m.get_all_circuit_breakers(), Json::object()) << "a snapshot creates nothing";

  auto by_service = m.get_circuit_breaker("svc", "");
  EXPECT_EQ(by_service->name(), "svc");
  // Leaving out the endpoint finds the same object as the lookup above, not an equal copy, so the
  // counters are shared.
  EXPECT_EQ(m.get_circuit_breaker("svc"), by_service);
  auto b = m.get_circuit_breaker("svc", "h:1");
  EXPECT_EQ(b->name(), "svc:h:1");
  m.get_circuit_breaker("a", "h:2");
  Json all = m.get_all_circuit_breakers();
  std::vector<std::string> keys;
  for (auto& [k, v] : all.items()) keys.push_back(k);
  // The snapshot lists breakers in the order they were created. Sorted keys would put a:h:2 first.
  EXPECT_EQ(keys, (std::vector<std::string>{"svc", "svc:h:1", "a:h:2"}));

  // The failure is recorded on the object the caller holds and then read back through the manager,
  // which proves that both use one breaker.
  b->record_failure();
  EXPECT_EQ(m.get_circuit_breaker_state("svc", "h:1")["failure_count"], 1);
  EXPECT_TRUE(m.reset_circuit_breaker("svc", "h:1"));
  EXPECT_EQ(m.get_circuit_breaker_state("svc", "h:1")["failure_count"], 0);
}

TEST(FaultToleranceManager, SettingsPrecedence) {
  // A setting is looked up in the service's own entry, then in the general section, then in the
  // built-in defaults. Each field is resolved by itself, so one service can mix values from the
  // three sources.
  FaultToleranceManager m(Json::parse(R"({
    "circuit_breaker": {"timeout": 30, "success_threshold": "3"},
    "retry": {"max_attempts": 4, "initial_delay": "fast", "jitter": false},
    "services": {
      "a": {"circuit_breaker": {"failure_threshold": 7, "timeout": "soon"},
            "retry": {"max_delay": 1.5, "jitter": 1}},
      "odd": "not a map"
    }})"));
  struct Case {
    std::string service;
    long long failure_threshold, success_threshold;
    double timeout;
    long long max_attempts;
    double initial_delay, max_delay;
    bool jitter;
  };
  // Wrong types fall through to the next source: "soon" to 30, "3" and "fast" to the defaults,
  // jitter 1 to the section's false.
  const std::vector<Case> cases = {{"a", 7, 2, 30, 4, 1.0, 1.5, false},
                                   {"b", 5, 2, 30, 4, 1.0, 60.0, false},
                                   {"odd", 5, 2, 30, 4, 1.0, 60.0, false}};
  // Service a takes 7 and 1.5 from its own entry and 30 and 4 from the general sections. Service b
  // has no entry and odd has one that is not a map, so both end up with the same general values.
  for (const auto& c : cases) {
    auto cb = m.get_circuit_breaker(c.service, "h:1")->config();
    EXPECT_EQ(cb.failure_threshold, c.failure_threshold) << c.service;
    EXPECT_EQ(cb.success_threshold, c.success_threshold) << c.service;
    EXPECT_EQ(cb.timeout, c.timeout) << c.service;
    auto r = m.get_retry_handler(c.service)->config();
    EXPECT_EQ(r.max_attempts, c.max_attempts) << c.service;
    EXPECT_EQ(r.initial_delay, c.initial_delay) << c.service;
    EXPECT_EQ(r.max_delay, c.max_delay) << c.service;
    // The exponential base is set nowhere in the JSON, so this is the default.
    EXPECT_EQ(r.exponential_base, 2.0) << c.service;
    EXPECT_EQ(r.jitter, c.jitter) << c.service;
  }
  RetryConfig defaults = FaultToleranceManager().retry_config_for("x");
  EXPECT_EQ(defaults.max_attempts, 3);
  EXPECT_TRUE(defaults.jitter);
}

// Retries wrap the breaker, so each attempt counts as a failure of its own. With 3 attempts per
// request and a threshold of 5, the first request leaves the count at 3. The second adds two more,
// and its third attempt is refused.
TEST(FaultToleranceManager, TwoFailingRequestsOpenTheBreakerOnTheFifthAttempt) {
  RecordedPauses pauses;
  auto clock = std::make_shared<ManualClock>();
  FaultToleranceManager m(Json::parse(R"({"retry": {"jitter": false}})"), clock,
                          std::make_shared<SeededRandomSource>(1), pauses.sleeper());
  int calls = 0;
  EXPECT_EQ(fault_error_of([&] { run_here(m.execute_with_fault_tolerance<int>("svc", "h:1", counting_op(calls, boom()))); }),
            "boom");
  EXPECT_EQ(m.get_circuit_breaker_state("svc", "h:1")["state"], "closed");
  std::string second;
  // Catching just the breaker's own type means that another exception would escape and fail the
  // test.
  try {
    run_here(m.execute_with_fault_tolerance<int>("svc", "h:1", counting_op(calls, boom())));
  } catch (const CircuitOpenError& e) {
    second = e.what();
  }
  // The full 60 seconds remain because the recorded pauses do not move the manual clock.
  EXPECT_EQ(second, "Circuit breaker svc:h:1 is OPEN (retry in 60.0s)");
  EXPECT_EQ(calls, 5);
  // Each request pauses after its first and second attempt and not after its last. The refused
  // attempt therefore adds no pause.
  EXPECT_EQ(*pauses.list, (std::vector<double>{1.0, 2.0, 1.0, 2.0}));
  Json s = m.get_circuit_breaker_state("svc", "h:1");
  EXPECT_EQ(s["state"], "open");
  EXPECT_EQ(s["failure_count"], 5);

  // A time-out later the next call is the test call; two successes close the breaker.
  clock->advance(std::chrono::seconds(60));
  // Exactly 60 seconds is enough to be let through. One success of the two required leaves the
  // breaker half open.
  EXPECT_EQ(run_here(m.execute_with_fault_tolerance<int>("svc", "h:1", counting_op(calls))), 7);
  EXPECT_EQ(m.get_circuit_breaker_state("svc", "h:1")["state"], "half_open");
  EXPECT_EQ(run_here(m.execute_with_fault_tolerance<int>("svc", "h:1", counting_op(calls))), 7);
  EXPECT_EQ(m.get_circuit_breaker_state("svc", "h:1")["state"], "closed");
}

// What the manager's hold() gives an attempt (a bulkhead slot in the proxy) is held only by an
// admitted attempt, while it runs, and given back before the breaker records the outcome; a
// hold that fails fails the attempt (retried) but is not the endpoint's failure.
TEST(FaultToleranceManager, EachAdmittedAttemptHoldsItsSlotUntilItsOutcome) {
  RecordedPauses pauses;
  FaultToleranceManager m(Json::parse(R"({"retry": {"jitter": false}})"), std::make_shared<ManualClock>(), nullptr,
                          pauses.sleeper());
  // Works once the breaker exists, because the snapshot of an unknown breaker has no failure
  // count. Here it is first called when a slot is released, by which time the attempt has been
  // admitted.
  auto failures = [&] { return m.get_circuit_breaker_state("svc", "h:1")["failure_count"].get<long long>(); };
  // holding is the number of slots out at this moment, taken the number ever given, and calls the
  // number of times the operation ran.
  int holding = 0, taken = 0, calls = 0;
  int refuse = 0;
  bool fail = true;
  std::vector<long long> failures_at_release;
  // A move-only guard that runs its callback once. Both moves and release() empty the source with
  // std::exchange, because a moved-from std::function is not guaranteed to be empty and could
  // otherwise run the callback twice.
  struct Slot {
    std::function<void()> on_release;
    Slot() = default;
    explicit Slot(std::function<void()> f) : on_release(std::move(f)) {}
    Slot(Slot&& o) noexcept : on_release(std::exchange(o.on_release, nullptr)) {}
    Slot& operator=(Slot&& o) noexcept {
      // The slot already held here must be given back before the new one overwrites its callback,
      // or it would never be counted as returned.
      release();
      on_release = std::exchange(o.on_release, nullptr);
      return *this;
    }
    ~Slot() { release(); }
    void release() {
      if (auto f = std::exchange(on_release, nullptr)) f();
    }
  };
  auto hold = [&] {
    // Counts down one refusal per request for a slot and stops at 0. The throw comes before the
    // counters below, so a refused slot is not counted as taken.
    if (refuse > 0 && refuse--) throw std::runtime_error("full");
    ++taken;
    ++holding;
    return Slot([&] {
      --holding;
      // Stores the breaker's failure count as seen at the moment of release, which shows whether
      // the slot went back before or after the outcome was recorded.
      failures_at_release.push_back(failures());
    });
  };
  Op op = [&]() -> asio::awaitable<int> {
    ++calls;
    EXPECT_EQ(holding, 1);
    if (fail) throw std::runtime_error("boom");
    co_return 7;
  };
  // The empty braces leave the retry decision to the manager's default; hold is called for each
  // admitted attempt.
  auto run = [&] { return run_here(m.execute_with_fault_tolerance<int>("svc", "h:1", op, {}, hold)); };

  EXPECT_EQ(fault_error_of([&] { run(); }), "boom");
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(taken, 3);
  // Each attempt gives its slot back before its own failure is counted, so the three releases see
  // 0, 1 and 2. Recording first would give 1, 2 and 3.
  EXPECT_EQ(failures_at_release, (std::vector<long long>{0, 1, 2}));

  // A refused slot fails its attempt (retried, not recorded); the next attempt succeeds.
  refuse = 1;
  fail = false;
  // The first attempt is refused a slot and the second runs, so calls and taken both go from 3 to
  // 4. The release still sees 3 failures, and the success then clears them to 0.
  EXPECT_EQ(run(), 7);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(taken, 4);
  EXPECT_EQ(failures_at_release.back(), 3);
  EXPECT_EQ(failures(), 0);

  // Refusals alone never open the breaker, however many there are.
  refuse = 6;
  EXPECT_EQ(fault_error_of([&] { run(); }), "full");
  EXPECT_EQ(fault_error_of([&] { run(); }), "full");
  EXPECT_EQ(failures(), 0);
  EXPECT_EQ(m.get_circuit_breaker_state("svc", "h:1")["state"], "closed");
  EXPECT_EQ(calls, 4);

  // Five failures open the breaker; its refusal takes no slot.
  fail = true;
  EXPECT_EQ(fault_error_of([&] { run(); }), "boom");
  // The request above recorded three failures; this one adds two and is refused on its third
  // attempt. That is five more runs, so calls and taken go from 4 to 9.
  EXPECT_THROW(run(), CircuitOpenError);
  EXPECT_EQ(calls, 9);
  EXPECT_EQ(taken, 9);
  EXPECT_EQ(holding, 0);
  // Six requests in order: two pauses, one for the request that succeeded on its second attempt,
  // then two for each of the other four.
  EXPECT_EQ(*pauses.list, (std::vector<double>{1.0, 2.0, 1.0, 1.0, 2.0, 1.0, 2.0, 1.0, 2.0, 1.0, 2.0}));
}

// A manager made where an earlier one was, on the thread that used the earlier one, answers with
// its own retry handler and breaker: nothing the thread looked up for the old one is reused.
TEST(FaultToleranceManager, ANewManagerInTheSameStorageUsesItsOwnHandlerAndBreaker) {
  RecordedPauses pauses;
  std::optional<FaultToleranceManager> m;
  const void* address = nullptr;
  // The limit differs from the one before it in each round, so a handler left over from the
  // previous manager would show up as a wrong number of calls.
  for (long long attempts : {2, 4, 3}) {
    m.reset();
    // The threshold of 100 keeps the breaker closed, so the attempt limit alone decides the number
    // of calls.
    m.emplace(Json{{"retry", {{"max_attempts", attempts}, {"jitter", false}}},
                   {"circuit_breaker", {{"failure_threshold", 100}}}},
              std::make_shared<ManualClock>(), nullptr, pauses.sleeper());
    if (!address) address = &*m;
    // The test means something only if the new manager sits at the old address. std::optional
    // keeps its value inside itself, so it does.
    ASSERT_EQ(address, static_cast<const void*>(&*m));
    int calls = 0;
    EXPECT_EQ(fault_error_of([&] { run_here(m->execute_with_fault_tolerance<int>("svc", "h:1", counting_op(calls, boom()))); }),
              "boom");
    EXPECT_EQ(calls, attempts);
    // A breaker carried over would keep adding up: 2 after the first round, then 6 instead of 4.
    EXPECT_EQ(m->get_circuit_breaker_state("svc", "h:1")["failure_count"], attempts);
  }
}

TEST(RetryHandler, Pauses) {
  struct Case {
    RetryConfig config;
    std::vector<double> pauses;
  };
  RetryConfig d;
  d.jitter = false;
  RetryConfig capped = d;
  capped.max_delay = 1.5;
  RetryConfig single = d;
  single.max_attempts = 1;
  RetryConfig five = d;
  five.max_attempts = 5;
  five.exponential_base = 3;
  // A pause is the initial delay times the base to the power of the retries already made, cut at
  // the maximum. With base 3 that gives 1, 3, 9 and 27; with a cap of 1.5 the second pause of 2
  // becomes 1.5. A single attempt has no pause.
  const std::vector<Case> cases = {{d, {1.0, 2.0}},
                                   {capped, {1.0, 1.5}},
                                   {single, {}},
                                   {five, {1.0, 3.0, 9.0, 27.0}}};
  for (const auto& c : cases) {
    RecordedPauses pauses;
    RetryHandler h(c.config, nullptr, pauses.sleeper());
    int calls = 0;
    EXPECT_EQ(fault_error_of([&] { run_here(h.execute<int>(counting_op(calls, boom()), "op")); }), "boom");
    EXPECT_EQ(calls, c.config.max_attempts);
    EXPECT_EQ(*pauses.list, c.pauses);
  }

  // Jitter scales each pause into [half, full] of the computed value.
  RecordedPauses pauses;
  RetryConfig jittered;
  jittered.max_attempts = 6;
  RetryHandler h(jittered, std::make_shared<SeededRandomSource>(42), pauses.sleeper());
  int calls = 0;
  EXPECT_THROW(run_here(h.execute<int>(counting_op(calls, boom()), "op")), std::runtime_error);
  // Six attempts give five pauses. The assertion stops the test here if the list is shorter, so
  // the loop cannot read past its end.
  ASSERT_EQ(pauses.list->size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    const double full = std::pow(2.0, static_cast<double>(i));
    EXPECT_GE((*pauses.list)[i], full / 2) << i;
    EXPECT_LE((*pauses.list)[i], full) << i;
  }
  // The first argument is the attempt just made, counted from 1, and the second the random draw.
  // Attempt 2 has a full pause of 2, so a draw of 0 gives half of it and 0.5 gives 1.5.
  EXPECT_DOUBLE_EQ(h.delay_for(2, 0.0), 1.0);
  EXPECT_DOUBLE_EQ(h.delay_for(2, 0.5), 1.5);

  // A later success ends the retries with its result.
  RecordedPauses once;
  RetryHandler h2(d, nullptr, once.sleeper());
  int n = 0;
  Op flaky = [&n]() -> asio::awaitable<int> {
    if (++n == 1) throw std::runtime_error("first");
    co_return 9;
  };
  EXPECT_EQ(run_here(h2.execute<int>(flaky, "op")), 9);
  EXPECT_EQ(*once.list, (std::vector<double>{1.0}));
}

TEST(RetryHandler, RefusedRetriesAndCancellation) {
  RecordedPauses pauses;
  FaultToleranceManager m(Json::object(), std::make_shared<ManualClock>(), nullptr, pauses.sleeper());
  int calls = 0;
  // Refuses a retry whatever the error. The single attempt still counts as a failure of the
  // endpoint, as checked below.
  auto never = [](const std::exception_ptr&) { return false; };
  EXPECT_THROW(run_here(m.execute_with_fault_tolerance<int>("svc", "h:1", counting_op(calls, boom()), never)),
               std::runtime_error);
  EXPECT_EQ(calls, 1) << "a refused retry makes one attempt";
  EXPECT_EQ(m.get_circuit_breaker_state("svc", "h:1")["failure_count"], 1);
  EXPECT_TRUE(pauses.list->empty());

  struct Case {
    std::exception_ptr error;
    bool cancellation;
  };
  // Both the client's cancelled code and asio's operation_aborted count as cancellation. Refused
  // and reset connections are ordinary failures, and a null pointer is answered with false.
  const std::vector<Case> cases = {
      {std::make_exception_ptr(http::ClientError(http::ClientErrc::cancelled, "shut down")), true},
      {std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)), true},
      {std::make_exception_ptr(http::ClientError(http::ClientErrc::connection_refused, "refused")), false},
      {std::make_exception_ptr(boost::system::system_error(boost::asio::error::connection_reset)), false},
      {boom(), false},
      {nullptr, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(is_cancellation(cases[i].error), cases[i].cancellation) << i;

  // Runs just the first two rows, the cancellations. Each gets its own service name and so a new
  // breaker whose count starts at 0.
  for (std::size_t i = 0; i < 2; ++i) {
    calls = 0;
    const std::string svc = "c" + std::to_string(i);
    EXPECT_ANY_THROW(run_here(m.execute_with_fault_tolerance<int>(svc, "h:1", counting_op(calls, cases[i].error))));
    EXPECT_EQ(calls, 1) << "cancellation is not retried";
    EXPECT_EQ(m.get_circuit_breaker_state(svc, "h:1")["failure_count"], 0) << "nor recorded";
  }
  EXPECT_TRUE(pauses.list->empty());
}

TEST(CircuitBreaker, ConcurrentCallsOverlap) {
  http::Runtime rt(http::RuntimeOptions{2, 1});
  auto breaker = std::make_shared<CircuitBreaker>("svc:h:1", CircuitBreakerConfig{});
  constexpr int kCalls = 16;
  std::atomic<int> inside{0}, most{0}, done{0};
  Op slow = [&]() -> asio::awaitable<int> {
    int now = ++inside;
    // Raises the maximum to now without a lock. A failed exchange reloads seen, and the loop ends
    // once the stored value is at least now.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // Staying inside for 100 ms gives the other calls time to enter; without it, calls could
    // finish one after another by chance.
    co_await http::async_sleep(std::chrono::milliseconds(100));
    --inside;
    co_return 1;
  };
  // The breaker and the operation are taken by value, so they live in the coroutine's frame for as
  // long as the call runs. The count goes up after the call returns, so a call that throws leaves
  // the total short of 16.
  auto one = [](std::shared_ptr<CircuitBreaker> b, Op op, std::atomic<int>* done) -> asio::awaitable<void> {
    co_await b->call<int>(op);
    ++*done;
  };
  for (int i = 0; i < kCalls; ++i) rt.spawn(one(breaker, slow, &done), "breaker call");
  // A real-time limit, so that a stuck call fails the assertion below instead of hanging the test.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (done.load() < kCalls && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(done.load(), kCalls);
  EXPECT_GE(most.load(), 2) << "calls through one breaker must not run one at a time";
  EXPECT_EQ(breaker->get_state()["state"], "closed");
}

}  // namespace
}  // namespace qv::gateway
