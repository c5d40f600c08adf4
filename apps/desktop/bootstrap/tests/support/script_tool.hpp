#pragma once
// Small /bin/sh programs written at test time, standing in for the companion tool where a test
// scripts its output, timing and exit status.

#include <string>

#include "support/test_support.hpp"

namespace orvane::testing {

// Writes an executable script `name` in `dir` with `body` after "#!/bin/sh"; returns its path.
stdfs::path write_script(const stdfs::path& dir, const std::string& name, const std::string& body);

// A script that prints the content of `output_file` (byte for byte) and exits with `status`.
stdfs::path script_printing(const stdfs::path& dir, const std::string& name, const std::string& output, int status = 0,
                            const std::string& before = "", const std::string& after = "");

}  // namespace orvane::testing
