/*
 * Finds the run-time address of a function that dlsym cannot see, by joining two sources. The
 * dynamic loader tells where the library sits in memory, and the symbol table read from the file
 * on disk gives the function's offset. The file at the path must therefore be the same build as
 * the loaded copy.
 */
#include "support/plugin_symbols.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace brox::test {
namespace {

// st_value of `name` in the file's .symtab, or 0.
ElfW(Addr) SymbolValue(const std::string& path, const std::string& name) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat info {};
  void* map = MAP_FAILED;
  // The file must be larger than an ELF header, because the checks below read header fields
  // straight from the mapping.
  if (fstat(fd, &info) == 0 && info.st_size > static_cast<off_t>(sizeof(ElfW(Ehdr)))) {
    map = mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  }
  // The mapping stays valid after the descriptor is closed.
  close(fd);
  if (map == MAP_FAILED) return 0;
  const auto* bytes = static_cast<const unsigned char*>(map);
  const size_t size = static_cast<size_t>(info.st_size);
  ElfW(Addr) value = 0;
  const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(bytes);
  const bool sane =
      std::memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 &&
      header->e_shoff + static_cast<size_t>(header->e_shnum) * sizeof(ElfW(Shdr)) <= size;
  if (sane) {
    const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(bytes + header->e_shoff);
    for (int s = 0; s < header->e_shnum && value == 0; ++s) {
      const ElfW(Shdr)& table = sections[s];
      // A symbol table's sh_link is the index of the section that holds its names.
      if (table.sh_type != SHT_SYMTAB || table.sh_link >= header->e_shnum) continue;
      const ElfW(Shdr)& strings = sections[table.sh_link];
      if (table.sh_offset + table.sh_size > size || strings.sh_offset + strings.sh_size > size) {
        continue;
      }
      const auto* symbols = reinterpret_cast<const ElfW(Sym)*>(bytes + table.sh_offset);
      const char* names = reinterpret_cast<const char*>(bytes + strings.sh_offset);
      const size_t count = table.sh_size / sizeof(ElfW(Sym));
      for (size_t i = 0; i < count; ++i) {
        const ElfW(Sym)& symbol = symbols[i];
        // Undefined symbols have value 0 and are skipped, which leaves 0 free to mean "not found".
        if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_name >= strings.sh_size ||
            symbol.st_value == 0) {
          continue;
        }
        if (name == names + symbol.st_name) {
          value = symbol.st_value;
          break;
        }
      }
    }
  }
  munmap(map, size);
  return value;
}

}  // namespace

void* FindLoadedFunction(const std::string& libraryPath, const std::string& mangledName) {
  // RTLD_NOLOAD yields a handle only if the library is already loaded, so no second copy is
  // brought in.
  void* handle = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  link_map* map = nullptr;
  const bool found = dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr;
  const ElfW(Addr) base = found ? map->l_addr : 0;
  dlclose(handle);  // drops only the reference NOLOAD took
  if (!found) return nullptr;
  const ElfW(Addr) value = SymbolValue(libraryPath, mangledName);
  // l_addr is the shift between file addresses and memory: base 0x7f0000000000 and value 0x1230
  // give 0x7f0000001230.
  return value == 0 ? nullptr : reinterpret_cast<void*>(base + value);
}

}  // namespace brox::test
