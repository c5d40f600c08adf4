// The desktop shell's logic that needs no display: launch views, the handoff of the onboarding
// sidecar, the capabilities and command bodies, and the application context.
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/config.hpp"
#include "base/panic.hpp"
#include "base/sha256.hpp"
#include "desktop/commands.hpp"
#include "desktop/context.hpp"
#include "desktop/events.hpp"
#include "desktop/launch.hpp"
#include "desktop/session.hpp"
#include "desktop/sidecar.hpp"
#include "desktop/windows.hpp"
#include "support/test_support.hpp"
#include "webview/assets.hpp"

namespace orvane::desktop {
namespace {

using Args = std::vector<std::string>;

// The match is exact: letter case counts and extra arguments refuse the whole list with nullopt.
// An empty list means Default, but a list holding one empty string is refused. The installer-ready
// option needs a value, though an empty one passes here, so this step does not judge the path.
TEST(LaunchView, ArgumentListsToViews) {
  struct Case {
    Args arguments;
    std::optional<LaunchView> view;
  };
  const Case cases[] = {
      {{}, LaunchView::Default},
      {{"launch-agent"}, LaunchView::Agent},
      {{"launch-onboarding"}, LaunchView::Onboarding},
      {{"launch-onboarding", "--installer-ready-path", "/tmp/orvane-agent-ready.x/ready"}, LaunchView::Onboarding},
      {{"launch-onboarding", "--installer-ready-path", ""}, LaunchView::Onboarding},
      {{"settings"}, LaunchView::Settings},
      {{"launch-onboarding", "--installer-ready-path"}, std::nullopt},
      {{"launch-onboarding", "--installer-ready-path", "p", "extra"}, std::nullopt},
      {{"settings", "now"}, std::nullopt},
      {{"--settings"}, std::nullopt},
      {{"Settings"}, std::nullopt},
      {{"LAUNCH-AGENT"}, std::nullopt},
      {{"launch-agent", "launch-agent"}, std::nullopt},
      {{"health-check"}, std::nullopt},
      {{""}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each argument is bracketed so that a failure message tells an empty list, shown as nothing,
    // from a list with one empty string, shown as [].
    std::string shown;
    for (const auto& a : c.arguments) shown += "[" + a + "]";
    EXPECT_EQ(get_launch_view(c.arguments), c.view) << shown;
  }
}

// Only Default depends on the tray: without one it becomes Agent. A view that was asked for by
// name stays as it is in both cases.
TEST(LaunchView, EffectiveView) {
  EXPECT_EQ(effective_view(LaunchView::Default, false), LaunchView::Agent);
  EXPECT_EQ(effective_view(LaunchView::Default, true), LaunchView::Default);
  for (bool tray : {false, true}) {
    EXPECT_EQ(effective_view(LaunchView::Onboarding, tray), LaunchView::Onboarding);
    EXPECT_EQ(effective_view(LaunchView::Settings, tray), LaunchView::Settings);
    EXPECT_EQ(effective_view(LaunchView::Agent, tray), LaunchView::Agent);
  }
}

TEST(OnboardingSidecar, LoopbackOrigins) {
  for (const char* good : {"http://127.0.0.1:4567", "http://127.0.0.1:1", "http://127.0.0.1:65535/"}) {
    EXPECT_TRUE(is_loopback_origin(good)) << good;
  }
  for (const char* bad : {"http://localhost:4567", "https://127.0.0.1:4567", "http://127.0.0.1", "http://127.0.0.1:80",
                          "http://127.0.0.1:4567/x", "http://127.0.0.1:4567/?q", "http://127.0.0.1:4567/#f",
                          "http://[::1]:4567", "http://127.0.0.2:4567", "127.0.0.1:4567", ""}) {
    EXPECT_FALSE(is_loopback_origin(bad)) << bad;
  }
}

// The members are raw JSON text, which lets the table build objects a serializer would not write,
// such as one with a repeated key or a version of 1.0.
std::string handoff(const std::string& members) { return "{" + members + "}"; }

const std::string kOrigin = "\"origin\":\"http://127.0.0.1:4567\"";
const std::string kBootstrap = "\"bootstrapUrl\":\"http://127.0.0.1:4567/bootstrap/abc\"";
// This ends in a comma, so at least one more member has to follow it for the object to be valid
// JSON.
const std::string kHead = "\"schemaVersion\":1,\"mode\":\"interactive\",\"success\":true,";

// Two codes are told apart: the sidecar reporting in a well-formed message that it did not
// succeed, and a message that cannot be accepted at all.
TEST(OnboardingSidecar, HandoffTable) {
  struct Case {
    std::string line;
    const char* code;  // nullptr: accepted
  };
  const char* kInvalid = "onboarding-handoff-invalid";
  const char* kFailed = "onboarding-sidecar-failed";
  // Schema version and mode outrank the success flag: with success false, mode "other" or version
  // 2 gives the invalid code, not the failed one. White space around the object and unknown
  // members are tolerated, but a second value after it or a repeated origin is not, even when both
  // origins are equal. The origin rule is tighter than is_loopback_origin, since a trailing slash
  // is refused here. The bootstrap URL must be absolute, share the origin's port and have a path
  // under /bootstrap/, where the rest may be empty.
  const Case cases[] = {
      {handoff(kHead + kOrigin + "," + kBootstrap) + "\n", nullptr},
      {"  \t" + handoff(kHead + kOrigin + "," + kBootstrap) + " \r\n", nullptr},
      {handoff(kHead + kOrigin + "," + kBootstrap + ",\"extra\":[1,2]"), nullptr},
      {handoff(kHead + kOrigin + ",\"bootstrapUrl\":\"http://127.0.0.1:4567/bootstrap/\""), nullptr},
      {handoff(kHead + kOrigin + ",\"bootstrapUrl\":\"http://127.0.0.1:4567/bootstrap/x/y?z=1#f\""), nullptr},
      // A sidecar that says it did not start, whatever else is missing.
      {handoff("\"schemaVersion\":1,\"mode\":\"interactive\",\"success\":false"), kFailed},
      {handoff("\"schemaVersion\":1,\"mode\":\"other\",\"success\":false"), kInvalid},
      {handoff("\"schemaVersion\":1.0,\"mode\":\"interactive\",\"success\":false"), kInvalid},
      {handoff("\"schemaVersion\":2,\"mode\":\"interactive\",\"success\":false," + kOrigin + "," + kBootstrap),
       kInvalid},
      {"", kInvalid},
      {"\n", kInvalid},
      {"not json", kInvalid},
      {"[1]", kInvalid},
      {handoff(kHead + kOrigin + "," + kBootstrap) + " {}", kInvalid},
      {handoff(kHead + kOrigin + "," + kBootstrap + "," + kOrigin), kInvalid},
      {handoff(kHead + kOrigin), kInvalid},
      {handoff("\"schemaVersion\":2,\"mode\":\"interactive\",\"success\":true," + kOrigin + "," + kBootstrap),
       kInvalid},
      {handoff("\"schemaVersion\":256,\"mode\":\"interactive\",\"success\":true," + kOrigin + "," + kBootstrap),
       kInvalid},
      {handoff("\"schemaVersion\":1,\"mode\":\"interactive\",\"success\":\"true\"," + kOrigin + "," + kBootstrap),
       kInvalid},
      {handoff("\"schemaVersion\":1,\"mode\":\"headless\",\"success\":true," + kOrigin + "," + kBootstrap), kInvalid},
      {handoff(kHead + "\"origin\":\"http://localhost:4567\",\"bootstrapUrl\":\"http://localhost:4567/bootstrap/a\""),
       kInvalid},
      {handoff(kHead + "\"origin\":\"https://127.0.0.1:4567\",\"bootstrapUrl\":\"https://127.0.0.1:4567/bootstrap/a\""),
       kInvalid},
      {handoff(kHead + "\"origin\":\"http://127.0.0.1\",\"bootstrapUrl\":\"http://127.0.0.1/bootstrap/a\""), kInvalid},
      {handoff(kHead + "\"origin\":\"http://127.0.0.1:80\",\"bootstrapUrl\":\"http://127.0.0.1:80/bootstrap/a\""),
       kInvalid},
      {handoff(kHead + "\"origin\":\"http://127.0.0.1:4567/\"," + kBootstrap), kInvalid},
      {handoff(kHead + kOrigin + ",\"bootstrapUrl\":\"http://127.0.0.1:4568/bootstrap/a\""), kInvalid},
      {handoff(kHead + kOrigin + ",\"bootstrapUrl\":\"http://127.0.0.1:4567/bootstrap\""), kInvalid},
      {handoff(kHead + kOrigin + ",\"bootstrapUrl\":\"http://127.0.0.1:4567/settings\""), kInvalid},
      {handoff(kHead + kOrigin + ",\"bootstrapUrl\":\"/bootstrap/a\""), kInvalid},
  };
  for (const auto& c : cases) {
    auto accepted = accept_handoff(c.line);
    if (c.code == nullptr) {
      // ASSERT leaves the test at once, because the lines below read the accepted value and there
      // is none after a failure. The rows that follow are then not run.
      ASSERT_TRUE(accepted) << c.line << ": " << accepted.error().code();
      EXPECT_EQ(accepted->origin, "http://127.0.0.1:4567");
      // All accepted rows use port 4567, so one pair of fixed values serves for each of them.
      EXPECT_EQ(accepted->bootstrap_url.port(), 4567);
    } else {
      ASSERT_FALSE(accepted) << c.line;
      // Both codes are C strings, so STREQ is needed to compare their characters; EXPECT_EQ would
      // compare the pointers.
      EXPECT_STREQ(accepted.error().code(), c.code) << c.line;
    }
  }
}

// The temporary home belongs to this call and its object ends on return, so callers should use the
// receipt as plain data and not rely on its paths existing.
contracts::NativeInstallReceiptV1 receipt_for(const std::string& cli) {
  testing::TempDir home;
  auto parsed = contracts::NativeInstallReceiptV1::deserialize(testing::receipt_json(home.path(), cli));
  // ASSERT_TRUE cannot be used here: it expands to a return without a value, which does not
  // compile in a function that returns a receipt.
  EXPECT_TRUE(parsed);
  return parsed.value();
}

TEST(OnboardingSidecar, CommandLineAndEnvironment) {
  auto receipt = receipt_for("/opt/orvane/orvane-cli");
  auto command = sidecar_command(receipt, "https://tovin.orvane.app");
  EXPECT_EQ(command.program, "/opt/orvane/orvane-cli");
  // The whole vector is compared, so the order of the arguments is part of the contract as well as
  // their presence.
  EXPECT_EQ(command.arguments, (Args{"onboarding", "--launch-source", "desktop", "--base-url",
                                     "https://tovin.orvane.app", "--no-open", "--json"}));
  // Both variables are removed from the child's environment, so values set for the desktop process
  // do not reach the sidecar; the base URL travels as an argument instead.
  EXPECT_EQ(command.unset_environment, (Args{"ORVANE_TOKEN", "ORVANE_BASE_URL"}));
  EXPECT_EQ(command.set_environment,
            (std::vector<std::pair<std::string, std::string>>{{"ORVANE_DESKTOP_VERSION", receipt.desktop_version},
                                                              {"ORVANE_DESKTOP_CHANNEL", "stable"}}));
  // Standard output is piped so that the parent can read what the sidecar prints, while its error
  // output is discarded.
  EXPECT_EQ(command.stdout_mode, process::Stdio::Pipe);
  EXPECT_EQ(command.stderr_mode, process::Stdio::Null);
  EXPECT_EQ(command.stdin_mode, process::Stdio::Inherit);

  // The session id is optional in the receipt. When set, it is appended after the seven fixed
  // arguments, indexes 0 to 6, so the option lands at 7, its value at 8 and the size becomes 9.
  receipt.onboarding_session_id = "6f1c1c7e-0a4b-4a8e-9a55-2b6e3c9d0f11";
  command = sidecar_command(receipt, "https://tovin.orvane.app");
  ASSERT_EQ(command.arguments.size(), 9u);
  EXPECT_EQ(command.arguments[7], "--onboarding-session-id");
  EXPECT_EQ(command.arguments[8], "6f1c1c7e-0a4b-4a8e-9a55-2b6e3c9d0f11");
}

// Each capability ties one window label and a list of remote pages to a few permissions. With
// local false, the application's own pages get nothing from it.
TEST(Capabilities, HostedAgentAndOnboarding) {
  auto hosted = hosted_agent_capability("https://tovin.test");
  EXPECT_EQ(hosted.identifier, "hosted-agent-local-tools");
  EXPECT_EQ(hosted.windows, (Args{"agent"}));
  EXPECT_FALSE(hosted.local);
  // The expected list is built from get_agent_paths, so a new agent path needs no edit here. The
  // check of the first entry below pins one literal URL, in case the shared list itself changes.
  Args expected;
  for (const auto& path : agent::get_agent_paths()) expected.push_back("https://tovin.test" + path);
  EXPECT_EQ(hosted.remote_urls, expected);
  EXPECT_EQ(hosted.remote_urls.front(), "https://tovin.test/dashboard/agents");
  EXPECT_EQ(hosted.permissions, (Args{"allow-desktop-local-tool", "allow-desktop-sign-out"}));

  // The port becomes part of the identifier, and the origin gains a trailing slash to name the
  // root page.
  auto onboarding = onboarding_capability("http://127.0.0.1:4567", 4567);
  EXPECT_EQ(onboarding.identifier, "onboarding-chat-4567");
  EXPECT_EQ(onboarding.windows, (Args{"onboarding"}));
  EXPECT_FALSE(onboarding.local);
  EXPECT_EQ(onboarding.remote_urls, (Args{"http://127.0.0.1:4567/"}));
  EXPECT_EQ(onboarding.permissions, (Args{"allow-desktop-open-chat"}));
}

// The manifest defines the permissions but grants none of them. The test first shows that with the
// manifest alone, then adds both capabilities and checks that each opens only its own commands,
// window and pages.
TEST(Capabilities, OnlyTheRunTimeGrantsOpenTheCommands) {
  webview::Context context = make_desktop_context();
  webview::Authority authority(context.manifest, "orvane");
  const char* commands[] = {"desktop_sign_out", "desktop_local_tool", "desktop_open_chat"};
  std::string agent_page = agent::get_agent_url("stable")->to_string();
  // Three commands, two windows and three pages give 18 combinations, and all must be refused
  // before a capability is added. This has to run before the add calls below, which change the
  // same authority.
  for (const char* command : commands) {
    for (const char* label : {"agent", "onboarding"}) {
      for (std::string page :
           {std::string("orvane://localhost/index.html"), agent_page, std::string("http://127.0.0.1:4567/")}) {
        EXPECT_EQ(authority.check(command, label, page), webview::Verdict::NotGranted) << command << label << page;
      }
    }
  }
  std::string origin = agent::get_agent_url("stable")->origin();
  ASSERT_TRUE(authority.add(hosted_agent_capability(origin)));
  ASSERT_TRUE(authority.add(onboarding_capability("http://127.0.0.1:4567", 4567)));
  // Window, page and command must all match one capability. The /fr/ page is among the agent paths
  // and is allowed, whereas /de/ on the same origin is not, so sharing the origin is not enough.
  EXPECT_EQ(authority.check("desktop_local_tool", "agent", agent_page), webview::Verdict::Allowed);
  EXPECT_EQ(authority.check("desktop_sign_out", "agent", origin + "/fr/dashboard/agents"), webview::Verdict::Allowed);
  EXPECT_EQ(authority.check("desktop_open_chat", "agent", agent_page), webview::Verdict::NotGranted);
  EXPECT_EQ(authority.check("desktop_local_tool", "agent", origin + "/de/dashboard/agents"),
            webview::Verdict::NotGranted);
  EXPECT_EQ(authority.check("desktop_local_tool", "agent", "orvane://localhost/index.html"),
            webview::Verdict::NotGranted);
  EXPECT_EQ(authority.check("desktop_open_chat", "onboarding", "http://127.0.0.1:4567/"), webview::Verdict::Allowed);
  EXPECT_EQ(authority.check("desktop_local_tool", "onboarding", "http://127.0.0.1:4567/"),
            webview::Verdict::NotGranted);
  // The onboarding grant is bound to its port: the same host on 4568 is another origin and gets
  // nothing.
  EXPECT_EQ(authority.check("desktop_open_chat", "onboarding", "http://127.0.0.1:4568/"), webview::Verdict::NotGranted);
}

// The result is nullopt on success and an error code otherwise. The window label is checked first,
// and the counter proves that a refused call never reaches the show callback.
TEST(PageCommands, OpenChatOnlyFromTheOnboardingWindow) {
  int shown = 0;
  auto show = [&]() -> Status {
    ++shown;
    return {};
  };
  EXPECT_EQ(open_chat("agent", show), "setup-window-required");
  EXPECT_EQ(open_chat("other", show), "setup-window-required");
  EXPECT_EQ(shown, 0);
  EXPECT_EQ(open_chat("onboarding", show), std::nullopt);
  EXPECT_EQ(shown, 1);
  ::setenv("ORVANE_DISABLE_FAILURE_REPORTING", "1", 1);
  // A failure inside the callback comes back as that error's own code, not as a general one for
  // the command.
  EXPECT_EQ(open_chat("onboarding", [] { return Status(BootstrapError::new_(codes::agent_window_failed)); }),
            "agent-window-failed");
}

// Preconditions that fail give the unavailable code without starting the runner. Once it has
// started, an error and a panic give two different codes.
TEST(PageCommands, SignOutCodes) {
  auto receipt = receipt_for("/opt/orvane/orvane-cli");
  std::string agent_page = agent::get_agent_url("stable")->to_string();
  // This has the length of a SHA-256 digest in hex, the form that session::credential_version
  // returns.
  const std::string version(64, 'c');
  struct Case {
    const char* name;
    std::string label;
    std::optional<std::string> url;
    std::optional<std::string> user;
    std::optional<std::string> recorded_version;
    std::string asked;
    int runner;  // 0: succeeds, 1: fails, 2: panics
    std::optional<std::string> code;
    bool runs;
  };
  // The page is matched without its query and fragment, so the row with ?x#y still signs out. User
  // names are compared by exact letter case, so "USER-1" does not match the recorded "user-1". An
  // unreadable URL, a missing user and a missing version each refuse on their own.
  const std::vector<Case> cases = {
      {"signed in", "agent", agent_page, "user-1", version, "user-1", 0, std::nullopt, true},
      {"locale page", "agent", agent_page + "?x#y", "user-1", version, "user-1", 0, std::nullopt, true},
      {"tool fails", "agent", agent_page, "user-1", version, "user-1", 1, "desktop-account-changed-or-sign-out-failed",
       true},
      {"tool panics", "agent", agent_page, "user-1", version, "user-1", 2, "desktop-sign-out-failed", true},
      {"url unreadable", "agent", std::nullopt, "user-1", version, "user-1", 0, "desktop-sign-out-unavailable", false},
      {"other window", "onboarding", agent_page, "user-1", version, "user-1", 0, "desktop-sign-out-unavailable", false},
      {"placeholder", "agent", "orvane://localhost/index.html", "user-1", version, "user-1", 0,
       "desktop-sign-out-unavailable", false},
      {"no user", "agent", agent_page, std::nullopt, version, "user-1", 0, "desktop-sign-out-unavailable", false},
      {"letter case", "agent", agent_page, "user-1", version, "USER-1", 0, "desktop-sign-out-unavailable", false},
      {"no version", "agent", agent_page, "user-1", std::nullopt, "user-1", 0, "desktop-sign-out-unavailable", false},
  };
  for (const auto& c : cases) {
    // Each row gets a fresh state, so no session carries over. The lock on the session is a
    // temporary that ends with the assignment, before sign_out needs to read it.
    DesktopState state(receipt, "/r");
    *state.agent_session.lock() = AgentSessionState{c.user, c.recorded_version};
    bool ran = false;
    std::string seen_version;
    auto runner = [&](const contracts::NativeInstallReceiptV1& copy, const std::string& credential) -> Status {
      ran = true;
      seen_version = credential;
      EXPECT_EQ(copy, receipt);
      // The panic must not escape sign_out; it has to come back as a code, or the test process
      // would not reach the next row.
      if (c.runner == 2) panic("sign-out panicked");
      if (c.runner == 1) return BootstrapError::new_(codes::agent_session_failed);
      return {};
    };
    auto code = sign_out(
        state, c.label, [&] { return c.url; }, c.asked, runner);
    EXPECT_EQ(code, c.code) << c.name;
    // Checking the code alone would not show whether a refused request had still started the tool.
    EXPECT_EQ(ran, c.runs) << c.name;
    if (c.runs) {
      // The runner must be handed the credential version recorded in the session, not the user
      // name.
      EXPECT_EQ(seen_version, version) << c.name;
    }
  }
  // Everything but the channel is valid and the runner reports success, so the failure code can
  // only come from sign_out itself. It differs from the unavailable code of the refused rows.
  auto other = receipt;
  other.channel = "nightly";
  DesktopState state(other, "/r");
  *state.agent_session.lock() = AgentSessionState{"user-1", version};
  EXPECT_EQ(sign_out(
                state, "agent", [&] { return std::optional<std::string>(agent_page); }, "user-1",
                [](const auto&, const auto&) { return Status(); }),
            "desktop-sign-out-failed");
}

TEST(ApplicationContext, IdentityAssetsIconAndManifest) {
  webview::Context context = make_desktop_context();
  EXPECT_EQ(context.product_name, "Orvane");
  // A version change has to be made here, in the three numbers below and in the version entry of
  // the tray menu test.
  EXPECT_EQ(context.version, "0.1.54");
  EXPECT_EQ(context.identifier, "com.orvane.desktop");
  EXPECT_EQ(context.package.name, "Orvane");
  EXPECT_EQ(context.package.package_name, "orvane-desktop");
  EXPECT_EQ(context.package.version.major, 0u);
  EXPECT_EQ(context.package.version.minor, 1u);
  EXPECT_EQ(context.package.version.patch, 54u);
  EXPECT_TRUE(context.package.authors.empty());
  EXPECT_TRUE(context.package.description.empty());
  EXPECT_TRUE(context.global_invoke);

  ASSERT_EQ(context.assets.size(), 1u);
  EXPECT_EQ(context.assets[0].path, "/index.html");
  // The page is stored compressed, so it is unpacked and compared with the source file byte for
  // byte. Editing that page also changes the size expected below, which counts bytes: the ellipsis
  // is one character but three bytes in UTF-8.
  auto page = webview::brotli_decompress(context.assets[0].brotli);
  ASSERT_TRUE(page);
  std::string source = testing::read_text(testing::fixture("../../shell/index.html"));
  EXPECT_EQ(*page, source);
  EXPECT_EQ(page->size(), 454u);
  EXPECT_LT(context.assets[0].brotli.size(), page->size());
  EXPECT_NE(page->find("Connecting to Tovin\u2026"), std::string::npos);
  EXPECT_NE(page->find("<title>Orvane</title>"), std::string::npos);
  EXPECT_EQ(page->find("<script"), std::string::npos);

  EXPECT_EQ(context.icon.width, 512);
  EXPECT_EQ(context.icon.height, 512);
  // Four bytes per pixel: 512 * 512 * 4 = 1048576.
  EXPECT_EQ(context.icon.rgba.size(), 1048576u);

  // Three commands with one allow and one deny permission each make six.
  ASSERT_EQ(context.manifest.permissions.size(), 6u);
  for (std::string command : {"desktop_local_tool", "desktop_open_chat", "desktop_sign_out"}) {
    // The permission name is derived from the command: desktop_local_tool loses its prefix to
    // become local_tool, then local-tool, and is looked up as allow-desktop-local-tool and
    // deny-desktop-local-tool.
    std::string suffix = command.substr(std::string("desktop_").size());
    std::replace(suffix.begin(), suffix.end(), '_', '-');
    const auto* allow = context.manifest.find("allow-desktop-" + suffix);
    const auto* deny = context.manifest.find("deny-desktop-" + suffix);
    // The lookups return pointers that are dereferenced next, so a missing permission must stop
    // the test here.
    ASSERT_TRUE(allow && deny) << command;
    EXPECT_EQ(allow->command, command);
    EXPECT_EQ(allow->effect, webview::PermissionEffect::Allow);
    EXPECT_EQ(deny->command, command);
    EXPECT_EQ(deny->effect, webview::PermissionEffect::Deny);
  }
}

TEST(ApplicationContext, BuiltOnItsOwnLargeStackThread) {
  std::size_t stack = 0;
  // The callback runs on the new thread, so pthread_self names that thread and the size read is
  // its real stack. The attributes are filled in by pthread_getattr_np and must be destroyed
  // afterwards.
  auto context = build_on_context_thread([&] {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    return make_desktop_context();
  });
  EXPECT_GE(stack, kContextThreadStack);
  EXPECT_EQ(context.identifier, "com.orvane.desktop");
}

// EXPECT_EXIT runs the statement in a child process, so the exit does not end the test program.
// The suite name ends in DeathTest, which makes GoogleTest run it ahead of the ordinary suites.
TEST(ApplicationContextDeathTest, APanicWhileBuildingEndsTheProcessWith101) {
  // The return type is spelled out because the body only panics; it would otherwise be deduced as
  // void and not fit a builder of a context. The text is matched against the child's standard
  // error.
  EXPECT_EXIT(build_on_context_thread([]() -> webview::Context { panic("broken context"); }),
              ::testing::ExitedWithCode(101), "the generated application context panicked during its creation");
}

// The version is a digest of the whole file, not of the token inside it, so any change to its
// bytes gives a new version. A missing file gives nullopt.
TEST(Session, CredentialVersionIsTheDigestOfTheCredentialsFile) {
  testing::TempDir home;
  const char* previous = std::getenv("HOME");
  // The value is copied because setenv may invalidate the pointer from getenv. Afterwards that
  // pointer is only compared with null, to tell an unset HOME from an empty one when restoring it.
  std::string saved = previous != nullptr ? previous : "";
  ::setenv("HOME", home.path().c_str(), 1);
  EXPECT_EQ(session::credential_version(), std::nullopt);
  testing::write_text(home / ".orvane/credentials.json", "{\"token\":\"x\"}", 0600);
  EXPECT_EQ(session::credential_version(), crypto::sha256_hex("{\"token\":\"x\"}"));
  if (previous != nullptr) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
}  // namespace orvane::desktop
