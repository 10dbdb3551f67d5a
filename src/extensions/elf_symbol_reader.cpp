/*
 * Parses the section headers of an ELF file to find a named data object and copies its bytes
 * straight from disk. The lookup runs from the dynamic symbol table to its linked string table,
 * then to the section holding the symbol. Sizes taken from the file are bounded before they drive
 * an allocation.
 */
#include "extensions/elf_symbol_reader.hpp"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

namespace qv::extensions {

namespace {

constexpr std::size_t kMaxSymbolBytes = 1 << 20;

// Reads `size` bytes at `offset`; false when the file is shorter.
bool read_at(std::ifstream& in, uint64_t offset, void* out, std::size_t size) {
  // A short read leaves the stream in a failed state in which seeking does nothing, so the state
  // is cleared first.
  in.clear();
  in.seekg(std::streamoff(offset));
  in.read(static_cast<char*>(out), std::streamsize(size));
  return in.gcount() == std::streamsize(size);
}

}  // namespace

std::optional<std::string> read_exported_data_symbol(const std::filesystem::path& file, std::string_view symbol) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  Elf64_Ehdr eh{};
  if (!read_at(in, 0, &eh, sizeof eh)) return std::nullopt;
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 ||
      eh.e_shnum > 4096)
    return std::nullopt;
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!read_at(in, eh.e_shoff, sections.data(), sizeof(Elf64_Shdr) * sections.size())) return std::nullopt;

  for (const auto& sh : sections) {
    if (sh.sh_type != SHT_DYNSYM || sh.sh_entsize != sizeof(Elf64_Sym) || sh.sh_link >= sections.size()) continue;
    const Elf64_Shdr& strtab = sections[sh.sh_link];
    if (strtab.sh_size > (64u << 20) || sh.sh_size > (64u << 20)) return std::nullopt;
    // std::string adds a final NUL, so a name at the table's end stays bounded even if the table
    // lacks its own terminator.
    std::string names(strtab.sh_size, '\0');
    std::vector<Elf64_Sym> symbols(sh.sh_size / sizeof(Elf64_Sym));
    if (!read_at(in, strtab.sh_offset, names.data(), names.size()) ||
        !read_at(in, sh.sh_offset, symbols.data(), symbols.size() * sizeof(Elf64_Sym)))
      return std::nullopt;
    for (const auto& sym : symbols) {
      if (sym.st_name >= names.size() || ELF64_ST_TYPE(sym.st_info) != STT_OBJECT) continue;
      if (std::string_view(names.c_str() + sym.st_name) != symbol) continue;
      // An undefined index marks an import, whose data lives in another object. Reserved indexes
      // such as SHN_ABS also fall out here, as at most 4096 sections are accepted.
      if (sym.st_shndx == SHN_UNDEF || sym.st_shndx >= sections.size()) return std::nullopt;
      const Elf64_Shdr& home = sections[sym.st_shndx];
      // NOBITS sections, such as .bss, occupy no bytes in the file.
      if (home.sh_type == SHT_NOBITS || sym.st_value < home.sh_addr || sym.st_value - home.sh_addr > home.sh_size)
        return std::nullopt;
      uint64_t available = home.sh_size - (sym.st_value - home.sh_addr);
      // A recorded size of zero means unknown, so the rest of the section is taken.
      std::size_t size = std::size_t(std::min<uint64_t>(sym.st_size ? sym.st_size : available, available));
      if (size > kMaxSymbolBytes) return std::nullopt;
      std::string bytes(size, '\0');
      // Turns an address into a file offset: with sh_addr 0x3000, sh_offset 0x2000 and st_value
      // 0x3010, reading starts at 0x2010.
      if (!read_at(in, home.sh_offset + (sym.st_value - home.sh_addr), bytes.data(), size)) return std::nullopt;
      if (auto nul = bytes.find('\0'); nul != std::string::npos) bytes.resize(nul);
      return bytes;
    }
  }
  return std::nullopt;
}

}  // namespace qv::extensions
