// Stand-in for the companion command-line tool in tests. What it does is scripted through
// environment variables of its own (STANDIN_CLI_*):
//   STANDIN_CLI_VERSION_EXIT_IF_PATH_HAS
//                              the exit status, DELETE and MKDIR only when the program path contains this text
//   STANDIN_CLI_DELETE         path removed while "--version" runs
//   STANDIN_CLI_MKDIR          directory created while "--version" runs
//   STANDIN_CLI_PAUSE_WHILE    "--version" creates "<file>.reached", then waits while <file> exists
//                              (at most 60 seconds)
//   STANDIN_CLI_LOG            file that each call appends its arguments to (and page reports)
//   STANDIN_CLI_VERSION_EXIT   exit status of "--version"
// "onboarding ...": serves a site on a loopback port and prints its handoff line, then keeps
// serving until it is killed.
//   STANDIN_CLI_SITE           directory served: "/" is its index.html, "/x" the file x; every
//                              "/bootstrap/..." redirects to "/", "/hop?to=URL" to URL; POST
//                              /report appends "report <body>" to the log
//   STANDIN_CLI_HANDOFF        printed instead of the handoff line, as it stands (no newline is
//                              added); "{origin}", "{port}" and "{bootstrap}" are replaced
//   STANDIN_CLI_AFTER_HANDOFF  "serve" (default), or "exit:N" to end with status N at once
//   STANDIN_CLI_PID_FILE       file that receives the process id
// "update --check --cli-only --json": logs the call and an "update-env ..." line, then prints the
// report of STANDIN_CLI_UPDATE_FILE, read at each call (default: no update, status "current"). A
// first line "sleep N" in that file waits N milliseconds first and is not printed.
//   POST /exit on that site ends the tool with the status given in the body.
//   POST /sign-in on that site signs the tool in: it writes $HOME/.orvane/credentials.json
//   (the request body, else a fresh account) as the real tool does when its user signs in.
// "installer create-chat-session --base-url O --json [--current-user-id ID]": prints the chat
// session. Without a script it answers from the credentials file: no file, sign-in required; else
// authenticated as the file's "userId" (a fixed id when it names none) with one auth cookie, and
// unchanged when ID is that user.
//   STANDIN_CLI_SESSION_FILE   file read at each call and printed as it stands instead; a missing
//                              file makes the call exit 1
//   STANDIN_CLI_SESSION_DELAY_MS  milliseconds to wait before answering
//   STANDIN_CLI_SESSION_TOUCH  file rewritten (a growing counter) before each answer, e.g. the
//                              credentials file, to change the credential version under the shell
// Each answer printed is followed by the log line "answered".
// "installer sign-out-chat --credential-version V --json": removes the credentials file and prints
// {"success":true}.
//   STANDIN_CLI_SIGN_OUT_OUTPUT  printed instead (the credentials file is then left alone)
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/fs.hpp"

namespace {

std::mutex log_mutex;

void log_line(const std::string& line) {
  const char* log = std::getenv("STANDIN_CLI_LOG");
  if (log == nullptr) return;
  std::lock_guard lock(log_mutex);
  if (FILE* f = std::fopen(log, "a")) {
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

bool read_file(const std::string& path, std::string& out) {
  auto bytes = orvane::fs::read_file(path);
  if (!bytes) return false;
  out = std::move(*bytes);
  return true;
}

std::string content_type(const std::string& path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript";
  return "application/octet-stream";
}

std::string home_path(const std::string& relative) { return env_or("HOME", "/nonexistent") + "/" + relative; }

constexpr const char* kDefaultUser = "00000000-0000-4000-8000-00000000c0de";

// The tool's sign-in, as this stand-in keeps it: the credentials file, whose "userId" names the
// account.
std::optional<std::string> signed_in_user() {
  std::string credentials;
  if (!read_file(home_path(".orvane/credentials.json"), credentials)) return std::nullopt;
  const std::string key = "\"userId\":\"";
  std::size_t at = credentials.find(key);
  if (at == std::string::npos) return std::string(kDefaultUser);
  std::size_t end = credentials.find('"', at + key.size());
  if (end == std::string::npos) return std::string(kDefaultUser);
  return credentials.substr(at + key.size(), end - at - key.size());
}

void sign_in(const std::string& body) {
  ::mkdir(home_path(".orvane").c_str(), 0700);
  std::string text = body.empty() ? std::string("{\"userId\":\"") + kDefaultUser + "\"}" : body;
  if (FILE* f = std::fopen(home_path(".orvane/credentials.json").c_str(), "w")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

std::string joined(int argc, char** argv, int from) {
  std::string call;
  for (int i = from; i < argc; ++i) call += std::string(i == from ? "" : " ") + argv[i];
  return call;
}

std::string option(int argc, char** argv, const std::string& name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return "";
}

int create_chat_session(int argc, char** argv) {
  log_line(joined(argc, argv, 1));
  log_line(std::string("env ORVANE_TOKEN=") + (std::getenv("ORVANE_TOKEN") ? "set" : "unset") +
           " ORVANE_BASE_URL=" + (std::getenv("ORVANE_BASE_URL") ? "set" : "unset"));
  if (const char* delay = std::getenv("STANDIN_CLI_SESSION_DELAY_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
  }
  if (const char* touch = std::getenv("STANDIN_CLI_SESSION_TOUCH")) {
    std::string before;
    read_file(touch, before);
    if (FILE* f = std::fopen(touch, "w")) {
      std::string text = before + "x";
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
  }
  std::string answer;
  if (const char* scripted = std::getenv("STANDIN_CLI_SESSION_FILE")) {
    if (!read_file(scripted, answer)) return 1;
  } else if (auto user = signed_in_user()) {
    std::string current = option(argc, argv, "--current-user-id");
    if (current == *user) {
      answer = "{\"authenticated\":true,\"userId\":\"" + *user + "\",\"unchanged\":true,\"cookies\":[]}";
    } else {
      answer = "{\"authenticated\":true,\"userId\":\"" + *user +
               "\",\"cookies\":[\"sb-standin-auth-token=signed-in-as-" + *user + "; Path=/; HttpOnly; SameSite=Lax\"]}";
    }
  } else {
    answer = R"({"authenticated":false,"userId":null,"authorizationRequired":true,"cookies":[]})";
  }
  std::fwrite(answer.data(), 1, answer.size(), stdout);
  std::fflush(stdout);
  log_line("answered");
  return 0;
}

int sign_out_chat(int argc, char** argv) {
  log_line(joined(argc, argv, 1));
  if (const char* scripted = std::getenv("STANDIN_CLI_SIGN_OUT_OUTPUT")) {
    std::fputs(scripted, stdout);
    return 0;
  }
  ::unlink(home_path(".orvane/credentials.json").c_str());
  std::fputs("{\"success\":true}\n", stdout);
  return 0;
}

int onboarding(int argc, char** argv) {
  std::string call = "onboarding";
  for (int i = 2; i < argc; ++i) call += std::string(" ") + argv[i];
  log_line(call);
  auto presence = [](const char* name) { return std::getenv(name) != nullptr ? "set" : "unset"; };
  log_line("env ORVANE_DESKTOP_VERSION=" + env_or("ORVANE_DESKTOP_VERSION", "<unset>") +
           " ORVANE_DESKTOP_CHANNEL=" + env_or("ORVANE_DESKTOP_CHANNEL", "<unset>") +
           " ORVANE_TOKEN=" + presence("ORVANE_TOKEN") + " ORVANE_BASE_URL=" + presence("ORVANE_BASE_URL"));
  if (const char* pid_file = std::getenv("STANDIN_CLI_PID_FILE")) {
    if (FILE* f = std::fopen(pid_file, "w")) {
      std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
      std::fclose(f);
    }
  }

  httplib::Server server;
  const std::string site = env_or("STANDIN_CLI_SITE", "");
  server.Get(R"(/bootstrap/.*)",
             [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/"); });
  server.Get("/hop", [](const httplib::Request& request, httplib::Response& response) {
    log_line("GET /hop");
    response.set_redirect(request.get_param_value("to"));
  });
  server.Get(R"(/.*)", [site](const httplib::Request& request, httplib::Response& response) {
    std::string relative = request.path == "/" ? "index.html" : request.path.substr(1);
    std::string body;
    if (site.empty() || relative.find("..") != std::string::npos || !read_file(site + "/" + relative, body)) {
      response.status = 404;
      return;
    }
    response.set_content(body, content_type(relative));
  });
  server.Post("/report", [](const httplib::Request& request, httplib::Response& response) {
    log_line("report " + request.body);
    response.set_content("", "text/plain");
  });
  server.Post("/exit", [](const httplib::Request& request, httplib::Response& response) {
    log_line("exit " + request.body);
    int code = std::atoi(request.body.c_str());
    response.set_content("", "text/plain");
    std::thread([code] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::_Exit(code);
    }).detach();
  });
  server.Post("/sign-in", [](const httplib::Request& request, httplib::Response& response) {
    log_line("sign-in");
    sign_in(request.body);
    response.set_content("", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fputs("orvane-cli stand-in: no port\n", stderr);
    return 3;
  }
  std::thread serving([&] { server.listen_after_bind(); });

  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  const std::string bootstrap = origin + "/bootstrap/standin-token";
  std::string line;
  if (const char* scripted = std::getenv("STANDIN_CLI_HANDOFF")) {
    line = scripted;
    replace_all(line, "{origin}", origin);
    replace_all(line, "{port}", std::to_string(port));
    replace_all(line, "{bootstrap}", bootstrap);
  } else {
    line = R"({"schemaVersion":1,"mode":"interactive","success":true,"origin":")" + origin + R"(","bootstrapUrl":")" +
           bootstrap + "\"}\n";
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  std::string after = env_or("STANDIN_CLI_AFTER_HANDOFF", "serve");
  if (after.starts_with("exit:")) {
    std::fclose(stdout);
    std::_Exit(std::atoi(after.c_str() + 5));
  }
  serving.join();
  return 0;
}

int update_check() {
  log_line("update --check --cli-only --json");
  auto value = [](const char* name) { return env_or(name, "<unset>"); };
  log_line("update-env ORVANE_TOKEN=" + value("ORVANE_TOKEN") + " ORVANE_BASE_URL=" + value("ORVANE_BASE_URL") +
           " ORVANE_NATIVE_CLI_PATH=" + value("ORVANE_NATIVE_CLI_PATH"));
  std::string report = R"({"success":true,"desktop":{"status":"current"}})";
  if (const char* file = std::getenv("STANDIN_CLI_UPDATE_FILE")) {
    std::string scripted;
    if (read_file(file, scripted)) report = scripted;
  }
  if (report.starts_with("sleep ")) {
    std::size_t newline = report.find('\n');
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(report.c_str() + 6)));
    report = newline == std::string::npos ? "" : report.substr(newline + 1);
  }
  std::fwrite(report.data(), 1, report.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    // A release run through `current` can fail while the same program in the stage passes.
    const char* path_part = std::getenv("STANDIN_CLI_VERSION_EXIT_IF_PATH_HAS");
    bool scripted = path_part == nullptr || std::strstr(argv[0], path_part) != nullptr;
    if (const char* victim = std::getenv("STANDIN_CLI_DELETE"); victim && scripted) ::unlink(victim);
    if (const char* directory = std::getenv("STANDIN_CLI_MKDIR"); directory && scripted) ::mkdir(directory, 0755);
    if (const char* pause = std::getenv("STANDIN_CLI_PAUSE_WHILE"); pause && scripted) {
      if (FILE* reached = std::fopen((std::string(pause) + ".reached").c_str(), "w")) std::fclose(reached);
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (::access(pause, F_OK) == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    log_line("--version");
    std::fputs("orvane-cli 1.4.0\n", stdout);
    const char* exit_code = std::getenv("STANDIN_CLI_VERSION_EXIT");
    if (!scripted) return 0;
    return exit_code ? std::atoi(exit_code) : 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "onboarding") == 0) return onboarding(argc, argv);
  if (argc == 5 && std::strcmp(argv[1], "update") == 0 && std::strcmp(argv[2], "--check") == 0 &&
      std::strcmp(argv[3], "--cli-only") == 0 && std::strcmp(argv[4], "--json") == 0) {
    return update_check();
  }
  if (argc >= 3 && std::strcmp(argv[1], "installer") == 0 && std::strcmp(argv[2], "create-chat-session") == 0) {
    return create_chat_session(argc, argv);
  }
  if (argc >= 3 && std::strcmp(argv[1], "installer") == 0 && std::strcmp(argv[2], "sign-out-chat") == 0) {
    return sign_out_chat(argc, argv);
  }
  std::fputs("orvane-cli stand-in: unknown command\n", stderr);
  return 2;
}
