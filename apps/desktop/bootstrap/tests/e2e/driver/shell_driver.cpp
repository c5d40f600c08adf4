// Runs the real desktop shell (the registrations of a launch, the real context, real windows) inside
// a test program, for the end-to-end checks that must act from inside: calling the shell's
// functions a second time, evaluating scripts in the placeholder page, and granting a report
// command of its own so that pages can tell what they saw.
//
//   e2e_shell_driver <scenario> [artifact]
//
// The home directory must hold a receipt naming the stand-in tool. Output lines:
//   REPORT <text>   a page called e2e_report
//   CHECK <name> <value>
//   EXIT <code>     the event loop ended with that code
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/config.hpp"
#include "agent/state.hpp"
#include "base/home.hpp"
#include "base/panic.hpp"
#include "core/receipt.hpp"
#include "desktop/application.hpp"
#include "desktop/commands.hpp"
#include "desktop/context.hpp"
#include "desktop/events.hpp"
#include "desktop/navigation.hpp"
#include "desktop/session.hpp"
#include "desktop/session_sync.hpp"
#include "desktop/state.hpp"
#include "desktop/tray.hpp"
#include "desktop/updates.hpp"
#include "desktop/windows.hpp"
#include "support/test_support.hpp"
#include "tray_bus.hpp"

namespace orvane::e2e {

using namespace std::chrono_literals;

// Output comes from the scenario thread, the page command, the recording opener and run() itself,
// so one lock spans the write and the flush and keeps lines from mixing.
std::mutex out_mutex;

void say(const std::string& line) {
  // The newline is joined on before the single fputs, and the flush lets a program reading through
  // a pipe see each line at once instead of when the buffer fills.
  std::lock_guard lock(out_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void check(const std::string& name, const std::string& value) { say("CHECK " + name + " " + value); }

// Hands page reports over to the scenario thread. Texts are never removed, so a prefix that was
// reported once satisfies each later wait for it; that is why repeated scripts need a different
// tag per run.
class Reports {
 public:
  void add(std::string text) {
    std::lock_guard lock(mutex_);
    texts_.push_back(std::move(text));
    changed_.notify_all();
  }
  // The first report beginning with `prefix`, waiting up to `timeout`.
  std::optional<std::string> wait(const std::string& prefix, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    // The predicate runs before the first sleep, so a report that is already there returns at once
    // and a timeout of 0ms works as a plain poll.
    changed_.wait_for(lock, timeout, [&] {
      // The scan goes on after a match, so among several reports with the same prefix the one
      // added last is returned. wait_page depends on this to see readyState move on to complete.
      for (const auto& text : texts_) {
        if (text.starts_with(prefix)) found = text;
      }
      return found.has_value();
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
};

Reports reports;

std::string shell_output(const std::string& command) { return testing::command_output(command); }

// Keeps multi-line command output inside one CHECK line, since the output is read line by line:
// "a\nb\n" becomes "a|b|".
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = '|';
  }
  return text;
}

// The id of the visible window titled exactly `title`, or "".
std::string window_id(const std::string& title) {
  // The title lands inside a regular expression within single quotes, so it must hold neither a
  // quote nor regex characters. When several windows share the title, head keeps the first.
  std::string id = shell_output("xdotool search --onlyvisible --name '^" + title + "$' | head -1");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

// The sizes of the icons the window manager is given for the window, as "16x16,32x32,...".
std::string icon_sizes(const std::string& id) {
  if (id.empty()) return "no window";
  // For each icon xprop prints a heading such as "Icon (16 x 16)"; sed keeps just those headings
  // and rewrites them as 16x16, dropping the drawn pixels.
  std::string listed =
      shell_output("xprop -id " + id + " _NET_WM_ICON | sed -n 's/^.*Icon (\\([0-9]*\\) x \\([0-9]*\\)).*$/\\1x\\2/p'");
  std::string sizes;
  // Joins by turning newlines into commas: "16x16\n32x32\n" becomes "16x16,32x32,", and the last
  // comma is then cut. An empty list prints "none", distinct from the "no window" above.
  for (char c : listed) sizes += c == '\n' ? ',' : c;
  if (!sizes.empty() && sizes.back() == ',') sizes.pop_back();
  return sizes.empty() ? "none" : sizes;
}

std::size_t log_count(const std::string& needle) {
  // Without the variable the count is 0, so waits for a log line run into their timeout instead of
  // failing at once. Counts cover the whole log, not the time since the last call.
  const char* log = std::getenv("STANDIN_CLI_LOG");
  return log == nullptr ? 0 : testing::count_in_file(log, needle);
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  return testing::wait_until(condition, timeout, 100ms);
}

// Lets a scenario, which runs on its own thread, act on the application. Work that belongs to the
// UI thread goes through ui(); page scripts go through eval() and answer by a report or a log
// line.
class Driver {
 public:
  explicit Driver(webview::AppHandle app) : app_(std::move(app)) {}

  // Runs `body` on the UI thread and waits for it.
  void ui(const std::function<void()>& body) {
    // These locals are captured by reference in the posted closure. That is sound because the
    // function does not return before the closure has set finished.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool posted = app_.post_to_ui([&] {
      body();
      // Notifying while the lock is held keeps the waiter from returning, and so from destroying
      // the condition variable on its stack, before notify_all is done.
      std::lock_guard lock(mutex);
      finished = true;
      done.notify_all();
    });
    // When the closure is refused, body never runs and the caller's variables keep their initial
    // values. Callers therefore start them with a text that means "did not run", such as "stopped"
    // in tray().
    if (!posted) return;
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return finished; });
  }

  // Yields "ok" or the error code of the shell's own show function, and an empty string when the
  // closure could not be posted.
  std::string show(desktop::LaunchView view) {
    std::string outcome;
    ui([&] {
      Status shown = desktop::show_view(app_, view);
      outcome = shown ? "ok" : shown.error().code();
    });
    return outcome;
  }

  void eval(const std::string& label, const std::string& script) {
    // A missing window is passed over silently and the eval result is dropped, so success shows
    // only through what the script itself reports.
    if (auto window = app_.window(label)) (void)window->eval(script);
  }

  // Waits until the window's page can report through e2e_report.
  bool wait_page(const std::string& label, const std::string& tag) {
    return wait_for(
        [&] {
          // The script is sent again on each poll. The && skips the call while the page has no
          // bridge yet, and the report reads like "ready <href> interactive", then "ready <href>
          // complete".
          eval(label, "window.__ORVANE_WEBVIEW__ && window.__ORVANE_WEBVIEW__.invoke('e2e_report', {text: '" + tag +
                          " ' + location.href + ' ' + document.readyState})");
          // The first wait gives the page 200ms to answer; the second fetches the same kind of
          // report again without waiting and accepts it only when the document had finished
          // loading.
          return reports.wait(tag + " ", 200ms).has_value() && reports.wait(tag + " ", 0ms)->ends_with(" complete");
        },
        15s);
  }

  void grant(webview::Capability capability) {
    auto added = app_.add_capability(std::move(capability));
    // A refused grant is printed but does not stop the scenario; the later checks then show its
    // effect.
    if (!added) check("grant", added.error().message);
  }

  const webview::AppHandle& app() const { return app_; }

 private:
  webview::AppHandle app_;
};

// Tries four calls in sequence and reports how each ended. The helper o turns both resolution and
// rejection into text, so a refused call does not cut the sequence short and "TAG done" still
// arrives last.
std::string calls_script() {
  return R"js((async () => {
  const wv = window.__ORVANE_WEBVIEW__;
  const r = (t) => wv.invoke('e2e_report', { text: t });
  const o = (p) => p.then((v) => 'resolved ' + JSON.stringify(v), (e) => 'rejected ' + e);
  await r('TAG open_chat ' + await o(wv.invoke('desktop_open_chat', {})));
  await r('TAG sign_out ' + await o(window.__ORVANE_DESKTOP__.signOut('user-1')));
  await r('TAG local_tool ' + await o(window.__ORVANE_DESKTOP__.execute({
    sessionId: '6f1c1c7e-0a4b-4a8e-9a55-2b6e3c9d0f11', toolCallId: 't1',
    input: { action: 'read_file', path: 'a.txt' } })));
  await r('TAG unknown ' + await o(wv.invoke('desktop_unknown', {})));
  await r('TAG done');
})();)js";
}

std::string with_tag(std::string script, const std::string& tag) {
  // Replaces every TAG, so "TAG done" becomes "bare done". The search resumes behind the inserted
  // text, which keeps a tag that itself contains TAG from being replaced forever.
  for (std::size_t at = script.find("TAG"); at != std::string::npos; at = script.find("TAG", at + tag.size())) {
    script.replace(at, 3, tag);
  }
  return script;
}

void cookies(Driver& d);

// Runs the same calls twice, first with nothing but the report permission and then with the
// desktop commands granted, so the two sets of reports show what the grants change.
void placeholder(Driver& d) {
  // Must come before wait_page, whose script can answer only once the page may call e2e_report.
  // The permission named here is defined in run().
  d.grant(webview::Capability{"e2e-report", "", {"agent"}, true, {}, {"allow-e2e-report"}});
  if (!d.wait_page("agent", "ready")) return check("ready", "timeout");
  auto window = d.app().window("agent");
  // Tells three cases apart: the page's URL, "unreadable" when the window cannot give one, and
  // "none" when there is no window.
  check("agent_url", window ? window->url().ok() ? window->url().value() : "unreadable" : "none");
  d.eval("agent", with_tag(calls_script(), "bare"));
  if (!reports.wait("bare done", 10s)) check("bare", "timeout");
  // The fetches are awaited one by one, so "fetch done" arrives after the other reports. Status
  // and byte length together show which paths, with or without a query, are served and with what
  // size.
  d.eval("agent", R"js((async () => {
    const r = (t) => window.__ORVANE_WEBVIEW__.invoke('e2e_report', { text: t });
    for (const path of ['/index.html', '/', '/missing.html', '/index.html?x=1']) {
      const response = await fetch(path);
      await r('fetch ' + path + ' ' + response.status + ' ' + (await response.arrayBuffer()).byteLength);
    }
    await r('page title=' + document.title + ' text=' + document.body.innerText.trim() + ' bridge=' +
            typeof window.__ORVANE_DESKTOP__ + ' members=' + Object.keys(window.__ORVANE_DESKTOP__).join(','));
    await r('fetch done');
  })();)js");
  if (!reports.wait("fetch done", 10s)) check("fetch", "timeout");
  // A grant the shell itself never makes lets the calls reach the command bodies.
  d.grant(webview::Capability{"e2e-grants",
                              "",
                              {"agent"},
                              true,
                              {},
                              {"allow-desktop-open-chat", "allow-desktop-sign-out", "allow-desktop-local-tool"}});
  // The new tag matters: the reports of the first run are still held, and waiting for "bare done"
  // again would succeed at once.
  d.eval("agent", with_tag(calls_script(), "granted"));
  if (!reports.wait("granted done", 10s)) check("granted", "timeout");
  check("windows", one_line(shell_output("wmctrl -l")));
  // Has to run before the exit below, as it needs the agent window and a running UI thread.
  cookies(d);
  (void)d.app().exit(0);
}

void screenshot(Driver& d, const std::string& artifact) {
  d.grant(webview::Capability{"e2e-report", "", {"agent"}, true, {}, {"allow-e2e-report"}});
  if (!d.wait_page("agent", "ready")) return check("ready", "timeout");
  // What the session sync does once the chat is signed in: reveal the window.
  d.ui([&] {
    if (auto window = d.app().window("agent")) {
      (void)window->show();
      (void)window->focus();
    }
  });
  // Revealing a window is finished by the window manager, so its list is polled instead of
  // trusting that show() has taken effect on return.
  if (!wait_for([] { return shell_output("wmctrl -l").find("Tovin") != std::string::npos; }, 10s)) {
    return check("shown", "timeout");
  }
  // Being listed does not mean being drawn; the pause gives the page time to paint before import
  // captures the pixels.
  std::this_thread::sleep_for(1500ms);
  std::string id = window_id("Tovin");
  check("icons", icon_sizes(id));
  std::string geometry = one_line(shell_output("xdotool getwindowgeometry " + id));
  check("geometry", geometry);
  // The artifact path sits in single quotes and so must not contain one. import picks the image
  // format from its extension.
  int rc = std::system(("import -window " + id + " '" + artifact + "'").c_str());
  check("screenshot", rc == 0 ? "saved" : "failed");
  // The user closes the window: without a tray the application exits with code 0.
  (void)std::system("wmctrl -F -c Tovin");
}

// Follows the onboarding window through the tool's log: page reports appear there as "report ..."
// lines and each start of the tool as "onboarding --launch-source". As the log only grows, the
// waits compare totals.
void onboarding(Driver& d) {
  if (!wait_for([] { return log_count("report loaded") == 1; }, 20s)) return check("loaded", "timeout");
  check("second_onboarding", d.show(desktop::LaunchView::Onboarding));
  // Taken after the view was shown a second time, so the number tells whether that call started
  // the tool again or reused the running one.
  check("sidecar_starts", std::to_string(log_count("onboarding --launch-source")));
  check("settings_with_sheet_hidden", d.show(desktop::LaunchView::Settings));
  // Lets the first toggle reach the log before settings are asked for again, so the second request
  // meets the sheet already shown. The result is not needed, because the toggle count is printed
  // below.
  wait_for([] { return log_count("report toggle") >= 1; }, 5s);
  check("settings_with_sheet_shown", d.show(desktop::LaunchView::Settings));
  // Gives a surplus toggle time to be logged; counting at once could miss it.
  std::this_thread::sleep_for(1s);
  check("toggles", std::to_string(log_count("report toggle")));
  check("sidecar_starts_after_settings", std::to_string(log_count("onboarding --launch-source")));

  // Recorded before openChat runs, so that an agent window found afterwards can be put down to
  // that call.
  bool agent_before = false;
  d.ui([&] { agent_before = d.app().window("agent").has_value(); });
  check("agent_before", agent_before ? "present" : "absent");
  // Both outcomes are posted with a body starting "openChat", so the waits below count finished
  // calls, whether resolved or rejected; the log holds which it was.
  const std::string open_chat =
      "window.__ORVANE_ONBOARDING__.openChat().then((v) => fetch('/report', {method: 'POST', body: 'openChat resolved "
      "' + "
      "JSON.stringify(v)}), (e) => fetch('/report', {method: 'POST', body: 'openChat rejected ' + e}))";
  d.eval("onboarding", open_chat);
  if (!wait_for([] { return log_count("report openChat") == 1; }, 10s)) check("open_chat", "timeout");
  // Ends as the URL, as "no page yet" for a window whose URL cannot be read, or as "none" when no
  // window exists.
  std::string agent_url = "none";
  d.ui([&] {
    if (auto window = d.app().window("agent")) agent_url = window->url().ok() ? window->url().value() : "no page yet";
  });
  check("agent_after", agent_url);
  d.eval("onboarding", open_chat);
  // Waits for two because the first call's line is still in the log.
  if (!wait_for([] { return log_count("report openChat") == 2; }, 10s)) check("open_chat_again", "timeout");
  std::this_thread::sleep_for(500ms);
  check("windows", one_line(shell_output("wmctrl -l")));
  check("icons", icon_sizes(window_id("Set up Orvane")));
  (void)d.app().exit(0);
}

// The switch has no default, which lets compilers warn when an enumerator is added without a text
// here; the final "?" covers a value outside the enumeration.
const char* answer_text(webview::DialogAnswer answer) {
  switch (answer) {
    case webview::DialogAnswer::Ok: return "ok";
    case webview::DialogAnswer::Cancel: return "cancel";
    case webview::DialogAnswer::Yes: return "yes";
    case webview::DialogAnswer::No: return "no";
    case webview::DialogAnswer::Closed: return "closed";
  }
  return "?";
}

// Answers the dialog titled `title` as a user would, once the window manager shows it: each xdotool
// command in turn, with a pause between them.
void answer_later(const std::string& title, std::vector<std::string> steps) {
  // Must be started before the dialog opens, since the caller then blocks until it is answered.
  // Title and steps are held by value because the detached thread can outlive the call that
  // started it.
  std::thread([title, steps = std::move(steps)] {
    wait_for([&] { return shell_output("wmctrl -l").find(title) != std::string::npos; }, 10s);
    // The window is listed slightly before it takes input, so there is a pause before it is
    // activated and the keys are sent.
    std::this_thread::sleep_for(300ms);
    (void)std::system(("wmctrl -a '" + title + "'").c_str());
    for (const auto& step : steps) {
      std::this_thread::sleep_for(400ms);
      (void)std::system(("xdotool " + step).c_str());
    }
  }).detach();
}

// Asks the same question three times with different keys, then from the UI thread, then tries the
// folder picker and the shell's error dialog. Each blocking call is preceded by an answer_later
// that will end it.
void dialogs(Driver& d, const std::string& folder) {
  const webview::AppHandle& app = d.app();
  webview::MessageDialog question{"Allow the test?", "Answer me.", webview::DialogKind::Info,
                                  webview::DialogButtons::YesNo};
  answer_later("Allow the test?", {"key --clearmodifiers alt+y"});
  auto yes = app.ask(question);
  // An error's message is printed in place of an answer, so a dialog that could not be shown is
  // not mistaken for one that was closed.
  check("ask_yes", yes ? answer_text(*yes) : yes.error().message);
  answer_later("Allow the test?", {"key --clearmodifiers alt+n"});
  auto no = app.ask(question);
  check("ask_no", no ? answer_text(*no) : no.error().message);
  answer_later("Allow the test?", {"key --clearmodifiers Escape"});
  auto escaped = app.ask(question);
  check("ask_escape", escaped ? answer_text(*escaped) : escaped.error().message);
  std::string on_ui = "none";
  // No helper thread is started for this one: the call is expected to return an error, as blocking
  // the UI thread would also stop the dialog from being served. "answered" would reveal that it
  // was accepted.
  d.ui([&] {
    auto refused = app.ask(question);
    on_ui = refused ? "answered" : refused.error().message;
  });
  check("ask_on_ui_thread", on_ui);

  // Ctrl+L opens the chooser's path entry, then the folder is typed and entered. "sleep 0.5" runs
  // as an xdotool command; with the 400ms before each step, Alt+S comes at least 1.3s after
  // Return, once the chooser has changed folder.
  answer_later("Choose a folder", {"key --clearmodifiers ctrl+l", "type --delay 20 '" + folder + "/'",
                                   "key --clearmodifiers Return", "sleep 0.5", "key --clearmodifiers alt+s"});
  auto picked = app.pick_folder("Choose a folder");
  // The result has two layers: an error, or an optional path that is empty when the user backed
  // out.
  check("picked", !picked ? picked.error().message : picked->has_value() ? (*picked)->value : "cancelled");
  answer_later("Choose a folder", {"key --clearmodifiers Escape"});
  auto cancelled = app.pick_folder("Choose a folder");
  check("picker_escape", !cancelled               ? cancelled.error().message
                         : cancelled->has_value() ? (*cancelled)->value
                                                  : "cancelled");

  // The shell's own failure dialog: shown without waiting.
  d.ui([&] { desktop::report_view_error(app, BootstrapError::new_(codes::agent_window_failed)); });
  bool shown = wait_for([] { return shell_output("wmctrl -l").find("Orvane") != std::string::npos; }, 10s);
  check("error_dialog", shown ? "shown" : "missing");
  (void)app.exit(0);
}

// Writes, lists and deletes one cookie in the window's real store, using the cookie's own domain
// rather than the URL of the page being shown.
void cookies(Driver& d) {
  auto window = d.app().window("agent");
  if (!window) return check("cookies", "no agent window");
  // With path "/" and the secure flag, the cookie applies to the https URL below although that
  // lies deeper, at /dashboard/agents.
  webview::Cookie cookie{"sb-test-auth-token", "v1", "tovin.orvane.app", "/", std::nullopt, true, true, ""};
  (void)window->set_cookie(cookie);
  // The flags are printed with each cookie so that the output shows whether they survived the trip
  // through the store.
  auto listed = window->cookies("https://tovin.orvane.app/dashboard/agents");
  std::string names;
  if (listed) {
    for (const auto& c : *listed)
      names += c.name + "=" + c.value + (c.secure ? ";secure" : "") + (c.http_only ? ";httponly" : "") + " ";
  }
  check("cookies_after_set", listed ? names : listed.error().message);
  (void)window->delete_cookie(cookie);
  auto after = window->cookies("https://tovin.orvane.app/dashboard/agents");
  // Only the number is printed; 0 means that nothing remains for this URL.
  check("cookies_after_delete", after ? std::to_string(after->size()) : after.error().message);
  std::string on_ui;
  // Repeats the listing from the UI thread and prints the error it meets; "answered" would mean
  // the call was accepted there.
  d.ui([&] {
    auto refused = window->cookies("https://tovin.orvane.app/");
    on_ui = refused ? "answered" : refused.error().message;
  });
  check("cookies_on_ui_thread", on_ui);
}

// Cookie writes, reads and removals still unanswered when the loop ends: the exit starts in the same
// turn of the loop that hands them to the network process.
void cookies_at_exit(Driver& d) {
  if (!wait_for([&] { return d.app().window("agent").has_value(); }, 15s)) return check("window", "none");
  auto window = d.app().window("agent");
  d.ui([&] {
    for (int i = 0; i < 64; ++i) {
      webview::Cookie cookie{"e2e-" + std::to_string(i), "v", "tovin.orvane.app", "/", std::nullopt, true, true, ""};
      (void)window->set_cookie(cookie);
      (void)window->cookies_then("https://tovin.orvane.app/",
                                 [](const webview::Expected<std::vector<webview::Cookie>>&) {});
      (void)window->delete_cookie(cookie);
    }
    (void)d.app().exit(0);
  });
}

// The update check's dialogs, all titled "Orvane Desktop App", as the window manager lists them.
std::size_t update_dialogs() {
  std::size_t count = 0;
  // wmctrl ends each line with the window title, so comparing the end of the line counts by title,
  // and several dialogs with the same title each add one.
  std::istringstream lines(shell_output("wmctrl -l"));
  std::string line;
  while (std::getline(lines, line)) count += line.ends_with(" Orvane Desktop App") ? 1 : 0;
  return count;
}

// Keys go to the focused window, so the dialog is activated first and given 300ms to take the
// focus.
void press_in_update_dialog(const std::string& key) {
  (void)std::system("wmctrl -a 'Orvane Desktop App'");
  std::this_thread::sleep_for(300ms);
  (void)std::system(("xdotool key --clearmodifiers " + key).c_str());
}

void dismiss_update_dialogs() {
  // Waits for the count to reach zero, not merely to drop: if each Escape closes one dialog, three
  // dialogs cost two full waits of 2s and a short third one. Ten rounds bound the loop should a
  // dialog refuse to close.
  for (int i = 0; i < 10 && update_dialogs() > 0; ++i) {
    press_in_update_dialog("Escape");
    wait_for([] { return update_dialogs() == 0; }, 2s);
  }
}

// Sets what the tool will answer to the next update check. The environment must name the file.
void write_update(const std::string& report) { testing::write_text(std::getenv("STANDIN_CLI_UPDATE_FILE"), report); }

void updates(Driver& d) {
  const webview::AppHandle& app = d.app();
  const std::string current = R"({"success":true,"desktop":{"status":"current"}})";
  const std::string version_2 = R"({"success":true,"desktop":{"status":"update-available","targetVersion":"2.0.0"}})";
  const std::string mandatory =
      R"({"success":true,"desktop":{"status":"mandatory","targetVersion":"2.0.1-rc.1+build.5"}})";
  const std::string failed = R"({"success":false,"desktop":{"status":"current"}})";
  // One check, then the number of dialogs it put up (they are handed over, not awaited).
  auto step = [&](const std::string& name, const std::string& report, bool interactive) {
    write_update(report);
    desktop::check_desktop_update(app, interactive);
    std::this_thread::sleep_for(1500ms);
    check(name, std::to_string(update_dialogs()));
    dismiss_update_dialogs();
  };
  // The nine steps are one sequence, not separate cases: they share the running application, and
  // repeating, changing and restoring the version shows how an earlier offer affects a later
  // check. Reordering them changes what the numbers mean.
  step("periodic_new", version_2, false);
  step("periodic_same", version_2, false);
  step("interactive_same", version_2, true);
  step("periodic_other", mandatory, false);
  step("periodic_back", version_2, false);
  step("interactive_none", current, true);
  step("periodic_none", current, false);
  step("interactive_failed", failed, true);
  step("periodic_failed", failed, false);

  // A tray check while a periodic one runs shows nothing at all.
  write_update("sleep 3000\n" + current);
  // The check runs on a thread of its own so that the tray click can be made meanwhile. It borrows
  // app by reference, so it must be joined before this function returns.
  std::thread periodic([&] { desktop::check_desktop_update(app, false); });
  // Long enough for the periodic check to have begun, and short enough to fall before the delayed
  // report ends it.
  std::this_thread::sleep_for(700ms);
  d.ui([&] { desktop::on_tray_menu(app, "check-updates"); });
  periodic.join();
  std::this_thread::sleep_for(1500ms);
  check("tray_during_periodic", std::to_string(update_dialogs()));
  // The steps and the periodic thread ask for ten checks; if each runs the tool once, an eleventh
  // log line comes from the tray click.
  check("tool_calls", std::to_string(log_count("update --check --cli-only --json")));

  // "Open Settings" opens the settings view.
  write_update(R"({"success":true,"desktop":{"status":"update-available","targetVersion":"3.0.0"}})");
  // Uses a version that no earlier step offered, so this dialog does not depend on what was shown
  // before.
  desktop::check_desktop_update(app, true);
  if (!wait_for([] { return update_dialogs() == 1; }, 10s)) check("update_dialog", "missing");
  press_in_update_dialog("Return");
  // The toggle is logged by the onboarding page, which may have to start first, hence the longer
  // timeout.
  bool opened = wait_for([] { return log_count("report toggle sheet-hidden=false") == 1; }, 20s);
  check("open_settings", opened ? "settings shown" : "timeout");
  check("dialogs_after_answer", std::to_string(update_dialogs()));
  (void)app.exit(0);
}

// Finds the tray item through the watcher's log, which is read afresh on each poll.
std::optional<TrayItem> registered_item() {
  std::optional<TrayItem> item;
  wait_for(
      [&] {
        const char* log = std::getenv("E2E_WATCHER_LOG");
        // The watcher may not have created its log yet; returning false keeps the poll going.
        if (log == nullptr || !std::filesystem::exists(log)) return false;
        std::istringstream lines(testing::read_text(log));
        std::string word, sender, path;
        // Reads word by word: "registered :1.7 /Item" gives sender ":1.7" and path "/Item". A line
        // whose path is not written yet is skipped until the next poll, and a later registration
        // replaces an earlier one.
        while (lines >> word) {
          if (word == "registered" && lines >> sender >> path) item = TrayItem{sender, path};
        }
        return item.has_value();
      },
      15s);
  return item;
}

// Works the tray menu over the bus as a desktop panel would, and checks the effect on the windows
// after each choice.
void tray(Driver& d) {
  const webview::AppHandle& app = d.app();
  check("tray_available", app.state<desktop::DesktopState>().tray_available ? "yes" : "no");
  auto item = registered_item();
  if (!item) {
    check("registered", "timeout");
    (void)app.exit(0);
    return;
  }
  // Looks the window up on the UI thread, so each poll that uses it makes one round trip there.
  auto exists = [&](std::string_view label) {
    bool found = false;
    d.ui([&] { found = app.window(label).has_value(); });
    return found;
  };
  check("agent_before", exists("agent") ? "present" : "absent");
  if (!choose(*item, "Open Tovin")) check("choose_open_agent", "failed");
  check("agent_after", wait_for([&] { return exists("agent"); }, 10s) ? "present" : "absent");
  // The escape is the single ellipsis character; three dots would be a different label.
  if (!choose(*item, "Settings & Setup\u2026")) check("choose_settings", "failed");
  check("onboarding_after", wait_for([&] { return exists("onboarding"); }, 20s) ? "present" : "absent");
  // The last window goes away: the framework's exit request without a code is refused.
  d.ui([&] {
    for (const char* label : {"agent", "onboarding"}) {
      if (auto window = app.window(label)) (void)window->destroy();
    }
  });
  std::this_thread::sleep_for(1500ms);
  // Changes only if the event loop still takes and runs the closure, which proves that the
  // application outlived its last window.
  std::string running = "stopped";
  d.ui([&] { running = "running"; });
  check("after_last_window", running);
  // On success there is no explicit exit here: the menu entry itself must end the loop, so the
  // EXIT line reflects the shell's own quit path.
  if (!choose(*item, "Quit Orvane")) {
    check("choose_quit", "failed");
    (void)app.exit(0);
  }
}

// The system URL opener of the session scenario: says what it was given.
class RecordingOpener final : public desktop::UrlOpener {
 public:
  bool open(const std::string& url) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    // Printed with mutex_ held, which fixes the lock order as mutex_ before out_mutex; taking them
    // the other way round elsewhere could deadlock.
    say("OPENED " + url);
    return true;
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    // Empties the list as it returns it, so each check sees just the URLs opened since the last
    // take. count() leaves the list alone and can be polled.
    return std::exchange(opened_, {});
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return opened_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> opened_;
};

// Set in run() for the session and frames scenarios before the application is built; it stays null
// in the others, which must not use it.
std::shared_ptr<RecordingOpener> recording_opener;

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
  // The dash keeps a CHECK value from being blank when there is nothing to list.
  return out.empty() ? "-" : out;
}

std::string visible(const std::string& title) {
  std::string listed = shell_output("wmctrl -l");
  // The space before and the newline after tie the match to the end of a list line, so a window
  // titled "Tovin Help" does not count as "Tovin".
  return listed.find(" " + title + "\n") != std::string::npos ? "shown" : "hidden";
}

// The auth cookies and others of the agent URL in the real store, as name[domain,path,secure].
std::string stored(const webview::Window& window, const std::string& url) {
  auto cookies = window.cookies(url);
  if (!cookies) return "unreadable";
  std::vector<std::string> names;
  for (const auto& c : *cookies) {
    names.push_back(c.name + "=" + c.value + "[" + c.domain + "," + c.path + (c.secure ? ",secure" : "") +
                    (c.http_only ? ",httponly" : "") + "]");
  }
  // Sorted because the output is compared as text and should not depend on the order in which the
  // store lists cookies.
  std::sort(names.begin(), names.end());
  return joined(names);
}

std::string applied(const webview::Window& window, const std::string& url, const std::vector<std::string>& cookies,
                    bool authenticated = true) {
  // Builds a session as if it had been fetched, applies it through the shell's own cookie store
  // and reads the result back, so both the decision and its effect on the store are visible.
  session::DesktopSession session;
  session.authenticated = authenticated;
  if (authenticated) session.user_id = "6a1f2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  session.cookies = cookies;
  desktop::WindowCookieStore store(window);
  Status status = session::apply_session(store, session, url);
  std::this_thread::sleep_for(300ms);
  // The status comes first and is followed by a space, which the 32-cookie check relies on to cut
  // it off; the listing follows even when the session was refused.
  return (status ? std::string("ok ") : std::string(status.error().code()) + " ") + stored(window, url);
}

// The agent window once it shows the agent page, or nothing within 30 s.
std::optional<webview::Window> shown_agent_page(const webview::AppHandle& app, const std::string& agent_url) {
  std::optional<webview::Window> window;
  bool loaded = wait_for(
      [&] {
        // The handle is fetched again on each poll, as the window may appear late. Both the URL
        // and the visible title must match, since a hidden window can already hold the page.
        window = app.window("agent");
        if (!window) return false;
        auto url = window->url();
        return url && *url == agent_url && visible("Tovin") == "shown";
      },
      30s);
  // Needed because the poll may have stored a window that never met the other conditions.
  if (!loaded) return std::nullopt;
  return window;
}

// Takes one signed-in window through a failed fetch, the cookie rules, navigation and finally
// sign-out. The parts share its cookies and page, so their order matters.
void session_scenario(Driver& d) {
  const webview::AppHandle& app = d.app();
  auto agent_url = agent::get_agent_url("stable")->to_string();
  std::optional<webview::Window> window = shown_agent_page(app, agent_url);
  if (!window) return check("loaded", "timeout");
  check("loaded", "yes");
  // The first sync has ended and the page has settled.
  auto& state = app.state<desktop::DesktopState>();
  wait_for([&] { return !state.session_sync_running; }, 10s);
  std::this_thread::sleep_for(1500ms);

  // A fetch that fails while the window holds the known user's cookie: the known session is
  // trusted and a pending reveal shows the window again without asking anything else.
  d.ui([&] { (void)window->hide(); });
  // The window must be seen hidden first; otherwise the later "shown" could be left over from
  // before the sync.
  wait_for([] { return visible("Tovin") == "hidden"; }, 5s);
  ::setenv("STANDIN_CLI_SESSION_FILE", "/nonexistent/session.json", 1);
  // Set before the sync starts, so that this sync finds a reveal waiting.
  state.agent_reveal_pending = true;
  check("trusted_sync_started", desktop::sync_agent_session(app) ? "yes" : "no");
  // Called straight after the first request to show how a second one is treated while a sync is
  // under way.
  check("second_request", desktop::sync_agent_session(app) ? "started" : "refused");
  wait_for([&] { return !state.session_sync_running; }, 20s);
  wait_for([] { return visible("Tovin") == "shown"; }, 5s);
  check("trusted_reveal", visible("Tovin"));
  check("trusted_onboarding", std::to_string(log_count("onboarding --launch-source")));
  ::unsetenv("STANDIN_CLI_SESSION_FILE");

  // The auth cookie rules in the real store.
  const std::string host = *session::host_of(agent_url);
  (void)window->set_cookie({"theme", "dark", host, "/", std::nullopt, false, false, ""});
  (void)window->set_cookie({"sb-p-auth-token.0", "a", host, "/", std::nullopt, true, false, ""});
  (void)window->set_cookie({"sb-p-auth-token.1", "b", host, "/", std::nullopt, true, false, ""});
  std::this_thread::sleep_for(300ms);
  check("before", stored(*window, agent_url));
  std::vector<std::string> many;
  // One above the accepted number: the names run from .0 to .32. Dropping the last leaves .0 to
  // .31, which is 32, so the two checks stand on either side of the limit.
  for (int i = 0; i < 33; ++i) many.push_back("sb-p-auth-token." + std::to_string(i) + "=v" + std::to_string(i));
  check("33_cookies", applied(*window, agent_url, many));
  many.pop_back();
  std::string accepted = applied(*window, agent_url, many);
  std::size_t parts = 0;
  // Counts how many parts were stored; each listed cookie holds the prefix once, in its name.
  for (std::size_t at = accepted.find("sb-p-auth-token."); at != std::string::npos;
       at = accepted.find("sb-p-auth-token.", at + 1)) {
    ++parts;
  }
  // Gives for example "ok 32 replaced theme": the status, the parts stored, whether the earlier
  // login cookie is gone, and whether the unrelated theme cookie survived.
  check("32_cookies", accepted.substr(0, accepted.find(' ')) + " " + std::to_string(parts) +
                          (accepted.find("sb-standin-auth-token") == std::string::npos ? " replaced" : " kept-old") +
                          (accepted.find("theme=dark") != std::string::npos ? " theme" : ""));
  // An expiring cookie is tried first by itself and then next to a live one, to separate a session
  // that holds nothing usable from one that merely drops a cookie.
  check("max_age_0_alone", applied(*window, agent_url, {"sb-p-auth-token=gone; Max-Age=0"}));
  check("max_age_0_beside", applied(*window, agent_url, {"sb-p-auth-token=gone; Max-Age=0", "sb-q-auth-token=kept"}));
  // The cookie asks for a foreign domain and another path; the listing prints both fields, so it
  // shows which values were really stored.
  check("rewritten", applied(*window, agent_url,
                             {"sb-p-auth-token=v; Domain=other.example; Path=/elsewhere; HttpOnly; SameSite=Lax"}));
  check("not_auth", applied(*window, agent_url, {"session=v"}));
  check("empty_session", applied(*window, agent_url, {}, false));

  // Real navigations of the agent page, decided by the window's handlers.
  // An http(s) target of another origin is handed over once its load answers or fails, which
  // takes a name lookup: wait for the hand-off where one is expected, then let the page settle.
  auto navigate = [&](const std::string& name, const std::string& target, bool handed_over = false) {
    recording_opener->take();
    // A JSON string is also a valid JavaScript literal, so dump() both quotes and escapes the
    // target.
    d.eval("agent", "location.href = " + nlohmann::json(target).dump());
    if (handed_over) wait_for([] { return recording_opener->count() > 0; }, 20s);
    std::this_thread::sleep_for(700ms);
    auto now = window->url();
    check("nav_" + name, (now ? *now : std::string("unreadable")) + " opened=" + joined(recording_opener->take()));
    if (now && *now != agent_url) d.eval("agent", "location.href = " + nlohmann::json(agent_url).dump());
    wait_for(
        [&] {
          auto u = window->url();
          return u && *u == agent_url;
        },
        5s);
  };
  const std::string origin = agent::get_agent_url("stable")->origin();
  navigate("same_origin", origin + "/dashboard/agents?tab=2");
  navigate("other_host", "https://elsewhere.example/login", true);
  navigate("custom_scheme", "codex://task/1", true);
  navigate("preview_feedback", "https://" + std::string(desktop::kPreviewToolbarHost) + "/_next-live/feedback/x");
  navigate("about_blank", "about:blank");
  navigate("data", "data:text/html,hi");
  navigate("file", "file:///etc/hostname");
  navigate("placeholder_query", webview::app_local_url("/index.html?x=1"));
  auto windows_before = shell_output("wmctrl -l");
  recording_opener->take();
  // Links that ask for a new window (the page's own window.open needs a user's gesture).
  d.eval("agent",
         "for (const href of ['https://elsewhere.example/new', 'claude://x', '" + origin +
             "/dashboard/agents']) { const a = document.createElement('a'); a.href = href; a.target = '_blank';"
             " document.body.appendChild(a); a.click(); }");
  std::this_thread::sleep_for(1s);
  check("new_windows", joined(recording_opener->take()));
  // Compares the whole list as text, so a changed title would count as a difference as well as a
  // new window.
  check("window_count_same", shell_output("wmctrl -l") == windows_before ? "yes" : "no");
  // A sign-in page of the agent origin becomes the shared sign-in.
  recording_opener->take();
  d.eval("agent", "location.href = " + nlohmann::json(origin + "/fr/login/email?next=1").dump());
  // The count covers the whole run, so this wait expects that no earlier part started onboarding;
  // trusted_onboarding above prints that number.
  wait_for([] { return log_count("onboarding --launch-source") == 1; }, 20s);
  std::this_thread::sleep_for(1s);
  auto now = window->url();
  check("nav_sign_in", (now ? *now : std::string("unreadable")) + " opened=" + joined(recording_opener->take()));
  check("sign_in_agent", visible("Tovin"));
  check("sign_in_onboarding", visible("Set up Orvane"));
  check("sign_in_account", app.state<agent::LocalMachineState>().current_account() ? "present" : "none");
  check("sign_in_cookies", stored(*window, agent_url));
  (void)app.exit(0);
}

// The agent page embeds a frame of a second loopback origin (the hosted site's page adds it on
// load); the frame site's page reports where it runs to its own log.
void frames_scenario(Driver& d) {
  const webview::AppHandle& app = d.app();
  auto agent_url = agent::get_agent_url("stable")->to_string();
  const std::string frame_origin = std::getenv("E2E_FRAME_ORIGIN");
  const std::filesystem::path site_log = std::getenv("E2E_SITE_LOG");
  const std::filesystem::path frame_log = std::getenv("E2E_FRAME_SITE_LOG");
  std::optional<webview::Window> window = shown_agent_page(app, agent_url);
  if (!window) return check("loaded", "timeout");
  auto& state = app.state<desktop::DesktopState>();
  wait_for([&] { return !state.session_sync_running; }, 10s);

  bool framed =
      wait_for([&] { return testing::count_in_file(frame_log, "report frame-page frame /embedded") > 0; }, 20s);
  check("frame_loaded", framed ? "yes" : "timeout");
  // The other frames have run (or, for those sent elsewhere, tried to go there).
  wait_for(
      [&] {
        return testing::count_in_file(frame_log, "report frame-page frame /external") == 2 &&
               testing::count_in_file(site_log, "report about-blank rendered") == 1;
      },
      15s);
  std::this_thread::sleep_for(1500ms);
  check("frame_opened", joined(recording_opener->take()));

  // The top frame navigating to the frame's origin: handed to the opener, and the page stays.
  d.eval("agent", "window.__kept = 'kept'; location.href = " + nlohmann::json(frame_origin + "/top").dump());
  wait_for([] { return recording_opener->count() > 0; }, 15s);
  check("top_opened", joined(recording_opener->take()));
  wait_for(
      [&] {
        auto u = window->url();
        return u && *u == agent_url;
      },
      10s);
  auto now = window->url();
  check("top_url", now ? *now : std::string("unreadable"));
  d.eval("agent", "fetch('/report', { method: 'POST', body: 'still ' + window.__kept })");
  bool kept = wait_for([&] { return testing::count_in_file(site_log, "report still kept") > 0; }, 10s);
  check("page_kept", kept ? "yes" : "no");
  (void)app.exit(0);
}

// The window `label` ("agent" or "onboarding") once its first page has loaded and settled.
std::optional<webview::Window> settled_window(const webview::AppHandle& app, const std::string& label) {
  std::optional<webview::Window> window;
  if (label == "agent") {
    window = shown_agent_page(app, agent::get_agent_url("stable")->to_string());
    auto& state = app.state<desktop::DesktopState>();
    // The first sync has ended and its load of the page has settled.
    wait_for([&] { return !state.session_sync_running; }, 10s);
    std::this_thread::sleep_for(1500ms);
  } else if (wait_for([] { return log_count("report loaded") == 1; }, 20s)) {
    window = app.window(label);
  }
  return window;
}

// A form POST to the window's own origin, which goes on as a POST and reaches /report.
void post_to_own_origin(Driver& d, const std::string& label, const webview::Window& window, const std::string& origin) {
  d.eval(label,
         "{ const f = document.createElement('form'); f.method = 'post'; f.action = '/report';"
         " const i = document.createElement('input'); i.name = 'kept'; i.value = 'post'; f.appendChild(i);"
         " document.body.appendChild(f); f.submit(); }");
  wait_for(
      [&] {
        auto u = window.url();
        return u && *u == origin + "/report";
      },
      10s);
  auto posted = window.url();
  check("same_origin_post",
        (posted ? *posted : std::string("unreadable")) + " opened=" + joined(recording_opener->take()));
}

// The window E2E_WINDOW of a leaving scenario once its page has settled (checked as "loaded"), with
// the origin it started on, the plain-http base E2E_PLAIN and E2E_FOREIGN quoted for a script.
struct LeavingWindow {
  std::string label;
  std::string plain;
  std::string origin;
  std::string to;
  std::optional<webview::Window> window;
};

std::optional<LeavingWindow> leaving_window(Driver& d) {
  LeavingWindow leaving{std::getenv("E2E_WINDOW"), std::getenv("E2E_PLAIN"), "",
                        "'" + std::string(std::getenv("E2E_FOREIGN")) + "'", std::nullopt};
  leaving.window = settled_window(d.app(), leaving.label);
  if (!leaving.window) {
    check("loaded", "timeout");
    return std::nullopt;
  }
  auto start = leaving.window->url();
  if (!start) {
    check("loaded", "unreadable");
    return std::nullopt;
  }
  check("loaded", *start);
  leaving.origin = agent::Url::parse(*start)->origin();
  return leaving;
}

// Top-frame navigations that leave the window's origin, in the window E2E_WINDOW ("agent" or
// "onboarding"): each is handed to the opener and the page stays. E2E_FOREIGN is an https origin of
// another site, E2E_PLAIN the base of a plain-http URL of another host. Last, a form POST to the
// window's own origin, which goes on as a POST.
void leaving_scenario(Driver& d) {
  std::optional<LeavingWindow> leaving = leaving_window(d);
  if (!leaving) return;
  const auto& [label, plain, origin, to, window] = *leaving;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"script", "location.href = " + to + " + '/script';"},
      {"form_post", "const f = document.createElement('form'); f.method = 'post'; f.action = " + to +
                        " + '/form'; const i = document.createElement('input'); i.name = 'secret'; i.value = 'body';"
                        " f.appendChild(i); document.body.appendChild(f); f.submit();"},
      {"link", "const a = document.createElement('a'); a.href = " + to +
                   " + '/link'; document.body.appendChild(a); a.click();"},
      {"redirect", "location.href = '" + origin + "/hop?to=' + encodeURIComponent(" + to +
                       " + '/hop?to=' + encodeURIComponent(" + to + " + '/end'));"},
      {"plain_http", "location.href = '" + plain + "/plain';"},
      {"redirect_plain_http", "location.href = '" + origin + "/hop?to=' + encodeURIComponent('" + plain + "/hop');"},
  };
  for (const auto& [name, script] : cases) {
    recording_opener->take();
    d.eval(label, "{ " + script + " }");
    wait_for([] { return recording_opener->count() > 0; }, 10s);
    std::this_thread::sleep_for(500ms);
    auto now = window->url();
    check("nav_" + name, (now ? *now : std::string("unreadable")) + " opened=" + joined(recording_opener->take()));
  }
  post_to_own_origin(d, label, *window, origin);
  (void)d.app().exit(0);
}

// The leaving scenario's window in a shell whose web processes run without the navigation guard:
// navigations the page makes on its own to another origin (a link it clicks, a form GET, a
// plain-http location change, a redirect) are cancelled and go nowhere, a link the user clicks
// goes to the opener, and the page stays with its state. Last, a form POST to the window's own
// origin, which goes on.
void unguarded_scenario(Driver& d) {
  std::optional<LeavingWindow> leaving = leaving_window(d);
  if (!leaving) return;
  const auto& [label, plain, origin, to, window] = *leaving;
  // Run from a timer of the page, later than the engine carries a script's user activation over.
  auto on_its_own = [](const std::string& script) { return "setTimeout(() => { " + script + " }, 1200);"; };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"link", "const a = document.createElement('a'); a.href = " + to +
                   " + '/link'; document.body.appendChild(a); a.click();"},
      {"form_get", "const f = document.createElement('form'); f.method = 'get'; f.action = " + to +
                       " + '/form'; const i = document.createElement('input'); i.name = 'secret'; i.value = 'query';"
                       " f.appendChild(i); document.body.appendChild(f); f.submit();"},
      {"plain_http", "location.href = '" + plain + "/plain';"},
      {"redirect", "location.href = '" + origin + "/hop?to=' + encodeURIComponent(" + to + " + '/hop');"},
  };
  d.eval(label, "window.__kept = 'kept';");
  for (const auto& [name, script] : cases) {
    recording_opener->take();
    d.eval(label, on_its_own(script));
    std::this_thread::sleep_for(3s);
    auto now = window->url();
    check("nav_" + name, (now ? *now : std::string("unreadable")) + " opened=" + joined(recording_opener->take()));
  }
  // A link the user clicks: the page covered by it, and a click of the pointer in the window.
  d.eval(label, "{ const a = document.createElement('a'); a.href = " + to +
                    " + '/clicked'; a.textContent = 'go'; a.style = 'position:fixed;left:0;top:0;width:100%;"
                    "height:100%;display:block;z-index:99'; document.body.appendChild(a); }");
  std::this_thread::sleep_for(500ms);
  std::string id = window_id(label == "agent" ? "Tovin" : "Set up Orvane");
  (void)std::system(("xdotool mousemove --window " + id + " 200 200 click 1").c_str());
  wait_for([] { return recording_opener->count() > 0; }, 10s);
  std::this_thread::sleep_for(1s);
  auto now = window->url();
  check("nav_clicked", (now ? *now : std::string("unreadable")) + " opened=" + joined(recording_opener->take()));
  d.eval(label, "fetch('/report', { method: 'POST', body: 'still ' + window.__kept })");
  std::this_thread::sleep_for(1s);
  post_to_own_origin(d, label, *window, origin);
  (void)d.app().exit(0);
}

int run(const std::string& scenario, const std::string& artifact) {
  auto home = home_directory();
  if (!home) return 2;
  auto receipt_path = request::expected_receipt_path(*home);
  auto receipt = read_receipt(receipt_path);
  if (!receipt) {
    say(std::string("receipt ") + receipt.error().code());
    return 2;
  }
  desktop::LaunchView view = scenario == "onboarding" ? desktop::LaunchView::Onboarding : desktop::LaunchView::Default;
  if (scenario == "session" || scenario == "frames") view = desktop::LaunchView::Agent;
  if (scenario == "leaving" || scenario == "unguarded") {
    const char* window = std::getenv("E2E_WINDOW");
    view = window != nullptr && std::string(window) == "agent" ? desktop::LaunchView::Agent
                                                               : desktop::LaunchView::Onboarding;
  }
  auto shell = desktop::make_shell(std::move(receipt).value(), receipt_path, view);
  if (!shell) return 2;
  if (scenario == "session" || scenario == "frames" || scenario == "leaving" || scenario == "unguarded") {
    recording_opener = std::make_shared<RecordingOpener>();
    shell->opener = recording_opener;
  }
  webview::Builder builder = desktop::make_builder(*shell);
  builder.command(webview::Command{
      "e2e_report", webview::CommandKind::Sync, {webview::Argument::text("text")}, [](const webview::Invocation& call) {
        std::string text = call.args["text"].get<std::string>();
        say("REPORT " + text);
        reports.add(text);
        call.reply.resolve(nullptr);
      }});
  webview::Context context = desktop::desktop_context();
  context.manifest.permissions.push_back({"allow-e2e-report", webview::PermissionEffect::Allow, "e2e_report"});
  auto built = builder.build(std::move(context));
  if (!built) {
    say("build " + built.error().message);
    return 2;
  }
  if (std::holds_alternative<webview::HandedOver>(*built)) {
    say("handed-over");
    return 2;
  }
  auto& application = std::get<webview::Application>(*built);
  desktop::attach_application(*shell->tools, application.handle());
  desktop::LaunchErrorSlot slot = std::make_shared<Mutex<std::optional<BootstrapError>>>();
  webview::RunHandler shell_handler = desktop::make_run_handler(slot);
  std::thread worker;
  auto handler = [&](const webview::AppHandle& app, const webview::RunEvent& event) {
    shell_handler(app, event);
    if (event.kind != webview::RunEvent::Kind::Ready) return;
    worker = std::thread([app, scenario, artifact] {
      Driver driver(app);
      if (scenario == "placeholder") placeholder(driver);
      if (scenario == "screenshot") screenshot(driver, artifact);
      if (scenario == "onboarding") onboarding(driver);
      if (scenario == "dialogs") dialogs(driver, artifact);
      if (scenario == "updates") updates(driver);
      if (scenario == "tray") tray(driver);
      if (scenario == "session") session_scenario(driver);
      if (scenario == "frames") frames_scenario(driver);
      if (scenario == "leaving") leaving_scenario(driver);
      if (scenario == "unguarded") unguarded_scenario(driver);
      if (scenario == "cookies_at_exit") cookies_at_exit(driver);
    });
  };
  auto outcome = application.run(handler);
  if (outcome.setup_error) say(std::string("SETUP ") + outcome.setup_error->code());
  say("EXIT " + std::to_string(outcome.exit_code));
  if (worker.joinable()) worker.join();
  return 0;
}

}  // namespace orvane::e2e

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  orvane::set_current_thread_name("main");
  // The optional second argument is the screenshot file for one scenario and the folder to pick
  // for dialogs; the others ignore it.
  return orvane::run_main_guarded([&] { return orvane::e2e::run(argv[1], argc > 2 ? argv[2] : ""); });
}
