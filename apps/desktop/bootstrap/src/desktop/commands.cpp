/*
 * Connects the commands a page can call to the code that carries them out. command_table wraps
 * sign_out, open_chat and the agent's local tool entry point in handlers that resolve or reject
 * the page's call. sign_out and open_chat return nothing on success and a code's text on refusal,
 * and take their window and session work as functions. The local tools reach the application
 * through an adapter that gives only fallback answers for dialogs and the data directory until
 * attach_application hands it the running application.
 */
#include "desktop/commands.hpp"

#include "agent/blocking_pool.hpp"
#include "agent/config.hpp"
#include "agent/state.hpp"
#include "desktop/session.hpp"
#include "desktop/windows.hpp"
#include "reporting/report.hpp"

namespace orvane::desktop {

namespace {

// Presents a webview window through the agent's interface. It holds only a reference, so it must
// not outlive the invocation it was made from.
class LayerWindow final : public agent::CallingWindow {
 public:
  explicit LayerWindow(const webview::Window& window) : window_(window) {}
  std::string label() const override { return window_.label(); }
  agent::TextResult<std::string> current_url() const override {
    auto url = window_.url();
    if (!url) return agent::ErrorText{url.error().message};
    return std::move(url).value();
  }

 private:
  const webview::Window& window_;
};

// Shares ownership of the machine state and starts without an application handle. Until attach is
// called, the data directory gives an error text, a message counts as closed and no folder is
// picked.
class LocalToolsApplication final : public agent::Application {
 public:
  explicit LocalToolsApplication(std::shared_ptr<agent::LocalMachineState> state) : state_(std::move(state)) {}

  // A second call replaces the handle. Nothing here locks app_, so attach must come before other
  // threads use the object.
  void attach(const webview::AppHandle& app) { app_.emplace(app); }

  agent::TextResult<std::filesystem::path> local_data_dir() const override {
    if (!app_) return agent::ErrorText{"the application is not running"};
    auto directory = app_->local_data_dir();
    if (!directory) return agent::ErrorText{directory.error().message};
    return std::move(directory).value();
  }

  agent::DialogAnswer show_message(const agent::MessageDialog& dialog) override {
    if (!app_) return agent::DialogAnswer::Closed;
    auto answer = app_->ask(dialog);
    // A dialog that could not be shown looks the same to the caller as one the user closed.
    if (!answer) return agent::DialogAnswer::Closed;
    return *answer;
  }

  std::optional<agent::PickedFolder> pick_folder(const std::string& title) override {
    if (!app_) return std::nullopt;
    auto picked = app_->pick_folder(title);
    // Two layers are tested: the request itself may fail, or it may succeed without a folder. Both
    // give nothing.
    if (!picked || !picked->has_value()) return std::nullopt;
    return **picked;
  }

  // The pointer is borrowed and valid only while something still owns the state.
  agent::LocalMachineState* local_machine_state() override { return state_.get(); }
  agent::BlockingPool& blocking_pool() override { return pool_; }

 private:
  std::shared_ptr<agent::LocalMachineState> state_;
  std::optional<webview::AppHandle> app_;
  // Members are destroyed in reverse order, so the pool goes first, while app_ and state_ still
  // exist.
  agent::ThreadPool pool_;
};

}  // namespace

std::shared_ptr<agent::Application> make_local_tools_application(std::shared_ptr<agent::LocalMachineState> state) {
  return std::make_shared<LocalToolsApplication>(std::move(state));
}

void attach_application(agent::Application& tools, const webview::AppHandle& app) {
  // The cast is unchecked: tools must come from make_local_tools_application, and another
  // implementation would be undefined behaviour.
  static_cast<LocalToolsApplication&>(tools).attach(app);
}

// A call from a window other than onboarding is refused before show_agent runs and is not
// reported. A failure of show_agent is reported first, then its code is returned.
std::optional<std::string> open_chat(std::string_view window_label, const std::function<Status()>& show_agent) {
  if (window_label != kOnboardingWindow) return std::string(codes::setup_window_required.text());
  Status shown = show_agent();
  if (shown) return std::nullopt;
  const BootstrapError& error = shown.error();
  reporting::submit(reporting::failure_stage({"launch-agent"}), error.code(), error.diagnostic());
  return std::string(error.code());
}

std::optional<std::string> sign_out(DesktopState& state, std::string_view window_label,
                                    const std::function<std::optional<std::string>()>& read_url,
                                    const std::string& user_id, const SignOutRunner& run) {
  const std::string unavailable = codes::desktop_sign_out_unavailable.text();
  // Comes before the window checks, so a channel without an agent URL gives the "failed" code
  // whichever window calls.
  auto agent_url = agent::get_agent_url(state.install_receipt.channel);
  if (!agent_url) return std::string(codes::desktop_sign_out_failed.text());
  std::string agent_origin = agent_url->origin();
  auto url = read_url();
  if (!url) return unavailable;
  AgentSessionState session;
  {
    // The session is copied and the lock released at the end of this block, so it isn't held
    // during the checks or the sign-out itself.
    auto guard = state.agent_session.lock();
    session = *guard;
  }
  if (window_label != kAgentWindow) return unavailable;
  auto page = agent::Url::parse(*url);
  if (!page || !agent::is_agent_url(*page, agent_origin)) return unavailable;
  // The page names the user it wants signed out. If the session holds "u1" and the page sends
  // "u2", the call ends here and run is never reached. A session without a credential version is
  // refused too, as run needs one.
  if (!session.user_id || *session.user_id != user_id || !session.credential_version) return unavailable;

  contracts::NativeInstallReceiptV1 receipt = contracts::NativeInstallReceiptV1::clone(state.install_receipt);
  std::string version = *session.credential_version;
  // Stays empty unless run returns, which keeps two failures apart: a run cut short gives
  // desktop_sign_out_failed, a returned error gives desktop_account_changed_or_sign_out_failed.
  std::optional<Status> outcome;
  // A panic inside the sign-out ends only this call.
  bool completed = run_guarded([&] { outcome.emplace(run(receipt, version)); });
  if (!completed || !outcome) return std::string(codes::desktop_sign_out_failed.text());
  if (!*outcome) return std::string(codes::desktop_account_changed_or_sign_out_failed.text());
  return std::nullopt;
}

std::vector<webview::Command> command_table(std::shared_ptr<agent::Application> tools) {
  std::vector<webview::Command> table;

  table.push_back(webview::Command{"desktop_sign_out",
                                   webview::CommandKind::Async,
                                   {webview::Argument::text("userId")},
                                   [](const webview::Invocation& call) {
                                     auto& state = call.app.state<DesktopState>();
                                     // Capturing by reference works because sign_out calls this
                                     // before it returns and doesn't keep it.
                                     auto read_url = [&]() -> std::optional<std::string> {
                                       auto url = call.window.url();
                                       if (!url) return std::nullopt;
                                       return std::move(url).value();
                                     };
                                     auto rejected =
                                         sign_out(state, call.window.label(), read_url,
                                                  call.args["userId"].get<std::string>(), session::sign_out_session);
                                     if (rejected) {
                                       call.reply.reject(*rejected);
                                     } else {
                                       call.reply.resolve(nullptr);
                                     }
                                   }});

  // The local tools read their own argument and answer from a pool thread; the checks that read
  // the window run here, on the UI thread.
  table.push_back(webview::Command{
      "desktop_local_tool", webview::CommandKind::Sync, {}, [tools](const webview::Invocation& call) {
        LayerWindow window(call.window);
        // Copied, and captured by value below, because the answer may arrive after this handler
        // has returned and call is gone. The window is deliberately left out of that capture.
        webview::Reply reply = call.reply;
        agent::desktop_local_tool(window, *tools, call.args.dump(), [reply](agent::CommandReply answer) {
          if (answer.resolved) {
            reply.resolve(answer.text);
          } else {
            reply.reject(answer.text);
          }
        });
      }});

  table.push_back(
      webview::Command{"desktop_open_chat", webview::CommandKind::Sync, {}, [](const webview::Invocation& call) {
                         // show_agent runs inside open_chat, so the reference to call is still
                         // valid, and only after the window label has been accepted.
                         auto rejected = open_chat(call.window.label(), [&] { return show_agent(call.app); });
                         if (rejected) {
                           call.reply.reject(*rejected);
                         } else {
                           call.reply.resolve(nullptr);
                         }
                       }});
  return table;
}

}  // namespace orvane::desktop
