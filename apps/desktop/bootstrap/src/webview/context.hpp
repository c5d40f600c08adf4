#pragma once
// The application context: everything the layer needs before it can build an application, fixed
// when the program is built.

#include <string>
#include <string_view>
#include <vector>

#include "base/semver.hpp"
#include "webview/assets.hpp"
#include "webview/capability.hpp"

namespace orvane::webview {

// Raw 8-bit RGBA rows, top row first, no padding.
struct Icon {
  std::string_view rgba;
  int width = 0;
  int height = 0;
};

struct PackageInfo {
  std::string name;
  semver::Version version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;  // reverse-DNS application id: names the data directory and the bus name
  PackageInfo package;
  // Every page of every window gets the global invoke function (window.__ORVANE_WEBVIEW__.invoke).
  bool global_invoke = true;
  std::vector<EmbeddedAsset> assets;  // served from the app-local origin
  Icon icon;                          // the default icon of every window
  PermissionManifest manifest;        // the application's own commands
  // PEM certificate authority trusted for https pages beside the system's (test builds); empty:
  // only the system's.
  std::string extra_ca_pem;
};

}  // namespace orvane::webview
