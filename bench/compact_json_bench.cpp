// Time of is_compact_json_object per byte on reply shapes: the proxy's 1 KiB reply and others
// (flat and nested objects, long strings, escapes, non-ASCII text, arrays of numbers, arrays of
// objects that do not repeat). Prints one line per shape: name, bytes, verdict, best ns per byte
// over the rounds. Usage: compact_json_bench [ROUNDS] | compact_json_bench print SHAPE (its text,
// for a profiler's driver).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

// Built from this tree and from older commits, where the scan lived in the gateway.
#if __has_include("kernel/compact_json.hpp")
#include "kernel/compact_json.hpp"
namespace scan = qv;
#else
#include "gateway/compact_json.hpp"
namespace scan = qv::gateway;
#endif

namespace {

std::string number(unsigned i) { return std::to_string(i); }

std::vector<std::pair<std::string, std::string>> shapes() {
  std::vector<std::pair<std::string, std::string>> s;
  std::string reply = R"({"items":[)";
  for (unsigned i = 1; i <= 28; ++i) {
    char b[64];
    std::snprintf(b, sizeof b, R"({"id":%u,"name":"item-%03u","ok":true},)", i, i);
    reply += b;
  }
  s.emplace_back("proxy-reply", reply + R"({"id":0,"name":"last","ok":false}],"count":29})");

  s.emplace_back("flat-object", R"({"id":31191,"title":"iota gamma zeta","price":641,"active":true,"owner":null,)"
                                R"("created":"2026-12-16T01:50:47Z","tags":"a,b,c","score":-17,"count":0})");

  static const char* const words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "iota", "kappa"};
  std::string nested = R"({"items":[)";
  std::string rows = R"({"rows":[)";
  for (unsigned i = 0; i < 40; ++i) {
    const std::string w = words[i * 7 % 10], v = words[i * 3 % 10];
    nested += (i ? "," : "") + std::string(R"({"id":)") + number(30000 + i * 977 % 50000) + R"(,"title":")" + w +
              " " + v + R"(","price":)" + number(600 + i * 37 % 300) + R"(,"tags":[)" +
              (i % 3 ? "\"" + w + "\",\"" + v + "\"" : "") + R"(],"owner":{"name":")" + v + R"(","age":)" +
              number(18 + i * 13 % 70) + "}}";
    rows += (i ? "," : "") + std::string(R"({"id":)") + number(i) + R"(,"name":")" + w + R"(","ok":)" +
            (i % 2 ? "true" : "false") + "}";
  }
  s.emplace_back("nested-objects", nested + "]}");
  s.emplace_back("rows-unlike", rows + "]}");

  std::string numbers = R"({"values":[)";
  for (unsigned i = 0; i < 200; ++i) numbers += (i ? "," : "") + number(i * 7919 % 100000);
  s.emplace_back("number-array", numbers + "]}");

  std::string text(2000, 'x');
  for (std::size_t i = 0; i < text.size(); i += 37) text[i] = ' ';
  s.emplace_back("long-string", R"({"text":")" + text + R"("})");

  std::string escaped;
  while (escaped.size() < 600) escaped += R"(line one\nline two \"quoted\" and a backslash \\ here )";
  s.emplace_back("escapes", R"({"text":")" + escaped + R"("})");

  std::string unicode;
  while (unicode.size() < 600) unicode += "Grüße, Ελληνικά, 日本語 ";
  s.emplace_back("unicode", R"({"text":")" + unicode + R"(","k":"é"})");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "print") {
    for (const auto& [name, body] : shapes())
      if (name == argv[2]) std::fputs(body.c_str(), stdout);
    return 0;
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  using Clock = std::chrono::steady_clock;
  for (const auto& [name, body] : shapes()) {
    bool verdict = scan::is_compact_json_object(body);
    // Calls per round: about 10 ms of them.
    std::size_t calls = 1;
    for (;;) {
      const auto t0 = Clock::now();
      for (std::size_t i = 0; i < calls; ++i) verdict &= scan::is_compact_json_object(body);
      if (Clock::now() - t0 > std::chrono::milliseconds(10)) break;
      calls *= 2;
    }
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
      const auto t0 = Clock::now();
      for (std::size_t i = 0; i < calls; ++i) verdict &= scan::is_compact_json_object(body);
      const std::chrono::duration<double, std::nano> took = Clock::now() - t0;
      best = std::min(best, took.count() / static_cast<double>(calls * body.size()));
    }
    std::printf("%-16s %6zu %d %.3f\n", name.c_str(), body.size(), verdict ? 1 : 0, best);
  }
}
