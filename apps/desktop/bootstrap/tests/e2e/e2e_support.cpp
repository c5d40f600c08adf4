/*
 * Launches programs for the end-to-end tests, watches their windows, processes and files, and
 * builds the page they load. ShellHome puts the receipt and a first page in place, and Running
 * then takes its environment from that home and sends the output to files inside it. Tests learn
 * what happened by reading those files and the window list again until the expected state shows
 * up. A test must therefore set up the home before it constructs a Running.
 */
#include "e2e_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace orvane::e2e {

namespace {

std::string capture(const std::string& command) { return testing::command_output(command); }

// A window manager for the whole suite, so that windows are listed and closed as on a desktop.
class WindowManager : public ::testing::Environment {
 public:
  // A started openbox does not manage the display at once, so SetUp polls until wmctrl names it.
  // Without that wait the first test could list windows before anything keeps the list.
  void SetUp() override {
    process::SpawnOptions options;
    options.program = "/usr/bin/openbox";
    options.stdout_mode = process::Stdio::Null;
    options.stderr_mode = process::Stdio::Null;
    ASSERT_FALSE(process::Child::spawn(options, openbox_)) << "openbox could not be started";
    ASSERT_TRUE(wait_until([] { return capture("wmctrl -m 2>/dev/null").find("Openbox") != std::string::npos; }, 30s));
  }
  void TearDown() override { openbox_.kill_and_reap(); }

 private:
  process::Child openbox_;
};

// The variable is there so that its initializer registers the environment before the tests run.
// GoogleTest owns the object afterwards, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const kWindowManager = ::testing::AddGlobalTestEnvironment(new WindowManager);

}  // namespace

stdfs::path artifacts_dir() {
  stdfs::path dir = ORVANE_E2E_ARTIFACTS;
  stdfs::create_directories(dir);
  return dir;
}

std::vector<std::string> window_titles() {
  std::vector<std::string> titles;
  std::istringstream lines(capture("wmctrl -l 2>/dev/null"));
  std::string line;
  while (std::getline(lines, line)) {
    // id, desktop, host, then the title.
    std::istringstream fields(line);
    std::string id, desktop, host;
    fields >> id >> desktop >> host;
    std::string title;
    std::getline(fields, title);
    // Extraction stops at the space after the host, so the rest starts with it: "0x02000003 0 box
    // Set up Orvane" leaves " Set up Orvane". Just one space goes, which keeps spaces that belong
    // to the title.
    if (!title.empty() && title.front() == ' ') title.erase(0, 1);
    titles.push_back(title);
  }
  return titles;
}

std::size_t windows_titled(const std::string& title) {
  std::size_t count = 0;
  // The whole title has to match: "Set up" does not count a window called "Set up Orvane", and two
  // windows with the same title count as 2.
  for (const auto& shown : window_titles()) count += shown == title ? 1 : 0;
  return count;
}

// True means that wmctrl found the window and passed on the request. The window may still be open
// then, so poll windows_titled to see it go.
bool close_window(const std::string& title) { return std::system(("wmctrl -F -c '" + title + "'").c_str()) == 0; }

bool process_alive(pid_t pid) {
  // Signal 0 delivers nothing and just checks the id. A zombie passes this check until it is
  // reaped, hence the look at its state below.
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may itself contain ")", so the last one counts: in "812 (a) b) Z 1" the state
  // letter stands two characters after it.
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

std::set<std::string> private_directories_in(const stdfs::path& directory) {
  std::set<std::string> names;
  // Looks at direct entries only, and throws when the directory does not exist.
  for (const auto& entry : stdfs::directory_iterator(directory)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("orvane-webview") || name.starts_with("orvane-tray")) names.insert(name);
  }
  return names;
}

ShellHome::ShellHome() {
  testing::install_receipt(home(), testing::receipt_json(home(), testing::standin("orvane-cli")));
  write_site(onboarding_page(""));
}

void ShellHome::write_site(const std::string& index_html) const {
  testing::write_text(dir_ / "site/index.html", index_html);
}

// The log may not exist yet while a test polls; that reads as empty text, not as an error.
std::string ShellHome::log_text() const { return stdfs::exists(log()) ? testing::read_text(log()) : ""; }

std::size_t ShellHome::log_count(const std::string& needle) const { return testing::count_in_file(log(), needle); }

std::optional<pid_t> ShellHome::sidecar_pid() const {
  if (!stdfs::exists(pid_file())) return std::nullopt;
  std::string text = testing::read_text(pid_file());
  // The final newline marks a complete number. "47" may be the start of "4711\n", so it gives none
  // and the caller asks again.
  if (text.empty() || text.back() != '\n') return std::nullopt;
  return static_cast<pid_t>(std::stol(text));
}

std::vector<std::pair<std::string, std::string>> ShellHome::environment(
    const std::map<std::string, std::string>& extra) const {
  std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", home().string()},
      {"STANDIN_CLI_LOG", log().string()},
      {"STANDIN_CLI_SITE", (home() / "site").string()},
      {"STANDIN_CLI_PID_FILE", pid_file().string()},
  };
  // Read at each call, so `reporting` must be set before the Running that should use it is
  // constructed.
  if (!reporting) env.emplace_back("ORVANE_DISABLE_FAILURE_REPORTING", "1");
  // Appended, not merged: a name already listed above then occurs twice, with the extra value
  // last.
  for (const auto& entry : extra) env.push_back(entry);
  return env;
}

Running::Running(const stdfs::path& program, const std::vector<std::string>& arguments, const ShellHome& home,
                 const std::map<std::string, std::string>& extra, const std::vector<std::string>& unset) {
  // Shared by all homes in the test process, so two runs in one home get separate files, such as
  // run-1.out and run-2.out.
  static int serial = 0;
  ++serial;
  out_path_ = home.path("run-" + std::to_string(serial) + ".out");
  err_path_ = home.path("run-" + std::to_string(serial) + ".err");
  int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  process::SpawnOptions options;
  options.program = program.string();
  options.arguments = arguments;
  for (const auto& entry : home.environment(extra)) {
    // A name in `unset` is dropped here, even if it came from `extra`, and joins the unset list
    // below, so no variable is both set and unset.
    if (std::find(unset.begin(), unset.end(), entry.first) == unset.end()) options.set_environment.push_back(entry);
  }
  // Inherited XDG directories would lead the program out of the temporary home; without them the
  // defaults below HOME apply.
  options.unset_environment = {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "ORVANE_INSTALLER_READY_PATH"};
  for (const auto& name : unset) options.unset_environment.push_back(name);
  options.stdin_mode = process::Stdio::Null;
  // A shell the test has to kill takes its sidecar with it.
  options.new_process_group = true;
  options.stdout_mode = process::Stdio::Descriptor;
  options.stdout_fd = out;
  options.stderr_mode = process::Stdio::Descriptor;
  options.stderr_fd = err;
  auto error = process::Child::spawn(options, child_);
  ::close(out);
  ::close(err);
  // GoogleTest's fatal assertions cannot be used in a constructor, so a failed start is recorded
  // and the test goes on.
  EXPECT_FALSE(error) << program << ": " << error.message();
}

// Ends the program also when a failed assertion leaves the test early.
Running::~Running() { child_.kill_and_reap(); }

std::optional<int> Running::wait(std::chrono::milliseconds timeout) {
  std::optional<process::ExitStatus> status;
  wait_until(
      [&] {
        status = child_.try_wait();
        return status.has_value();
      },
      timeout);
  if (!status) return std::nullopt;
  // Exit code 1 stays 1, while an end by SIGTERM (15) gives 143.
  return status->exited ? status->code : 128 + status->signal;
}

void Running::kill() { child_.kill_and_reap(); }

std::string Running::out() const { return stdfs::exists(out_path_) ? testing::read_text(out_path_) : ""; }

std::string Running::err() const {
  std::string text = stdfs::exists(err_path_) ? testing::read_text(err_path_) : "";
  // WebKit's own processes may warn that the desktop's accessibility bus is not there: the test
  // machine's output, not the shell's. The warning is an empty line followed by the message line.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // Each piece keeps its newline, so a blank line is exactly "\n" and the kept pieces join up
    // unchanged. A last line without a newline is kept too.
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  std::string kept;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    bool warning = lines[i].find("Can't connect to a11y bus") != std::string::npos;
    // Looks one line ahead, so that only a blank line directly before a warning goes and other
    // blank lines stay. Tests compare this text with "", where a leftover newline would fail.
    bool blank_before_warning =
        lines[i] == "\n" && i + 1 < lines.size() && lines[i + 1].find("Can't connect to a11y bus") != std::string::npos;
    if (!warning && !blank_before_warning) kept += lines[i];
  }
  return kept;
}

// One document serves both the page and its subframe: the copy that is not the top window runs
// `frame_plan` and skips the "loaded" report, so adding a frame does not change that count. Both
// plans are pasted into async functions and may use await. A syntax error in either one stops the
// whole script, including the "loaded" report.
std::string onboarding_page(const std::string& plan, const std::string& frame_plan) {
  return R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Set up Orvane</title></head>
<body>
<h1>Set up</h1>
<button id="settings-toggle">Settings</button>
<div id="settings-sheet" hidden>Settings sheet</div>
<script>
const report = (text) => fetch('/report', { method: 'POST', body: text });
const outcome = (promise) => promise.then((v) => 'resolved ' + JSON.stringify(v), (e) => 'rejected ' + e);
const addFrame = () => { const f = document.createElement('iframe'); f.src = '/?frame'; document.body.appendChild(f); };
document.getElementById('settings-toggle').addEventListener('click', () => {
  const sheet = document.getElementById('settings-sheet');
  sheet.hidden = !sheet.hidden;
  report('toggle sheet-hidden=' + sheet.hidden);
});
if (window.top !== window) {
  (async () => { )html" +
         frame_plan + R"html( })();
} else {
  (async () => {
    await report('loaded onboarding=' + typeof window.__ORVANE_ONBOARDING__ + ' desktop=' +
                 typeof window.__ORVANE_DESKTOP__ + ' invoke=' + typeof window.__ORVANE_WEBVIEW__?.invoke);
    )html" +
         plan + R"html(
  })();
}
</script>
</body></html>
)html";
}

}  // namespace orvane::e2e
