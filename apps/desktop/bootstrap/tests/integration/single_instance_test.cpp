// The single-instance claim against a private session bus: a claim that fails takes back what it
// set up on the bus, so the next claim in the same process meets the same failure, not its remains.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/scoped.hpp"
#include "webview/app.hpp"

namespace orvane::webview {
namespace {

// A dbus-daemon of its own for this process, named by DBUS_SESSION_BUS_ADDRESS while it lives.
class PrivateBus {
 public:
  PrivateBus() {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives a test that crashed
      ::dup2(out[1], 1);
      int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, 2);
      ::close(out[0]);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// Owns `name` on a connection of its own that serves nothing: a running instance that never takes
// a launch.
using Connection = Scoped<GDBusConnection, g_object_unref>;
using Reply = Scoped<GVariant, g_variant_unref>;

Connection hold_name_silently(const std::string& address, const std::string& name) {
  Connection peer(
      g_dbus_connection_new_for_address_sync(address.c_str(),
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, nullptr));
  if (!peer) return peer;
  Reply reply(g_dbus_connection_call_sync(
      peer.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  guint32 owner = 0;
  if (reply) g_variant_get(reply.get(), "(u)", &owner);
  if (owner != 1) peer.reset();  // not the primary owner
  return peer;
}

std::string claim_failure(const std::string& identifier) {
  Context context;
  context.product_name = "Single Instance Test";
  context.identifier = identifier;
  Builder builder;
  builder.single_instance([](const AppHandle&, std::vector<std::string>, std::string) {});
  auto built = builder.build(std::move(context));
  if (built) return "(claimed)";
  return built.error().message;
}

// The running instance holds the name but never takes the launch: the claim fails, and a second
// claim must fail the same way rather than on the listener object the first one left registered.
TEST(SingleInstance, AFailedClaimLeavesNothingOnTheBus) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  Connection peer = hold_name_silently(bus.address(), "app.orvane.test.Silent.SingleInstance");
  ASSERT_TRUE(peer);
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string failure = claim_failure("app.orvane.test.Silent");
    EXPECT_EQ(failure.rfind("the running instance did not take the launch: ", 0), 0u)
        << "attempt " << attempt << ": " << failure;
  }
}

}  // namespace
}  // namespace orvane::webview
