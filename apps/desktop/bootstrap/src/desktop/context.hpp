#pragma once
// The application context: identity, the embedded placeholder page, the window icon, the package
// information and the permission manifest of the shell's own commands, all fixed at build time.

#include <cstddef>
#include <functional>
#include <string_view>

#include "webview/context.hpp"

namespace orvane::desktop {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
inline constexpr int kIconSize = 512;

// The context of this build, constructed on a thread of its own with an 8 MiB stack.
webview::Context desktop_context();

// Runs `make` on a new thread with an 8 MiB stack and returns its value. A panic there ends the
// process with status 101 after a one-line message on standard error.
webview::Context build_on_context_thread(const std::function<webview::Context()>& make);

// The values themselves (what the construction thread builds).
webview::Context make_desktop_context();

// The embedded bytes, as built: the brotli-compressed placeholder page and the logo's RGBA rows.
std::string_view embedded_placeholder_page();
std::string_view embedded_logo_rgba();

}  // namespace orvane::desktop
