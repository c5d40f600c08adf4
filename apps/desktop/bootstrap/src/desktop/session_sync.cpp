#include "desktop/session_sync.hpp"

namespace orvane::desktop {

// The session sync comes with the tool's session commands; until then no sync is started, so the
// agent window keeps its placeholder page and stays hidden.
bool sync_agent_session(const webview::AppHandle&) { return false; }

void show_shared_sign_in(const webview::AppHandle&) {}

}  // namespace orvane::desktop
