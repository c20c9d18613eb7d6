// Image references: the strict parser for the image text of an open request,
// the canonical text of a parsed reference, and its resolution into the text a
// backend receives. No image is downloaded or unpacked here; for the OCI backend
// resolution only checks that the image's root file system is already in the
// store, found by digest alone (a repository or registry name never becomes part
// of a path).
//
// Pure functions (resolve_image asks the file system about one directory); any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "sandbox/sandbox.hpp"

namespace daemon_sandbox::image {

using Digest = std::array<std::uint8_t, 32>;

struct ImageRef {
  std::string registry;                      // host[:port] as written; may be empty
  std::string repository;                    // segments joined by "/"
  std::variant<std::string, Digest> reference;  // tag, or SHA-256 digest

  // "registry/repository:tag" or "registry/repository@sha256:<hex>" (no registry:
  // no leading part).
  std::string canonical() const;
  const std::string* tag() const { return std::get_if<std::string>(&reference); }
  const Digest* digest() const { return std::get_if<Digest>(&reference); }
  bool operator==(const ImageRef&) const = default;
};

class ImageError {
 public:
  enum class Kind : std::uint8_t {
    InvalidReference = 0,
    InvalidDigest = 1,
    Manifest = 2,
    DigestMismatch = 3,
    BlobTooLarge = 4,
    UnsafePath = 5,
    Registry = 6,
    Io = 7,
    Unavailable = 8,
  };
  static ImageError invalid_reference(std::string text) { return {Kind::InvalidReference, std::move(text)}; }
  static ImageError invalid_digest(std::string text) { return {Kind::InvalidDigest, std::move(text)}; }
  static ImageError manifest(std::string text) { return {Kind::Manifest, std::move(text)}; }
  static ImageError digest_mismatch(std::string expected, std::string got) {
    return {Kind::DigestMismatch, std::move(expected), std::move(got)};
  }
  static ImageError blob_too_large(std::uint64_t size) { return {Kind::BlobTooLarge, {}, {}, size}; }
  static ImageError unsafe_path(std::string text) { return {Kind::UnsafePath, std::move(text)}; }
  static ImageError registry(std::string text) { return {Kind::Registry, std::move(text)}; }
  static ImageError io(std::error_code ec) { return {Kind::Io, {}, {}, 0, ec}; }
  static ImageError unavailable(std::string text) { return {Kind::Unavailable, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "invalid image reference: {}", "invalid digest: {}", ...
  std::string message() const;
  bool operator==(const ImageError&) const = default;

 private:
  ImageError(Kind kind, std::string text, std::string text2 = {}, std::uint64_t size = 0,
             std::error_code ec = {})
      : kind_(kind), text_(std::move(text)), text2_(std::move(text2)), size_(size), ec_(ec) {}
  Kind kind_;
  std::string text_;
  std::string text2_;
  std::uint64_t size_;
  std::error_code ec_;
};

// Parses an image text; the first failed check is returned.
std::expected<ImageRef, ImageError> parse_reference(std::string_view text);
// 1 to 128 characters of [A-Za-z0-9_.-], not starting with "." or "-".
std::expected<void, ImageError> check_tag(std::string_view tag);
// 64 lower-case hexadecimal digits.
std::string digest_hex(const Digest& digest);

// The text for WorkspaceSpec's `image` field: the canonical text for the process
// backend; for the OCI backend the store path <store>/rootfs/<digest hex> when
// that directory exists; Unsupported otherwise.
SandboxResult<std::string> resolve_image(const ImageRef& ref, const std::filesystem::path& store,
                                         SandboxKind kind);

}  // namespace daemon_sandbox::image
