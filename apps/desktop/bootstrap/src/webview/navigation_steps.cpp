/*
 * Decides from the given facts alone and keeps no state: the handler's yes settles it first, then
 * a confirmed guard takes over refusals, and only without one does the user's gesture count.
 */
#include "webview/navigation_steps.hpp"

#include "base/text.hpp"
#include "webview/url.hpp"

namespace orvane::webview {

namespace {

// A URL the engine loads without a request, which the guard never sees.
bool loads_without_request(std::string_view url) {
  return url.size() >= 6 && text::equals_ignoring_ascii_case(url.substr(0, 6), "about:") &&
         !text::equals_ignoring_ascii_case(url, "about:srcdoc");
}

bool is_http(std::string_view url) {
  auto parsed = Url::parse(url);
  return parsed && (parsed->scheme() == "http" || parsed->scheme() == "https");
}

}  // namespace

NavigationSteps navigation_steps(const NavigationFacts& facts) {
  if (facts.allowed) return {true, true, false};
  if (facts.guard_confirmed) {
    if (loads_without_request(facts.url)) return {false, false, false};
    return {true, true, false};
  }
  // Refused without a guard: a clicked https link yields {false, false, true}, a scripted one
  // {false, false, false}.
  return {false, false, facts.user_gesture && is_http(facts.url)};
}

}  // namespace orvane::webview
