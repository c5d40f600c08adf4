#pragma once
// The messages between the UI process and the navigation guard in the web processes
// (navigation_guard.cpp): the guard's word that it is there, the UI process's answer about one
// navigation, sent to the page before the engine goes on with it, and the guard's word that it did
// not let a top-frame request go.

namespace orvane::webview {

// To the view, from the guard of each page as the page is created, before the page's first request:
// no parameters. A page never heard of this way has no guard.
inline constexpr const char* kGuardPresentMessage = "orvane-webview.navigation-guard-present";
// To the page: (URL, whether its top frame may request it), as "(sb)".
inline constexpr const char* kNavigationAnswerMessage = "orvane-webview.navigation-answer";
// To the view: the URL of a top-frame document request that was cancelled before it was sent, as "s".
inline constexpr const char* kRefusedNavigationMessage = "orvane-webview.navigation-refused";
// What the guard turns a refused top-frame request into: a URL of a scheme nobody serves, whose load
// the engine fails at once without sending anything, so that the page stays as it was.
inline constexpr const char* kRefusedLoadUrl = "orvane-webview-refused:/";
// The file name of the guard module in the directory the web context points the engine at.
inline constexpr const char* kNavigationGuardFile = "navigation-guard.so";

}  // namespace orvane::webview
