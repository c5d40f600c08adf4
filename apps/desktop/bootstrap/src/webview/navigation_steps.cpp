#include "webview/navigation_steps.hpp"

#include "webview/url.hpp"

namespace orvane::webview {

namespace {

bool same_ascii_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A URL the engine loads without a request, which the guard never sees.
bool loads_without_request(std::string_view url) {
  return url.size() >= 6 && same_ascii_letters(url.substr(0, 6), "about:") && !same_ascii_letters(url, "about:srcdoc");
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
  return {false, false, facts.user_gesture && is_http(facts.url)};
}

}  // namespace orvane::webview
