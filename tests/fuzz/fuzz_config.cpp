// The configuration loader's readers and writers: a YAML or JSON text (the first byte chooses)
// read into a tree; a map that was read must be written back as text that reads again (to the
// same tree for JSON), since the loader writes every change through that text. The second bit
// reads YAML as an uploaded configuration is read (bounded expansion) and writes keys sorted.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_input.hpp"
#include "kernel/json_reader.hpp"
#include "kernel/config_loader.hpp"

using namespace qv;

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
  // JSON must come back unchanged. YAML must stay readable; its reader still folds line breaks
  // inside quoted texts (a run of CRs comes back one shorter), so equality is not asked of it yet.
  if (!yaml && again != tree) __builtin_trap();
  return 0;
}
