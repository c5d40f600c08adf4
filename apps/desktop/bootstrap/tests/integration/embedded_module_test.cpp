// The desktop module as the executable carries it: its code, data and symbol table (which names the
// frames of a failure's stack), without debug information.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "support/test_support.hpp"

namespace orvane {
namespace {

// The section names of the first ELF image found at a page boundary after the executable's own
// header, or nothing.
std::set<std::string> embedded_section_names(const std::string& file) {
  for (std::size_t at = 4096; at + sizeof(Elf64_Ehdr) <= file.size(); at += 4096) {
    if (std::memcmp(file.data() + at, ELFMAG, SELFMAG) != 0) continue;
    Elf64_Ehdr header;
    std::memcpy(&header, file.data() + at, sizeof header);
    if (header.e_type != ET_DYN || header.e_shentsize != sizeof(Elf64_Shdr)) continue;
    std::size_t table = at + header.e_shoff;
    if (header.e_shstrndx >= header.e_shnum || table + header.e_shnum * sizeof(Elf64_Shdr) > file.size()) continue;
    auto section = [&](std::size_t i) {
      Elf64_Shdr s;
      std::memcpy(&s, file.data() + table + i * sizeof(Elf64_Shdr), sizeof s);
      return s;
    };
    Elf64_Shdr strings = section(header.e_shstrndx);
    std::set<std::string> names;
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
      std::size_t name = at + strings.sh_offset + section(i).sh_name;
      if (name >= file.size()) return {};
      names.insert(std::string(file.c_str() + name));
    }
    return names;
  }
  return {};
}

TEST(EmbeddedModule, KeepsCodeAndSymbolsAndLeavesTheDebugInformationOut) {
  std::string executable = testing::read_text(testing::desktop_exe());
  auto names = embedded_section_names(executable);
  ASSERT_FALSE(names.empty()) << "no module found in " << testing::desktop_exe();
  EXPECT_TRUE(names.count(".text"));
  EXPECT_TRUE(names.count(".symtab"));
  EXPECT_TRUE(names.count(".dynsym"));
  for (const auto& name : names) EXPECT_FALSE(name.starts_with(".debug")) << name;
}

}  // namespace
}  // namespace orvane
