// The web-view layer's pure logic: URLs, capability matching, embedded assets and what a window
// does with a navigation.
#include <gtest/gtest.h>

#include "webview/app.hpp"
#include "webview/assets.hpp"
#include "webview/capability.hpp"
#include "webview/invoke_message.hpp"
#include "webview/navigation_steps.hpp"
#include "webview/url.hpp"

namespace orvane::webview {
namespace {

TEST(WebviewUrl, PartsAndOrigins) {
  struct Case {
    const char* text;
    const char* origin;
    const char* path;
  };
  // The origin has its scheme and host in lower case and drops the scheme's default port: 80 goes
  // for http and 443 for https, while 8443 stays. The path has its dot segments resolved and
  // carries no query or fragment, so /a/../b?x#y becomes /b. The schemes here that are neither
  // http(s) nor blob: have the origin "null".
  const Case cases[] = {
      {"http://127.0.0.1:4567", "http://127.0.0.1:4567", "/"},
      {"HTTP://LocalHost:80/a/../b?x#y", "http://localhost", "/b"},
      {"https://tovin.orvane.app:443/dashboard/agents", "https://tovin.orvane.app", "/dashboard/agents"},
      {"https://tovin.orvane.app:8443/", "https://tovin.orvane.app:8443", "/"},
      {"orvane://localhost/index.html", "null", "/index.html"},
      {"about:blank", "null", "blank"},
      {"file:///tmp/x", "null", "/tmp/x"},
      // Escapes stay as written; a blob: URL has the origin of the http(s) URL inside it.
      {"https://tovin.orvane.app/%61gents", "https://tovin.orvane.app", "/%61gents"},
      {"blob:https://tovin.orvane.app/6f1c", "https://tovin.orvane.app", "https://tovin.orvane.app/6f1c"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->origin(), c.origin) << c.text;
    EXPECT_EQ(url->path(), c.path) << c.text;
  }
  // In order: empty text, no scheme, a space in the host, an empty host, a port above 65535, and a
  // leading space, which is refused and not trimmed.
  for (const char* bad : {"", "relative/path", "http://a b/", "http:///nohost", "http://h:99999/", " http://h/"}) {
    EXPECT_FALSE(Url::parse(bad)) << bad;
  }
}

// Capabilities grant permissions by the identifier on the left, and a check asks about the command
// on the right. "tool" has both an allow and a deny entry, so that the two can be set against each
// other.
PermissionManifest manifest() {
  return PermissionManifest{{
      {"allow-open", PermissionEffect::Allow, "open"},
      {"allow-tool", PermissionEffect::Allow, "tool"},
      {"deny-tool", PermissionEffect::Deny, "tool"},
  }};
}

TEST(WebviewCapability, NothingIsAllowedWithoutAGrant) {
  // A manifest only defines permissions. Until a capability hands one to a window, both app pages
  // and remote pages are turned away.
  Authority authority(manifest(), "orvane");
  EXPECT_EQ(authority.check("open", "agent", "orvane://localhost/index.html"), Verdict::NotGranted);
  EXPECT_EQ(authority.check("open", "agent", "https://tovin.test/dashboard/agents"), Verdict::NotGranted);
}

TEST(WebviewCapability, MatchingTable) {
  Authority authority(manifest(), "orvane");
  ASSERT_TRUE(
      authority.add(Capability{"remote",
                               "",
                               {"agent"},
                               false,
                               {"https://tovin.test/dashboard/agents", "https://tovin.test/ja/dashboard/agents"},
                               {"allow-tool"}}));
  // The reverse case: the app's own pages with no remote patterns, and another window and command.
  // Nothing may leak from one capability to the other.
  ASSERT_TRUE(authority.add(Capability{"local", "", {"onboarding"}, true, {}, {"allow-open"}}));
  struct Case {
    const char* command;
    const char* label;
    const char* url;
    Verdict verdict;
  };
  // Window, page and command must all match within one capability. Query, fragment, host case and
  // the default port make no difference, but a trailing slash, a longer path, another port or
  // another scheme does. "open" from "agent" fails although each is named in some capability,
  // since no single one names both.
  const Case cases[] = {
      {"tool", "agent", "https://tovin.test/dashboard/agents", Verdict::Allowed},
      {"tool", "agent", "https://tovin.test/dashboard/agents?x=1#frag", Verdict::Allowed},
      {"tool", "agent", "https://tovin.test:443/ja/dashboard/agents", Verdict::Allowed},
      {"tool", "agent", "https://TOVIN.test/dashboard/agents", Verdict::Allowed},
      {"tool", "agent", "https://tovin.test/dashboard/agents/", Verdict::NotGranted},
      {"tool", "agent", "https://tovin.test/dashboard/agents/123", Verdict::NotGranted},
      {"tool", "agent", "https://tovin.test:8443/dashboard/agents", Verdict::NotGranted},
      {"tool", "agent", "http://tovin.test/dashboard/agents", Verdict::NotGranted},
      {"tool", "agent", "https://evil.test/dashboard/agents", Verdict::NotGranted},
      {"tool", "onboarding", "https://tovin.test/dashboard/agents", Verdict::NotGranted},
      {"tool", "agent", "orvane://localhost/index.html", Verdict::NotGranted},
      {"open", "agent", "https://tovin.test/dashboard/agents", Verdict::NotGranted},
      {"open", "onboarding", "orvane://localhost/index.html", Verdict::Allowed},
      {"open", "onboarding", "orvane://localhost/", Verdict::Allowed},
      {"open", "onboarding", "about:blank", Verdict::NotGranted},
      {"open", "onboarding", "not a url", Verdict::NotGranted},
      // The path is compared as written, and a blob: page never has a pattern's path.
      {"tool", "agent", "https://tovin.test/dashboard/%61gents", Verdict::NotGranted},
      {"tool", "agent", "blob:https://tovin.test/dashboard/agents", Verdict::NotGranted},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(authority.check(c.command, c.label, c.url), c.verdict) << c.command << " " << c.label << " " << c.url;
  }
}

TEST(WebviewCapability, DenyWinsAndSameIdentifierReplaces) {
  Authority authority(manifest(), "orvane");
  ASSERT_TRUE(authority.add(Capability{"a", "", {"agent"}, true, {}, {"allow-tool"}}));
  EXPECT_EQ(authority.check("tool", "agent", "orvane://localhost/index.html"), Verdict::Allowed);
  // The deny comes from a second capability and still overrides the allow that "a" gives the same
  // window. The verdict is Denied, distinct from NotGranted.
  ASSERT_TRUE(authority.add(Capability{"b", "", {"agent"}, true, {}, {"deny-tool"}}));
  EXPECT_EQ(authority.check("tool", "agent", "orvane://localhost/index.html"), Verdict::Denied);
  // Adding "b" again replaces the earlier "b" and does not join it. The deny now applies to the
  // window "other", so the allow from "a" decides for "agent" again.
  ASSERT_TRUE(authority.add(Capability{"b", "", {"other"}, true, {}, {"deny-tool"}}));
  EXPECT_EQ(authority.check("tool", "agent", "orvane://localhost/index.html"), Verdict::Allowed);
}

TEST(WebviewCapability, RefusesMalformedCapabilities) {
  Authority authority(manifest(), "orvane");
  // Three refusals: an empty identifier, a permission the manifest does not define, and a remote
  // pattern that does not parse as a URL.
  EXPECT_FALSE(authority.add(Capability{"", "", {"agent"}, true, {}, {"allow-tool"}}));
  EXPECT_FALSE(authority.add(Capability{"x", "", {"agent"}, true, {}, {"allow-everything"}}));
  EXPECT_FALSE(authority.add(Capability{"y", "", {"agent"}, false, {"not a url"}, {"allow-tool"}}));
  // The refused capabilities must leave no grant behind. The second and third named this window,
  // so a partly added one could show here.
  EXPECT_EQ(authority.check("tool", "agent", "orvane://localhost/index.html"), Verdict::NotGranted);
}

TEST(WebviewAssets, ServesOnlyItsPathsAndDecompresses) {
  // "hello" compressed by brotli (quality 11).
  const std::string compressed("\x0b\x02\x80\x68\x65\x6c\x6c\x6f\x03", 9);
  std::vector<EmbeddedAsset> assets{{"/index.html", "text/html", compressed}};
  for (const char* path : {"/index.html", "/"}) {
    // The result has two layers: the outer one is empty when no asset has the path, the inner one
    // when the asset's bytes do not decompress. "/" stands for /index.html.
    auto served = serve_asset(assets, path);
    ASSERT_TRUE(served && *served) << path;
    EXPECT_EQ((*served)->body, "hello");
    EXPECT_EQ((*served)->mime, "text/html");
  }
  // Paths are matched exactly and with case, so a prefix, an extra slash or a missing leading
  // slash finds nothing.
  for (const char* path : {"/index.htm", "/other.html", "/index.html/", "index.html", "/INDEX.HTML"}) {
    EXPECT_FALSE(serve_asset(assets, path)) << path;
  }
  // Five of the nine bytes: the path is found, so the outer result is set, but the failed
  // decompression leaves the inner one empty. No partial body is served.
  const std::string truncated = compressed.substr(0, 5);
  std::vector<EmbeddedAsset> broken{{"/index.html", "text/html", truncated}};
  auto served = serve_asset(broken, "/index.html");
  ASSERT_TRUE(served);
  EXPECT_FALSE(*served);
}

TEST(WebviewAppLocal, BothFormsOfTheOrigin) {
  // The same app origin written with its own scheme and as an http URL on a localhost subdomain.
  // The path is appended as given.
  EXPECT_EQ(app_local_url("/index.html"), "orvane://localhost/index.html");
  EXPECT_EQ(app_local_http_url("/"), "http://orvane.localhost/");
}

TEST(WebviewMessages, DeepNestingIsMalformedWithoutBeingBuilt) {
  // Builds arrays inside arrays: a depth of 2 gives "[[]]".
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string call = R"({"command":"c","top":true,"url":"orvane://localhost/","args":{"a":)";
  // The message object and its "args" object already take two levels, so kMaxMessageDepth - 2
  // arrays reach the limit exactly and must still parse. The "}}" closes those two objects.
  auto plain = detail::parse_invoke_message(call + nested(detail::kMaxMessageDepth - 2) + "}}");
  ASSERT_TRUE(plain.is_object());
  EXPECT_EQ(plain["command"], "c");
  EXPECT_TRUE(plain["args"]["a"].is_array());
  // One level deeper than allowed, and a page's 300,000 levels: neither is built, both are malformed.
  for (std::size_t depth : {std::size_t(detail::kMaxMessageDepth - 1), std::size_t(300000)}) {
    auto deep = detail::parse_invoke_message(call + nested(depth) + "}}");
    EXPECT_TRUE(deep.is_discarded()) << depth;
    nlohmann::json copy = deep;  // copies recurse: only a shallow value may be copied
    EXPECT_FALSE(copy.is_object()) << depth;
  }
  // Text that is cut short comes back as the same discarded value as text nested too deeply, so a
  // caller has one malformed case to test for.
  EXPECT_TRUE(detail::parse_invoke_message("{").is_discarded());
}

TEST(WebviewNavigationSteps, WithoutAConfirmedGuardRefusalsAreIgnoredAndOnlyTheUsersWebLinksAreTold) {
  struct Case {
    const char* url;
    bool allowed;
    bool guard;
    bool gesture;
    NavigationSteps steps;  // go on, answer the guard, tell the refusal handler
  };
  // With the guard confirmed, the steps do not depend on "allowed", apart from about:blank.
  // Without it, a refusal is told when the user made a gesture and the scheme is http or https in
  // either case: elsewhere.example gives {false, false, true} with a gesture and all false without
  // one, while codex: stays untold even with a gesture.
  const Case cases[] = {
      // With the guard: the engine goes on and the guard holds the request to the answer.
      {"https://tovin.orvane.app/dashboard", true, true, false, {true, true, false}},
      {"https://elsewhere.example/", false, true, false, {true, true, false}},
      {"https://elsewhere.example/", false, true, true, {true, true, false}},
      {"codex://task/1", false, true, false, {true, true, false}},
      {"about:srcdoc", false, true, false, {true, true, false}},
      // ... except a refused URL that loads without a request.
      {"about:blank", false, true, false, {false, false, false}},
      {"ABOUT:blank", false, true, true, {false, false, false}},
      {"about:blank", true, true, false, {true, true, false}},
      // Without it: what the handler lets go goes on (and is answered, should the guard be late) ...
      {"https://tovin.orvane.app/dashboard", true, false, false, {true, true, false}},
      {"orvane://localhost/index.html", true, false, false, {true, true, false}},
      // ... and every refusal is ignored here; only web URLs the user went to are told.
      {"https://elsewhere.example/", false, false, false, {false, false, false}},
      {"https://elsewhere.example/", false, false, true, {false, false, true}},
      {"HTTP://elsewhere.example/", false, false, true, {false, false, true}},
      {"https://tovin.orvane.app/login", false, false, true, {false, false, true}},
      {"http://[::ffff:7f00:1]:47623/plain", false, false, false, {false, false, false}},
      {"codex://task/1", false, false, true, {false, false, false}},
      {"file:///etc/hostname", false, false, true, {false, false, false}},
      {"data:text/html,hi", false, false, true, {false, false, false}},
      {"about:blank", false, false, true, {false, false, false}},
      {"about:srcdoc", false, false, false, {false, false, false}},
      {"not a url", false, false, true, {false, false, false}},
  };
  for (const auto& c : cases) {
    // The braces follow the order URL, allowed, guard, gesture. On a mismatch the steps are
    // printed as three digits, so 110 means go on and answer the guard, but tell nobody.
    NavigationSteps steps = navigation_steps({c.url, c.allowed, c.guard, c.gesture});
    EXPECT_EQ(steps, c.steps) << c.url << " allowed=" << c.allowed << " guard=" << c.guard << " gesture=" << c.gesture
                              << ": " << steps.go_on << steps.answer_guard << steps.tell_refused;
  }
}

}  // namespace
}  // namespace orvane::webview
