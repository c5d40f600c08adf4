// Stand-in for the hosted web application in tests and local runs: an HTTPS server on loopback
// with the test certificate, serving the agent pages from a directory; in the tests also a
// recording server of another site.
//   STANDIN_SITE_PORT   port (default 47621, the stable channel's origin in the loopback table)
//   STANDIN_SITE_PLAIN  when set, plain HTTP instead (no certificate)
//   STANDIN_SITE_DIR    directory served: a path P is the file P below it, or index.html for any
//                       path without a file of its own
//   STANDIN_SITE_CERT / STANDIN_SITE_KEY   the server certificate and key (PEM)
//   STANDIN_SITE_LOG    file that each request appends "GET <path> cookie=<Cookie header>" to;
//                       POST /report appends "report <body>", any other POST "POST <path> body=<body>"
//                       (and answers as a GET would)
//   GET /hop?to=URL     redirects (302) to URL
// Prints "ready <port>" once it listens.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "base/fs.hpp"

namespace {

std::mutex log_mutex;

std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

void log_line(const std::string& line) {
  std::string log = env_or("STANDIN_SITE_LOG", "");
  if (log.empty()) return;
  std::lock_guard lock(log_mutex);
  if (FILE* f = std::fopen(log.c_str(), "a")) {
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }
}

bool read_file(const std::string& path, std::string& out) {
  auto bytes = orvane::fs::read_file(path);
  if (!bytes) return false;
  out = std::move(*bytes);
  return true;
}

}  // namespace

int main() {
  std::unique_ptr<httplib::Server> serving;
  if (std::getenv("STANDIN_SITE_PLAIN") != nullptr) {
    serving = std::make_unique<httplib::Server>();
  } else {
    serving = std::make_unique<httplib::SSLServer>(env_or("STANDIN_SITE_CERT", "").c_str(),
                                                   env_or("STANDIN_SITE_KEY", "").c_str());
  }
  httplib::Server& server = *serving;
  if (!server.is_valid()) {
    std::fputs("hosted-site stand-in: certificate or key missing\n", stderr);
    return 2;
  }
  const std::string site = env_or("STANDIN_SITE_DIR", ".");
  auto page = [site](const httplib::Request& request, httplib::Response& response) {
    std::string body;
    bool own =
        request.path.find("..") == std::string::npos && request.path != "/" && read_file(site + request.path, body);
    if (!own && !read_file(site + "/index.html", body)) {
      response.status = 404;
      return;
    }
    std::string type = request.path.ends_with(".js") ? "text/javascript" : "text/html; charset=utf-8";
    response.set_content(body, type);
  };
  server.Get("/hop", [](const httplib::Request& request, httplib::Response& response) {
    log_line("GET " + request.path + " cookie=" + request.get_header_value("Cookie"));
    response.set_redirect(request.get_param_value("to"));
  });
  server.Get(R"(/.*)", [page](const httplib::Request& request, httplib::Response& response) {
    log_line("GET " + request.path + " cookie=" + request.get_header_value("Cookie"));
    page(request, response);
  });
  server.Post("/report", [](const httplib::Request& request, httplib::Response& response) {
    log_line("report " + request.body);
    response.set_content("", "text/plain");
  });
  server.Post(R"(/.*)", [page](const httplib::Request& request, httplib::Response& response) {
    log_line("POST " + request.path + " body=" + request.body);
    page(request, response);
  });
  int port = std::atoi(env_or("STANDIN_SITE_PORT", "47621").c_str());
  if (!server.bind_to_port("127.0.0.1", port)) {
    std::fprintf(stderr, "hosted-site stand-in: port %d is taken\n", port);
    return 3;
  }
  std::printf("ready %d\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
