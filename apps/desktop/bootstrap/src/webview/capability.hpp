#pragma once
// Who may call which command: the permission manifest of the application's commands and the
// capabilities granted at run time. Nothing is allowed until a capability grants it.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "webview/expected.hpp"

namespace orvane::webview {

enum class PermissionEffect { Allow, Deny };

// One permission names exactly one command that it allows or denies.
struct Permission {
  std::string identifier;
  PermissionEffect effect = PermissionEffect::Allow;
  std::string command;
};

struct PermissionManifest {
  std::vector<Permission> permissions;
  const Permission* find(std::string_view identifier) const;
};

// A run-time grant: the windows (by label) and pages it covers, and the permissions it gives them.
// A remote URL covers the pages of its origin whose path equals its path; query and fragment are
// not compared. `local` covers the pages of the app-local origin.
struct Capability {
  std::string identifier;
  std::string description;
  std::vector<std::string> windows;
  bool local = false;
  std::vector<std::string> remote_urls;
  std::vector<std::string> permissions;
};

enum class Verdict { Allowed, NotGranted, Denied };

class Authority {
 public:
  Authority(PermissionManifest manifest, std::string local_scheme);
  Authority(const Authority&) = delete;
  Authority& operator=(const Authority&) = delete;

  // Adds a capability, replacing an earlier one with the same identifier. Refuses an empty
  // identifier, a permission outside the manifest and a remote URL that is not an absolute URL.
  Done add(Capability capability);

  // Whether `command` may run for a call from the top-level page `page_url` of the window `label`:
  // allowed when a covering capability grants an allow permission for it and none a deny permission.
  Verdict check(std::string_view command, std::string_view label, std::string_view page_url) const;

  bool has_command(std::string_view command) const;

 private:
  bool covers(const Capability& capability, std::string_view label, std::string_view page_url) const;

  PermissionManifest manifest_;
  std::string local_scheme_;
  mutable std::mutex mutex_;
  std::vector<Capability> capabilities_;
};

}  // namespace orvane::webview
