#pragma once
// The shell's contact with the companion tool's sign-in: the session commands, the chat session
// record, the credential version and the agent window's auth cookies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"
#include "contracts/records.hpp"
#include "webview/cookie.hpp"

namespace orvane::session {

struct DesktopSession {
  bool authenticated = false;
  std::optional<std::string> user_id;
  bool unchanged = false;
  bool authorization_required = false;
  std::vector<std::string> cookies;               // Set-Cookie texts
  std::optional<std::string> credential_version;  // never read from the JSON

  bool operator==(const DesktopSession&) const = default;
  static DesktopSession empty() { return {}; }
};

// The strict reader of the tool's create-chat-session output.
contracts::ReadResult<DesktopSession> read_desktop_session(std::string_view bytes);

// A cookie as the web view's store holds it.
using webview::Cookie;

// The agent window's cookie store, as apply_session sees it.
class CookieStore {
 public:
  virtual ~CookieStore() = default;
  virtual Result<std::vector<Cookie>> cookies_for(const std::string& url) = 0;
  virtual Status delete_cookie(const Cookie& cookie) = 0;
  virtual Status set_cookie(const Cookie& cookie) = 0;
};

// Parses one Set-Cookie text (no percent-decoding). `max_age` is the Max-Age attribute when given.
struct ParsedCookie {
  Cookie cookie;
  std::optional<long long> max_age;
};
std::optional<ParsedCookie> parse_set_cookie(std::string_view text);

// Runs a session command of the tool: its standard output (at most 64,000 bytes) when it exits 0
// within 60 seconds and its output arrives within a second of its end; else "agent-session-failed".
Result<std::string> run_session_command(const process::SpawnOptions& command);

// Fetches the tool's chat session for the agent origin of the receipt's channel, at most three
// attempts while the tool's credentials change under it. The errors of the agent URL pass on.
Result<DesktopSession> fetch_current_session(const contracts::NativeInstallReceiptV1& receipt,
                                             const std::optional<std::string>& current_user_id);

// The same with the agent origin already derived.
Result<DesktopSession> fetch_current_session_at(const contracts::NativeInstallReceiptV1& receipt,
                                                const std::string& agent_origin,
                                                const std::optional<std::string>& current_user_id);

Status sign_out_session(const contracts::NativeInstallReceiptV1& receipt, const std::string& credential_version);

// SHA-256 of `.orvane/credentials.json` under the home directory, or none.
std::optional<std::string> credential_version();

// "sb-", a non-empty text, "-auth-token", optionally "." and decimal digits.
bool is_auth_cookie(std::string_view name);

// Replaces the auth cookies of the agent URL in `store` with the session's.
Status apply_session(CookieStore& store, const DesktopSession& session, const std::string& agent_url);

// The two halves of apply_session, for a store that answers its reads later: the cookies to set
// (the session checked, the cookies parsed and rewritten for the agent host; nothing touched yet),
// and the replacement itself given the store's current cookies of the agent URL.
Result<std::vector<Cookie>> session_cookies(const DesktopSession& session, const std::string& agent_url);
Status replace_auth_cookies(CookieStore& store, const std::vector<Cookie>& existing, const std::vector<Cookie>& kept);

// The host of a URL, or none.
std::optional<std::string> host_of(const std::string& url);

}  // namespace orvane::session
