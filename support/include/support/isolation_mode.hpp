// IsolationMode: the configured isolation mode of the host. It lives here, low in
// the tree, because the host facts sent at enrollment carry it too.
#pragma once
#include <string_view>

namespace support {

enum class IsolationMode { Userspace = 0, Kernel = 1 };

// "userspace" / "kernel": the form in the configuration file, on the command line
// and in the host facts.
constexpr std::string_view text_name(IsolationMode m) {
  return m == IsolationMode::Kernel ? "kernel" : "userspace";
}
// "Userspace" / "Kernel": the form shown for diagnosis (log fields, status lines).
constexpr std::string_view debug_name(IsolationMode m) {
  return m == IsolationMode::Kernel ? "Kernel" : "Userspace";
}

}  // namespace support
