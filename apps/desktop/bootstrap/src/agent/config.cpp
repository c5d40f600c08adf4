/*
 * Parses the bundled channel configuration once and derives the agent page's URL and its accepted
 * paths from it. A channel name selects an origin, to which the fixed agent path is appended; the
 * localized codes yield the prefixed variants. The URL check compares a page against an origin
 * given by the caller and that same path list, so building and checking share one path constant.
 */
#include "agent/config.hpp"

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/panic.hpp"

namespace orvane::agent {

namespace {

constexpr std::string_view kAgentPath = "/dashboard/agents";

}  // namespace

TextResult<DesktopConfig> parse_desktop_config(std::string_view text) {
  nlohmann::json document;
  // The parser throws on malformed text; the exception is turned into an error value here so
  // callers handle one kind of failure.
  try {
    document = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    return ErrorText{error.what()};
  }
  if (!document.is_object()) return ErrorText{"the configuration is not an object"};
  DesktopConfig config;
  auto channels = document.find("channels");
  if (channels == document.end() || !channels->is_object()) return ErrorText{"`channels` must be an object"};
  for (const auto& [name, entry] : channels->items()) {
    if (!entry.is_object()) return ErrorText{"channel `" + name + "` must be an object"};
    auto origin = entry.find("quarlinOrigin");
    if (origin == entry.end() || !origin->is_string()) {
      return ErrorText{"channel `" + name + "` needs a text `quarlinOrigin`"};
    }
    config.channels[name] = DesktopChannel{origin->get<std::string>()};
  }
  auto paths = document.find("localizedPaths");
  if (paths == document.end() || !paths->is_array()) return ErrorText{"`localizedPaths` must be a list"};
  for (const auto& code : *paths) {
    if (!code.is_string()) return ErrorText{"`localizedPaths` must hold texts"};
    config.localized_paths.push_back(code.get<std::string>());
  }
  return config;
}

const DesktopConfig& BuiltInConfig::get() const {
  // A function-local static is initialized once even when several threads arrive together, so
  // later calls return the same object without parsing again.
  static const DesktopConfig config = [] {
    auto parsed = parse_desktop_config(kBuiltInConfigText);
    if (!parsed) panic("Invalid bundled desktop configuration: " + parsed.error().text);
    return std::move(parsed).value();
  }();
  return config;
}

Result<Url> get_agent_url(std::string_view channel) {
  const auto& channels = DESKTOP_CONFIG->channels;
  auto entry = channels.find(channel);
  if (entry == channels.end()) return BootstrapError::new_(codes::desktop_channel_invalid);
  // Plain concatenation: the configured origin must not end in a slash, or the path would begin
  // with two.
  auto url = Url::parse(entry->second.quarlin_origin + std::string(kAgentPath));
  if (!url) return BootstrapError::new_(codes::agent_url_invalid);
  return std::move(*url);
}

std::vector<std::string> get_agent_paths() {
  std::vector<std::string> paths{std::string(kAgentPath)};
  // A code "de" gives "/de/dashboard/agents"; codes are therefore stored without slashes.
  for (const auto& code : DESKTOP_CONFIG->localized_paths) paths.push_back("/" + code + std::string(kAgentPath));
  return paths;
}

bool is_agent_url(const Url& url, std::string_view origin) {
  // Origin and path are both compared whole, so neither a longer host nor a page below an agent
  // path is accepted.
  if (url.origin() != origin) return false;
  for (const auto& path : get_agent_paths()) {
    if (url.path() == path) return true;
  }
  return false;
}

}  // namespace orvane::agent
