// The framework's URL rules: rule texts parsed ("/a/<int:id>/<path:rest>"), added to a router
// and matched against a request path and method. Input: rule lines, a blank line, the path,
// then the method.
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>

#include "fuzz_input.hpp"
#include "http/router.hpp"

using namespace qv::http::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::fuzz::Input in(data, size);
  std::deque<RouterEntry> entries;  // stable addresses: the router keeps pointers
  Router router;
  for (std::size_t id = 0; id < 16 && !in.empty(); ++id) {
    const std::string_view rule = in.until('\n');
    if (rule.empty()) break;
    RouterEntry e;
    e.id = id;
    try {
      e.segments = parse_rule(rule);
    } catch (const std::invalid_argument&) {
      continue;
    }
    e.methods = {id % 2 ? "POST" : "GET", "HEAD"};
    entries.push_back(std::move(e));
    router.add(&entries.back());
  }
  const std::string_view path = in.until('\n');
  const std::string_view method = in.rest();
  const Router::Match m = router.match(path, method);
  if (m.outcome == Router::Outcome::found && m.entry == nullptr) __builtin_trap();
  return 0;
}
