#pragma once
// The stand-in hosted application for the end-to-end tests: its HTTPS server on the loopback
// origin of the stable channel (test certificate), serving one agent page, with a request log.

#include <string>

#include "e2e_support.hpp"

namespace orvane::e2e {

class HostedSite {
 public:
  // `page` is served for every path; its script may POST to /report. Another site beside it takes
  // another port (47622 or 47623) and a `name` of its own for its folder and log; `plain` serves it
  // over plain HTTP.
  HostedSite(const ShellHome& home, const std::string& page, int port = 47621, const std::string& name = "hosted",
             bool plain = false);
  ~HostedSite();
  std::string log_text() const;
  std::size_t log_count(const std::string& needle) const;
  const stdfs::path& log_path() const { return log_; }

 private:
  stdfs::path dir_;
  stdfs::path log_;
  process::Child child_;
};

// A hosted agent page: `plan` runs once the page has loaded, with report(text), outcome(promise)
// and call(input, toolCallId) (window.__ORVANE_DESKTOP__.execute for the test chat) at hand.
std::string hosted_page(const std::string& plan);

// The tool's sign-in for the stand-in: the credentials file naming `user`.
void sign_in_tool(const ShellHome& home, const std::string& user);
void sign_out_tool(const ShellHome& home);

inline const std::string kUser = "6a1f2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

}  // namespace orvane::e2e
