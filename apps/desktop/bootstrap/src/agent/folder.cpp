/*
 * Gives local operations a folder to work in and checks that their paths stay inside it. The first
 * call for a folder key asks for consent and a folder, then stores the canonical result in the
 * context's map, where later calls find it. resolve_path compares canonical paths with that folder
 * as text, so it relies on receiving the folder in canonical form.
 */
#include "agent/folder.hpp"

#include "agent/system.hpp"
#include "agent/url.hpp"
#include "base/fs.hpp"

namespace orvane::agent {

std::variant<std::filesystem::path, Outcome> obtain_chat_folder(OperationContext& context) {
  auto known = context.folders.find(context.folder_key);
  if (known == context.folders.end()) {
    MessageDialog consent{std::string(kConsentTitle), std::string(kConsentMessage), DialogKind::Info,
                          DialogButtons::YesNo};
    // A refusal here or a cancelled picker is an output rather than a failure, so execute_once
    // records the text without its "Local operation failed" wrapping.
    if (context.app.show_message(consent) != DialogAnswer::Yes) return Outcome::output(std::string(kAccessDenied));

    auto picked = context.app.pick_folder(std::string(kPickerTitle));
    if (!picked) return Outcome::output(std::string(kSelectionCanceled));

    std::string path = picked->value;
    if (picked->form == PickedFolder::Form::FileUrl) {
      auto converted = file_url_to_path(picked->value);
      if (!converted) return Outcome::failure(converted.error().text);
      path = std::move(converted).value();
    }
    auto canonical = canonicalize(path);
    if (!canonical) return Outcome::failure(canonical.error().text);

    // The dialogs wait for the user, and the account can change meanwhile. Checking before the
    // insert keeps a folder from being stored under the former account's key.
    if (!context.account_unchanged()) return Outcome::failure(std::string(kAccountChanged));
    known = context.folders.emplace(context.folder_key, std::move(canonical).value()).first;
  }
  // Also covers the path that found a stored folder and skipped the dialogs.
  if (!context.account_unchanged()) return Outcome::failure(std::string(kAccountChanged));
  return known->second;
}

TextResult<std::filesystem::path> resolve_path(const std::filesystem::path& folder, std::string_view relative,
                                               bool allow_missing) {
  static constexpr std::string_view kNotRelative = "Use a relative path inside the selected folder";
  if (relative.empty() || relative.size() > kMaxRelativePath || relative.front() == '/') {
    return ErrorText{std::string(kNotRelative)};
  }
  // Ordinary names only; "." and repeated separators do not count.
  for (std::string_view piece : fs::split_path(relative)) {
    // Refused even where the result would stay inside: "a/../b" fails, while "a..b" is an ordinary
    // name.
    if (piece == "..") return ErrorText{std::string(kNotRelative)};
  }
  // The system resolves the text as sent, so a final "/" asks for a directory ("notes.txt/" is no
  // file, and a missing "new.txt/" has no parent folder).
  std::filesystem::path full = folder / std::string(relative);

  std::filesystem::path candidate;
  // A missing target cannot be canonicalized, so its parent is and the last name is appended:
  // "sub/new.txt" in /w gives the canonical form of /w/sub plus new.txt.
  if (allow_missing && entry_presence(full) == Presence::Missing) {
    if (!full.has_parent_path() || full == full.root_path()) return ErrorText{"Missing parent folder"};
    ORVANE_ASSIGN_OR_RETURN(std::filesystem::path parent, canonicalize(full.parent_path()));
    if (!full.has_filename()) return ErrorText{"Missing file name"};
    candidate = std::move(parent) / full.filename();
  } else {
    ORVANE_ASSIGN_OR_RETURN(candidate, canonicalize(full));
  }
  if (!fs::path_starts_with(candidate.native(), folder.native())) return ErrorText{"Path leaves the selected folder"};
  return candidate;
}

}  // namespace orvane::agent
