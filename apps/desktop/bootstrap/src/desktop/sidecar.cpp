/*
 * Starts the companion tool as a child process, takes one line of JSON from its standard output as
 * proof that setup is ready, and later notices when that child has ended. start_onboarding_sidecar
 * runs the steps in order: spawn, bounded read, UTF-8 check, accept_handoff; a refusal on the way
 * kills the child. Afterwards the child is watched through the locked slot in DesktopState:
 * check_onboarding_sidecar polls it and posts watch_stopped_setup to the UI thread, where
 * close_stopped_setup empties the slot and destroys the window.
 */
#include "desktop/sidecar.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "agent/config.hpp"
#include "base/text.hpp"
#include "contracts/json.hpp"
#include "reporting/report.hpp"

namespace orvane::desktop {

namespace json = contracts::json;

namespace {

// The last value of `key` in an object (later members win, as in a plain JSON map).
const json::Value* last_member(const json::Value& object, std::string_view key) {
  const json::Value* found = nullptr;
  for (const auto& [name, value] : object.members) {
    if (name == key) found = &value;
  }
  return found;
}

// The single value of `key`; none when it is missing or repeated.
const json::Value* only_member(const json::Value& object, std::string_view key, bool& repeated) {
  const json::Value* found = nullptr;
  for (const auto& [name, value] : object.members) {
    if (name != key) continue;
    if (found != nullptr) repeated = true;
    found = &value;
  }
  return found;
}

// Looks at three keys and ignores the rest, so
// {"schemaVersion":1,"mode":"interactive","success":false} is recognised although read_handoff
// would reject it for its missing origin and bootstrapUrl.
bool said_it_did_not_start(const json::Value& value) {
  if (value.kind != json::Value::Kind::Object) return false;
  const json::Value* version = last_member(value, "schemaVersion");
  const json::Value* mode = last_member(value, "mode");
  const json::Value* success = last_member(value, "success");
  return version != nullptr && version->kind == json::Value::Kind::Unsigned && version->unsigned_value == 1 &&
         mode != nullptr && mode->kind == json::Value::Kind::String && mode->text == "interactive" &&
         success != nullptr && success->kind == json::Value::Kind::Boolean && !success->boolean;
}

struct Handoff {
  std::uint64_t schema_version = 0;
  std::string mode;
  bool success = false;
  std::string origin;
  std::string bootstrap_url;
};

// The record's five keys, each once and of its type; other keys are ignored.
std::optional<Handoff> read_handoff(const json::Value& value) {
  if (value.kind != json::Value::Kind::Object) return std::nullopt;
  // One flag is shared by the five lookups, so a repeat of any of these keys rejects the whole
  // record.
  bool repeated = false;
  const json::Value* version = only_member(value, "schemaVersion", repeated);
  const json::Value* mode = only_member(value, "mode", repeated);
  const json::Value* success = only_member(value, "success", repeated);
  const json::Value* origin = only_member(value, "origin", repeated);
  const json::Value* bootstrap = only_member(value, "bootstrapUrl", repeated);
  if (repeated || version == nullptr || mode == nullptr || success == nullptr || origin == nullptr ||
      bootstrap == nullptr) {
    return std::nullopt;
  }
  // This checks type and range, not meaning: version 2 passes here and is turned down by
  // accept_handoff, while 256 already fails.
  if (version->kind != json::Value::Kind::Unsigned || version->unsigned_value > 255 ||
      mode->kind != json::Value::Kind::String || success->kind != json::Value::Kind::Boolean ||
      origin->kind != json::Value::Kind::String || bootstrap->kind != json::Value::Kind::String) {
    return std::nullopt;
  }
  return Handoff{version->unsigned_value, mode->text, success->boolean, origin->text, bootstrap->text};
}

// Reads the first line of the sidecar's output within the bounds; the bytes after a newline are
// dropped.
Status read_first_line(int fd, std::string& line) {
  // The deadline is fixed once and the remaining time is worked out again on each turn, so
  // interrupted calls or output that arrives in small pieces cannot stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + kHandoffWait;
  char buffer[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return BootstrapError::with_source(
          codes::onboarding_handoff_failed,
          Message{"no handoff line within " + std::to_string(kHandoffWait.count()) + " seconds"});
    }
    pollfd waiting{fd, POLLIN, 0};
    int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return BootstrapError::with_source(codes::onboarding_handoff_failed, fs::last_error());
    }
    // A timed-out poll goes back to the top, where the spent deadline produces the error.
    if (ready == 0) continue;
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return BootstrapError::with_source(codes::onboarding_handoff_failed, fs::last_error());
    }
    // End of output counts as a finished read even without a newline; whether the text so far,
    // possibly empty, is a handoff is left to accept_handoff.
    if (got == 0) return {};
    std::string_view chunk(buffer, static_cast<std::size_t>(got));
    std::size_t newline = chunk.find('\n');
    // The newline is kept and counts towards the limit: for the chunk "{}\nabc" it is found at
    // index 2, so 3 bytes are added and "abc" is dropped.
    line.append(chunk.substr(0, newline == std::string_view::npos ? chunk.size() : newline + 1));
    // Tested before the newline is honoured, so a complete line that is too long fails as well;
    // 65536 bytes pass and 65537 do not.
    if (line.size() > kHandoffMaxBytes) {
      return BootstrapError::with_source(
          codes::onboarding_handoff_failed,
          Message{"the handoff line is longer than " + std::to_string(kHandoffMaxBytes) + " bytes"});
    }
    if (newline != std::string_view::npos) return {};
  }
}

}  // namespace

bool is_loopback_origin(std::string_view text) {
  auto url = agent::Url::parse(text);
  return url && url->scheme() == "http" && url->host() == "127.0.0.1" && url->port().has_value() &&
         url->path() == "/" && !url->query() && !url->fragment();
}

Result<AcceptedHandoff> accept_handoff(std::string_view line) {
  auto value = json::parse(text::trim_unicode_whitespace(line));
  if (!value) return BootstrapError::new_(codes::onboarding_handoff_invalid);
  // Asked before the strict reading, because a sidecar reporting its own failure may leave out the
  // URLs and would otherwise be called invalid.
  if (said_it_did_not_start(value.value())) return BootstrapError::new_(codes::onboarding_sidecar_failed);
  auto handoff = read_handoff(value.value());
  if (!handoff) return BootstrapError::new_(codes::onboarding_handoff_invalid);
  auto bootstrap = agent::Url::parse(handoff->bootstrap_url);
  if (!bootstrap) return BootstrapError::new_(codes::onboarding_handoff_invalid);
  if (handoff->schema_version != 1 || handoff->mode != "interactive" || !handoff->success ||
      !is_loopback_origin(handoff->origin) || bootstrap->origin() != handoff->origin ||
      !bootstrap->path().starts_with("/bootstrap/")) {
    return BootstrapError::new_(codes::onboarding_handoff_invalid);
  }
  return AcceptedHandoff{std::move(*bootstrap), handoff->origin};
}

process::SpawnOptions sidecar_command(const contracts::NativeInstallReceiptV1& receipt,
                                      const std::string& agent_origin) {
  process::SpawnOptions options;
  options.program = receipt.cli_path;
  options.arguments = {"onboarding", "--launch-source", "desktop", "--base-url", agent_origin, "--no-open", "--json"};
  if (receipt.onboarding_session_id) {
    options.arguments.push_back("--onboarding-session-id");
    options.arguments.push_back(*receipt.onboarding_session_id);
  }
  // The child does not inherit these two variables; its base URL comes from the --base-url
  // argument above.
  options.unset_environment = {"ORVANE_TOKEN", "ORVANE_BASE_URL"};
  options.set_environment = {{"ORVANE_DESKTOP_VERSION", receipt.desktop_version},
                             {"ORVANE_DESKTOP_CHANNEL", receipt.channel}};
  options.stdin_mode = process::Stdio::Inherit;
  options.stdout_mode = process::Stdio::Pipe;
  options.stderr_mode = process::Stdio::Null;
  return options;
}

Result<OnboardingSidecar> start_onboarding_sidecar(const contracts::NativeInstallReceiptV1& receipt) {
  ORVANE_ASSIGN_OR_RETURN(auto agent_url, agent::get_agent_url(receipt.channel));
  process::Child child;
  if (auto error = process::Child::spawn(sidecar_command(receipt, agent_url.origin()), child)) {
    return BootstrapError::with_source(codes::onboarding_launch_failed, error);
  }
  // Errors after the spawn go through here, so no child is left running without an owner. It
  // refers to the local child and must not be used once that is moved into the result.
  auto refuse = [&](BootstrapError error) -> Result<OnboardingSidecar> {
    child.kill_and_reap();
    return error;
  };
  fs::UniqueFd output = std::move(child.stdout_pipe());
  if (!output) return refuse(BootstrapError::new_(codes::onboarding_handoff_failed));
  std::string line;
  Status read = read_first_line(output.get(), line);
  // Closed on success and failure alike; nothing reads the sidecar's output after its first line.
  output.reset();
  if (!read) return refuse(std::move(read).error());
  if (!text::is_valid_utf8(line)) {
    return refuse(
        BootstrapError::with_source(codes::onboarding_handoff_failed, Message{"stream did not contain valid UTF-8"}));
  }
  auto accepted = accept_handoff(line);
  if (!accepted) return refuse(std::move(accepted).error());
  return OnboardingSidecar{std::move(accepted->bootstrap_url), std::move(accepted->origin), std::move(child)};
}

Status close_stopped_setup(const webview::AppHandle& app) {
  auto& state = app.state<DesktopState>();
  std::optional<process::ExitStatus> status;
  {
    auto slot = state.onboarding_sidecar.lock();
    if (!slot->has_value()) return {};
    auto polled = (*slot)->poll();
    // A failed poll leaves the child in the slot, so a later check can try again.
    if (!polled) return BootstrapError::with_source(codes::onboarding_sidecar_monitor_failed, polled.error());
    status = *polled;
    // No status means the child is still running, so slot and window stay as they are.
    if (!status) return {};
    // Emptied before the window is destroyed, so the end of one sidecar is handled once; later
    // calls find no child and return success.
    slot->reset();
  }
  if (auto window = app.window("onboarding")) {
    if (auto destroyed = window->destroy(); !destroyed) {
      return BootstrapError::with_source(codes::onboarding_window_failed, destroyed.error());
    }
  }
  // Exit code 0 ends setup quietly, while code 1 gives the error that makes watch_stopped_setup
  // show its dialog.
  if (status->success()) return {};
  return BootstrapError::new_(codes::onboarding_sidecar_failed);
}

void check_onboarding_sidecar(const webview::AppHandle& app) {
  bool ended = false;
  {
    auto slot = app.state<DesktopState>().onboarding_sidecar.lock();
    if (!slot->has_value()) return;
    auto polled = (*slot)->poll();
    // The slot is left filled here because the window belongs to the UI thread's task, which polls
    // again and clears both. If several tasks are posted, those that find the slot empty do
    // nothing.
    ended = !polled || polled->has_value();
  }
  if (ended) (void)app.post_to_ui([app] { watch_stopped_setup(app); });
}

void watch_stopped_setup(const webview::AppHandle& app) {
  Status closed = close_stopped_setup(app);
  // Success covers three cases that need no notice: no sidecar, one still running, and one that
  // ended well.
  if (closed) return;
  const BootstrapError& error = closed.error();
  reporting::submit(reporting::failure_stage({"launch-onboarding"}), error.code(), error.diagnostic());
  (void)app.show_message(webview::MessageDialog{"Orvane", "Setup stopped. Open Settings & Setup to try again.",
                                                webview::DialogKind::Info, webview::DialogButtons::Ok});
}

}  // namespace orvane::desktop
