// The module manifest (module.json, also read for plugins) and the plugin metadata a plugin
// exports: JSON read into the records the loaders use, versions parsed, then written back.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "extensions/module_metadata.hpp"
#include "fuzz_input.hpp"
#include "kernel/json_reader.hpp"
#include "quillvane/plugin.hpp"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const Json manifest = read_json_or_discarded(in.rest());
  if (manifest.is_discarded()) return 0;
  // Relative schema files are looked up beside the manifest: a directory that holds none.
  static const std::filesystem::path base = std::filesystem::temp_directory_path() / "qv-fuzz-manifest";
  try {
    const auto m = extensions::ModuleMetadata::from_json(manifest, base);
    (void)m.to_json();
    (void)m.has_config();
    (void)extensions::module_type_from_text(m.module_type);
  } catch (const std::exception&) {
  }
  try {
    const auto p = sdk::PluginMetadata::from_json(manifest);
    (void)p.to_json();
  } catch (const std::exception&) {
  }
  if (manifest.is_string()) {
    try {
      (void)Version::parse(manifest.get<std::string>());
    } catch (const std::exception&) {
    }
  }
  return 0;
}
