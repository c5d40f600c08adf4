// The release download against a loopback HTTPS server, and the checks of apply_update before and
// after it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/sha256.hpp"
#include "support/update_fixtures.hpp"
#include "update/apply_update.hpp"

namespace orvane::testing {
namespace {

// Folds a Status into a string, so that tables can list success beside the error codes.
std::string code_of(const Status& status) { return status ? "ok" : status.error().code(); }

// A loopback TLS server for one connection that sends its answer head in pieces, one every
// `interval`, then the body; it stops as soon as the client has gone.
class TricklingServer {
 public:
  // The socket is already listening when the constructor returns, so a client may connect at once:
  // the kernel queues the connection until the thread accepts it.
  TricklingServer(std::vector<std::string> pieces, std::string body, std::chrono::milliseconds interval)
      : pieces_(std::move(pieces)), body_(std::move(body)), interval_(interval) {
    ::signal(SIGPIPE, SIG_IGN);  // a write to the departed client fails instead
    context_ = SSL_CTX_new(TLS_server_method());
    // These OpenSSL calls report success as exactly 1, so the comparison is with 1 and not with
    // zero.
    if (context_ == nullptr ||
        SSL_CTX_use_certificate_chain_file(context_, fixture("tls/test-server.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_, fixture("tls/test-server.key").c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("the trickling server could not load its certificate");
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at zero, which lets the kernel choose a free one, and getsockname reads the
    // choice back for url(). Fixed ports could collide when tests run side by side.
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("the trickling server could not listen");
    }
    port_ = ntohs(address.sin_port);
    // Started last, since serve() uses the context and the listener as soon as it runs.
    thread_ = std::thread([this] { serve(); });
  }
  // finish() joins the thread first. Closing the listener or freeing the context earlier would
  // pull them away from a connection still in progress.
  ~TricklingServer() {
    finish();
    ::close(listener_);
    SSL_CTX_free(context_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/release"; }
  // Once the connection is over: how many pieces of the head went out before the client left (all
  // of them when it stayed).
  std::size_t finish() {
    ::shutdown(listener_, SHUT_RDWR);  // no connection came: accept gives up
    // The join makes the plain counter readable here without a lock. The joinable check allows a
    // second call, which happens when a test calls finish() and the destructor then does so again.
    if (thread_.joinable()) thread_.join();
    return sent_;
  }

 private:
  // Runs on the server's own thread and handles a single connection, so a test needs a new server
  // for each download.
  void serve() {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // A negative descriptor is the way out when finish() shuts the listener down before a client
    // has come.
    if (fd < 0) return;
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, fd);
    // When the handshake fails nothing is sent and sent_ stays at zero, but the connection is
    // still released below.
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buffer[4096];
      // The search covers all that has been received so far, so a blank line split between two
      // reads is still found.
      while (request.find("\r\n\r\n") == std::string::npos) {
        int got = SSL_read(ssl, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      for (const std::string& piece : pieces_) {
        // The poll is both the pause between pieces and the watch on the client. Only the peer's
        // hang-up is asked for, so a result of 0 means that the interval passed with the client
        // still there, and anything else ends the sending.
        pollfd watch{fd, POLLRDHUP, 0};
        if (::poll(&watch, 1, static_cast<int>(interval_.count())) != 0) break;  // the client has gone
        if (SSL_write(ssl, piece.data(), static_cast<int>(piece.size())) <= 0) break;
        // Counted after the write has succeeded, so a piece that failed is not included.
        ++sent_;
      }
      // The body follows only a complete head. A client that left halfway makes the count fall
      // short, and the body is skipped.
      if (sent_ == pieces_.size()) (void)SSL_write(ssl, body_.data(), static_cast<int>(body_.size()));
      SSL_shutdown(ssl);
    }
    // SSL_set_fd leaves ownership of the descriptor with the caller, so freeing the SSL object
    // does not close it and a separate close follows.
    SSL_free(ssl);
    ::close(fd);
  }

  std::vector<std::string> pieces_;
  std::string body_;
  std::chrono::milliseconds interval_;
  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  // Written by the server thread and read by finish() after the join, which is why it needs no
  // atomic type.
  std::size_t sent_ = 0;
  std::thread thread_;
};

// Calls update::download directly with an artifact whose length and digest are taken from body_.
// Tests change what the server answers or where the URL points, then check the code and whether a
// file remains at path_.
class ReleaseDownload : public ::testing::Test {
 protected:
  ReleaseDownload() {
    // The body is 200004 bytes long, enough to need several writes, and its ending differs from
    // the rest, so a lost end would show in the comparison.
    body_ = std::string(200000, 'z') + "tail";
    artifact_.url = server_.origin() + "/release";
    artifact_.byte_length = body_.size();
    artifact_.sha256 = crypto::sha256_hex(body_);
    // apply_update is not involved in these tests, so the fixture makes the staging directory
    // itself.
    stdfs::create_directories(temp_ / "staging");
    path_ = update::download_file_path(temp_.path(), artifact_.sha256);
  }
  // A destructor body runs before the members are destroyed, so a handler still waiting on the
  // flag is let go before server_ is taken down.
  ~ReleaseDownload() override { released_->store(true); }

  std::string fetch(std::chrono::seconds timeout = update::kDownloadTimeout) {
    return code_of(update::download(artifact_, path_, timeout));
  }
  // Answers every request with `respond`.
  void serve(std::function<void(httplib::Response&)> respond) {
    // The callable is captured by value because the handler outlives this call.
    server_.set_response_handler([respond](const RecordedRequest&, httplib::Response& response) { respond(response); });
  }

  TempDir temp_;
  TlsServer server_;
  std::string body_;
  contracts::DesktopArtifactV1 artifact_;
  stdfs::path path_;
  // Shared, so that a handler can hold its own reference to the flag instead of reaching into the
  // fixture from a server thread.
  std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(ReleaseDownload, ACompleteBodyIsLeftOnDisk) {
  serve([this](httplib::Response& r) { r.set_content(body_, "application/octet-stream"); });
  ASSERT_EQ(fetch(), "ok");
  EXPECT_EQ(read_text(path_), body_);
  EXPECT_EQ(path_.filename().string(), artifact_.sha256 + ".download");
  auto requests = server_.requests();
  // One request shows that the download is a single GET, with no probing request before it.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/release");
}

// Separates two kinds of failure: a bad status or a broken transfer gives update-download-failed,
// while an answer that is whole but of the wrong size gives update-download-length-invalid. A file
// may remain only after success.
TEST_F(ReleaseDownload, AnswersThatAreNotTheRelease) {
  struct Case {
    std::string name;
    std::function<void(httplib::Response&)> respond;
    std::string code;
  };
  std::string body = body_;
  // Builds a handler for a body of unknown length, so the client has to judge by the bytes that
  // actually arrive. The bytes are captured by value at both levels, as the inner callback runs
  // after the outer one has returned.
  auto without_length = [](std::string bytes) {
    return [bytes](httplib::Response& r) {
      // Chunked transfer coding: the answer announces no length.
      r.set_chunked_content_provider("application/octet-stream", [bytes](std::size_t offset, httplib::DataSink& sink) {
        // The offset is what has been sent so far. For 200004 bytes this makes twelve pieces of
        // 16384 and a last one of 3396, and the next call finds nothing left and ends the body.
        if (offset < bytes.size()) {
          sink.write(bytes.data() + offset, std::min<std::size_t>(bytes.size() - offset, 16384));
        } else {
          sink.done();
        }
        return true;
      });
    };
  };
  // 204 counts as a successful status but brings no body, so it fails on length and not on status.
  // Where a length is announced, one byte too many is enough to refuse it. Without one, the exact
  // body passes, and a byte more or less does not.
  const Case cases[] = {
      {"404",
       [](httplib::Response& r) {
         r.status = 404;
         r.set_content("not here", "text/plain");
       },
       "update-download-failed"},
      {"304", [](httplib::Response& r) { r.status = 304; }, "update-download-failed"},
      {"500 with the body",
       [body](httplib::Response& r) {
         r.status = 500;
         r.set_content(body, "x/y");
       },
       "update-download-failed"},
      {"204", [](httplib::Response& r) { r.status = 204; }, "update-download-length-invalid"},
      {"a body one byte long", [](httplib::Response& r) { r.set_content("x", "application/octet-stream"); },
       "update-download-length-invalid"},
      {"a content length one byte more",
       [body](httplib::Response& r) { r.set_content(body + "!", "application/octet-stream"); },
       "update-download-length-invalid"},
      {"no content length, exact body", without_length(body), "ok"},
      {"no content length, one byte more", without_length(body + "!"), "update-download-length-invalid"},
      {"no content length, one byte less", without_length(body.substr(1)), "update-download-length-invalid"},
      {"content length announced, body cut short",
       [body](httplib::Response& r) {
         r.set_content_provider(body.size(), "application/octet-stream",
                                [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                  // The first call sends 100002 bytes, half of what was announced.
                                  // The second starts at that offset and gives up, which breaks
                                  // the connection with the other half still owed.
                                  if (offset >= body.size() / 2) return false;  // the server gives up
                                  return sink.write(body.data() + offset, body.size() / 2 - offset);
                                });
       },
       "update-download-failed"},
  };
  for (const Case& c : cases) {
    serve(c.respond);
    EXPECT_EQ(fetch(), c.code) << c.name;
    EXPECT_EQ(stdfs::exists(path_), c.code == "ok") << c.name;
    std::error_code error;
    // Clears the file of a case that succeeded, because a file already at the path would make the
    // next download fail. The error code form does not throw.
    stdfs::remove(path_, error);
  }
}

TEST_F(ReleaseDownload, ALongBodyIsNotReadPastOneExtraByte) {
  auto sent = std::make_shared<std::atomic<std::size_t>>(0);
  // 256 MiB against an expected 200004 bytes, so a client that reads to the end is easily told
  // from one that stops early.
  const std::size_t total = 256u << 20;
  serve([sent, total](httplib::Response& r) {
    r.set_chunked_content_provider("application/octet-stream",
                                   [sent, total](std::size_t offset, httplib::DataSink& sink) {
                                     // One static block serves all calls, so the server does not
                                     // have to hold the whole body in memory.
                                     static const std::string chunk(1 << 16, 'q');
                                     if (offset >= total) {
                                       sink.done();
                                       return true;
                                     }
                                     // The write fails once the client has gone, which ends the
                                     // provider long before the total is reached.
                                     if (!sink.write(chunk.data(), chunk.size())) return false;
                                     *sent += chunk.size();
                                     return true;
                                   });
  });
  EXPECT_EQ(fetch(), "update-download-length-invalid");
  EXPECT_FALSE(stdfs::exists(path_));
  // The server counts bytes it has handed over, and some of these sit in socket buffers without
  // being read. A quarter of the total, 64 MiB, leaves ample room for that.
  EXPECT_LT(sent->load(), total / 4) << "the client kept reading";
}

TEST_F(ReleaseDownload, AStalledBodyEndsTheDownload) {
  auto released = released_;
  std::string body = body_;
  serve([body, released](httplib::Response& r) {
    r.set_content_provider(body.size(), "application/octet-stream",
                           [body, released](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             // The first call delivers half of the body, so the client is well
                             // into the transfer when the silence begins.
                             if (offset == 0) return sink.write(body.data(), body.size() / 2);
                             // The wait is longer than the five seconds allowed below, so a client
                             // that simply waited for the server would fail the test. The limit
                             // also keeps the handler from hanging if the flag is not set.
                             auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                             while (!*released && std::chrono::steady_clock::now() < until) {
                               std::this_thread::sleep_for(std::chrono::milliseconds(20));
                             }
                             return false;
                           });
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch(std::chrono::seconds(1)), "update-download-failed");
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the time limit ended the download and not some immediate error. It
  // lies a little under one second to allow for clock and timer granularity.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_FALSE(stdfs::exists(path_));
}

TEST_F(ReleaseDownload, AServerThatNeverAnswersIsAbandoned) {
  // A listener that never accepts: the connection stays in the handshake.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // With a backlog the kernel completes the TCP connection although nobody accepts it. Connecting
  // therefore succeeds, and the client is left waiting for an answer to its TLS greeting, which a
  // limit on connecting alone would not cover.
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  artifact_.url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/release";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch(std::chrono::seconds(1)), "update-download-failed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ::close(listener);
}

// The gaps of 100 ms and 15 ms are far below the limit of one second, so a limit that restarts
// with every read would not fire. The download has to be bounded as a whole.
TEST_F(ReleaseDownload, AnAnswerHeadThatTricklesInIsAbandoned) {
  // Every header line arrives well within the limit; the whole head takes several times the limit.
  std::vector<std::string> lines = {"HTTP/1.1 200 OK\r\n"};
  // With the status line and the length line this makes 32 lines, or about 3.2 seconds at 100 ms
  // each.
  for (int i = 0; i < 30; ++i) lines.push_back("X-L" + std::to_string(i) + ": x\r\n");
  lines.push_back("Content-Length: " + std::to_string(body_.size()) + "\r\n\r\n");
  std::vector<std::string> bytes;
  for (const std::string& line : lines) {
    // Cuts the same head into strings of one character. Its 333 bytes take about 5 seconds at 15
    // ms each.
    for (char c : line) bytes.emplace_back(1, c);
  }
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::chrono::milliseconds interval;
  };
  const Case cases[] = {{"a header line every 100 ms", lines, std::chrono::milliseconds(100)},
                        {"a byte every 15 ms", bytes, std::chrono::milliseconds(15)}};
  for (const Case& c : cases) {
    // The server takes one connection, so each case gets its own, and its destructor cleans up at
    // the end of the round.
    TricklingServer server(c.pieces, body_, c.interval);
    artifact_.url = server.url();
    EXPECT_EQ(fetch(std::chrono::seconds(1)), "update-download-failed") << c.name;
    // finish() waits for the server thread, so the count is final. Fewer pieces than the head has
    // means that the client hung up while the head was still arriving.
    EXPECT_LT(server.finish(), c.pieces.size()) << c.name << ": the client waited for the whole head";
    EXPECT_FALSE(stdfs::exists(path_)) << c.name;
    EXPECT_TRUE(stdfs::is_empty(temp_ / "staging")) << c.name;
  }
}

TEST_F(ReleaseDownload, TheServerCertificateIsAlwaysVerified) {
  TlsServer untrusted(0, true);
  // The handler would return exactly the expected body, so nothing but the certificate can make
  // this download fail.
  untrusted.set_handler([this](const RecordedRequest&, int& status, std::string& out) {
    status = 200;
    out = body_;
  });
  artifact_.url = untrusted.origin() + "/release";
  EXPECT_EQ(fetch(), "update-download-failed");
  EXPECT_FALSE(stdfs::exists(path_));
  // No request was recorded: the client gave up during the handshake, before it sent anything over
  // HTTP.
  EXPECT_TRUE(untrusted.requests().empty());
}

TEST_F(ReleaseDownload, OnlyHttpsAddressesAreFetched) {
  serve([this](httplib::Response& r) { r.set_content(body_, "application/octet-stream"); });
  // The scheme is compared by exact letters, so capitals are refused as well as plain http, and
  // https:/ lacks the second slash.
  for (std::string url : {"HTTPS://127.0.0.1/release", "https:/", "", "http://127.0.0.1/release"}) {
    artifact_.url = url;
    // Written anew for every address, to show that a refused URL also clears whatever lay at the
    // target path.
    write_text(path_, "left over");
    EXPECT_EQ(fetch(), "update-url-untrusted") << url;
    EXPECT_FALSE(stdfs::exists(path_)) << url;
  }
  // This passes the test of the prefix but names no host, so it fails later and with the code of a
  // failed download.
  artifact_.url = "https://";
  EXPECT_EQ(fetch(), "update-download-failed");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ReleaseDownload, AFileLeftByAnInterruptedRunFailsOnceAndIsRemoved) {
  serve([this](httplib::Response& r) { r.set_content(body_, "application/octet-stream"); });
  // An existing file is neither overwritten nor continued. The first attempt reports it and
  // removes it, which is what lets the second one succeed.
  write_text(path_, "partial");
  EXPECT_EQ(fetch(), "update-stage-failed");
  EXPECT_FALSE(stdfs::exists(path_));
  EXPECT_EQ(fetch(), "ok");
  EXPECT_EQ(read_text(path_), body_);
}

// apply_update: the rules before the download, and verification of what reached the disk.
class ApplyUpdateChecks : public ::testing::Test {
 protected:
  // make_offer takes the directory and the server, so both must stay declared before offer_.
  ApplyUpdateChecks() : offer_(make_offer(temp_, server_)) {}
  std::string apply() { return code_of(update::apply_update(offer_.install.receipt, offer_.manifest, offer_.record)); }
  stdfs::path download_path() const { return update::download_file_path(offer_.install.root, offer_.record.sha256); }

  TempDir temp_;
  TlsServer server_;
  UpdateOffer offer_;
};

// The first table is refused before anything is touched, and the second passes the version rules.
// Since the server answers 404 there, update-download-failed is the sign that the rule let the
// offer through.
TEST_F(ApplyUpdateChecks, VersionsAndTheDowngradeRule) {
  struct Case {
    std::string installed;
    std::string offered;
    std::string cli;
    std::string code;
  };
  // Build metadata takes part in the order, which plain semantic versioning leaves out: going from
  // 1.2.3+7 to 1.2.3 is a step down. Identifiers with letters compare as text, so b10 comes before
  // b2 and counts as older.
  const Case cases[] = {
      {"x.y", "1.1.0", "1.5.0", "receipt-version-invalid"},
      {"1.0.0", "1.1", "1.5.0", "manifest-version-invalid"},
      {"1.0.0", "1.1.0", "latest", "manifest-version-invalid"},
      {"1.2.3", "1.2.2", "1.5.0", "update-downgrade-blocked"},
      {"1.2.3+7", "1.2.3", "1.5.0", "update-downgrade-blocked"},
      {"1.2.3+b2", "1.2.3+b10", "1.5.0", "update-downgrade-blocked"},
      {"1.2.3-rc.2", "1.2.3-rc.1", "1.5.0", "update-downgrade-blocked"},
  };
  for (const Case& c : cases) {
    // Receipt and manifest are copied, so the offer stays intact for the following cases.
    auto receipt = offer_.install.receipt;
    receipt.desktop_version = c.installed;
    auto manifest = offer_.manifest;
    manifest.desktop_version = c.offered;
    manifest.cli_version = c.cli;
    EXPECT_EQ(code_of(update::apply_update(receipt, manifest, offer_.record)), c.code)
        << c.installed << " -> " << c.offered;
  }
  EXPECT_TRUE(server_.requests().empty());
  // Not even the staging directory exists, so the version rules run before the disk or the network
  // is used.
  EXPECT_FALSE(stdfs::exists(offer_.install.root / "staging"));

  // Versions that pass the rule go on to the download (here a 404).
  server_.set_handler([](const RecordedRequest&, int& status, std::string&) { status = 404; });
  // An equal version is no downgrade. A release follows its own candidate, added build metadata
  // ranks higher, and purely numeric metadata compares as numbers, so 10 comes after 9 here,
  // unlike b10 and b2 above.
  const std::pair<const char*, const char*> passing[] = {
      {"1.2.3", "1.2.3"}, {"1.2.3-rc.1", "1.2.3"}, {"1.2.3+9", "1.2.3+10"}, {"1.2.3", "1.2.3+1"}};
  for (const auto& [installed, offered] : passing) {
    auto receipt = offer_.install.receipt;
    receipt.desktop_version = installed;
    auto manifest = offer_.manifest;
    manifest.desktop_version = offered;
    EXPECT_EQ(code_of(update::apply_update(receipt, manifest, offer_.record)), "update-download-failed")
        << installed << " -> " << offered;
  }
}

TEST_F(ApplyUpdateChecks, StagingThatCannotBeMade) {
  // A plain file under the directory's name makes it impossible to create staging, whatever user
  // runs the test.
  write_text(offer_.install.root / "staging", "a file in the way");
  EXPECT_EQ(apply(), "update-stage-failed");
  // Staging is prepared before the download, so this failure costs no request.
  EXPECT_TRUE(server_.requests().empty());
}

// The cases get as far as a finished download and fail in the checks after it. Each must leave
// staging empty, the current link on the old version and the receipt unchanged.
TEST_F(ApplyUpdateChecks, VerificationOfTheDownloadedBytesLeavesNoFileBehind) {
  struct Case {
    std::string name;
    std::function<void(contracts::DesktopArtifactV1&)> edit;
    std::string code;
  };
  // Signs the real artifact file, so the signature fits the bytes and is refused for its kind.
  std::string legacy = minisign_sign(offer_.artifact.file, false);
  const Case cases[] = {
      {"legacy signature", [legacy](contracts::DesktopArtifactV1& a) { a.signature = legacy; },
       "artifact-signature-invalid"},
      {"another key id", [](contracts::DesktopArtifactV1& a) { a.signing_key_id = "x"; },
       "artifact-signing-key-unknown"},
      {"another os signing identity", [](contracts::DesktopArtifactV1& a) { a.os_signing_identity = "Developer ID"; },
       "os-signing-identity-mismatch"},
      {"served bytes differ",
       [this](contracts::DesktopArtifactV1&) {
         std::string other = offer_.artifact.bytes;
         // Flipping one bit keeps the length, so the length check passes and the digest has to
         // catch the change.
         other[other.size() / 2] ^= 1;
         // This handler stays in place for any later download, so the case has to remain the last
         // in the table.
         server_.set_handler([other](const RecordedRequest&, int& status, std::string& out) {
           status = 200;
           out = other;
         });
       },
       "artifact-digest-mismatch"},
  };
  std::string before = read_text(offer_.install.root / "install-receipt.json");
  for (const Case& c : cases) {
    auto artifact = offer_.record;
    c.edit(artifact);
    EXPECT_EQ(code_of(update::apply_update(offer_.install.receipt, offer_.manifest, artifact)), c.code) << c.name;
    EXPECT_FALSE(stdfs::exists(download_path())) << c.name;
    EXPECT_TRUE(stdfs::is_empty(offer_.install.root / "staging")) << c.name;
    EXPECT_EQ(link_text(offer_.install.root / "current"), offer_.install.active.string()) << c.name;
  }
  EXPECT_EQ(read_text(offer_.install.root / "install-receipt.json"), before);
  // One request per case proves that the refusals came after a download and not before it.
  EXPECT_EQ(server_.requests().size(), std::size(cases));
}

}  // namespace
}  // namespace orvane::testing
