// The onboarding sidecar's handoff line: no crash; an accepted handoff names a bootstrap page on the
// loopback origin it names; white space around the line never changes the verdict.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/error.hpp"
#include "desktop/sidecar.hpp"

using namespace orvane;

namespace {

bool is_loopback_url(const agent::Url& url) {
  return url.scheme() == "http" && url.host() == "127.0.0.1" && url.port().has_value() &&
         url.to_string().starts_with("http://127.0.0.1:");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto accepted = desktop::accept_handoff(text);
    auto padded = desktop::accept_handoff(" \t" + std::string(text) + "\r\n");
    if (accepted.ok() != padded.ok()) std::abort();
    // Padding must not change the reason for a refusal either. The codes are compared as string
    // views, so by content and not by address. The check above has already shown that both results
    // are refusals.
    if (!accepted && std::string_view(accepted.error().code()) != padded.error().code()) std::abort();
    if (accepted) {
      const auto& handoff = accepted.value();
      if (!desktop::is_loopback_origin(handoff.origin)) std::abort();
      if (!is_loopback_url(handoff.bootstrap_url) || handoff.bootstrap_url.origin() != handoff.origin) std::abort();
      if (!handoff.bootstrap_url.path().starts_with("/bootstrap/")) std::abort();
      auto again = agent::Url::parse(handoff.bootstrap_url.to_string());
      if (!again || !(*again == handoff.bootstrap_url)) std::abort();
    }
  } else if (desktop::is_loopback_origin(text)) {
    auto url = agent::Url::parse(text);
    if (!url || !is_loopback_url(*url) || url->path() != "/" || url->query() || url->fragment()) std::abort();
    if (!desktop::is_loopback_origin(url->to_string())) std::abort();
  }
  return 0;
}
