// The web context shared by every window: its data directories, the app-local scheme that serves
// the embedded assets, and the navigation guard its web processes load.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "base/fs.hpp"
#include "base/home.hpp"
#include "base/remove_tree.hpp"
#include "webview/internal/core.hpp"
#include "webview/internal/handles.hpp"
#include "webview/internal/navigation_guard.hpp"
#include "webview/private_directory.hpp"
#include "webview/url.hpp"

// The guard module's bytes (navigation_guard.cpp, built on its own and embedded by the build).
extern "C" const char orvane_navigation_guard_begin[];
extern "C" const char orvane_navigation_guard_end[];

namespace orvane::webview::detail {

namespace {

// The body is copied into the bytes object, so the caller's string may go away while the engine is
// still reading the stream.
void finish_with(WebKitURISchemeRequest* request, int status, const char* reason, const std::string& mime,
                 const std::string& body) {
  BytesRef bytes(g_bytes_new(body.data(), body.size()));
  ObjectRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  ObjectRef<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Looks up the asset by path alone: a query or fragment plays no part, and escapes reach
// `serve_asset` as written, so "/a%20b.js?v=2" asks for "/a%20b.js".
void serve_app_local(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<Core*>(data);
  auto url = Url::parse(webkit_uri_scheme_request_get_uri(request));
  if (!url || url->host() != "localhost") {
    finish_with(request, 404, "Not Found", "text/plain", "");
    return;
  }
  // The result has three states: nothing means no such asset (404), an error fails the load
  // itself, and a value is served.
  auto asset = serve_asset(core->context.assets, url->path());
  if (!asset) {
    finish_with(request, 404, "Not Found", "text/plain", "");
    return;
  }
  if (!*asset) {
    ErrorPtr failure(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, asset->error().message.c_str()));
    webkit_uri_scheme_request_finish_error(request, failure.get());
    return;
  }
  finish_with(request, 200, "OK", (*asset)->mime, (*asset)->body);
}

// An unset, empty or relative variable falls back to the home directory, so with home "/home/u"
// the data directory becomes "/home/u/.local/share". The result is empty when there is no home
// either.
std::filesystem::path user_dir(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return value;
  auto home = home_directory();
  if (!home) return {};
  return *home / fallback;
}

// The guard module in a new directory only this user can open, in the first base directory that no
// one else can write or swap and from which code can be mapped (private_directory.hpp): the engine's
// web processes load every module of the directory it is pointed at, so the directory holds nothing
// else, and it goes with the application. None when no candidate serves.
std::optional<std::string> write_navigation_guard(const std::vector<std::string>& candidates) {
  std::string_view bytes(orvane_navigation_guard_begin,
                         static_cast<std::size_t>(orvane_navigation_guard_end - orvane_navigation_guard_begin));
  return make_private_directory(candidates, kGuardDirectoryPrefix, true, [&](int dir_fd) {
    return write_new_file_at(dir_fd, kNavigationGuardFile, bytes, 0500);
  });
}

}  // namespace

Core::~Core() {
  release_termination_signals();
  if (!guard_dir.empty()) (void)fs::remove_tree(guard_dir);
}

Done Core::create_web_context() {
  ObjectRef<WebKitWebsiteDataManager> data;
  std::filesystem::path data_home = user_dir("XDG_DATA_HOME", ".local/share");
  std::filesystem::path cache_home = user_dir("XDG_CACHE_HOME", ".cache");
  if (!data_home.empty() && !cache_home.empty()) {
    std::string data_dir = (data_home / context.identifier / "webkit").string();
    std::string cache_dir = (cache_home / context.identifier / "webkit").string();
    data.reset(webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                               cache_dir.c_str(), nullptr));
    std::string cookies = data_dir + "/cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data.get()),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  } else {
    data.reset(webkit_website_data_manager_new_ephemeral());
  }
  // What runs that ended without their clean-up left behind goes first; the directories of running
  // processes stay.
  std::vector<std::string> candidates = base_directory_candidates();
  remove_leftover_directories(candidates);
  // Without a directory that qualifies the engine is pointed at none, and no page has a guard.
  guard_dir = write_navigation_guard(candidates).value_or(std::string());
  web_context = webkit_web_context_new_with_website_data_manager(data.get());
  if (!guard_dir.empty()) webkit_web_context_set_web_extensions_directory(web_context, guard_dir.c_str());
  webkit_web_context_register_uri_scheme(web_context, std::string(kAppLocalScheme).c_str(), serve_app_local, this,
                                         nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_context),
                                                        std::string(kAppLocalScheme).c_str());
  return {};
}

}  // namespace orvane::webview::detail
