#pragma once
// The built-in channel configuration (compiled in from the JSON file that ORVANE_CHANNEL_CONFIG
// names) and the agent URL helpers derived from it.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/url.hpp"
#include "base/error.hpp"

namespace orvane::agent {

struct DesktopChannel {
  std::string quarlin_origin;  // JSON `quarlinOrigin`
};

struct DesktopConfig {
  std::map<std::string, DesktopChannel, std::less<>> channels;  // JSON `channels`
  std::vector<std::string> localized_paths;                     // JSON `localizedPaths`
};

// The configuration text of this build.
extern const std::string_view kBuiltInConfigText;

// Reads a configuration text leniently (unknown keys ignored); the reader's error text otherwise.
TextResult<DesktopConfig> parse_desktop_config(std::string_view text);

// The process-wide configuration, parsed from the built-in text on first use (a text that does
// not parse is a panic: "Invalid bundled desktop configuration").
class BuiltInConfig {
 public:
  const DesktopConfig& get() const;
  const DesktopConfig& operator*() const { return get(); }
  const DesktopConfig* operator->() const { return &get(); }
};
inline constexpr BuiltInConfig DESKTOP_CONFIG{};

// The channel's `quarlinOrigin` followed by "/dashboard/agents": "desktop-channel-invalid" for an
// unknown channel, "agent-url-invalid" when that text is not a URL.
Result<Url> get_agent_url(std::string_view channel);

// "/dashboard/agents", then the same path under "/" and each localized path code.
std::vector<std::string> get_agent_paths();

// True when the URL's origin is `origin` byte for byte and its path is one of the agent paths.
bool is_agent_url(const Url& url, std::string_view origin);

}  // namespace orvane::agent
