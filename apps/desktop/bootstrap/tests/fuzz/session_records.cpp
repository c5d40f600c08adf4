// The tool's session and update outputs, and the cookie rules: no crash; white space around a
// record never changes the verdict; every cookie a session names is checked by name.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "desktop/session.hpp"
#include "desktop/updates.hpp"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string padded = "\n " + std::string(text) + " \t";
  switch (data[0] % 3) {
    case 0: {
      auto session = session::read_desktop_session(text);
      if (session.ok() != session::read_desktop_session(padded).ok()) std::abort();
      if (session) {
        for (const auto& cookie : session.value().cookies) {
          if (auto parsed = session::parse_set_cookie(cookie)) (void)session::is_auth_cookie(parsed->cookie.name);
        }
      }
      break;
    }
    case 1: {
      auto update = desktop_updates::parse_update(text);
      if (update.ok() != desktop_updates::parse_update(padded).ok()) std::abort();
      break;
    }
    case 2: {
      bool auth = session::is_auth_cookie(text);
      if (auth && !text.starts_with("sb-")) std::abort();
      if (auto parsed = session::parse_set_cookie(text)) {
        if (parsed->cookie.name.empty()) std::abort();
      }
      break;
    }
  }
  return 0;
}
