// Time of reading one JSON object of N members whose keys are ordinary, and of one whose keys
// were picked so that the standard string hash gives them the same low bits (what a client
// who knows the hash can send). Prints one line per shape: name, members, bytes, best ms over
// the rounds; the reader's cost should stay linear in its input for both.
// Usage: json_keys_bench [MEMBERS [ROUNDS]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/json_reader.hpp"

namespace {

std::string object_of(const std::vector<std::string>& keys) {
  std::string s = "{";
  for (std::size_t i = 0; i < keys.size(); ++i) s += (i ? ",\"" : "\"") + keys[i] + "\":" + std::to_string(i);
  return s + "}";
}

// Keys whose hashes agree in every bit the reader's table can use for `members` keys.
std::vector<std::string> colliding_keys(std::size_t members) {
  std::size_t mask = 1;
  while (mask < 4 * members) mask <<= 1;
  --mask;
  std::vector<std::string> keys;
  const std::size_t target = std::hash<std::string_view>{}("k") & mask;
  for (std::size_t n = 0; keys.size() < members; ++n) {
    std::string k = "k" + std::to_string(n);
    if ((std::hash<std::string_view>{}(k) & mask) == target) keys.push_back(std::move(k));
  }
  return keys;
}

double best_ms(const std::string& text, int rounds) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto v = qv::read_json(text);
    const auto t1 = std::chrono::steady_clock::now();
    if (!v || !v->is_object()) std::abort();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t members = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 8192;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::vector<std::string> plain;
  for (std::size_t i = 0; i < members; ++i) plain.push_back("k" + std::to_string(i));
  const std::vector<std::string> colliding = colliding_keys(members);
  const std::pair<const char*, const std::vector<std::string>*> shapes[] = {{"ordinary-keys", &plain},
                                                                           {"colliding-keys", &colliding}};
  for (const auto& [name, keys] : shapes) {
    const std::string text = object_of(*keys);
    std::printf("%-15s %8zu members %9zu bytes %10.3f ms\n", name, keys->size(), text.size(), best_ms(text, rounds));
  }
}
