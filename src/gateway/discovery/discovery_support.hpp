#pragma once
// Small helpers shared by the discovery providers' sources. Not part of the public API.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "gateway/discovery/discovery_replies.hpp"
#include "http/client_types.hpp"
#include "http/runtime.hpp"
#include "kernel/base64.hpp"
#include "kernel/json.hpp"
#include "kernel/json_object_builder.hpp"

namespace qv::gateway::discovery {

// Standard base64 with padding, as etcd and kubeconfig files use it.
using ::qv::base64_decode;
using ::qv::base64_encode;

// A non-empty text setting, else nullopt (absent, null, empty, not a text).
std::optional<std::string> text_setting(const Json& settings, const char* key);

// Time-outs of one request that ends within `total`.
http::Timeouts timeouts(std::chrono::milliseconds total);

// Runs a coroutine that may throw; any failure gives `fallback`. The catch holds no co_return:
// GCC 12 warns there about a mismatched delete of the coroutine frame. Internal linkage: GCC 12's
// link-time optimisation reports this coroutine's frame type as differing between translation
// units, so no unit may pick up another unit's copy.
template <class T>
static boost::asio::awaitable<T> or_default(boost::asio::awaitable<T> job, T fallback) {
  std::optional<T> out;
  try {
    out = co_await std::move(job);
  } catch (const std::exception&) {
  }
  co_return out ? std::move(*out) : std::move(fallback);
}

// Runs fn on the worker pool of the calling io thread's runtime, else here (tests on a bare
// io_context). Internal linkage for the reason above.
template <class F>
static boost::asio::awaitable<std::invoke_result_t<F&>> off_io_thread(F fn) {
  http::Runtime* rt = http::Runtime::current();
  if (!rt) co_return fn();
  co_return co_await rt->run_blocking(std::move(fn));
}

inline constexpr std::chrono::milliseconds kAvailabilityTimeout{2000};
inline constexpr std::chrono::milliseconds kDiscoveryTimeout{5000};

}  // namespace qv::gateway::discovery
