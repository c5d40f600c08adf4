#pragma once

#include <filesystem>
#include <optional>

namespace orvane {

// HOME when it is set and not empty, else the home directory of the real user's account entry.
std::optional<std::filesystem::path> home_directory();

}  // namespace orvane
