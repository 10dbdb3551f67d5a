// The configuration loader's readers and writers: a YAML or JSON text (the first byte chooses)
// read into a tree; a map that was read must be written back as text that reads again to the
// same tree, since the loader writes every change through that text. The second bit reads YAML
// as an uploaded configuration is read (bounded expansion) and writes keys sorted.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_input.hpp"
#include "kernel/json_reader.hpp"
#include "kernel/config_loader.hpp"

using namespace qv;

namespace {

// Equal trees, where NaN equals NaN and, once written sorted, keys may have moved.
bool same(const Json& a, const Json& b, bool sorted) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_number_float()) {
    const double x = a.get<double>(), y = b.get<double>();
    return x == y || (std::isnan(x) && std::isnan(y));
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i], sorted)) return false;
    return true;
  }
  if (!a.is_object()) return a == b;
  auto bi = b.begin();
  for (auto ai = a.begin(); ai != a.end(); ++ai, ++bi) {
    const auto found = sorted ? b.find(ai.key()) : bi;
    if (found == b.end() || found.key() != ai.key() || !same(ai.value(), found.value(), sorted)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  const bool yaml = mode & 1;
  const bool upload = mode & 2;
  const std::string text(in.rest());
  Json tree;
  try {
    tree = yaml ? parse_yaml_text(text, upload ? 100000 : SIZE_MAX) : read_json_or_throw(text);
  } catch (const std::exception&) {
    return 0;  // refused with an error: what the loader reports
  }
  if (!tree.is_object()) return 0;
  std::string written;
  try {
    written = yaml ? to_yaml_text(tree, upload) : to_json_text(tree);
  } catch (const std::invalid_argument&) {
    return 0;  // a value the writer refuses (reported, nothing written)
  }
  const Json again = yaml ? parse_yaml_text(written) : read_json_or_throw(written);
  if (!same(tree, again, yaml && upload)) __builtin_trap();
  return 0;
}
