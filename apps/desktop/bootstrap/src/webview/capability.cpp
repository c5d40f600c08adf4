/*
 * Decides whether a page may call a command, from a manifest fixed at construction and a list of
 * capabilities that grows at run time. Adding a capability checks its permissions and URLs against
 * the manifest and the parser first, and each check then walks the whole list under the same
 * mutex.
 */
#include "webview/capability.hpp"

#include <algorithm>

#include "webview/url.hpp"

namespace orvane::webview {

// The pointer refers into the vector, so it holds only while permissions is unchanged. With
// duplicate identifiers the first wins.
const Permission* PermissionManifest::find(std::string_view identifier) const {
  for (const auto& permission : permissions) {
    if (permission.identifier == identifier) return &permission;
  }
  return nullptr;
}

Authority::Authority(PermissionManifest manifest, std::string local_scheme)
    : manifest_(std::move(manifest)), local_scheme_(std::move(local_scheme)) {}

Done Authority::add(Capability capability) {
  if (capability.identifier.empty()) return error("a capability needs an identifier");
  for (const auto& permission : capability.permissions) {
    if (manifest_.find(permission) == nullptr) {
      return error("capability " + capability.identifier + " names the unknown permission " + permission);
    }
  }
  for (const auto& remote : capability.remote_urls) {
    if (!Url::parse(remote)) {
      return error("capability " + capability.identifier + " has a remote URL that does not parse: " + remote);
    }
  }
  // Every refusal comes before this point, so a failed add leaves the list as it was.
  std::lock_guard lock(mutex_);
  auto same = std::find_if(capabilities_.begin(), capabilities_.end(),
                           [&](const Capability& c) { return c.identifier == capability.identifier; });
  // The earlier capability is replaced whole, not merged: if it granted a and b and the new one
  // grants c, only c remains.
  if (same != capabilities_.end()) {
    *same = std::move(capability);
  } else {
    capabilities_.push_back(std::move(capability));
  }
  return {};
}

bool Authority::covers(const Capability& capability, std::string_view label, std::string_view page_url) const {
  if (std::find(capability.windows.begin(), capability.windows.end(), label) == capability.windows.end()) {
    return false;
  }
  auto page = Url::parse(page_url);
  if (!page) return false;
  // An app-local page is settled by this flag alone; remote_urls are not consulted for it.
  if (page->scheme() == local_scheme_) return capability.local;
  std::string page_origin = page->origin();
  // Opaque origins all read "null", so comparing them would make unrelated pages match.
  if (page_origin == "null") return false;
  for (const auto& remote : capability.remote_urls) {
    auto pattern = Url::parse(remote);
    if (pattern && pattern->origin() == page_origin && pattern->path() == page->path()) return true;
  }
  return false;
}

Verdict Authority::check(std::string_view command, std::string_view label, std::string_view page_url) const {
  bool allowed = false;
  std::lock_guard lock(mutex_);
  for (const auto& capability : capabilities_) {
    if (!covers(capability, label, page_url)) continue;
    for (const auto& identifier : capability.permissions) {
      const Permission* permission = manifest_.find(identifier);
      if (permission == nullptr || permission->command != command) continue;
      // A deny ends the search at once, but an allow only sets the flag, because a later
      // permission or capability may still deny.
      if (permission->effect == PermissionEffect::Deny) return Verdict::Denied;
      allowed = true;
    }
  }
  return allowed ? Verdict::Allowed : Verdict::NotGranted;
}

// Reads only the manifest, so it needs no lock, and a command named only by a deny permission
// counts too.
bool Authority::has_command(std::string_view command) const {
  return std::any_of(manifest_.permissions.begin(), manifest_.permissions.end(),
                     [&](const Permission& p) { return p.command == command; });
}

}  // namespace orvane::webview
