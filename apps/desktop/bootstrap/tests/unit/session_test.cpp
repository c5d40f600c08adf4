/*
 * Checks the path of a desktop session from JSON text to a cookie store. The tables feed
 * is_auth_cookie, read_desktop_session and parse_set_cookie directly, while the ApplySession tests
 * hand a session and a page URL to apply_session and then inspect what a fake store holds and
 * logged. Together they pin an order: validation and the store query come before the first delete,
 * and the deletes come before the first set. A refused session or a failed query must therefore
 * leave the log empty.
 */
#include "desktop/session.hpp"

#include <gtest/gtest.h>

#include "support/cookie_store.hpp"

namespace orvane::session {
namespace {

// A name matches as "sb-", a non-empty middle, "-auth-token", then either the end or a dot
// followed by digits only; case counts. In "sb-x-auth-token-auth-token" the middle is "x", and the
// leftover "-auth-token" is neither the end nor a dot with digits, so the name is refused.
TEST(AuthCookie, Names) {
  struct Case {
    const char* name;
    bool auth;
  };
  const Case cases[] = {
      {"sb-project-auth-token", true},
      {"sb-project-auth-token.0", true},
      {"sb-project-auth-token.12", true},
      {"sb-a-auth-token", true},
      {"sb-x-auth-token-auth-token", false},  // the first "-auth-token" decides
      {"sb--auth-token", false},
      {"sb-project-auth-token.", false},
      {"sb-project-auth-token.a", false},
      {"sb-project-auth-token.1a", false},
      {"sb-project-auth-token-code-verifier", false},
      {"SB-project-auth-token", false},
      {"sb-project-Auth-Token", false},
      {"project-auth-token", false},
      {"sb-", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_auth_cookie(c.name), c.auth) << c.name;
}

// "authenticated" and "cookies" are required and strictly typed, so the string "true" is not a
// boolean and 1 is not a cookie. "userId" may be absent or null, but "unchanged" may only be
// absent. Unknown keys, repeated keys and text after the object fail the whole read, while
// surrounding blanks do not.
TEST(DesktopSessionReader, Table) {
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {R"({"authenticated":true,"userId":"u","unchanged":false,"authorizationRequired":false,"cookies":["a=b"]})",
       true},
      {R"( {"authenticated":false,"cookies":[]} )", true},
      {R"({"authenticated":false,"userId":null,"cookies":[]})", true},
      {R"({"cookies":[]})", false},
      {R"({"authenticated":false})", false},
      {R"({"authenticated":"true","cookies":[]})", false},
      {R"({"authenticated":false,"cookies":[1]})", false},
      {R"({"authenticated":false,"cookies":[],"extra":1})", false},
      {R"({"authenticated":false,"authenticated":false,"cookies":[]})", false},
      {R"({"authenticated":false,"unchanged":null,"cookies":[]})", false},
      {R"({"authenticated":false,"cookies":[]} x)", false},
      {R"([])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_desktop_session(c.json).ok(), c.ok) << c.json;
  // The reader accepts a signed-in session with a null user; it is apply_session that refuses it,
  // as the no_user case below shows.
  auto session = read_desktop_session(R"({"authenticated":true,"userId":null,"cookies":["x=y"]})");
  ASSERT_TRUE(session.ok());
  EXPECT_FALSE(session.value().user_id.has_value());
  EXPECT_FALSE(session.value().unchanged);
  EXPECT_FALSE(session.value().credential_version.has_value());
}

using FakeStore = testing::FakeCookieStore;

Cookie stored(const std::string& name) {
  return Cookie{name, "v", "agent.test", "/", std::nullopt, true, false, "Lax"};
}

// Builds the smallest session that apply_session accepts, given suitable cookies, so a refusal
// test has to spoil just one thing.
DesktopSession signed_in(std::vector<std::string> cookies) {
  DesktopSession session;
  session.authenticated = true;
  // Exactly 36 characters are required; 35 and 37 are among the refusals below.
  session.user_id = std::string(36, 'u');
  session.cookies = std::move(cookies);
  return session;
}

const std::string kAgentUrl = "https://agent.test/dashboard/agents";

TEST(ApplySession, ReplacesOnlyAuthCookiesWithRewrittenAttributes) {
  FakeStore store;
  store.cookies = {stored("sb-p-auth-token.0"), stored("theme"), stored("sb-p-auth-token.1")};
  // The cookie text asks for another domain and path on purpose. Both must give way to the host of
  // kAgentUrl and "/", while HttpOnly, SameSite and the lifetime are carried over.
  auto status = apply_session(
      store,
      signed_in({"sb-p-auth-token=new; Domain=evil.test; Path=/elsewhere; HttpOnly; SameSite=Strict; Max-Age=3600"}),
      kAgentUrl);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(store.queried_url, kAgentUrl);
  // Both old chunks go before the new cookie is set. Were .0 and .1 left beside the unchunked
  // cookie, the store would hold pieces of two sessions.
  std::vector<std::string> expected_log = {"delete sb-p-auth-token.0", "delete sb-p-auth-token.1",
                                           "set sb-p-auth-token"};
  EXPECT_EQ(store.log, expected_log);
  ASSERT_EQ(store.cookies.size(), 2u);
  EXPECT_EQ(store.cookies[0].name, "theme");
  const Cookie& set = store.cookies[1];
  EXPECT_EQ(set.value, "new");
  EXPECT_EQ(set.domain, "agent.test");
  EXPECT_EQ(set.path, "/");
  // The text has no Secure attribute, so this flag comes from apply_session itself.
  EXPECT_TRUE(set.secure);
  EXPECT_TRUE(set.http_only);
  EXPECT_EQ(set.same_site, "Strict");
  // Max-Age=3600 is relative, so it has to be turned into an expiry time for the store.
  ASSERT_TRUE(set.expires.has_value());
}

// An empty session is a sign-out: it is accepted without cookies, whereas a signed-in session
// without cookies is refused.
TEST(ApplySession, EmptySessionDeletesEveryAuthCookie) {
  FakeStore store;
  store.cookies = {stored("sb-p-auth-token"), stored("sb-p-auth-token.0"), stored("sb-p-auth-token.1"),
                   stored("other")};
  ASSERT_TRUE(apply_session(store, DesktopSession::empty(), kAgentUrl).ok());
  ASSERT_EQ(store.cookies.size(), 1u);
  EXPECT_EQ(store.cookies[0].name, "other");
}

TEST(ApplySession, RefusalsChangeNothing) {
  // One above the limit of 32. The entries all repeat one name, so the limit applies to entries,
  // not to distinct names.
  std::vector<std::string> many(33, "sb-p-auth-token.1=v");
  auto with_user = [](std::string user) {
    DesktopSession s = signed_in({"sb-p-auth-token=v"});
    s.user_id = std::move(user);
    return s;
  };
  DesktopSession no_user = signed_in({"sb-p-auth-token=v"});
  no_user.user_id.reset();
  const DesktopSession cases[] = {
      with_user(std::string(35, 'u')),
      with_user(std::string(37, 'u')),
      no_user,
      signed_in(many),
      signed_in({"sb-p-auth-token=v", "theme=dark"}),
      signed_in({"sb-p-auth-token=v; Max-Age=0"}),
      signed_in({"sb-p-auth-token=v; Max-Age=-5"}),
      signed_in({"sb-p-auth-token="}),
      signed_in({}),
  };
  // A fresh store for each case, holding one auth cookie that a premature delete would remove.
  for (const auto& session : cases) {
    FakeStore store;
    store.cookies = {stored("sb-p-auth-token")};
    EXPECT_FALSE(apply_session(store, session, kAgentUrl).ok());
    EXPECT_TRUE(store.log.empty());
    EXPECT_EQ(store.cookies.size(), 1u);
  }
}

// An expired entry is skipped when a usable one remains, but a session with nothing except expired
// entries is refused, as the Max-Age=0 case above shows.
TEST(ApplySession, LimitsAndSkips) {
  std::vector<std::string> thirty_two;
  for (int i = 0; i < 32; ++i) thirty_two.push_back("sb-p-auth-token." + std::to_string(i) + "=v");
  FakeStore store;
  ASSERT_TRUE(apply_session(store, signed_in(thirty_two), kAgentUrl).ok());
  EXPECT_EQ(store.cookies.size(), 32u);

  FakeStore skipped;
  ASSERT_TRUE(
      apply_session(skipped, signed_in({"sb-p-auth-token.0=v; Max-Age=0", "sb-p-auth-token.1=ok"}), kAgentUrl).ok());
  ASSERT_EQ(skipped.cookies.size(), 1u);
  EXPECT_EQ(skipped.cookies[0].name, "sb-p-auth-token.1");
  EXPECT_EQ(skipped.cookies[0].value, "ok");
}

// A failed query stops the work before any change. A failed delete does not stop the other
// deletes, but it does prevent the set: the log below has both deletes and no "set" entry,
// although a valid new cookie was supplied.
TEST(ApplySession, StoreFailures) {
  FakeStore query;
  query.fail_query = true;
  EXPECT_FALSE(apply_session(query, signed_in({"sb-p-auth-token=v"}), kAgentUrl).ok());
  EXPECT_TRUE(query.log.empty());

  FakeStore partial;
  partial.cookies = {stored("sb-p-auth-token.0"), stored("sb-p-auth-token.1")};
  partial.fail_deletes = 1;
  EXPECT_FALSE(apply_session(partial, signed_in({"sb-p-auth-token=v"}), kAgentUrl).ok());
  std::vector<std::string> expected = {"delete sb-p-auth-token.0", "delete sb-p-auth-token.1"};
  EXPECT_EQ(partial.log, expected);
}

// The value must reach the store byte for byte; decoding "a%20b" to "a b" would change the token.
TEST(SetCookie, ParsedWithoutPercentDecoding) {
  auto parsed = parse_set_cookie("sb-p-auth-token=a%20b; Max-Age=10");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->cookie.value, "a%20b");
  EXPECT_EQ(parsed->max_age, 10);
  EXPECT_FALSE(parse_set_cookie("").has_value());
  EXPECT_FALSE(parse_set_cookie("novalue; Path=/").has_value());
  EXPECT_FALSE(parse_set_cookie("=v").has_value());
  // A text the cookie parser makes no name of (found by fuzzing).
  EXPECT_FALSE(parse_set_cookie("\xef\xbb\xbf\"+h=n\\\"\xef\xbb\xbf\xf7\xa7").has_value());
  // A Max-Age that is not a number drops only that attribute, not the cookie.
  auto no_max_age = parse_set_cookie("a=b; Max-Age=soon");
  ASSERT_TRUE(no_max_age.has_value());
  EXPECT_FALSE(no_max_age->max_age.has_value());
}

// A repeated Domain or Path: the last one decides, and nothing of the earlier ones is kept in memory
// (the cookie parser lost each replaced value; found by fuzzing, shown by the leak check).
TEST(SetCookie, RepeatedDomainAndPathTakeTheLast) {
  struct Case {
    const char* text;
    const char* domain;
    const char* path;
  };
  const Case cases[] = {
      {"a=b; Path=/x; Path=/y", "", "/y"},
      {"a=b; Domain=one.example; domain=two.example", ".two.example", "/"},
      {"a=b; PATH=/x; Domain=one.example; Secure; path=/z; Domain=two.example", ".two.example", "/z"},
      {"a=b;\tPath=/x ;Path=/x", "", "/x"},
  };
  // A missing Domain is reported as an empty string and a missing Path as "/". A given Domain
  // gains a leading dot, so "two.example" reads back as ".two.example". Attribute names match in
  // any case, and blanks or tabs around them are ignored.
  for (const auto& c : cases) {
    auto parsed = parse_set_cookie(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed->cookie.name, "a") << c.text;
    EXPECT_EQ(parsed->cookie.domain, c.domain) << c.text;
    EXPECT_EQ(parsed->cookie.path, c.path) << c.text;
  }
  // Replacing the path must not disturb the attributes before or after it.
  auto secure = parse_set_cookie("a=b; Path=/x; Secure; Path=/y; Max-Age=5");
  ASSERT_TRUE(secure.has_value());
  EXPECT_TRUE(secure->cookie.secure);
  EXPECT_EQ(secure->max_age, 5);
}

}  // namespace
}  // namespace orvane::session
