// Channel configuration, agent URLs and origin serialisation.
#include <gtest/gtest.h>

#include <set>

#include "agent/config.hpp"
#include "contracts/records.hpp"

namespace orvane::agent {
namespace {

// The channel names must pass the contracts' own release-channel check, and each origin must
// survive a parse unchanged. AgentUrlPerChannel expects the agent URL to be this text with a path
// put straight after it, so a trailing slash here would turn into a double slash there.
TEST(AgentConfig, BuiltInTableHasThreeDistinctHttpsOriginsAndTheLocales) {
  const DesktopConfig& config = *DESKTOP_CONFIG;
  // A set drops duplicates, so three channels going in and three entries at the end together prove
  // that no two channels share an origin.
  std::set<std::string> origins;
  ASSERT_EQ(config.channels.size(), 3u);
  for (const auto& [name, channel] : config.channels) {
    EXPECT_TRUE(contracts::is_desktop_release_channel(name)) << name;
    auto url = Url::parse(channel.quarlin_origin);
    ASSERT_TRUE(url) << channel.quarlin_origin;
    EXPECT_EQ(url->scheme(), "https");
    // An origin: scheme and host (and port), no path, no trailing slash.
    EXPECT_EQ(url->origin(), channel.quarlin_origin);
    origins.insert(channel.quarlin_origin);
  }
  EXPECT_EQ(origins.size(), 3u);
  // Vector equality also fixes the order, which AgentPathsInOrder relies on for its list of
  // prefixes.
  EXPECT_EQ(config.localized_paths, (std::vector<std::string>{"zh-CN", "es", "fr", "ja", "hi"}));
}

TEST(AgentConfig, AgentUrlPerChannel) {
  // Declaring the loop variable as std::string turns each literal into a string, which the map
  // lookup and the concatenation below need.
  for (std::string channel : {"stable", "rc", "staging"}) {
    auto url = get_agent_url(channel);
    ASSERT_TRUE(url) << channel;
    EXPECT_EQ(url->to_string(), DESKTOP_CONFIG->channels.at(channel).quarlin_origin + "/dashboard/agents");
    EXPECT_EQ(url->origin(), DESKTOP_CONFIG->channels.at(channel).quarlin_origin);
  }
  // Names match exactly, with no case folding and no trimming, so "stable " with a trailing space
  // is refused just like "beta".
  for (std::string channel : {"Stable", "STABLE", "", "beta", "stable "}) {
    auto url = get_agent_url(channel);
    ASSERT_FALSE(url) << channel;
    // EXPECT_STREQ compares the characters; EXPECT_EQ on C strings would compare their addresses.
    EXPECT_STREQ(url.error().code(), "desktop-channel-invalid");
    EXPECT_FALSE(url.error().source());
    EXPECT_EQ(url.error().diagnostic().error_class, "bootstrap-error");
    EXPECT_EQ(url.error().diagnostic().source_file, "src/agent/config.cpp");
  }
}

// The plain path comes first, then one path per locale in configuration order: 1 + 5 = 6 entries.
TEST(AgentConfig, AgentPathsInOrder) {
  EXPECT_EQ(get_agent_paths(),
            (std::vector<std::string>{"/dashboard/agents", "/zh-CN/dashboard/agents", "/es/dashboard/agents",
                                      "/fr/dashboard/agents", "/ja/dashboard/agents", "/hi/dashboard/agents"}));
}

// Unknown keys are ignored at the top level and inside a channel, and a desktopChannel of "x"
// under the key "stable" is no error. Both top-level keys and each channel's quarlinOrigin must be
// present, the latter as a string.
TEST(AgentConfig, ReaderIsLenientButNeedsItsKeys) {
  auto good = parse_desktop_config(
      R"({"extra":1,"channels":{"stable":{"desktopChannel":"x","quarlinOrigin":"https://a.example","more":[]}},)"
      R"("localizedPaths":["de"]})");
  // The text after << is evaluated only when the assertion fails, so error() is not called on a
  // good result.
  ASSERT_TRUE(good) << good.error().text;
  EXPECT_EQ(good->channels.at("stable").quarlin_origin, "https://a.example");
  EXPECT_EQ(good->localized_paths, std::vector<std::string>{"de"});
  for (std::string bad :
       {R"({"localizedPaths":[]})", R"({"channels":{}})", R"({"channels":{"stable":{}},"localizedPaths":[]})",
        R"({"channels":{"stable":{"quarlinOrigin":1}},"localizedPaths":[]})", "[]", "{"}) {
    EXPECT_FALSE(parse_desktop_config(bad)) << bad;
  }
}

struct AgentUrlCase {
  const char* url;
  bool expected;
};

// A URL matches when its origin is equal and its path is exactly one of the agent paths; query and
// fragment play no part. Parsing removes dot segments first, even escaped ones: in
// /dashboard/x/%2e%2E/%2e/agents the %2e%2E is "..", which takes away x, and %2e is ".", leaving
// /dashboard/agents. In %2eagents the escape is only part of a segment, so it stays and the path
// differs.
TEST(AgentConfig, IsAgentUrlTable) {
  const std::string origin = "https://tovin.example";
  const AgentUrlCase cases[] = {
      {"https://tovin.example/dashboard/agents", true},
      {"https://tovin.example/dashboard/agents?thread=1#bottom", true},
      {"https://tovin.example/ja/dashboard/agents", true},
      {"https://tovin.example/zh-CN/dashboard/agents", true},
      {"https://tovin.example:443/dashboard/agents", true},  // the default port is not part of the origin
      {"HTTPS://TOVIN.Example/dashboard/agents", true},      // scheme and host compare in lower case
      {"https://tovin.example/dashboard/./agents", true},    // dot segments are not part of a path
      {"https://tovin.example/dashboard/x/%2e%2E/%2e/agents", true},
      {"https://tovin.example/dashboard/%2eagents", false},
      {"https://tovin.example/dashboard/agents/", false},
      {"https://tovin.example/dashboard/%61gents", false},  // escapes are kept as written
      {"https://tovin.example/%64ashboard/agent%73", false},
      {"https://tovin.example/ja/dashboard/agents%2F", false},
      {"https://tovin.example/dashboard/agents/123", false},
      {"https://tovin.example/de/dashboard/agents", false},  // locale not listed
      {"https://tovin.example/zh-cn/dashboard/agents", false},
      {"https://tovin.example/dashboard", false},
      {"https://tovin.example/Dashboard/agents", false},
      {"https://rc.tovin.example/dashboard/agents", false},  // another channel's origin
      {"http://tovin.example/dashboard/agents", false},
      {"https://tovin.example:8443/dashboard/agents", false},
      {"https://user@tovin.example.evil/dashboard/agents", false},
      {"file:///dashboard/agents", false},
      {"about:blank", false},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(is_agent_url(*url, origin), c.expected) << c.url;
  }
}

struct OriginCase {
  const char* url;
  const char* origin;
};

// Whether a port is dropped depends on the scheme: 443 goes for https and wss but stays for http,
// where 80 is the default. Schemes without a host-based origin give the text "null". A blob: URL
// is unwrapped once only, so a blob inside a blob, or one holding wss, is "null" too.
TEST(AgentUrl, OriginSerialisationTable) {
  const OriginCase cases[] = {
      {"https://tovin.example/x", "https://tovin.example"},
      {"HTTPS://Tovin.EXAMPLE:443/x", "https://tovin.example"},
      {"http://tovin.example:80", "http://tovin.example"},
      {"http://tovin.example:443", "http://tovin.example:443"},
      {"https://127.0.0.1:47621/dashboard/agents", "https://127.0.0.1:47621"},
      {"https://[::1]:443/", "https://[::1]"},
      {"https://[::1]:8443/", "https://[::1]:8443"},
      {"https://m\xC3\xBCnchen.example/", "https://xn--mnchen-3ya.example"},
      {"https://M\xC3\x9CNCHEN.example/", "https://xn--mnchen-3ya.example"},
      {"wss://chat.example:443/socket", "wss://chat.example"},
      {"data:text/plain,hi", "null"},
      {"file:///tmp/x", "null"},
      // A blob: URL has the origin of the http(s) URL it holds.
      {"blob:https://tovin.example/6f1c1c7e-0a4b", "https://tovin.example"},
      {"blob:https://Tovin.Example:443/6f1c1c7e-0a4b#x", "https://tovin.example"},
      {"blob:http://127.0.0.1:47621/6f1c1c7e-0a4b", "http://127.0.0.1:47621"},
      {"blob:null/6f1c1c7e-0a4b", "null"},
      {"blob:file:///tmp/x", "null"},
      {"blob:wss://chat.example/socket", "null"},
      {"blob:blob:https://tovin.example/6f1c1c7e-0a4b", "null"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(url->origin(), c.origin) << c.url;
  }
  // Here the parts come in without a parser, so the function has to lower the case and drop the
  // default port by itself.
  EXPECT_EQ(serialize_origin("HTTPS", "Tovin.Example", 443), "https://tovin.example");
  EXPECT_EQ(serialize_origin("https", "tovin.example", 8443), "https://tovin.example:8443");
}

// Dot segments are the one thing resolved in the path: in /a/./b/../c%20d the "." vanishes and
// ".." cancels b, which leaves /a/c%20d. The query and fragment come back without their leading ?
// and #.
TEST(AgentUrl, ParsingKeepsPathQueryAndFragmentAsWritten) {
  auto url = Url::parse("https://tovin.example/a/./b/../c%20d?q=%2F#f%20");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->path(), "/a/c%20d");
  EXPECT_EQ(url->query(), "q=%2F");
  EXPECT_EQ(url->fragment(), "f%20");
  EXPECT_EQ(Url::parse("https://tovin.example")->path(), "/");
  // Escapes of characters that need none stay as they are, in lower case too.
  auto escaped = Url::parse("https://tovin.example/%61/%7e%2f?%61=%2f#%61");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->path(), "/%61/%7e%2f");
  EXPECT_EQ(escaped->query(), "%61=%2f");
  EXPECT_EQ(escaped->fragment(), "%61");
  EXPECT_EQ(escaped->to_string(), "https://tovin.example/%61/%7e%2f?%61=%2f#%61");
  // An escaped "/" in the user part stays escaped: written out decoded, it would end the host.
  auto user = Url::parse("https://a%2Fevil.example@good.example/x");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->host(), "good.example");
  EXPECT_EQ(user->to_string(), "https://a%2Fevil.example@good.example/x");
  // Refused are relative references, an empty host, a space or < in the host, and a port above
  // 65535.
  for (const char* bad : {"", "not a url", "/dashboard/agents", "https://", "https://a b/", "https://a<b/",
                          "https://tovin.example:99999/"}) {
    EXPECT_FALSE(Url::parse(bad)) << bad;
  }
}

struct FileUrlCase {
  const char* url;
  const char* path;  // null: refused
};

// Only an empty host or localhost counts as local. Escapes are decoded, so %25 becomes a plain %,
// but %2F and %00 are refused: decoded, the first would add a path separator and the second would
// end a C string early.
TEST(AgentUrl, FileUrlToPathTable) {
  const FileUrlCase cases[] = {
      {"file:///home/u/Project", "/home/u/Project"},
      {"file://localhost/home/u/Project", "/home/u/Project"},
      {"file:///home/u/My%20Files/%C3%A9t%C3%A9", "/home/u/My Files/\xC3\xA9t\xC3\xA9"},
      {"file:///tmp/100%25", "/tmp/100%"},
      {"file://server/share", nullptr},
      {"https://tovin.example/x", nullptr},
      {"file:///tmp/a%2Fb", nullptr},
      {"file:///tmp/a%00b", nullptr},
      {"not a url", nullptr},
  };
  for (const auto& c : cases) {
    auto path = file_url_to_path(c.url);
    if (c.path == nullptr) {
      EXPECT_FALSE(path) << c.url;
      // EXPECT_FALSE lets the test go on after a failure, so the result is tested again before
      // error() is read.
      if (!path) {
        EXPECT_FALSE(path.error().text.empty());
      }
    } else {
      ASSERT_TRUE(path) << c.url << ": " << path.error().text;
      EXPECT_EQ(*path, c.path);
    }
  }
}

}  // namespace
}  // namespace orvane::agent
