#pragma once
// The shell's page commands: desktop_sign_out, desktop_local_tool and desktop_open_chat.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/platform.hpp"
#include "base/error.hpp"
#include "desktop/state.hpp"
#include "webview/app.hpp"

namespace orvane::desktop {

// The command table, in its registration order. `tools` is the local tools' view of the
// application; it must live as long as the application.
std::vector<webview::Command> command_table(std::shared_ptr<agent::Application> tools);

// The body of desktop_open_chat: null, or a rejection code. `show_agent` opens the agent window.
std::optional<std::string> open_chat(std::string_view window_label, const std::function<Status()>& show_agent);

using SignOutRunner = std::function<Status(const contracts::NativeInstallReceiptV1&, const std::string&)>;

// The body of desktop_sign_out: none for success, else the rejection code. `read_url` reads the
// calling window's current URL; `run` signs out through the companion tool (it blocks).
std::optional<std::string> sign_out(DesktopState& state, std::string_view window_label,
                                    const std::function<std::optional<std::string>()>& read_url,
                                    const std::string& user_id, const SignOutRunner& run);

// The local tools' view of the application, over the web-view layer: its data directory, dialogs,
// folder picker, managed state and a blocking pool.
std::shared_ptr<agent::Application> make_local_tools_application(std::shared_ptr<agent::LocalMachineState> state);
// Gives it the application once that is built.
void attach_application(agent::Application& tools, const webview::AppHandle& app);

}  // namespace orvane::desktop
