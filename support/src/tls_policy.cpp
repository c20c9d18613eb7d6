#include "support/tls_policy.hpp"

namespace support {
namespace detail {
// Generated from roots/roots.pem at build time (cmake/embed_roots.cmake).
extern const std::string_view kBuiltinRootsPem;
extern const std::size_t kBuiltinRootsCount;
}  // namespace detail

std::string_view builtin_root_certificates() { return detail::kBuiltinRootsPem; }
std::size_t builtin_root_certificate_count() { return detail::kBuiltinRootsCount; }

}  // namespace support
