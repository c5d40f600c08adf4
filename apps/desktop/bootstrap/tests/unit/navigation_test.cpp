// The navigation policy's decisions, without a display: what each window lets through, what goes
// to the system URL opener and what starts the shared sign-in.
#include "desktop/navigation.hpp"

#include <gtest/gtest.h>

#include "agent/config.hpp"
#include "webview/app.hpp"

namespace orvane::desktop {
namespace {

// Keeps each URL handed to it, in call order, and launches nothing. The helpers below tell a plain
// cancel from a cancel with an external open by whether this list is empty.
class RecordingOpener final : public UrlOpener {
 public:
  bool open(const std::string& url) override {
    opened.push_back(url);
    return false;  // a failing opener changes nothing
  }
  std::vector<std::string> opened;
};

// Taken from the configuration of the stable channel, so the tables follow that setting and hold
// no agent host of their own.
std::string agent_origin() { return agent::get_agent_url("stable")->origin(); }

// The port is part of the origin: the onboarding table sends the same host on port 48000 to the
// opener instead of loading it.
const std::string kSidecar = "http://127.0.0.1:47999";
const std::string kPreview = "https://" + std::string(kPreviewToolbarHost);

// Folds the boolean decision and its side effects into one value, so that a table row can state
// both. SignIn can come only from the agent window's helper, as the onboarding call takes no
// sign-in callback.
enum class Outcome { Load, Cancel, CancelAndOpen, SignIn };

// Comparing names makes a failed row print "load" or "sign-in" instead of a bare enum value.
const char* name(Outcome outcome) {
  switch (outcome) {
    case Outcome::Load: return "load";
    case Outcome::Cancel: return "cancel";
    case Outcome::CancelAndOpen: return "cancel+open";
    case Outcome::SignIn: return "sign-in";
  }
  return "?";
}

// Runs one decision with a fresh opener and flag, then derives the outcome from the return value
// and from what was called. It also checks rules that hold for every row: the opener is called at
// most once, and with the exact URL that was asked for.
Outcome agent_navigation(const std::string& url) {
  RecordingOpener opener;
  bool signed_in = false;
  bool go = decide_agent_navigation(url, agent_origin(), opener, [&] { signed_in = true; });
  EXPECT_LE(opener.opened.size(), 1u);
  if (!opener.opened.empty()) {
    EXPECT_EQ(opener.opened[0], url);
  }
  if (go) {
    // A navigation that goes ahead must have no side effect; otherwise the same URL would load
    // here and also open elsewhere or start a sign-in.
    EXPECT_FALSE(signed_in || !opener.opened.empty()) << url;
    return Outcome::Load;
  }
  if (signed_in) return Outcome::SignIn;
  return opener.opened.empty() ? Outcome::Cancel : Outcome::CancelAndOpen;
}

Outcome onboarding_navigation(const std::string& text) {
  RecordingOpener opener;
  auto url = agent::Url::parse(text);
  // Text that does not parse never reaches the policy: the && stops before the dereference, the
  // opener stays empty and the outcome is Cancel.
  bool go = url && handle_navigation(*url, kSidecar, opener);
  if (go) return Outcome::Load;
  return opener.opened.empty() ? Outcome::Cancel : Outcome::CancelAndOpen;
}

TEST(Navigation, AgentWindow) {
  const std::string o = agent_origin();
  // Sign-in needs an exact, case-sensitive path after an optional known locale: "/ja/login"
  // matches, while "/login/", "/Login", "/de/login" and "/zh-cn/login" load as ordinary agent
  // pages. Query and fragment are ignored there, but not for the app's own pages, where "?x=1"
  // ends the match. A blob URL is judged by the origin inside it. The feedback path matches on
  // whole segments, so "feedbacks" goes to the opener.
  const std::pair<std::string, Outcome> cases[] = {
      {o + "/dashboard/agents", Outcome::Load},
      {o + "/fr/dashboard/agents?x=1", Outcome::Load},
      {o + "/settings/profile", Outcome::Load},
      {o + "/login", Outcome::SignIn},
      {o + "/login/email", Outcome::SignIn},
      {o + "/login/phone", Outcome::SignIn},
      {o + "/ja/login", Outcome::SignIn},
      {o + "/zh-CN/login/phone", Outcome::SignIn},
      {o + "/fr/login/email?next=%2Fdashboard#top", Outcome::SignIn},
      {o + "/login/", Outcome::Load},
      {o + "/Login", Outcome::Load},
      {o + "/de/login", Outcome::Load},
      {o + "/zh-cn/login", Outcome::Load},
      {"https://elsewhere.example/login", Outcome::CancelAndOpen},
      {"http://elsewhere.example/", Outcome::CancelAndOpen},
      {webview::app_local_url("/"), Outcome::Load},
      {webview::app_local_url("/index.html"), Outcome::Load},
      {webview::app_local_http_url("/"), Outcome::Load},
      {webview::app_local_http_url("/index.html"), Outcome::Load},
      {webview::app_local_url("/index.html?x=1"), Outcome::Cancel},
      {webview::app_local_url("/index.html#a"), Outcome::Cancel},
      {webview::app_local_url("/other.html"), Outcome::Cancel},
      {webview::app_local_http_url("/index.html?x=1"), Outcome::CancelAndOpen},
      {"about:blank", Outcome::Cancel},
      {"data:text/html,hi", Outcome::Cancel},
      {"file:///etc/passwd", Outcome::Cancel},
      {"blob:" + o + "/6f1c1c7e-0a4b", Outcome::Load},  // made by the agent page
      {"blob:https://elsewhere.example/6f1c1c7e-0a4b", Outcome::Cancel},
      {"blob:null/6f1c1c7e-0a4b", Outcome::Cancel},
      {"claude://open?x", Outcome::CancelAndOpen},
      {"codex://task", Outcome::CancelAndOpen},
      {"cursor://file/a", Outcome::CancelAndOpen},
      {"workbuddy://x", Outcome::CancelAndOpen},
      {"mailto:a@example.com", Outcome::Cancel},
      {kPreview + "/_next-live/feedback", Outcome::Cancel},
      {kPreview + "/_next-live/feedback/a/b?c", Outcome::Cancel},
      {kPreview + "/_next-live/feedbacks", Outcome::CancelAndOpen},
      {kPreview + "/other", Outcome::CancelAndOpen},
      {"not a url", Outcome::Cancel},
  };
  for (const auto& [url, expected] : cases) {
    EXPECT_STREQ(name(agent_navigation(url)), name(expected)) << url;
  }
}

TEST(Navigation, OnboardingWindow) {
  const std::string o = agent_origin();
  // Here only the sidecar's origin, and blobs made by it, may load. Agent pages, "/login"
  // included, go to the opener, and the app's own index page, which the agent window loads, is
  // cancelled.
  const std::pair<std::string, Outcome> cases[] = {
      {kSidecar + "/", Outcome::Load},
      {kSidecar + "/bootstrap/token?x", Outcome::Load},
      {"http://127.0.0.1:48000/", Outcome::CancelAndOpen},
      {o + "/login", Outcome::CancelAndOpen},
      {o + "/dashboard/agents", Outcome::CancelAndOpen},
      {"about:blank", Outcome::Cancel},
      {"data:text/html,hi", Outcome::Cancel},
      {"file:///tmp/x", Outcome::Cancel},
      {"blob:" + kSidecar + "/6f1c1c7e-0a4b", Outcome::Load},
      {"blob:" + o + "/6f1c1c7e-0a4b", Outcome::Cancel},
      {"codex://task", Outcome::CancelAndOpen},
      {kPreview + "/_next-live/feedback", Outcome::Cancel},
      {webview::app_local_url("/index.html"), Outcome::Cancel},
  };
  for (const auto& [url, expected] : cases) {
    EXPECT_STREQ(name(onboarding_navigation(url)), name(expected)) << url;
  }
}

TEST(Navigation, NewWindowRequests) {
  const std::pair<std::string, std::pair<bool, bool>> cases[] = {
      // url, {opened from the agent window, opened from the onboarding window}
      {"https://elsewhere.example/a", {true, true}},
      {"http://elsewhere.example/a", {true, true}},
      {agent_origin() + "/dashboard/agents", {true, true}},
      {"claude://open", {false, true}},
      {"workbuddy://x", {false, true}},
      {kPreview + "/_next-live/feedback/x", {false, false}},
      {"about:blank", {false, false}},
      {"file:///tmp/x", {false, false}},
  };
  for (const auto& [url, expected] : cases) {
    // Each window gets its own opener, so a call made for one cannot be counted for the other.
    RecordingOpener agent, onboarding;
    decide_agent_new_window(url, agent);
    decide_onboarding_new_window(url, onboarding);
    EXPECT_EQ(agent.opened.size(), expected.first ? 1u : 0u) << url;
    EXPECT_EQ(onboarding.opened.size(), expected.second ? 1u : 0u) << url;
  }
}

}  // namespace
}  // namespace orvane::desktop
