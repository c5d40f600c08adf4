#pragma once
// A cookie store in memory for the session logic: it answers every read with all its cookies,
// logs deletions and settings ("delete <name>", "set <name>") and fails on request.

#include <algorithm>
#include <string>
#include <vector>

#include "desktop/session.hpp"

namespace orvane::testing {

class FakeCookieStore : public session::CookieStore {
 public:
  Result<std::vector<session::Cookie>> cookies_for(const std::string& url) override {
    queried_url = url;
    if (fail_query) return BootstrapError::new_(codes::usage_invalid);
    return cookies;
  }
  Status delete_cookie(const session::Cookie& cookie) override {
    log.push_back("delete " + cookie.name);
    if (fail_deletes-- == 0) return BootstrapError::new_(codes::usage_invalid);
    std::erase(cookies, cookie);
    return Status::success();
  }
  Status set_cookie(const session::Cookie& cookie) override {
    log.push_back("set " + cookie.name);
    cookies.push_back(cookie);
    return Status::success();
  }

  std::vector<session::Cookie> cookies;
  std::vector<std::string> log;
  std::string queried_url;
  bool fail_query = false;
  int fail_deletes = -1;  // the deletion (counted from 0) that fails; -1: none
};

}  // namespace orvane::testing
