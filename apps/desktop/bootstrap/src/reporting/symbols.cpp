#include "reporting/symbols.hpp"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <boost/core/demangle.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "base/fs.hpp"

namespace orvane::reporting {

namespace {

struct LoadedObject {
  std::string path;
  std::uintptr_t bias = 0;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> segments;
};

// Runs under the loader's lock: copies what the lookup needs and nothing more.
int collect_object(dl_phdr_info* info, std::size_t, void* data) {
  auto& objects = *static_cast<std::vector<LoadedObject>*>(data);
  LoadedObject object;
  // The program itself is listed first and without a name.
  object.path = info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' ? info->dlpi_name
                : objects.empty()                                        ? "/proc/self/exe"
                                                                         : "";
  object.bias = info->dlpi_addr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD) continue;
    std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
    object.segments.emplace_back(start, start + header.p_memsz);
  }
  objects.push_back(std::move(object));
  return 0;
}

// The device and inode of the file mapped at an address, as the process's own mappings show them.
struct MappedIdentity {
  unsigned major = 0;
  unsigned minor = 0;
  ino_t inode = 0;

  bool names(const struct stat& status) const {
    return S_ISREG(status.st_mode) && ::major(status.st_dev) == major && ::minor(status.st_dev) == minor &&
           status.st_ino == inode;
  }
};

// For each address, the identity of the file whose mapping holds it, from one pass over the
// process's mappings ("start-end perms offset major:minor inode path" a line); nothing for an
// address in an anonymous mapping or in none. The list is read a line at a time, as it can be
// large.
std::vector<std::optional<MappedIdentity>> mapped_identities(const std::vector<std::uintptr_t>& addresses) {
  std::vector<std::optional<MappedIdentity>> found(addresses.size());
  std::FILE* mappings = std::fopen("/proc/self/maps", "re");
  if (mappings == nullptr) return found;
  char* line = nullptr;
  std::size_t capacity = 0;
  while (::getline(&line, &capacity, mappings) > 0) {
    unsigned long start = 0;
    unsigned long end = 0;
    MappedIdentity identity;
    unsigned long inode = 0;
    if (std::sscanf(line, "%lx-%lx %*s %*x %x:%x %lu", &start, &end, &identity.major, &identity.minor, &inode) != 5 ||
        inode == 0)
      continue;
    identity.inode = static_cast<ino_t>(inode);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      if (addresses[i] >= start && addresses[i] < end) found[i] = identity;
    }
  }
  std::free(line);
  std::fclose(mappings);
  return found;
}

// The file at `path`, opened only when it is the very file mapped; nothing otherwise (a file
// renamed over the path since it was loaded, something else standing there, nothing there). The
// open never waits on a pipe or device put in its place; the path's links are followed, as the
// loader followed them.
fs::UniqueFd open_mapped_file(const std::string& path, const MappedIdentity& identity) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !identity.names(status)) return {};
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd || ::fstat(fd.get(), &status) != 0 || !identity.names(status)) return {};
  return fd;
}

// True when [offset, offset + length) lies inside the file's bytes.
bool holds(std::string_view file, std::uint64_t offset, std::uint64_t length) {
  return offset <= file.size() && length <= file.size() - offset;
}

struct SymbolTable {
  const ElfW(Sym) * symbols = nullptr;
  std::size_t count = 0;
  const char* strings = nullptr;
  std::size_t strings_size = 0;
};

// The full symbol table of an ELF file, or its dynamic one when the full one was stripped.
SymbolTable find_symbol_table(std::string_view file) {
  SymbolTable table;
  if (!holds(file, 0, sizeof(ElfW(Ehdr)))) return table;
  ElfW(Ehdr) header;
  std::memcpy(&header, file.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_shentsize != sizeof(ElfW(Shdr)) ||
      !holds(file, header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(ElfW(Shdr))))
    return table;
  const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(file.data() + header.e_shoff);
  const ElfW(Shdr)* chosen = nullptr;
  for (ElfW(Half) i = 0; i < header.e_shnum; ++i) {
    if (sections[i].sh_type == SHT_SYMTAB) {
      chosen = &sections[i];
      break;
    }
    if (sections[i].sh_type == SHT_DYNSYM && chosen == nullptr) chosen = &sections[i];
  }
  if (chosen == nullptr || chosen->sh_link >= header.e_shnum || chosen->sh_entsize != sizeof(ElfW(Sym))) return table;
  const ElfW(Shdr)& strings = sections[chosen->sh_link];
  if (!holds(file, chosen->sh_offset, chosen->sh_size) || !holds(file, strings.sh_offset, strings.sh_size) ||
      chosen->sh_offset % alignof(ElfW(Sym)) != 0)
    return table;
  table.symbols = reinterpret_cast<const ElfW(Sym)*>(file.data() + chosen->sh_offset);
  table.count = chosen->sh_size / sizeof(ElfW(Sym));
  table.strings = file.data() + strings.sh_offset;
  table.strings_size = strings.sh_size;
  return table;
}

struct Wanted {
  std::uintptr_t address;  // relative to the object's load address
  std::size_t index;       // into the caller's list
  const ElfW(Sym) * best = nullptr;
};

// For each wanted address (sorted), the function or data symbol covering it; among overlapping
// symbols the one starting last wins. One pass over the table serves every address.
void find_covering_symbols(const SymbolTable& table, std::vector<Wanted>& wanted) {
  for (std::size_t i = 0; i < table.count; ++i) {
    const ElfW(Sym)& symbol = table.symbols[i];
    unsigned type = ELF64_ST_TYPE(symbol.st_info);
    if ((type != STT_FUNC && type != STT_OBJECT) || symbol.st_shndx == SHN_UNDEF || symbol.st_size == 0) continue;
    if (symbol.st_name == 0 || symbol.st_name >= table.strings_size) continue;
    auto at = std::lower_bound(wanted.begin(), wanted.end(), symbol.st_value,
                               [](const Wanted& w, std::uintptr_t value) { return w.address < value; });
    for (; at != wanted.end() && at->address - symbol.st_value < symbol.st_size; ++at) {
      if (at->best == nullptr || symbol.st_value > at->best->st_value) at->best = &symbol;
    }
  }
}

// The symbol's name when it ends inside the string table.
const char* symbol_name(const SymbolTable& table, const ElfW(Sym) & symbol) {
  const char* name = table.strings + symbol.st_name;
  if (std::memchr(name, '\0', table.strings_size - symbol.st_name) == nullptr) return nullptr;
  return name;
}

}  // namespace

std::vector<std::string> symbol_names(std::span<const void* const> addresses) {
  std::vector<std::string> names(addresses.size());
  std::vector<LoadedObject> objects;
  objects.reserve(64);
  ::dl_iterate_phdr(collect_object, &objects);

  std::vector<std::vector<Wanted>> wanted(objects.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    auto address = reinterpret_cast<std::uintptr_t>(addresses[i]);
    for (std::size_t j = 0; j < objects.size(); ++j) {
      bool inside = false;
      for (const auto& [start, end] : objects[j].segments) inside = inside || (address >= start && address < end);
      if (!inside) continue;
      wanted[j].push_back(Wanted{address - objects[j].bias, i});
      break;
    }
  }
  // Each file involved is mapped once per call, for as long as its lookup takes, and only when it
  // is the file the process has mapped: a table read from any other file would give wrong names.
  std::vector<std::size_t> involved;
  std::vector<std::uintptr_t> starts;
  for (std::size_t j = 0; j < objects.size(); ++j) {
    if (wanted[j].empty() || objects[j].path.empty()) continue;
    involved.push_back(j);
    starts.push_back(objects[j].segments.front().first);
  }
  auto identities = involved.empty() ? std::vector<std::optional<MappedIdentity>>() : mapped_identities(starts);
  for (std::size_t k = 0; k < involved.size(); ++k) {
    std::size_t j = involved[k];
    if (!identities[k]) continue;
    fs::UniqueFd fd = open_mapped_file(objects[j].path, *identities[k]);
    if (!fd) continue;
    auto file = fs::MappedFile::map(fd.get());
    if (!file) continue;
    SymbolTable table = find_symbol_table(file->bytes());
    if (table.symbols == nullptr) continue;
    std::sort(wanted[j].begin(), wanted[j].end(),
              [](const Wanted& a, const Wanted& b) { return a.address < b.address; });
    find_covering_symbols(table, wanted[j]);
    for (const Wanted& w : wanted[j]) {
      if (w.best == nullptr) continue;
      if (const char* name = symbol_name(table, *w.best)) names[w.index] = boost::core::demangle(name);
    }
  }
  return names;
}

}  // namespace orvane::reporting
