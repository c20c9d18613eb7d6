#include "relay_target.hpp"

#include "corvind/config.hpp"

namespace corvind::doctor {

RelayTarget builtin_relay_target() {
  // The built-in URL is ours and of a fixed shape: "wss://" and a host name,
  // with no user part, port or path.
  std::string_view url = kDefaultRelayUrl;
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos)
    url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (const auto colon = url.rfind(':');
      colon != std::string_view::npos && url.find(']') == std::string_view::npos)
    url = url.substr(0, colon);
  return RelayTarget{std::string(url), 443};
}

}  // namespace corvind::doctor
