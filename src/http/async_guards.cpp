#include "http/async_guards.hpp"

#include "http/runtime.hpp"

namespace qv::http {

namespace {
// What the innermost step answers when every guard let the request through; no real reply has it.
constexpr int kPassed = -1;
}  // namespace

AsyncHandler guarded(const Guards& guards, AsyncHandler fn) {
  Handler check = [](RequestContext&) { return Response(kPassed); };
  for (auto it = guards.rbegin(); it != guards.rend(); ++it) check = (*it)(std::move(check));
  return [check = std::move(check), fn = std::move(fn)](RequestContext& ctx) -> boost::asio::awaitable<Response> {
    auto job = [&check, &ctx] { return check(ctx); };
    Runtime* rt = Runtime::current();
    Response verdict = rt ? co_await rt->run_blocking(std::move(job)) : job();
    if (verdict.status != kPassed) co_return verdict;
    co_return co_await fn(ctx);
  };
}

}  // namespace qv::http
