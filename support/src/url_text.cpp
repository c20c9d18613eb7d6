/*
 * Drops the userinfo from a URL by cutting everything up to the last '@' between "://" and the
 * first '/', '?' or '#'; input without "://" or without such an '@' comes back unchanged.
 */
#include "support/url_text.hpp"

namespace support {

std::string url_without_userinfo(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t authority = scheme_end + 3;
  const auto authority_end = url.find_first_of("/?#", authority);
  const std::string_view host_part =
      url.substr(authority, authority_end == std::string_view::npos ? url.npos : authority_end - authority);
  const auto at = host_part.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority));
  out += url.substr(authority + at + 1);
  return out;
}

}  // namespace support
