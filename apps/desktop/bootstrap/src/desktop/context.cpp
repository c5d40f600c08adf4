/*
 * Builds the application's identity, assets and permissions out of build-time constants and bytes
 * linked into the program. desktop_context passes make_desktop_context to build_on_context_thread,
 * which starts construct on a thread with a larger stack, joins it and moves the value out of the
 * shared Construction. The caller is blocked in the join meanwhile, so the record needs no lock.
 */
#include "desktop/context.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "base/panic.hpp"
#include "base/semver.hpp"
#include "core/build_config.hpp"

extern "C" {
// Each pair of symbols bounds a byte range: the length is the end address minus the start address,
// with no terminator counted.
extern const char orvane_placeholder_page_br[];
extern const char orvane_placeholder_page_br_end[];
extern const char orvane_logo_rgba[];
extern const char orvane_logo_rgba_end[];
}

namespace orvane::desktop {

namespace {

struct Construction {
  std::function<webview::Context()> make;
  // Still empty after the join when `make` did not finish, which is how the caller recognises a
  // panic.
  std::optional<webview::Context> context;
};

void* construct(void* raw) {
  auto* construction = static_cast<Construction*>(raw);
  set_current_thread_name("generated context");
  run_guarded([&] { construction->context.emplace(construction->make()); });
  return nullptr;
}

// hosted_agent_capability refers to these entries by identifier, so a renamed entry has to be
// renamed there too.
webview::PermissionManifest permission_manifest() {
  using webview::PermissionEffect;
  return webview::PermissionManifest{{
      {"allow-desktop-local-tool", PermissionEffect::Allow, "desktop_local_tool"},
      {"allow-desktop-open-chat", PermissionEffect::Allow, "desktop_open_chat"},
      {"allow-desktop-sign-out", PermissionEffect::Allow, "desktop_sign_out"},
      {"deny-desktop-local-tool", PermissionEffect::Deny, "desktop_local_tool"},
      {"deny-desktop-open-chat", PermissionEffect::Deny, "desktop_open_chat"},
      {"deny-desktop-sign-out", PermissionEffect::Deny, "desktop_sign_out"},
  }};
}

}  // namespace

std::string_view embedded_placeholder_page() {
  return {orvane_placeholder_page_br,
          static_cast<std::size_t>(orvane_placeholder_page_br_end - orvane_placeholder_page_br)};
}

std::string_view embedded_logo_rgba() {
  return {orvane_logo_rgba, static_cast<std::size_t>(orvane_logo_rgba_end - orvane_logo_rgba)};
}

webview::Context make_desktop_context() {
  webview::Context context;
  context.product_name = "Orvane";
  context.version = std::string(build::kVersion);
  context.identifier = std::string(build::kBundleId);
  auto version = semver::parse(context.version);
  if (!version) panic("the program version " + context.version + " is not a semantic version");
  context.package = webview::PackageInfo{"Orvane", *version, "", "", "orvane-desktop"};
  context.global_invoke = true;
  context.assets = {webview::EmbeddedAsset{"/index.html", "text/html", embedded_placeholder_page()}};
  // RGBA takes four bytes a pixel, so 512 by 512 means 1,048,576 bytes; a logo of another size
  // needs kIconSize changed with it.
  context.icon = webview::Icon{embedded_logo_rgba(), kIconSize, kIconSize};
  context.manifest = permission_manifest();
  context.extra_ca_pem = std::string(build::kExtraCaPem);
  return context;
}

webview::Context build_on_context_thread(const std::function<webview::Context()>& make) {
  // Lives on this stack frame while the new thread writes to it, so the join must come before any
  // return.
  Construction construction{make, std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextThreadStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attributes, construct, &construction);
  pthread_attr_destroy(&attributes);
  if (rc != 0) panic("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!construction.context) {
    static constexpr char kMessage[] = "the generated application context panicked during its creation\n";
    std::fwrite(kMessage, 1, sizeof kMessage - 1, stderr);
    std::fflush(stderr);
    // _exit runs no exit handlers or static destructors.
    _exit(kPanicExitStatus);
  }
  return std::move(*construction.context);
}

webview::Context desktop_context() { return build_on_context_thread(make_desktop_context); }

}  // namespace orvane::desktop
