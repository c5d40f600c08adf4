/*
 * Gets a chat session from the companion tool and turns it into the web view's sign-in cookies. A
 * fetch runs the tool with bounded time and output, reads its JSON answer, and accepts it only if
 * the credentials file stayed the same meanwhile. apply_session then checks the cookies and swaps
 * them into a CookieStore, while sign_out_session asks the same tool to end a session for a given
 * credential version. Failures detected here share one error code and differ in their source
 * location.
 */
#include "desktop/session.hpp"

#include <glib.h>
#include <libsoup/soup.h>

#include <chrono>
#include <thread>

#include "agent/config.hpp"
#include "base/capped_reader.hpp"
#include "base/home.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "contracts/json.hpp"

namespace orvane::session {

namespace {

constexpr std::size_t kSessionOutputCap = 64000;
constexpr auto kSessionBudget = std::chrono::seconds(60);
constexpr auto kSessionPoll = std::chrono::milliseconds(50);
constexpr auto kOutputGrace = std::chrono::seconds(1);
// Each attempt may take the 60-second budget plus one second of output grace, so a fetch can block
// for about 3 * 61 = 183 seconds.
constexpr int kFetchAttempts = 3;
// A session with more cookies than this is refused as a whole, not cut short.
constexpr std::size_t kMaxSessionCookies = 32;

// The default argument is evaluated at the call, so the error carries the line that failed and not
// this one.
BootstrapError session_failed(std::source_location location = std::source_location::current()) {
  return BootstrapError::new_(codes::agent_session_failed, location);
}

using text::equals_ignoring_ascii_case;

// Strips only spaces and tabs; the result is a view into the caller's text.
std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The Max-Age attribute of a Set-Cookie text, as RFC 6265 reads it: the last one that is an integer.
std::optional<long long> max_age_attribute(std::string_view text) {
  std::optional<long long> result;
  // Starting at the first semicolon keeps the name=value pair out, so a cookie that is itself
  // called "max-age" is not taken for the attribute.
  std::size_t semicolon = text.find(';');
  while (semicolon != std::string_view::npos) {
    std::size_t next = text.find(';', semicolon + 1);
    std::string_view attribute =
        text.substr(semicolon + 1, next == std::string_view::npos ? std::string_view::npos : next - semicolon - 1);
    semicolon = next;
    std::size_t equals = attribute.find('=');
    if (equals == std::string_view::npos) continue;
    if (!equals_ignoring_ascii_case(trim_ascii(attribute.substr(0, equals)), "max-age")) continue;
    std::string_view value = trim_ascii(attribute.substr(equals + 1));
    bool negative = !value.empty() && value.front() == '-';
    std::string_view digits = negative ? value.substr(1) : value;
    // A value that is not an integer leaves the earlier result standing: "a=b; Max-Age=60;
    // Max-Age=x" gives 60. A lone "-" has no digits and is skipped too.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    // Saturate long digit runs: only the sign and "at most zero" matter here.
    long long number = 0;
    // Growth stops above 17 nines. The largest value still multiplied gives at most 18 nines,
    // which fits a long long, so no digit run can overflow.
    for (char c : digits) number = number > 99999999999999999LL ? number : number * 10 + (c - '0');
    result = negative ? -number : number;
  }
  return result;
}

// The Set-Cookie text with every Domain and Path attribute but the last of its name dropped. The
// last one decides either way; libsoup keeps (and loses) the memory of each value it replaces.
std::string without_replaced_attributes(std::string_view text) {
  // Gives a fixed lower-case name for the two attributes of interest and an empty view for
  // everything else, including an attribute without "=".
  auto name_of = [](std::string_view attribute) -> std::string_view {
    std::size_t equals = attribute.find('=');
    if (equals == std::string_view::npos) return {};
    std::string_view name = attribute.substr(0, equals);
    while (!name.empty() && g_ascii_isspace(name.front())) name.remove_prefix(1);
    while (!name.empty() && g_ascii_isspace(name.back())) name.remove_suffix(1);
    if (equals_ignoring_ascii_case(name, "domain")) return "domain";
    if (equals_ignoring_ascii_case(name, "path")) return "path";
    return {};
  };
  std::vector<std::string_view> parts = orvane::text::split(text, ';');
  // The first part is the cookie's own name and value and is kept as it is, even for a cookie
  // named "path".
  std::string out(parts.front());
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::string_view name = name_of(parts[i]);
    bool replaced = false;
    // Looks ahead for a later attribute of the same name: "n=v; Path=/a; Path=/b" becomes "n=v;
    // Path=/b". An empty name skips the search, so other attributes are all kept, in order.
    for (std::size_t j = i + 1; !name.empty() && j < parts.size() && !replaced; ++j)
      replaced = name_of(parts[j]) == name;
    if (replaced) continue;
    out += ';';
    out.append(parts[i]);
  }
  return out;
}

// Runs the tool with `arguments` as a session command.
Result<std::string> run_tool(const contracts::NativeInstallReceiptV1& receipt, std::vector<std::string> arguments) {
  process::SpawnOptions command;
  command.program = receipt.cli_path;
  command.arguments = std::move(arguments);
  return run_session_command(command);
}

// One run of create-chat-session and the reading of its answer.
Result<DesktopSession> fetch_once(const contracts::NativeInstallReceiptV1& receipt, const std::string& agent_origin,
                                  const std::optional<std::string>& current_user_id) {
  // The server has to be named here because run_session_command removes ORVANE_BASE_URL from the
  // tool's environment.
  std::vector<std::string> arguments = {"installer", "create-chat-session", "--base-url", agent_origin, "--json"};
  if (current_user_id) {
    arguments.push_back("--current-user-id");
    arguments.push_back(*current_user_id);
  }
  ORVANE_ASSIGN_OR_RETURN(auto output, run_tool(receipt, std::move(arguments)));
  auto session = read_desktop_session(output);
  if (!session) return session_failed();
  return std::move(session).value();
}

}  // namespace

contracts::ReadResult<DesktopSession> read_desktop_session(std::string_view bytes) {
  using contracts::json::Record;
  return contracts::json::read_strict<DesktopSession>(bytes, [](const contracts::json::Value& value) {
    Record r(value, {"authenticated", "userId", "unchanged", "authorizationRequired", "cookies"}, "desktop session");
    DesktopSession session;
    session.authenticated = r.boolean("authenticated");
    session.user_id = r.optional_text("userId");
    // These two count as false when the tool leaves them out.
    session.unchanged = r.boolean_or("unchanged", false);
    session.authorization_required = r.boolean_or("authorizationRequired", false);
    session.cookies = r.string_list("cookies");
    return session;
  });
}

// Combines libsoup's parsing with a separate reading of Max-Age. The getters lend pointers into
// the SoupCookie, so everything is copied into `out` before the cookie is freed.
std::optional<ParsedCookie> parse_set_cookie(std::string_view text) {
  // A Set-Cookie text without "=" in its first part, or with an empty name, is no cookie (RFC 6265).
  std::string_view pair = text.substr(0, text.find(';'));
  std::size_t equals = pair.find('=');
  if (equals == std::string_view::npos || trim_ascii(pair.substr(0, equals)).empty()) return std::nullopt;
  std::string header = without_replaced_attributes(text);
  // Without an origin libsoup has no request host to fall back on, so the domain can be empty;
  // session_cookies sets it later.
  SoupCookie* parsed = soup_cookie_parse(header.c_str(), nullptr);
  if (parsed == nullptr) return std::nullopt;
  ParsedCookie out;
  const char* name = soup_cookie_get_name(parsed);
  const char* value = soup_cookie_get_value(parsed);
  const char* domain = soup_cookie_get_domain(parsed);
  const char* path = soup_cookie_get_path(parsed);
  if (name == nullptr || *name == '\0') {
    // The parser made nothing of the name we saw: not a cookie.
    soup_cookie_free(parsed);
    return std::nullopt;
  }
  out.cookie.name = name;
  out.cookie.value = value ? value : "";
  out.cookie.domain = domain ? domain : "";
  out.cookie.path = path ? path : "";
  if (GDateTime* expires = soup_cookie_get_expires(parsed)) out.cookie.expires = g_date_time_to_unix(expires);
  out.cookie.secure = soup_cookie_get_secure(parsed);
  out.cookie.http_only = soup_cookie_get_http_only(parsed);
  switch (soup_cookie_get_same_site_policy(parsed)) {
    case SOUP_SAME_SITE_POLICY_NONE: out.cookie.same_site = "None"; break;
    case SOUP_SAME_SITE_POLICY_LAX: out.cookie.same_site = "Lax"; break;
    case SOUP_SAME_SITE_POLICY_STRICT: out.cookie.same_site = "Strict"; break;
  }
  soup_cookie_free(parsed);
  // Read from the original text, since libsoup folds Max-Age into an expiry time and
  // session_cookies needs the number itself.
  out.max_age = max_age_attribute(text);
  return out;
}

// Runs a prepared command and returns its standard output, but only if it exits with success in
// time. The caller's options are copied, and their output modes are replaced.
Result<std::string> run_session_command(const process::SpawnOptions& prepared) {
  process::SpawnOptions command = prepared;
  command.unset_environment.push_back("ORVANE_TOKEN");
  command.unset_environment.push_back("ORVANE_BASE_URL");
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Null;
  process::Child child;
  // spawn gives back an error, so a true result means that no child was started.
  if (process::Child::spawn(command, child)) return session_failed();
  // Reading starts before the wait: a tool that fills the pipe would otherwise block on writing
  // and use up the whole budget.
  auto reader = process::CappedReader::start(std::move(child.stdout_pipe()), kSessionOutputCap);
  if (!reader) {
    child.kill_and_reap();
    return session_failed();
  }
  bool succeeded = false;
  if (auto status = child.wait_within(kSessionBudget, kSessionPoll)) {
    succeeded = status->success();
  } else {
    child.kill_and_reap();  // out of time, or the exit status could not be asked
  }
  // A process the tool started can hold the pipe open after the tool has ended, so the wait for
  // the end of the output is limited as well.
  auto outcome = reader->wait_for(kOutputGrace);
  // Output that arrived complete is still discarded when the tool failed or had to be killed.
  if (!outcome || !outcome->ok() || !succeeded) return session_failed();
  return std::move(*outcome).value();
}

namespace {

// Asks the tool until its credential version is the same before and after an answer (at most
// kFetchAttempts times); `agent_origin` gives the origin for each attempt.
template <typename OriginOfAttempt>
Result<DesktopSession> fetch_stable_session(const contracts::NativeInstallReceiptV1& receipt,
                                            const OriginOfAttempt& agent_origin,
                                            const std::optional<std::string>& current_user_id) {
  // Only a change of credentials leads to another attempt; an error from the origin or the tool
  // ends the fetch at once.
  for (int attempt = 0; attempt < kFetchAttempts; ++attempt) {
    std::optional<std::string> before = credential_version();
    ORVANE_ASSIGN_OR_RETURN(std::string origin, agent_origin());
    ORVANE_ASSIGN_OR_RETURN(DesktopSession session, fetch_once(receipt, origin, current_user_id));
    std::optional<std::string> after = credential_version();
    // If the file changed during the run, the answer may belong to the old credentials and is
    // dropped. Two empty versions compare equal, so having no readable file counts as stable.
    if (before == after) {
      session.credential_version = after;
      return session;
    }
  }
  return session_failed();
}

}  // namespace

Result<DesktopSession> fetch_current_session(const contracts::NativeInstallReceiptV1& receipt,
                                             const std::optional<std::string>& current_user_id) {
  // The agent URL is derived again for every attempt, as the tool's command line needs it.
  auto origin = [&]() -> Result<std::string> {
    // An error from get_agent_url is passed on as it is, without becoming a session failure.
    ORVANE_ASSIGN_OR_RETURN(auto agent_url, agent::get_agent_url(receipt.channel));
    return agent_url.origin();
  };
  return fetch_stable_session(receipt, origin, current_user_id);
}

Result<DesktopSession> fetch_current_session_at(const contracts::NativeInstallReceiptV1& receipt,
                                                const std::string& agent_origin,
                                                const std::optional<std::string>& current_user_id) {
  return fetch_stable_session(
      receipt, [&] { return Result<std::string>(agent_origin); }, current_user_id);
}

// A zero exit status is not enough: the answer must be a JSON object whose "success" is the
// boolean true.
Status sign_out_session(const contracts::NativeInstallReceiptV1& receipt, const std::string& version) {
  ORVANE_ASSIGN_OR_RETURN(auto output,
                          run_tool(receipt, {"installer", "sign-out-chat", "--credential-version", version, "--json"}));
  auto value = contracts::json::parse(output);
  if (!value) return session_failed();
  const auto& document = value.value();
  if (document.kind != contracts::json::Value::Kind::Object) return session_failed();
  // The last "success" member counts, as a JSON object reader would keep it.
  const contracts::json::Value* success = nullptr;
  for (const auto& [key, member] : document.members) {
    if (key == "success") success = &member;
  }
  if (success == nullptr || success->kind != contracts::json::Value::Kind::Boolean || !success->boolean)
    return session_failed();
  return Status::success();
}

// The version is a hash of the file's bytes, so any rewrite with different content counts as a
// change, even for the same user. An unknown home directory and an unreadable file both give none.
std::optional<std::string> credential_version() {
  auto home = home_directory();
  if (!home) return std::nullopt;
  auto bytes = fs::read_file(*home / ".orvane" / "credentials.json");
  if (!bytes) return std::nullopt;
  return crypto::sha256_hex(*bytes);
}

// Accepts "sb-", a non-empty middle part, "-auth-token" and optionally a dot with digits.
// "sb-ab-auth-token" and "sb-ab-auth-token.0" match; "sb--auth-token", "sb-ab-auth-token." and
// "sb-ab-auth-token-x" do not.
bool is_auth_cookie(std::string_view name) {
  constexpr std::string_view kPrefix = "sb-";
  constexpr std::string_view kMarker = "-auth-token";
  if (!name.starts_with(kPrefix)) return false;
  std::string_view rest = name.substr(kPrefix.size());
  std::size_t at = rest.find(kMarker);
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view suffix = rest.substr(at + kMarker.size());
  if (suffix.empty()) return true;
  if (suffix.size() < 2 || suffix[0] != '.') return false;
  return suffix.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

// Gives the bare host, without scheme or port, as a cookie's domain needs it. The host belongs to
// the GUri and is copied before the unref.
std::optional<std::string> host_of(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return std::nullopt;
  const char* host = g_uri_get_host(uri);
  std::optional<std::string> result;
  if (host != nullptr && *host != '\0') result = host;
  g_uri_unref(uri);
  return result;
}

Result<std::vector<Cookie>> session_cookies(const DesktopSession& session, const std::string& agent_url) {
  std::vector<Cookie> kept;
  // A signed-out session is a success with no cookies, so apply_session then only deletes the old
  // ones.
  if (!session.authenticated) return kept;
  if (!session.user_id || session.user_id->size() != 36 || session.cookies.size() > kMaxSessionCookies)
    return session_failed();
  auto host = host_of(agent_url);
  if (!host) return session_failed();
  for (const std::string& text : session.cookies) {
    auto parsed = parse_set_cookie(text);
    // One text that is no cookie, or a cookie of another name, refuses the whole session instead
    // of being skipped.
    if (!parsed || !is_auth_cookie(parsed->cookie.name)) return session_failed();
    if (parsed->cookie.value.empty()) continue;
    // An empty value or a Max-Age of zero or less asks for deletion, so the cookie is left out
    // without an error; a cookie without Max-Age is kept.
    if (parsed->max_age && *parsed->max_age <= 0) continue;
    Cookie cookie = std::move(parsed->cookie);
    // Replaces whatever domain and path the tool gave, so each cookie applies to the agent's host
    // as a whole and is sent only over secure connections.
    cookie.domain = *host;
    cookie.path = "/";
    cookie.secure = true;
    kept.push_back(std::move(cookie));
  }
  // An authenticated session must leave at least one cookie; accepting none would make
  // apply_session sign the window out.
  if (kept.empty()) return session_failed();
  return kept;
}

// Deletes before it sets, because the new session may use fewer numbered parts: if ".0" to ".2"
// gave way to ".0" and ".1", the old ".2" would stay behind. Cookies with other names are not
// touched.
Status replace_auth_cookies(CookieStore& store, const std::vector<Cookie>& existing, const std::vector<Cookie>& kept) {
  for (const Cookie& cookie : existing) {
    if (!is_auth_cookie(cookie.name)) continue;
    if (!store.delete_cookie(cookie)) return session_failed();
  }
  for (const Cookie& cookie : kept) {
    if (!store.set_cookie(cookie)) return session_failed();
  }
  return Status::success();
}

Status apply_session(CookieStore& store, const DesktopSession& session, const std::string& agent_url) {
  // The new cookies are checked in full before the store is used, so a refused session leaves the
  // current sign-in as it was.
  ORVANE_ASSIGN_OR_RETURN(auto kept, session_cookies(session, agent_url));
  auto existing = store.cookies_for(agent_url);
  if (!existing) return session_failed();
  return replace_auth_cookies(store, *existing, kept);
}

}  // namespace orvane::session
