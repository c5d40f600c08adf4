// The session sync's decisions over a scripted host: what it asks of the tool, what it does to the
// agent window and its cookies, and what it leaves in the shell's session record and account.
#include "desktop/session_sync.hpp"

#include <gtest/gtest.h>

#include "support/cookie_store.hpp"

namespace orvane::desktop {
namespace {

using Calls = std::vector<std::string>;

const std::string kUser = "6a1f2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const std::string kOther = "0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e";
const std::string kAgentUrl = "https://127.0.0.1:47621/dashboard/agents";
// Has a language prefix and a query, yet the sync still treats it as an agent page, which the rows
// below rely on when they expect it to be kept.
const std::string kChatPage = "https://127.0.0.1:47621/fr/dashboard/agents?chat=1";
// Stands for a window that is not on the agent page.
const std::string kPlaceholder = "orvane://localhost/index.html";

// The value can be overridden because an auth cookie with an empty value does not count as a
// session; one row below depends on that.
session::Cookie cookie(const std::string& name, const std::string& value = "v") {
  return session::Cookie{name, value, "127.0.0.1", "/", std::nullopt, true, true, "Lax"};
}

// The host's calls go to the cookie store's log, so that one list shows their order.
class ScriptedHost final : public SyncHost {
 public:
  bool has_agent_window() override { return window; }
  // Without a window there is no URL, whatever the url field holds, so a script only has to clear
  // window.
  std::optional<std::string> agent_window_url() override { return window ? url : std::nullopt; }
  session::CookieStore& agent_cookies() override { return store; }
  // The call is logged before it can fail, so a failed attempt still shows up in the expected
  // calls. The navigation and sign-in calls below do the same.
  Status show_agent_window() override {
    store.log.push_back("show");
    if (show_fails) return BootstrapError::new_(codes::agent_window_failed);
    return Status::success();
  }
  bool navigate_agent_window(const std::string& target) override {
    store.log.push_back("navigate " + target);
    return !navigate_fails;
  }
  // Clearing the flag makes later has_agent_window and agent_window_url calls agree that the
  // window is gone.
  void destroy_agent_window() override {
    store.log.push_back("destroy");
    window = false;
  }
  bool post_shared_sign_in() override {
    store.log.push_back("post sign-in");
    return !post_fails;
  }
  // Logs the user id the sync passes along, with a dash for none. The dash matters in the table:
  // it shows that the sync did not offer the tool a session to confirm, even if the record names a
  // user.
  Result<session::DesktopSession> fetch_session(const std::optional<std::string>& current_user_id) override {
    store.log.push_back("fetch " + current_user_id.value_or("-"));
    if (!answer) return BootstrapError::new_(codes::agent_session_failed);
    return *answer;
  }
  // Not logged, so the rows show the effect of the version read here but not when or how often it
  // is read.
  std::optional<std::string> credential_version() override { return version_now; }
  void report_fetch_failure(const BootstrapError& error) override {
    store.log.push_back("report " + std::string(error.code()));
  }
  void report_view_error(const BootstrapError& error) override {
    store.log.push_back("view error " + std::string(error.code()));
  }

  testing::FakeCookieStore store;
  bool window = true;
  std::optional<std::string> url = kAgentUrl;
  std::optional<session::DesktopSession> answer;  // none: the fetch fails
  // Equal to the version the answers carry by default, so an answer counts as current unless a row
  // changes one of the two.
  std::optional<std::string> version_now = "v1";
  bool show_fails = false;
  bool navigate_fails = false;
  bool post_fails = false;
};

session::DesktopSession signed_in(const std::string& user, std::optional<std::string> version = "v1") {
  session::DesktopSession session;
  session.authenticated = true;
  session.user_id = user;
  session.cookies = {"sb-p-auth-token=fresh; Path=/"};
  session.credential_version = std::move(version);
  return session;
}

// Starts from a signed-in answer but carries no cookies, since the ones already in the window are
// meant to stay in use.
session::DesktopSession unchanged(const std::string& user) {
  session::DesktopSession session = signed_in(user);
  session.unchanged = true;
  session.cookies.clear();
  return session;
}

// Differs from signed_out below only in authorization_required, which decides whether the stored
// credential version is kept or read again.
session::DesktopSession sign_in_required() {
  session::DesktopSession session;
  session.authorization_required = true;
  session.credential_version = "v1";
  return session;
}

session::DesktopSession signed_out() {
  session::DesktopSession session;
  session.credential_version = "v1";
  return session;
}

contracts::NativeInstallReceiptV1 receipt(const std::string& channel) {
  contracts::NativeInstallReceiptV1 receipt;
  receipt.channel = channel;
  return receipt;
}

// Each row gets its own host, state and machine, so no row sees another's changes. The script
// adjusts the host defaults, one sync runs, and then the ordered calls, the session record, the
// account and the reveal flag are compared.
TEST(SessionSync, OutcomesOverAScriptedHost) {
  struct Row {
    const char* name;
    std::function<void(ScriptedHost&)> script;
    AgentSessionState before;  // the shell's record when the sync starts (the account matches it)
    Calls calls;
    AgentSessionState after;
    std::optional<std::string> account;
    // Each row starts with a reveal pending, so false means the sync used it up and true means the
    // window is still owed a reveal.
    bool reveal_pending_after;
    // Comes last with a default so that rows can leave it out; only the unknown-channel row sets
    // it.
    std::string channel = "stable";
  };
  const AgentSessionState none{};
  // Holds v0 while the host reports v1, so the credentials have changed since this record was
  // made. After a failed fetch that ends in a sign-out, whereas the trusted record below, already
  // at v1, keeps its session.
  const AgentSessionState known{kUser, "v0"};
  const AgentSessionState trusted{kUser, "v1"};
  const std::string navigate = "navigate " + kAgentUrl;
  const std::vector<Row> rows = {
      {"authenticated: cookies replaced, agent page loaded, window revealed",
       [](ScriptedHost& h) { h.answer = signed_in(kUser); },
       none,
       {"fetch -", "delete sb-old-auth-token", "set sb-p-auth-token", navigate, "show"},
       {kUser, "v1"},
       kUser,
       false},
      {"authenticated as the known user keeps the agent page shown",
       [&](ScriptedHost& h) {
         // The answer names the user already on record, so the sync reloads the open chat page
         // with the new cookies instead of going back to the agent URL.
         h.answer = signed_in(kUser);
         h.url = kChatPage;
       },
       known,
       {"fetch " + kUser, "delete sb-old-auth-token", "set sb-p-auth-token", "navigate " + kChatPage, "show"},
       {kUser, "v1"},
       kUser,
       false},
      {"authenticated as another user loads the agent URL",
       [&](ScriptedHost& h) {
         // Same start as the row above but a different user, so the chat page open for the
         // previous user is left and the plain agent URL is loaded.
         h.answer = signed_in(kOther);
         h.url = kChatPage;
       },
       known,
       {"fetch " + kUser, "delete sb-old-auth-token", "set sb-p-auth-token", navigate, "show"},
       {kOther, "v1"},
       kOther,
       false},
      {"unchanged: record follows the tool, cookies and page stay",
       [](ScriptedHost& h) { h.answer = unchanged(kUser); },
       known,
       {"fetch " + kUser, "show"},
       {kUser, "v1"},
       kUser,
       false},
      {"unchanged without a usable cookie fails the sync",
       [](ScriptedHost& h) {
         // The tool says nothing changed, but theme is no auth cookie and the other one is empty,
         // so there is no session to keep. The fetch already went out without a user id, and the
         // sync fails rather than reveal the window.
         h.answer = unchanged(kUser);
         h.store.cookies = {cookie("theme"), cookie("sb-old-auth-token", "")};
       },
       known,
       {"fetch -", "delete sb-old-auth-token", "destroy", "view error agent-session-failed"},
       {std::nullopt, "v0"},
       std::nullopt,
       true},
      {"unchanged off the agent page fails the sync",
       [](ScriptedHost& h) {
         h.answer = unchanged(kUser);
         // The cookie is usable here, but the window does not show the agent page, so again no
         // user id is offered and an unchanged answer cannot be accepted. The record loses its
         // user and keeps v0.
         h.url = kPlaceholder;
       },
       known,
       {"fetch -", "delete sb-old-auth-token", "destroy", "view error agent-session-failed"},
       {std::nullopt, "v0"},
       std::nullopt,
       true},
      {"sign-in required: cookies gone, shared sign-in, version kept",
       [](ScriptedHost& h) { h.answer = sign_in_required(); },
       known,
       {"fetch " + kUser, "delete sb-old-auth-token", "post sign-in"},
       {std::nullopt, "v0"},
       kUser,  // cleared by the shared sign-in itself
       true},
      {"not authenticated: account cleared, record takes the version read now",
       [](ScriptedHost& h) {
         // The answer carries v1 while the host now reports no version. The record ends with none,
         // which shows that it takes the fresh reading and not the answer's, and that an absent
         // version does not make the answer outdated.
         h.answer = signed_out();
         h.version_now = std::nullopt;
       },
       known,
       {"fetch " + kUser, "delete sb-old-auth-token", "post sign-in"},
       {std::nullopt, std::nullopt},
       std::nullopt,
       true},
      {"failed fetch with a trusted session reveals the window",
       [](ScriptedHost&) {},
       trusted,
       {"fetch " + kUser, "report agent-session-failed", "show"},
       trusted,
       kUser,
       false},
      {"failed fetch with a trusted session but no auth cookie posts the shared sign-in",
       [](ScriptedHost& h) { h.store.cookies = {cookie("theme")}; },
       trusted,
       {"fetch -", "report agent-session-failed", "post sign-in"},
       trusted,
       kUser,
       false},
      {"failed fetch after the credentials changed signs the window out",
       [](ScriptedHost&) {},
       known,
       {"fetch " + kUser, "report agent-session-failed", "delete sb-old-auth-token", "post sign-in"},
       {std::nullopt, "v1"},
       std::nullopt,
       true},
      {"outdated answer: nothing changes",
       [](ScriptedHost& h) {
         // The answer was made for v1 but the host is already at v2, so all of it is dropped: no
         // cookie is touched, the record still names the first user and the reveal stays pending.
         h.answer = signed_in(kOther, "v1");
         h.version_now = "v2";
       },
       known,
       {"fetch " + kUser},
       known,
       kUser,
       true},
      {"no agent window: an authenticated answer changes nothing",
       [](ScriptedHost& h) {
         // With no window the sync offers no user id, even though the record has one, and it does
         // not adopt the other user it is told about.
         h.answer = signed_in(kOther);
         h.window = false;
       },
       known,
       {"fetch -"},
       known,
       kUser,
       true},
      {"a refused navigation fails the sync and destroys the window",
       [](ScriptedHost& h) {
         // The refusal comes after the new cookie is set, so the cleanup has to delete that cookie
         // too before the window is destroyed. The reveal was not reached and stays pending.
         h.answer = signed_in(kUser);
         h.navigate_fails = true;
       },
       none,
       {"fetch -", "delete sb-old-auth-token", "set sb-p-auth-token", navigate, "delete sb-p-auth-token", "destroy",
        "view error agent-session-failed"},
       {std::nullopt, "v1"},
       std::nullopt,
       true},
      {"a window that cannot be shown fails the sync",
       [](ScriptedHost& h) {
         // Unlike the refused navigation above, the reveal is already used up when showing fails,
         // so the flag ends false although no window was shown.
         h.answer = signed_in(kUser);
         h.show_fails = true;
       },
       none,
       {"fetch -", "delete sb-old-auth-token", "set sb-p-auth-token", navigate, "show", "delete sb-p-auth-token",
        "destroy", "view error agent-window-failed"},
       {std::nullopt, "v1"},
       std::nullopt,
       false},
      {"a shared sign-in that cannot be posted fails the sync",
       [](ScriptedHost& h) {
         // Here the account ends up cleared, unlike in the row where the post succeeds and the
         // account is left to the shared sign-in.
         h.answer = sign_in_required();
         h.post_fails = true;
       },
       known,
       {"fetch " + kUser, "delete sb-old-auth-token", "post sign-in", "destroy", "view error agent-session-failed"},
       {std::nullopt, "v0"},
       std::nullopt,
       true},
      {"an unknown channel fails before the tool is asked",
       [](ScriptedHost& h) { h.answer = signed_in(kUser); },
       known,
       {"destroy", "view error desktop-channel-invalid"},
       {std::nullopt, "v0"},
       std::nullopt,
       true,
       "beta"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedHost host;
    // Set before the script runs, so that a script can replace the whole list. Theme is there to
    // prove that unrelated cookies survive.
    host.store.cookies = {cookie("theme"), cookie("sb-old-auth-token")};
    row.script(host);
    DesktopState state(receipt(row.channel), "/nonexistent/install-receipt.json");
    *state.agent_session.lock() = row.before;
    state.agent_reveal_pending = true;
    agent::LocalMachineState machine("https://127.0.0.1:47621");
    machine.set_account(row.before.user_id);

    run_session_sync(host, state, machine);

    // Compares the whole list, so an extra call, a dropped one or a changed order fails the row.
    EXPECT_EQ(host.store.log, row.calls);
    // Copies the record out in one expression, so the checks below work on a snapshot instead of
    // locking again for each field.
    AgentSessionState after = *state.agent_session.lock();
    EXPECT_EQ(after.user_id, row.after.user_id);
    EXPECT_EQ(after.credential_version, row.after.credential_version);
    auto account = machine.current_account();
    EXPECT_EQ(account ? std::optional<std::string>(account->id) : std::nullopt, row.account);
    EXPECT_EQ(state.agent_reveal_pending.load(), row.reveal_pending_after);
    // Other cookies are never touched.
    EXPECT_NE(std::find(host.store.cookies.begin(), host.store.cookies.end(), cookie("theme")),
              host.store.cookies.end());
  }
}

// The reveal flag is left at its initial value here, unlike in the table, and neither an unchanged
// answer nor a failed fetch with a trusted session may then log a show.
TEST(SessionSync, NoRevealPendingLeavesTheWindowAsItIs) {
  for (bool failed_fetch : {false, true}) {
    SCOPED_TRACE(failed_fetch ? "failed fetch, trusted session" : "unchanged");
    ScriptedHost host;
    host.store.cookies = {cookie("sb-old-auth-token")};
    // Leaving the answer empty is what makes the fetch fail in the other case.
    if (!failed_fetch) host.answer = unchanged(kUser);
    DesktopState state(receipt("stable"), "/nonexistent/install-receipt.json");
    *state.agent_session.lock() = AgentSessionState{kUser, "v1"};
    agent::LocalMachineState machine("https://127.0.0.1:47621");
    run_session_sync(host, state, machine);
    // The user id is sent in both cases, because the window is on the agent page with a usable
    // auth cookie. A failed fetch adds just its report.
    Calls expected{"fetch " + kUser};
    if (failed_fetch) expected.push_back("report agent-session-failed");
    EXPECT_EQ(host.store.log, expected);
  }
}

}  // namespace
}  // namespace orvane::desktop
