#pragma once
// What a window does with one navigation the engine asks it about, once its navigation handler has
// answered. Free of toolkit types, so that it is checked without a display.

#include <string_view>

namespace orvane::webview {

struct NavigationFacts {
  std::string_view url;
  bool allowed = false;          // the navigation handler's answer
  bool guard_confirmed = false;  // the page's navigation guard said it is there
  bool user_gesture = false;     // the user made the navigation (a click, a key), not a script
};

struct NavigationSteps {
  bool go_on = false;         // the engine goes on with the navigation; otherwise it is ignored
  bool answer_guard = false;  // the handler's answer goes to the page's guard before the engine goes on
  bool tell_refused = false;  // the refusal handler hears of the URL at once
  bool operator==(const NavigationSteps&) const = default;
};

// With a confirmed guard the engine goes on with every navigation that sends a request, and the
// guard, which alone knows the top frame, holds its document requests to the answer; a refused URL
// that loads without any request (about:blank) is ignored here. Without one (the engine could not
// load it, or there is none) nothing behind this decision would refuse: every refused navigation is
// ignored here, in whatever frame, and since this decision cannot tell a frame from the top frame
// only an http or https URL the user went to reaches the refusal handler; nothing else may start a
// program.
NavigationSteps navigation_steps(const NavigationFacts& facts);

}  // namespace orvane::webview
