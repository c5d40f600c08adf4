#pragma once
// The file operations inside the chat folder: list a directory, read a file, write a file after
// approval.

#include <filesystem>
#include <string_view>

#include "agent/context.hpp"

namespace orvane::agent {

inline constexpr std::size_t kMaxListedEntries = 100;
inline constexpr std::size_t kMaxListingCharacters = 12000;
inline constexpr std::size_t kMaxReadBytes = 12000;
inline constexpr std::size_t kMaxWriteBytes = 12000;
inline constexpr std::string_view kWriteTitle = "Allow Tovin to write this file?";
inline constexpr std::string_view kWriteDenied = "User denied the write. End local work for this turn.";

Outcome list_directory(const std::filesystem::path& folder, std::string_view path);
Outcome read_file(const std::filesystem::path& folder, std::string_view path);
Outcome write_file(OperationContext& context, const std::filesystem::path& folder, std::string_view path,
                   std::string_view content);

}  // namespace orvane::agent
