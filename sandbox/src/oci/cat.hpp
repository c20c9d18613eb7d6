// Builds message texts from pieces: strings as they are, integers in decimal.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace daemon_sandbox::oci {

namespace detail {
inline void append_piece(std::string& out, std::string_view s) { out += s; }
inline void append_piece(std::string& out, char c) { out += c; }
template <std::integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>)
void append_piece(std::string& out, T v) {
  out += std::to_string(v);
}
}  // namespace detail

template <class... A>
std::string cat(const A&... pieces) {
  std::string out;
  (detail::append_piece(out, pieces), ...);
  return out;
}

}  // namespace daemon_sandbox::oci
