// URLs as logs and messages show them: without a `user:password@` part, which
// may hold a credential. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace support {

// "https://user:pw@host/x" -> "https://host/x". Text without "://" is returned
// unchanged.
std::string url_without_userinfo(std::string_view url);

}  // namespace support
