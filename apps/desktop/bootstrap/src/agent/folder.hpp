#pragma once
// The chat folder (consent, picker and account checks, once per chat and sign-in) and path
// confinement inside it.

#include <filesystem>
#include <string_view>
#include <variant>

#include "agent/context.hpp"

namespace orvane::agent {

inline constexpr std::string_view kConsentTitle = "Allow Tovin to use a folder?";
inline constexpr std::string_view kConsentMessage =
    "Tovin can read files in the folder you select and send their contents to your hosted chat. Writes and "
    "terminal commands require separate approval. Allow folder selection for this chat?";
inline constexpr std::string_view kPickerTitle = "Choose a folder for this Tovin chat";
inline constexpr std::string_view kAccessDenied = "User denied local access. End local work for this turn.";
inline constexpr std::string_view kSelectionCanceled = "User canceled folder selection. End local work for this turn.";
inline constexpr std::string_view kAccountChanged = "Desktop account changed";
inline constexpr std::size_t kMaxRelativePath = 4096;

// The chat's canonical folder, or the outcome that ended the attempt.
std::variant<std::filesystem::path, Outcome> obtain_chat_folder(OperationContext& context);

// The page's relative path as a real path inside the chat folder, or the failure message.
// `allow_missing`: the target may be missing (its parent must exist).
TextResult<std::filesystem::path> resolve_path(const std::filesystem::path& folder, std::string_view relative,
                                               bool allow_missing);

}  // namespace orvane::agent
