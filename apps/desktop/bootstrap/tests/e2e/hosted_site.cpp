#include "hosted_site.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace orvane::e2e {

HostedSite::HostedSite(const ShellHome& home, const std::string& page, int port, const std::string& name, bool plain)
    : dir_(home.path(name)), log_(home.path(name + ".log")) {
  testing::write_text(dir_ / "index.html", page);
  process::SpawnOptions options;
  options.program = testing::standin("hosted-site").string();
  options.set_environment = {{"STANDIN_SITE_DIR", dir_.string()},
                             {"STANDIN_SITE_LOG", log_.string()},
                             {"STANDIN_SITE_PORT", std::to_string(port)},
                             {"STANDIN_SITE_CERT", testing::fixture("tls/test-server.pem").string()},
                             {"STANDIN_SITE_KEY", testing::fixture("tls/test-server.key").string()}};
  if (plain) options.set_environment.push_back({"STANDIN_SITE_PLAIN", "1"});
  options.stdout_mode = process::Stdio::Pipe;
  options.stderr_mode = process::Stdio::Inherit;
  EXPECT_FALSE(process::Child::spawn(options, child_));
  // "ready <port>" once it listens.
  char buffer[64] = {};
  // Blocks until the server prints something, so a test cannot load the page too early. If the
  // server ends without output, read returns 0 and the check below fails.
  ssize_t got = ::read(child_.stdout_pipe().get(), buffer, sizeof buffer - 1);
  EXPECT_GT(got, 0) << "the hosted site did not start";
}

HostedSite::~HostedSite() { child_.kill_and_reap(); }

std::string HostedSite::log_text() const { return stdfs::exists(log_) ? testing::read_text(log_) : ""; }

std::size_t HostedSite::log_count(const std::string& needle) const { return testing::count_in_file(log_, needle); }

// `outcome` joins the value to a string, so an object would show as "[object Object]"; a plan has
// to stringify it first.
std::string hosted_page(const std::string& plan) {
  return R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Tovin</title></head>
<body><h1>Tovin</h1>
<script>
const report = (text) => fetch('/report', { method: 'POST', body: text });
const outcome = (promise) => promise.then((v) => 'resolved ' + v, (e) => 'rejected ' + e);
const chat = '6f1c1c7e-0a4b-4a8e-9a55-2b6e3c9d0f11';
const call = (input, toolCallId) => window.__ORVANE_DESKTOP__.execute({ sessionId: chat, toolCallId, input });
(async () => {
  await report('loaded ' + location.pathname + ' bridge=' + typeof window.__ORVANE_DESKTOP__);
  )html" +
         plan + R"html(
})();
</script></body></html>
)html";
}

void sign_in_tool(const ShellHome& home, const std::string& user) {
  // `user` goes into the JSON unescaped, so it must not contain quotes or backslashes.
  testing::write_text(home.path(".orvane/credentials.json"), "{\"userId\":\"" + user + "\"}", 0600);
}

// Removing a file that is not there is no error, so signing out twice is fine.
void sign_out_tool(const ShellHome& home) { stdfs::remove(home.path(".orvane/credentials.json")); }

}  // namespace orvane::e2e
