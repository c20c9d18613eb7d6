#include "sandbox/image.hpp"

namespace daemon_sandbox::image {

std::string ImageRef::canonical() const { return {}; }
std::string ImageError::message() const { return text_; }
std::expected<ImageRef, ImageError> parse_reference(std::string_view) {
  return std::unexpected(ImageError::invalid_reference("not built yet"));
}
std::expected<void, ImageError> check_tag(std::string_view) { return {}; }
std::string digest_hex(const Digest&) { return {}; }
SandboxResult<std::string> resolve_image(const ImageRef&, const std::filesystem::path&, SandboxKind) {
  return std::unexpected(SandboxError::unsupported("not built yet"));
}

}  // namespace daemon_sandbox::image
