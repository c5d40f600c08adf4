#pragma once
// Keeping the agent window signed in with the companion tool's account, and the shared sign-in.

#include "webview/app.hpp"

namespace orvane::desktop {

// Starts a session sync unless one runs; true when a new sync was started.
bool sync_agent_session(const webview::AppHandle& app);

// Signs the agent window out locally and opens the onboarding view; UI thread.
void show_shared_sign_in(const webview::AppHandle& app);

}  // namespace orvane::desktop
