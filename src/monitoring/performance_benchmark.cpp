/*
 * Puts load on one URL and keeps an in-memory record of each test that BenchmarkRuns starts. A
 * runner gets a Flight from new_flight, starts requests through a Launcher, waits until none is
 * outstanding, and then summarize turns the shared Tally into the BenchmarkResult that end_flight
 * stores. Flight and Tally are used without a lock on the test's executor; mu_ guards only the
 * flight pointer, the cancel flag and the stored results, which is why cancel() posts its work to
 * that executor. BenchmarkRuns::start writes a running record and spawns run, which reports
 * through update and ends in finish, and finish frees the slot for the next start.
 */
#include "monitoring/performance_benchmark.hpp"

// GCC 12 misreads the coroutine frames of Asio awaitables as mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cmath>
#include <deque>
#include <numeric>
#include <ostream>
#include <stdexcept>

#include "http/async_utils.hpp"
#include "http/http_client.hpp"
#include "http/runtime.hpp"
#include "kernel/py_json.hpp"
#include "monitoring/performance_monitor.hpp"

namespace qv::monitoring {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Tally::error drops any text past this number. The heading that print_result writes above the
// errors names the same ten, so the two must change together.
constexpr std::size_t kKeptErrors = 10;

// The running test's kind; record uses it to choose which failures leave a latency or an error
// text.
enum class Kind { rps, latency, concurrent };

// What the requests of one test recorded.
struct Tally {
  // Unsorted while requests run, in the order they ended; summarize sorts it in place.
  std::vector<double> latencies;
  std::int64_t ok = 0;
  std::int64_t failed = 0;
  std::vector<std::string> errors;
  void error(std::string text) {
    if (errors.size() < kKeptErrors) errors.push_back(std::move(text));
  }
};

// One exchange: the status and the time until the answer's headers arrived, or the failure.
struct Outcome {
  // True once headers arrived, whatever the status, so a 500 is answered and only a failure before
  // the headers is not.
  bool answered = false;
  int status = 0;
  double latency_ms = 0;
  std::string error;
};

// Filled by position in the runners, so the order of the fields matters: {2 * T, T, 30s, 10s, 5s}
// means 30 s idle, 10 s per request and 5 s to connect.
struct ClientSettings {
  std::size_t connections;
  std::size_t per_host;
  std::chrono::seconds keep_alive;
  std::chrono::seconds timeout;
  std::chrono::seconds connect;
};

// Both connection limits are raised to at least 1. The TLS server name is overridden only when the
// target gives one.
http::ClientOptions client_options(const ClientSettings& s, const BenchmarkTarget& target) {
  http::ClientOptions o;
  o.max_connections = std::max<std::size_t>(1, s.connections);
  o.max_connections_per_host = std::max<std::size_t>(1, s.per_host);
  o.idle_timeout = s.keep_alive;
  o.dns_ttl = 300s;
  o.timeouts = http::Timeouts{s.connect, s.timeout, s.timeout};
  o.follow_redirects = false;  // a redirect is an answer like any other
  o.decompress = false;        // bodies are discarded
  if (!target.server_name.empty()) o.tls.server_name = target.server_name;
  return o;
}

// Two decimals for the report: 1234.5 becomes "1234.50". Text longer than 63 characters is cut by
// snprintf rather than overrunning the buffer.
std::string fixed2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Call it only after wait_all, since it sorts the tally's latencies in place and later requests
// would be missed. The rate counts failed requests too, and a duration of 0 gives a rate of 0.
// Without latencies the latency fields keep their zeros.
BenchmarkResult summarize(Tally& t, double duration, std::int64_t connections) {
  BenchmarkResult r;
  r.successful_requests = t.ok;
  r.failed_requests = t.failed;
  r.total_requests = t.ok + t.failed;
  r.requests_per_second = duration > 0 ? static_cast<double>(r.total_requests) / duration : 0;
  auto& v = t.latencies;
  if (!v.empty()) {
    std::sort(v.begin(), v.end());
    const auto n = v.size();
    // Picks the value at index floor(n * q) of the sorted list, without interpolation. With 250
    // latencies P50 is index 125, P95 is index 237 (237.5 floored) and P99 is index 247; with a
    // single one all three are index 0. The min keeps the index inside the list.
    auto at = [&](double q) { return v[std::min(n - 1, static_cast<std::size_t>(std::floor(static_cast<double>(n) * q)))]; };
    r.avg_latency_ms = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(n);
    r.p50_latency_ms = at(0.5);
    r.p95_latency_ms = at(0.95);
    r.p99_latency_ms = at(0.99);
    r.min_latency_ms = v.front();
    r.max_latency_ms = v.back();
  }
  r.concurrent_connections = connections;
  r.duration_seconds = duration;
  r.errors = t.errors;
  return r;
}

// An answer always adds its latency, and a status from 400 up counts as failed, so a 404 appears
// both in the latencies and in the failures. A request without an answer adds the time until it
// failed in the rate test only. An HTTP error status leaves an error text in the rate test alone,
// while a missing answer leaves one in every kind.
void record(Tally& t, Kind kind, std::int64_t number, const Outcome& o) {
  if (o.answered) {
    if (o.status < 400) {
      ++t.ok;
    } else {
      ++t.failed;
      if (kind == Kind::rps) t.error("HTTP " + std::to_string(o.status));
    }
    t.latencies.push_back(o.latency_ms);
    return;
  }
  ++t.failed;
  if (kind == Kind::rps) {
    t.latencies.push_back(o.latency_ms);
    t.error(o.error);
  } else if (kind == Kind::latency) {
    t.error(o.error);
  } else {
    t.error("Connection " + std::to_string(number) + ": " + o.error);
  }
}

}  // namespace

// The requests of one test in flight; everything in it is used on the test's executor only.
struct PerformanceBenchmark::Flight {
  explicit Flight(const asio::any_io_executor& ex) : stop(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer stop;              // never expires: cancel() makes every request give up
  http::AsyncSemaphore finished{0};     // one permit per request that ended
  // Raised by Launcher and lowered at the end of tracked. This count, not the number of permits,
  // decides whether a test still has requests running.
  std::size_t outstanding = 0;
  // The timer wakes the requests; this flag is what the launching loops and pause check. It is set
  // by cancel() or at the end of the concurrent test.
  bool stopped = false;
};

namespace {

using Flight = PerformanceBenchmark::Flight;

// Turns exceptions from the client into an Outcome, so the caller gets a failure as data. The
// request and the clock are taken by value because the coroutine outlives the call that created
// it.
asio::awaitable<Outcome> exchange(http::HttpClient* client, http::ClientRequest req, std::chrono::seconds timeout,
                                  std::shared_ptr<Clock> clock) {
  Outcome o;
  // The clock starts before open_stream, so whatever that call does until the headers arrive,
  // connecting included, is part of the latency.
  const auto t0 = clock->steady_now();
  auto elapsed_ms = [&] { return std::chrono::duration<double, std::milli>(clock->steady_now() - t0).count(); };
  try {
    http::StreamLimits limits;
    limits.max_duration = timeout;
    auto stream = co_await client->open_stream(std::move(req), limits);
    o.latency_ms = elapsed_ms();
    o.answered = true;
    o.status = stream.status();
    // The body is read to its end after the latency is fixed, so a long body keeps the request
    // outstanding without changing its measured time.
    try {
      while (co_await stream.read()) {
      }
    } catch (const std::exception&) {
      // The answer counts from its headers on; a body cut short changes nothing.
    }
  } catch (const std::exception& e) {
    o.latency_ms = elapsed_ms();
    o.error = e.what();
  }
  co_return o;
}

// One request that gives up (uncounted) when the flight is stopped.
asio::awaitable<void> tracked(std::shared_ptr<Flight> f, std::shared_ptr<Tally> t, http::HttpClient* client,
                              http::ClientRequest req, std::chrono::seconds timeout, std::shared_ptr<Clock> clock,
                              Kind kind, std::int64_t number, std::shared_ptr<bool> done) {
  auto ex = co_await asio::this_coro::executor;
  {
    // Deferred operations start nothing yet; the request and the wait on the stop timer both begin
    // when the group is awaited.
    auto op = asio::co_spawn(ex, exchange(client, std::move(req), timeout, clock), asio::deferred);
    auto wait_stop = f->stop.async_wait(asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(op), std::move(wait_stop));
    // The first of the two to complete cancels the other, and the group completes only when both
    // have ended. The exchange is therefore no longer using the client when the count below goes
    // down.
    auto [order, error, outcome, stop_ec] =
        co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::deferred);
    // order[0] is the index of the operation that completed first: 0 is the exchange, 1 the stop
    // timer. A stopped exchange still returns an Outcome, often with an error text, and this test
    // keeps it out of the tally.
    if (order[0] == 0 && !error) record(*t, kind, number, outcome);
  }
  // Set for stopped requests as well, so the rate test's wait on its oldest requests also ends
  // after a cancel. The flag and the count change before the permit is released, so that a woken
  // waiter sees both.
  if (done) *done = true;
  --f->outstanding;
  f->finished.release();
}

// Starts a request of the flight.
struct Launcher {
  std::shared_ptr<Flight> flight;
  std::shared_ptr<Tally> tally;
  http::HttpClient* client;
  const BenchmarkTarget* target;
  std::shared_ptr<Clock> clock;
  std::chrono::seconds timeout;
  Kind kind;
  std::string method;
  PerformanceBenchmark::Headers headers;
  std::string body;  // JSON text; empty: none

  // Returns without waiting for the answer. The returned flag turns true when the request ends;
  // only the rate test keeps it.
  std::shared_ptr<bool> operator()(std::int64_t number) const {
    http::ClientRequest req(method, target->connect_url.empty() ? target->url : target->connect_url);
    req.headers = headers;
    // When the request goes to connect_url instead of url, the Host header still carries the
    // target's own host.
    if (!target->connect_url.empty()) req.headers.emplace_back("Host", target->host_header);
    if (!body.empty()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = body;
    }
    auto done = std::make_shared<bool>(false);
    // Counted before the coroutine is spawned, so a wait_all that follows at once already sees
    // this request.
    ++flight->outstanding;
    asio::co_spawn(flight->stop.get_executor(),
                   tracked(flight, tally, client, std::move(req), timeout, clock, kind, number, done), asio::detached);
    return done;
  }
};

// Permits pile up while nobody waits, so one acquire does not mean that a running request just
// ended. With three old permits and one request outstanding, the loop passes three times at once
// and then really waits for the fourth.
asio::awaitable<void> wait_all(Flight& f) {
  while (f.outstanding > 0) co_await f.finished.acquire();
}

// Sleeps, waking early when the flight is stopped.
asio::awaitable<void> pause(Flight& f, const Clock& clock, std::chrono::nanoseconds d) {
  const auto until = clock.steady_now() + d;
  while (!f.stopped) {
    const auto left = until - clock.steady_now();
    if (left <= 0ns) break;
    // The sleep itself is not tied to the flight, so it is cut into slices of at most 50 ms. A
    // stop is noticed after one slice at the latest: a 120 ms pause sleeps about 50, 50 and 20 ms.
    co_await http::async_sleep(std::min<std::chrono::nanoseconds>(left, 50ms));
  }
}

double seconds_since(const Clock& clock, std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(clock.steady_now() - t0).count();
}

// Null and empty objects, arrays and strings give an empty text, which makes Launcher send neither
// a body nor a Content-Type. Other values, 0 and false among them, are serialised.
std::string body_text(const Json& body) {
  if (body.is_null() || ((body.is_object() || body.is_array() || body.is_string()) && body.empty())) return {};
  return py_json_dumps(body);
}

}  // namespace

Json BenchmarkResult::to_json() const {
  return Json{{"total_requests", total_requests},
              {"successful_requests", successful_requests},
              {"failed_requests", failed_requests},
              {"requests_per_second", requests_per_second},
              {"avg_latency_ms", avg_latency_ms},
              {"p50_latency_ms", p50_latency_ms},
              {"p95_latency_ms", p95_latency_ms},
              {"p99_latency_ms", p99_latency_ms},
              {"min_latency_ms", min_latency_ms},
              {"max_latency_ms", max_latency_ms},
              {"concurrent_connections", concurrent_connections},
              {"duration_seconds", duration_seconds},
              {"errors", errors}};
}

// A null clock is replaced by the system clock, so the rest of the class can use clock_ without a
// check.
PerformanceBenchmark::PerformanceBenchmark(BenchmarkTarget target, std::shared_ptr<Clock> clock)
    : target_(std::move(target)), clock_(clock ? std::move(clock) : Clock::system()) {}

// Once the flight is cleared, a later cancel() finds no test to stop and only sets the flag that
// refuses further ones.
void PerformanceBenchmark::end_flight(BenchmarkResult& result) {
  std::lock_guard lock(mu_);
  flight_.reset();
  results_.push_back(result);
}

// The flag and the flight are handled under the same lock as in new_flight, so a starting test
// either sees the flag and throws or has its flight found here. The flag is not reset, so this
// object runs no further test.
void PerformanceBenchmark::cancel() {
  std::shared_ptr<Flight> f;
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    f = flight_;
  }
  // A flight belongs to its executor, so the stop is posted there instead of done on the calling
  // thread. The captured pointer keeps the flight alive if the test ends before the handler runs.
  if (f)
    asio::post(f->stop.get_executor(), [f] {
      f->stopped = true;
      f->stop.cancel();
    });
}

std::vector<BenchmarkResult> PerformanceBenchmark::results() const {
  std::lock_guard lock(mu_);
  return results_;
}

namespace {

// The flight of a test on the calling coroutine's executor, registered for cancel().
asio::awaitable<std::shared_ptr<Flight>> new_flight(std::mutex& mu, bool& cancelled, std::shared_ptr<Flight>& slot) {
  auto ex = co_await asio::this_coro::executor;
  auto f = std::make_shared<Flight>(ex);
  std::lock_guard lock(mu);
  if (cancelled) throw std::runtime_error("Тест прерван");
  slot = f;
  co_return f;
}

}  // namespace

// Launches requests at a given rate without waiting for answers, except when too many are being
// tracked. As this is a coroutine, the exception for a rate of 0 or less reaches the caller when
// the awaitable is awaited.
asio::awaitable<BenchmarkResult> PerformanceBenchmark::run_rps_benchmark(std::int64_t target_rps,
                                                                         std::int64_t duration_seconds,
                                                                         std::string method, Headers headers,
                                                                         Json body) {
  if (target_rps <= 0) throw std::invalid_argument("Невозможно рассчитать темп запросов: target_rps = " + std::to_string(target_rps));
  log_.info("Запуск RPS бенчмарка: %d RPS в течение %d секунд", target_rps, duration_seconds);
  auto f = co_await new_flight(mu_, cancelled_, flight_);
  auto tally = std::make_shared<Tally>();
  const auto T = static_cast<std::size_t>(target_rps);
  http::HttpClient client(f->stop.get_executor(),
                          client_options({2 * T, T, 30s, 10s, 5s}, target_));
  Launcher launch{f, tally, &client, &target_, clock_, 10s, Kind::rps, std::move(method), std::move(headers), body_text(body)};

  const auto start = clock_->steady_now();
  // A negative duration becomes 0; the loop then ends before its first launch and the result holds
  // no requests.
  const auto end = start + std::chrono::seconds(std::max<std::int64_t>(0, duration_seconds));
  auto last = start;
  std::deque<std::shared_ptr<bool>> tracked_done;
  std::int64_t number = 0;
  while (!f->stopped) {
    const auto now = clock_->steady_now();
    if (now >= end) break;
    const double since = std::chrono::duration<double>(now - last).count();
    // The number of launches due since the last batch. At 100 per second a 1 ms pass gives 0.1 and
    // launches none; last then stays where it is, so the time adds up, and after 12 ms the value
    // 1.2 launches one.
    const auto n = static_cast<std::int64_t>(std::floor(since * static_cast<double>(target_rps)));
    if (n > 0) {
      // The end time and the stop flag are checked before each launch, so a large batch does not
      // run on past the end of the test.
      for (std::int64_t i = 0; i < n && clock_->steady_now() < end && !f->stopped; ++i)
        tracked_done.push_back(launch(number++));
      last = now;
    }
    // Holds launching back when answers lag. With T = 100, the 201st tracked request makes the
    // loop wait until one of the oldest 100 has ended. The time spent here is not lost to the
    // pace: last is unchanged, so it counts towards the next batch.
    if (tracked_done.size() > 2 * T) {
      auto oldest_done = [&] {
        return std::any_of(tracked_done.begin(), tracked_done.begin() + static_cast<long>(T), [](auto& d) { return *d; });
      };
      while (!oldest_done()) co_await f->finished.acquire();
      // Drops the finished requests among the oldest T only; a later one stays, finished or not,
      // until it moves into that range. At least one goes, because the wait above required it.
      std::deque<std::shared_ptr<bool>> left;
      for (std::size_t i = 0; i < tracked_done.size(); ++i)
        if (i >= T || !*tracked_done[i]) left.push_back(tracked_done[i]);
      tracked_done.swap(left);
    }
    // The requests and the handler posted by cancel() run on this same executor, so the loop has
    // to suspend to let them proceed.
    co_await http::async_sleep(1ms);
  }
  // Requests still in flight at the end time are allowed to finish and are counted, and the wait
  // is part of the duration. 1000 requests launched in 10 s whose last answer takes another second
  // give 1000 / 11, about 90.9 per second.
  co_await wait_all(*f);
  BenchmarkResult result = summarize(*tally, seconds_since(*clock_, start), 0);
  end_flight(result);
  co_return result;
}

// Starts all requests in one go and waits for them; the client is limited to 50 connections to the
// host. With num_requests of 0 or less nothing is launched and the counts and latencies stay 0.
asio::awaitable<BenchmarkResult> PerformanceBenchmark::run_latency_benchmark(std::int64_t num_requests,
                                                                             std::string method, Headers headers,
                                                                             Json body) {
  log_.info("Запуск latency бенчмарка: %d запросов", num_requests);
  auto f = co_await new_flight(mu_, cancelled_, flight_);
  auto tally = std::make_shared<Tally>();
  http::HttpClient client(f->stop.get_executor(), client_options({100, 50, 30s, 5s, 2s}, target_));
  Launcher launch{f, tally, &client, &target_, clock_, 5s, Kind::latency, std::move(method), std::move(headers), body_text(body)};
  const auto start = clock_->steady_now();
  for (std::int64_t i = 0; i < num_requests && !f->stopped; ++i) launch(i);
  co_await wait_all(*f);
  BenchmarkResult result = summarize(*tally, seconds_since(*clock_, start), 0);
  end_flight(result);
  co_return result;
}

// Adds requests in batches, holds them for the given duration after the last batch, then cancels
// what still runs. The total time is therefore the ramp plus the hold.
asio::awaitable<BenchmarkResult> PerformanceBenchmark::run_concurrent_connections_benchmark(
    std::int64_t max_connections, std::int64_t duration_seconds, std::string method, Headers headers) {
  log_.info("Запуск бенчмарка concurrent connections: %d соединений", max_connections);
  // A tenth of the connections, at most 1000: 250 gives batches of 25, and 100000 gives 100
  // batches of 1000, a ramp of about 10 s. Below 10 the division gives 0, a step that would never
  // advance the loop, hence the exception.
  const std::int64_t batch = std::min<std::int64_t>(1000, max_connections / 10);
  if (batch <= 0)
    throw std::invalid_argument("Размер пачки соединений равен 0: max_connections должно быть не меньше 10");
  auto f = co_await new_flight(mu_, cancelled_, flight_);
  auto tally = std::make_shared<Tally>();
  const auto C = static_cast<std::size_t>(max_connections);
  http::HttpClient client(f->stop.get_executor(), client_options({C, C, 60s, 30s, 10s}, target_));
  Launcher launch{f, tally, &client, &target_, clock_, 30s, Kind::concurrent, std::move(method), std::move(headers), {}};
  const auto start = clock_->steady_now();
  const auto hold = std::chrono::seconds(std::max<std::int64_t>(0, duration_seconds));
  for (std::int64_t from = 0; from < max_connections && !f->stopped; from += batch) {
    // The ramp may not last longer than the hold time. For 100000 connections and 2 s it ends
    // after about 20 batches, and a duration of 0 launches nothing.
    if (clock_->steady_now() - start >= hold) break;
    // The min trims the last batch: 1005 connections go out as ten batches of 100 and one of 5.
    for (std::int64_t i = from; i < std::min(from + batch, max_connections); ++i) launch(i);
    co_await pause(*f, *clock_, 100ms);
  }
  co_await pause(*f, *clock_, hold);
  // Whatever still runs is cancelled and counted neither way.
  f->stopped = true;
  f->stop.cancel();
  // Needed after the cancel too: the cancelled requests still have to unwind before the client in
  // this frame is destroyed.
  co_await wait_all(*f);
  // max_connections goes into the result as it was given; a nonzero value also makes print_result
  // show its connection lines.
  BenchmarkResult result = summarize(*tally, seconds_since(*clock_, start), max_connections);
  end_flight(result);
  co_return result;
}

// A value equal to its target meets it. The overall status rests on the rate and P99 alone; the
// connection entry stands beside them and does not change it.
Json PerformanceBenchmark::validate_nfr001(const BenchmarkResult& r) {
  using Targets = PerformanceMonitor;
  const auto mark = requirement_mark;
  const bool rps = r.requests_per_second >= Targets::kTargetRps;
  const bool p99 = r.p99_latency_ms <= Targets::kTargetP99LatencyMs;
  return Json{{"rps_requirement",
               {{"target", static_cast<std::int64_t>(Targets::kTargetRps)}, {"actual", r.requests_per_second}, {"met", rps}, {"status", mark(rps)}}},
              {"latency_requirement",
               {{"target_p99", Targets::kTargetP99LatencyMs}, {"actual_p99", r.p99_latency_ms}, {"met", p99}, {"status", mark(p99)}}},
              {"concurrent_connections", connections_requirement(r.concurrent_connections)},
              {"overall_status", mark(rps && p99)}};
}

// A validation must have the shape validate_nfr001 builds, since its status texts are read without
// checking that the keys exist. Null, or a value that is not an object, leaves that section out.
// The targets printed here are literal text and do not follow PerformanceMonitor's constants.
void PerformanceBenchmark::print_result(std::ostream& out, const BenchmarkResult& r, const Json* validation) {
  const std::string rule(80, '=');
  out << '\n' << rule << "\nРЕЗУЛЬТАТЫ БЕНЧМАРКА ПРОИЗВОДИТЕЛЬНОСТИ (NFR-001)\n" << rule << '\n';
  out << "Всего запросов: " << r.total_requests << '\n'
      << "Успешных: " << r.successful_requests << '\n'
      << "Неудачных: " << r.failed_requests << '\n'
      << "Запросов в секунду (RPS): " << fixed2(r.requests_per_second) << "\n\n"
      << "Latency (задержка):\n"
      << "  Среднее: " << fixed2(r.avg_latency_ms) << " мс\n"
      << "  P50: " << fixed2(r.p50_latency_ms) << " мс\n"
      << "  P95: " << fixed2(r.p95_latency_ms) << " мс\n"
      << "  P99: " << fixed2(r.p99_latency_ms) << " мс\n"
      << "  Минимум: " << fixed2(r.min_latency_ms) << " мс\n"
      << "  Максимум: " << fixed2(r.max_latency_ms) << " мс\n";
  if (r.concurrent_connections != 0) out << "\nОдновременных соединений: " << r.concurrent_connections << '\n';
  out << "\nДлительность: " << fixed2(r.duration_seconds) << " секунд\n";
  if (validation && validation->is_object()) {
    const Json& v = *validation;
    out << '\n' << rule << "\nВАЛИДАЦИЯ NFR-001\n" << rule << '\n';
    out << "RPS >= 10,000: " << v["rps_requirement"]["status"].get<std::string>() << " ("
        << fixed2(r.requests_per_second) << " / 10000)\n";
    out << "Latency P99 <= 3 мс: " << v["latency_requirement"]["status"].get<std::string>() << " ("
        << fixed2(r.p99_latency_ms) << " мс / 3.0 мс)\n";
    if (r.concurrent_connections != 0)
      out << "Concurrent connections >= 100,000: " << v["concurrent_connections"]["status"].get<std::string>() << " ("
          << r.concurrent_connections << " / 100000)\n";
    out << "\nОбщий статус: " << v["overall_status"].get<std::string>() << '\n';
  }
  if (!r.errors.empty()) {
    out << "\nОшибки (первые 10):\n";
    for (const auto& e : r.errors) out << "  - " << e << '\n';
  }
  out << rule << "\n\n";
}

// ---------------------------------------------------------------------------------------------
// Tests started through the admin API

BenchmarkRuns::BenchmarkRuns(std::shared_ptr<Clock> clock) : clock_(clock ? std::move(clock) : Clock::system()) {}

// The check for a running test, the new record and the taking of the slot happen under one lock,
// so of two simultaneous calls only one gets an id.
std::optional<std::string> BenchmarkRuns::start(http::Runtime& runtime, LoadTestRequest request) {
  auto bench = std::make_shared<PerformanceBenchmark>(request.target, clock_);
  std::string id;
  {
    std::lock_guard lock(mu_);
    if (current_) return std::nullopt;
    // Ids are the start time in milliseconds; one already taken moves on by a millisecond.
    auto ms = static_cast<std::int64_t>(std::floor(clock_->unix_seconds() * 1000));
    while (records_.count("benchmark_" + std::to_string(ms))) ++ms;
    // A start at 1.5 s gets benchmark_1500, or benchmark_1501 if that id is taken.
    id = "benchmark_" + std::to_string(ms);
    records_[id] = Json{{"status", "running"},
                        {"test_type", request.test_type},
                        {"url", request.target.url},
                        {"start_time", clock_->unix_seconds()},
                        {"progress", 0}};
    order_.push_back(id);
    // The oldest finished records go once there are too many.
    for (std::size_t i = 0; order_.size() > kMaxRecords && i < order_.size();) {
      // The slot was free, so each id other than the new one belongs to a test that has ended.
      // After an erase the index stays, because the next id has moved into its place: with 1001
      // entries the first goes and 1000 remain.
      if (order_[i] != id) {
        records_.erase(order_[i]);
        order_.erase(order_.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
    current_ = bench;
    // Registers the hook once for a runtime, not once per test. The weak pointer keeps the hook
    // from prolonging this object's life.
    if (shutdown_hooked_ != &runtime) {
      shutdown_hooked_ = &runtime;
      runtime.on_shutdown([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->cancel_running();
      });
    }
  }
  log_.info("Запущен нагрузочный тест " + id + ": " + request.test_type + " на " + request.target.url);
  // Spawned after the lock is released, because run takes mu_ in update and finish. The request is
  // moved away here, so the log line has to come before it.
  runtime.spawn(run(shared_from_this(), id, bench, std::move(request)), "load test");
  return id;
}

// Static, with its parameters by value, so the coroutine frame owns all it needs after start has
// returned. Both success and a caught exception lead to finish, which frees the slot.
asio::awaitable<void> BenchmarkRuns::run(std::shared_ptr<BenchmarkRuns> self, std::string id,
                                         std::shared_ptr<PerformanceBenchmark> bench, LoadTestRequest r) {
  // Taken when the coroutine begins; the final record carries this time in place of the one start
  // stored.
  const double started = self->clock_->unix_seconds();
  std::string failure;
  Json final_record;
  try {
    self->log_.info("Начало выполнения теста " + id);
    self->update(id, Json{{"progress", 10}, {"status_message", "Инициализация теста..."}});
    Json result;
    BenchmarkResult compared;
    if (r.test_type == "rps") {
      self->update(id, Json{{"status_message", "Запуск RPS теста: " + std::to_string(r.target_rps) + " RPS в течение " +
                                                   std::to_string(r.duration_seconds) + " сек"}});
      auto op = bench->run_rps_benchmark(r.target_rps, r.duration_seconds);
      compared = co_await std::move(op);
      result = compared.to_json();
    } else if (r.test_type == "latency") {
      self->update(id, Json{{"status_message", "Запуск Latency теста: " + std::to_string(r.num_requests) + " запросов"}});
      auto op = bench->run_latency_benchmark(r.num_requests);
      compared = co_await std::move(op);
      result = compared.to_json();
    } else if (r.test_type == "concurrent") {
      self->update(id, Json{{"status_message",
                             "Запуск Concurrent теста: " + std::to_string(r.max_connections) + " соединений"}});
      auto op = bench->run_concurrent_connections_benchmark(r.max_connections, r.duration_seconds);
      compared = co_await std::move(op);
      result = compared.to_json();
    } else {
      // "all", and any other type, runs the three one after another; the rate result is compared.
      self->update(id, Json{{"status_message", "Запуск всех тестов последовательно..."}});
      self->update(id, Json{{"progress", 20}, {"status_message", "Выполнение RPS теста..."}});
      auto rps_op = bench->run_rps_benchmark(r.target_rps, r.duration_seconds);
      compared = co_await std::move(rps_op);
      self->update(id, Json{{"progress", 50}, {"status_message", "Выполнение Latency теста..."}});
      auto latency_op = bench->run_latency_benchmark(r.num_requests);
      BenchmarkResult latency = co_await std::move(latency_op);
      self->update(id, Json{{"progress", 80}, {"status_message", "Выполнение Concurrent теста..."}});
      // An exception here, as for fewer than 10 connections, comes after the other two tests have
      // run. The record then holds only the error, without their results.
      auto concurrent_op = bench->run_concurrent_connections_benchmark(r.max_connections, r.duration_seconds);
      BenchmarkResult concurrent = co_await std::move(concurrent_op);
      result = Json{{"rps", compared.to_json()}, {"latency", latency.to_json()}, {"concurrent", concurrent.to_json()}};
    }
    self->update(id, Json{{"progress", 95}, {"status_message", "Обработка результатов..."}});
    const double ended = self->clock_->unix_seconds();
    final_record = Json{{"status", "completed"},
                        {"test_type", r.test_type},
                        {"url", r.target.url},
                        {"start_time", started},
                        {"result", std::move(result)},
                        {"validation", PerformanceBenchmark::validate_nfr001(compared)},
                        {"progress", 100},
                        {"status_message", "Тест завершен успешно"},
                        {"end_time", ended},
                        {"duration", ended - started}};
  } catch (const std::exception& e) {
    // The text is copied because e ends with the handler, and the error record is built after it.
    failure = e.what();
  }
  if (!failure.empty()) {
    self->log_.exception("Ошибка выполнения теста " + id + ": " + failure);
    final_record = Json{{"status", "error"},
                        {"test_type", r.test_type},
                        {"url", r.target.url},
                        {"start_time", started},
                        {"error", failure},
                        {"progress", 0},
                        {"status_message", "Ошибка: " + failure},
                        {"end_time", self->clock_->unix_seconds()}};
  }
  self->finish(id, std::move(final_record));
  if (failure.empty()) self->log_.info("Тест " + id + " завершен успешно");
}

// Overwrites the given keys and leaves the others: a change with only status_message keeps the
// progress already shown. An unknown id is ignored.
void BenchmarkRuns::update(const std::string& id, const Json& changes) {
  std::lock_guard lock(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return;
  for (const auto& [k, v] : changes.items()) it->second[k] = v;
}

void BenchmarkRuns::finish(const std::string& id, Json record) {
  // One step: a client that sees the test ended can start the next one at once.
  std::lock_guard lock(mu_);
  // Replaces the whole record, so keys that only the running record had are gone.
  if (auto it = records_.find(id); it != records_.end()) it->second = std::move(record);
  current_.reset();
}

// Returns a copy, which the caller can read without the lock while the test goes on updating the
// record.
std::optional<Json> BenchmarkRuns::get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

Json BenchmarkRuns::list() const {
  std::lock_guard lock(mu_);
  Json out = Json::array();
  for (const auto& id : order_) {
    // at() relies on order_ and records_ holding the same ids, so start must add to and remove
    // from both together. Running, completed and error records alike carry the three keys read
    // below.
    const Json& r = records_.at(id);
    out.push_back(Json{{"id", id}, {"status", r["status"]}, {"test_type", r["test_type"]}, {"url", r["url"]}});
  }
  return out;
}

bool BenchmarkRuns::running() const {
  std::lock_guard lock(mu_);
  return current_ != nullptr;
}

// The pointer is copied so that cancel() runs outside this lock and the benchmark stays alive
// meanwhile. The record is not touched here; run writes the final one when the stopped test
// returns or throws.
void BenchmarkRuns::cancel_running() {
  std::shared_ptr<PerformanceBenchmark> bench;
  {
    std::lock_guard lock(mu_);
    bench = current_;
  }
  if (bench) bench->cancel();
}

}  // namespace qv::monitoring
