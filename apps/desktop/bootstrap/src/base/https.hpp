#pragma once
// A blocking HTTPS client over libcurl. Server certificates are always verified against the system's
// public authorities, plus the PEM certificates handed in (the build's extra CA, for test builds).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace orvane::https {

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's default
  std::chrono::milliseconds total_timeout{0};    // 0: none
  std::string_view extra_ca_pem;                 // trusted in addition to the system's authorities
  // A body that delivers no byte for this long is abandoned; the connection, the TLS handshake
  // included, is bounded the same way. Header lines are not body data.
  std::chrono::seconds stall_timeout{0};  // 0: none
  long receive_buffer_size = 0;           // bytes per body read; 0: libcurl's default
  // The whole answer head (status line and headers) must have arrived this long after the request
  // began, however slowly it trickles in; else the transfer is abandoned.
  std::chrono::seconds answer_timeout{0};  // 0: none
};

struct Response {
  bool transport_ok = false;  // a response was received
  long status = 0;            // HTTP status when transport_ok
  std::string error;          // transport error text otherwise
};

class Client {
 public:
  // Nothing when the client cannot be built.
  static std::unique_ptr<Client> create(const ClientOptions& options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One POST; the response body is not read.
  Response post(const std::string& url, std::string_view content_type, std::string_view body);

  // One GET; body bytes go to `sink` (returning false aborts the transfer). `on_headers` sees the
  // status and the announced length (-1 when none) before the first body byte.
  Response get(const std::string& url, const std::function<bool(std::string_view)>& sink,
               const std::function<void(long status, long long content_length)>& on_headers = {});

 private:
  Client() = default;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orvane::https
