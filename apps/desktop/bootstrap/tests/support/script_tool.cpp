/*
 * Writes shell scripts that tests run in place of a real program.
 */
#include "support/script_tool.hpp"

namespace orvane::testing {

stdfs::path write_script(const stdfs::path& dir, const std::string& name, const std::string& body) {
  stdfs::path path = dir / name;
  write_text(path, "#!/bin/sh\n" + body + "\n", 0755);
  return path;
}

stdfs::path script_printing(const stdfs::path& dir, const std::string& name, const std::string& output, int status,
                            const std::string& before, const std::string& after) {
  // The output sits in its own file and is printed with cat, so its bytes need no shell quoting.
  // `before` and `after` are shell code run around it.
  stdfs::path data = dir / (name + ".out");
  write_text(data, output, 0644);
  return write_script(dir, name,
                      before + "\ncat '" + data.string() + "'\n" + after + "\nexit " + std::to_string(status));
}

}  // namespace orvane::testing
