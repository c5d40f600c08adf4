#include "entry.hpp"

#include <dlfcn.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "base/fs.hpp"
#include "base/home.hpp"
#include "base/panic.hpp"
#include "base/text.hpp"
#include "core/install_lock.hpp"
#include "core/launch_view.hpp"
#include "core/policy.hpp"
#include "core/receipt.hpp"
#include "core/request.hpp"
#include "core/uninstall.hpp"
#include "reporting/report.hpp"
#include "update/apply_update.hpp"
#include "update/health_check.hpp"

// The desktop side, a shared module embedded in the executable at build time.
extern "C" const char orvane_shell_module_begin[];
extern "C" const char orvane_shell_module_end[];

namespace orvane {

namespace {

using ShellLaunch = void (*)(int view, Status* result);

// Gives the pages of the embedded copy back to the system: once the module is loaded from its memory
// file, nothing reads them again.
void release_embedded_module() {
  auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto begin = (reinterpret_cast<std::uintptr_t>(orvane_shell_module_begin) + page - 1) / page * page;
  auto end = reinterpret_cast<std::uintptr_t>(orvane_shell_module_end) / page * page;
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

// SIGTERM, SIGINT and SIGHUP from the first step of a launch form: held back (blocked) until the
// web-view layer has its handlers, which let them through as exit requests, so that a signal during
// start-up ends the run through its orderly exit instead of its default effect. One that the layer
// never took (the start failed before it, or the arguments went to the running shell) is dropped
// here, as the run is ending anyway. Threads started meanwhile keep them blocked, so they go to
// the UI thread; children get an empty mask from the spawn.
class StartUpSignalsHeld {
 public:
  StartUpSignalsHeld() {
    sigemptyset(&held_);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&held_, signal);
    ::pthread_sigmask(SIG_BLOCK, &held_, &previous_);
  }
  ~StartUpSignalsHeld() {
    const timespec now{};
    while (::sigtimedwait(&held_, nullptr, &now) > 0) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  StartUpSignalsHeld(const StartUpSignalsHeld&) = delete;
  StartUpSignalsHeld& operator=(const StartUpSignalsHeld&) = delete;

 private:
  sigset_t held_;
  sigset_t previous_;
};

// Loads the embedded desktop side from memory and runs the launch view in it. The module's memory
// file stays open for the life of the process, so the stack capture can read its symbol table.
Status launch_shell(desktop::LaunchView view) {
  StartUpSignalsHeld signals;
  std::string_view module(orvane_shell_module_begin,
                          static_cast<std::size_t>(orvane_shell_module_end - orvane_shell_module_begin));
  fs::UniqueFd file(::memfd_create("orvane-desktop-shell", MFD_CLOEXEC));
  if (!file) return BootstrapError::with_source(codes::agent_window_failed, fs::last_error());
  if (auto error = fs::write_all(file.get(), module))
    return BootstrapError::with_source(codes::agent_window_failed, error);
  release_embedded_module();
  std::string path = "/proc/self/fd/" + std::to_string(file.get());
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    return BootstrapError::with_source(codes::agent_window_failed,
                                       Message{reason ? reason : "the desktop side did not load"});
  }
  auto launch = reinterpret_cast<ShellLaunch>(::dlsym(handle, "orvane_desktop_shell_launch"));
  if (launch == nullptr)
    return BootstrapError::with_source(codes::agent_window_failed, Message{"the desktop side has no entry"});
  (void)file.release();
  Status result;
  launch(static_cast<int>(view), &result);
  return result;
}

// The install receipt at `path`, read and validated for this build.
Result<contracts::NativeInstallReceiptV1> validated_receipt(const std::filesystem::path& path,
                                                            const std::filesystem::path& home) {
  ORVANE_ASSIGN_OR_RETURN(auto receipt, read_receipt(path));
  ORVANE_TRY(validate_receipt(receipt, path, home));
  return receipt;
}

Status run_health_check(const std::filesystem::path& home) {
  ORVANE_ASSIGN_OR_RETURN(auto receipt, validated_receipt(request::expected_receipt_path(home), home));
  return update::current_health_check(receipt);
}

// An accepted request with the receipt it names. The request is used up first; a receipt that
// fails afterwards does not give it back. The installation's lock is taken before the receipt is
// read and held until the run ends, so the receipt is the state this run acts on.
struct AcceptedRequest {
  contracts::BootstrapRequestV1 request;
  std::filesystem::path receipt_path;
  fs::UniqueFd lock;
  contracts::NativeInstallReceiptV1 receipt;
};

Result<AcceptedRequest> accept_request(const std::filesystem::path& home, const std::string& request_path,
                                       contracts::BootstrapOperation operation) {
  ORVANE_ASSIGN_OR_RETURN(auto request, request::read_request(request_path, operation, home));
  ORVANE_ASSIGN_OR_RETURN(auto receipt_path, validated_receipt_path(request.receipt_path, home));
  ORVANE_ASSIGN_OR_RETURN(fs::UniqueFd lock, lock_installation(receipt_path));
  ORVANE_ASSIGN_OR_RETURN(auto receipt, validated_receipt(receipt_path, home));
  // Both modes that take a request change the tree under the install root: it must be the
  // installation's own directory, the one that holds the receipt.
  ORVANE_TRY(validate_install_root(receipt, home));
  return AcceptedRequest{std::move(request), std::move(receipt_path), std::move(lock), std::move(receipt)};
}

Status run_uninstall(const std::filesystem::path& home, const std::string& request_path) {
  ORVANE_ASSIGN_OR_RETURN(auto accepted, accept_request(home, request_path, contracts::BootstrapOperation::Uninstall));
  return uninstall::uninstall(accepted.receipt, accepted.receipt_path);
}

// The policy and its signed manifest decide the release.
Status run_apply_update(const std::filesystem::path& home, const std::string& request_path) {
  ORVANE_ASSIGN_OR_RETURN(auto accepted,
                          accept_request(home, request_path, contracts::BootstrapOperation::ApplyUpdate));
  ORVANE_ASSIGN_OR_RETURN(auto resolved,
                          policy::resolve_artifact(home, accepted.request.policy_id, accepted.request.artifact_digest));
  return update::apply_update(accepted.receipt, resolved.first, resolved.second, accepted.lock.get());
}

// A one-shot mode ends with its status and its code line, never by a signal that a failed write
// raises: a write to a closed pipe (standard error among them) fails with EPIPE and one past the
// file-size limit with EFBIG, and the step that made it ends with its own code. Children started
// later get the default dispositions back.
void ignore_write_signals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  ::sigaction(SIGXFSZ, &ignore, nullptr);
}

Status run_command(const std::vector<std::string>& arguments, bool arguments_are_text) {
  ignore_write_signals();
  auto home = home_directory();
  if (!home) return BootstrapError::new_(codes::home_directory_unavailable);
  // An argument that is not text is never taken for another one: the whole line is refused.
  if (!arguments_are_text) return BootstrapError::new_(codes::usage_invalid);
  if (arguments.size() == 1 && arguments[0] == "health-check") return run_health_check(*home);
  if (arguments.size() == 3 && arguments[0] == "uninstall" && arguments[1] == "--request")
    return run_uninstall(*home, arguments[2]);
  if (arguments.size() == 3 && arguments[0] == "apply-update" && arguments[1] == "--request")
    return run_apply_update(*home, arguments[2]);
  return BootstrapError::new_(codes::usage_invalid);
}

int finish(const std::vector<std::string>& arguments, const Status& result) {
  if (result) return 0;
  const BootstrapError& error = result.error();
  reporting::submit(reporting::failure_stage(arguments), error.code(), error.diagnostic());
  std::string line = std::string(error.code()) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace

int run_program(const std::vector<std::string>& arguments, bool arguments_are_text) {
  reporting::install_panic_hook(arguments);
  std::optional<desktop::LaunchView> view = arguments_are_text ? desktop::get_launch_view(arguments) : std::nullopt;
  if (view) return finish(arguments, launch_shell(*view));
  return finish(arguments, run_command(arguments, arguments_are_text));
}

int main_entry(int argc, char** argv) {
  set_current_thread_name("main");
  install_terminate_handler();
  std::vector<std::string> arguments;
  bool arguments_are_text = true;
  for (int i = 1; i < argc; ++i) {
    arguments.emplace_back(argv[i]);
    arguments_are_text = arguments_are_text && text::is_valid_utf8(arguments.back());
  }
  return run_main_guarded([&] { return run_program(arguments, arguments_are_text); });
}

}  // namespace orvane
