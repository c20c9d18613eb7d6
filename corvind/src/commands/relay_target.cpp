#include "relay_target.hpp"

#include "corvind/config/config.hpp"
#include "tunnel/relay_url.hpp"

namespace corvind::doctor {

RelayTarget builtin_relay_target() {
  // The same parser as the relay connection, so the host probed is the host
  // that `run` would connect to; the port is always 443. Should a build set an
  // unusable built-in URL, the probe names it whole and reports it unreachable.
  auto url = tunnel::parse_relay_url(kDefaultRelayUrl);
  if (!url) return RelayTarget{std::string(kDefaultRelayUrl), 443};
  return RelayTarget{std::move(url->host), 443};
}

}  // namespace corvind::doctor
