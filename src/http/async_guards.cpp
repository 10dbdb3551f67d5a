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
    // Not a conditional expression around the co_await: GCC 12 then destroys the awaited
    // reply's temporary once too often, freeing the body the server is about to send.
    Response verdict;
    if (rt)
      verdict = co_await rt->run_blocking(std::move(job));
    else
      verdict = job();
    if (verdict.status != kPassed) co_return verdict;
    co_return co_await fn(ctx);
  };
}

}  // namespace qv::http
