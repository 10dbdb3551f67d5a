#pragma once
// Reads a data symbol of a shared object from its file, without loading it: the metadata text
// a plugin exports, so listings never run the code of a plugin that is not loaded.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::extensions {

// The bytes of the exported (dynamic) data symbol up to its first NUL; nothing when the file is
// no 64-bit little-endian ELF object, has no such symbol, or the symbol lies outside the file.
std::optional<std::string> read_exported_data_symbol(const std::filesystem::path& file, std::string_view symbol);

}  // namespace qv::extensions
