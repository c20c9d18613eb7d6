/*
 * Parses image reference text into an ImageRef, rebuilds its canonical text, words ImageError
 * messages and turns a reference into the image text a backend is given. parse_reference works in
 * a fixed order: it splits off and checks a trailing @digest, then a registry prefix, then a tag
 * after the last ':', and only then checks repository, registry and tag in that order. A digest
 * wins over a tag, and a reference with neither gets the tag "latest". resolve_image hands the
 * process backend the canonical text, finds an OCI image only as an unpacked rootfs named by its
 * digest, and reports anything else as Unsupported.
 */
#include "sandbox/image.hpp"

#include <algorithm>
#include <cstdio>

#include "support/hex.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"

namespace daemon_sandbox::image {

namespace {

// Tags are 1 to 128 characters; check_tag rejects longer ones.
constexpr std::size_t kMaxTagLength = 128;
// The only algorithm parse_digest accepts, and the prefix canonical writes before the hex.
constexpr std::string_view kDigestAlgorithm = "sha256";

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_alnum(char c) { return is_lower_or_digit(c) || (c >= 'A' && c <= 'Z'); }
// Repository segments allow only lowercase letters, digits, '.', '_' and '-'; hosts and tags also
// allow uppercase.
bool repository_char(char c) { return is_lower_or_digit(c) || c == '.' || c == '_' || c == '-'; }
bool host_char(char c) { return is_alnum(c) || c == '.' || c == '-'; }
bool tag_char(char c) { return is_alnum(c) || c == '_' || c == '.' || c == '-'; }

// Only lowercase hex counts as valid; uppercase is caught by its own check before this runs.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One byte of the digest text shown as a quoted character: printable ASCII as
// itself, the usual escapes, other bytes as the code point of the same value.
std::string quoted_char(unsigned char b) {
  std::string out = "'";
  switch (b) {
    case '\0': out += "\\0"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    default:
      if (b >= 0x20 && b < 0x7f) {
        out += static_cast<char>(b);
      } else if (b < 0xa1 || b == 0xad) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", b);
        out += buf;
      } else {
        support::append_utf8(out, b);
      }
  }
  return out + "'";
}

// Takes the text after '@', as in "sha256:" followed by exactly 64 lowercase hex digits, and packs
// it into the 32-byte Digest.
std::expected<Digest, ImageError> parse_digest(std::string_view d) {
  auto sep = d.find(':');
  if (sep == std::string_view::npos)
    return std::unexpected(ImageError::invalid_digest("missing algo separator: " + std::string(d)));
  std::string_view algo = d.substr(0, sep), hex = d.substr(sep + 1);
  if (algo != kDigestAlgorithm)
    return std::unexpected(ImageError::invalid_digest("unsupported digest algorithm " + std::string(algo) +
                                                      " (only " + std::string(kDigestAlgorithm) + ")"));
  // The length check comes before the character checks, so "sha256:abc" reports "got 3" and never
  // a bad character.
  if (hex.size() != 64)
    return std::unexpected(ImageError::invalid_digest("expected 64 hex chars, got " + std::to_string(hex.size())));
  if (std::ranges::any_of(hex, [](char c) { return c >= 'A' && c <= 'Z'; }))
    return std::unexpected(ImageError::invalid_digest("digest hex must be lowercase"));
  Digest out{};
  for (std::size_t i = 0; i < hex.size(); ++i) {
    int v = hex_value(hex[i]);
    if (v < 0)
      return std::unexpected(ImageError::invalid_digest("non-hex digest: Invalid character " +
                                                        quoted_char(static_cast<unsigned char>(hex[i])) +
                                                        " at position " + std::to_string(i)));
    // Each pair of hex digits makes one byte, the even index as the high nibble: "ab" at positions
    // 0 and 1 gives out[0] == 0xab.
    out[i / 2] = static_cast<std::uint8_t>(out[i / 2] | (i % 2 == 0 ? v << 4 : v));
  }
  return out;
}

// Splits on '/' and checks every segment: "a//b" fails on the empty middle segment, and "Team/app"
// fails on the uppercase character.
std::expected<void, ImageError> check_repository(std::string_view repo) {
  if (repo.starts_with('/') || repo.ends_with('/'))
    return std::unexpected(
        ImageError::invalid_reference("repository has leading/trailing '/': " + std::string(repo)));
  std::size_t start = 0;
  for (;;) {
    auto end = repo.find('/', start);
    std::string_view seg = repo.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty())
      return std::unexpected(ImageError::invalid_reference("empty path segment in repository: " + std::string(repo)));
    if (!std::ranges::all_of(seg, repository_char))
      return std::unexpected(
          ImageError::invalid_reference("illegal character in repository segment " + std::string(seg)));
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
}

// The host is everything before the first ':'; any port after it must be a non-empty run of
// digits, so "example.com:" fails as an illegal port "".
std::expected<void, ImageError> check_registry(std::string_view registry) {
  auto sep = registry.find(':');
  std::string_view host = registry.substr(0, sep);
  if (host.empty()) return std::unexpected(ImageError::invalid_reference("empty registry host"));
  if (!std::ranges::all_of(host, host_char))
    return std::unexpected(ImageError::invalid_reference("illegal character in registry host " + std::string(host)));
  if (sep != std::string_view::npos) {
    std::string_view port = registry.substr(sep + 1);
    if (port.empty() || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }))
      return std::unexpected(ImageError::invalid_reference("illegal registry port " + std::string(port)));
  }
  return {};
}

}  // namespace

std::string ImageError::message() const {
  switch (kind_) {
    case Kind::InvalidReference: return "invalid image reference: " + text_;
    case Kind::InvalidDigest: return "invalid digest: " + text_;
    case Kind::Manifest: return "malformed manifest: " + text_;
    case Kind::DigestMismatch: return "digest mismatch: expected " + text_ + ", got " + text2_;
    case Kind::BlobTooLarge: return "blob exceeds declared size " + std::to_string(size_) + " bytes";
    case Kind::UnsafePath: return "unsafe tar entry path: " + text_;
    case Kind::Registry: return "registry error: " + text_;
    case Kind::Io: return "io error: " + support::error_code_text(ec_);
    case Kind::Unavailable: return "image acquisition needs a Linux host with the registry-pull feature: " + text_;
  }
  // Reached only by a kind value outside the enum.
  return {};
}

std::string digest_hex(const Digest& digest) { return support::to_hex(digest); }

std::string ImageRef::canonical() const {
  std::string out;
  if (!registry.empty()) out += registry + "/";
  out += repository;
  // Appends rather than ":" + text: GCC 12 at -O3 warns falsely (-Wrestrict) on the latter.
  if (const auto* t = tag()) {
    out += ':';
    out += *t;
  } else {
    out += '@';
    out += kDigestAlgorithm;
    out += ':';
    out += digest_hex(*digest());
  }
  return out;
}

// Example: "v1.2" passes, while ".hidden", "-x" and "a/b" fail.
std::expected<void, ImageError> check_tag(std::string_view tag) {
  if (tag.empty() || tag.size() > kMaxTagLength)
    return std::unexpected(ImageError::invalid_reference("tag length out of range: " + std::string(tag)));
  if (tag.front() == '.' || tag.front() == '-')
    return std::unexpected(ImageError::invalid_reference("tag must not start with '.' or '-': " + std::string(tag)));
  if (!std::ranges::all_of(tag, tag_char))
    return std::unexpected(ImageError::invalid_reference("illegal character in tag " + std::string(tag)));
  return {};
}

std::expected<ImageRef, ImageError> parse_reference(std::string_view text) {
  if (text.empty()) return std::unexpected(ImageError::invalid_reference("empty reference"));

  std::string_view name = text;
  std::optional<Digest> digest;
  // The digest is everything after the first '@' and is checked before the name, so "@bad" reports
  // the digest and not the missing repository.
  if (auto at = text.find('@'); at != std::string_view::npos) {
    name = text.substr(0, at);
    auto d = parse_digest(text.substr(at + 1));
    if (!d) return std::unexpected(d.error());
    digest = *d;
    // Only after the digest itself: a bad digest is reported first.
    if (name.empty()) return std::unexpected(ImageError::invalid_reference("missing repository before @digest"));
  }

  ImageRef ref;
  std::string_view rest = name;
  // The first segment is a registry only if it is "localhost" or holds '.' or ':'; otherwise
  // "library/ubuntu" stays whole as the repository. With slash at 0 no registry is taken, and
  // check_repository later rejects the leading '/'.
  if (auto slash = name.find('/'); slash != std::string_view::npos && slash > 0) {
    std::string_view first = name.substr(0, slash);
    if (first == "localhost" || first.find_first_of(".:") != std::string_view::npos) {
      ref.registry = std::string(first);
      rest = name.substr(slash + 1);
    }
  }

  std::string_view repository = rest;
  std::optional<std::string_view> tag;
  // Example: "localhost:5000/team/app:v1" gives registry "localhost:5000", and its rest
  // "team/app:v1" has its colon at 8, so the repository is "team/app" and the tag "v1".
  if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    if (colon == 0) return std::unexpected(ImageError::invalid_reference("empty repository"));
    auto first_slash = rest.find('/');
    auto last_slash = rest.rfind('/');
    // A ':' with '/' on both sides, as in "a/b:c/d", sits inside the path and is rejected rather
    // than read as a tag.
    if (first_slash < colon && last_slash != std::string_view::npos && last_slash > colon)
      return std::unexpected(
          ImageError::invalid_reference("unexpected ':' in repository path: " + std::string(rest)));
    repository = rest.substr(0, colon);
    tag = rest.substr(colon + 1);
  } else if (rest.empty()) {
    return std::unexpected(ImageError::invalid_reference("empty repository"));
  }

  // The repository is checked before the registry, so when both are bad the repository error is
  // the one reported.
  if (auto ok = check_repository(repository); !ok) return std::unexpected(ok.error());
  if (!ref.registry.empty()) {
    if (auto ok = check_registry(ref.registry); !ok) return std::unexpected(ok.error());
  }
  ref.repository = std::string(repository);

  if (digest) {
    ref.reference = *digest;  // a tag beside a digest is dropped unchecked
  } else if (tag) {
    if (auto ok = check_tag(*tag); !ok) return std::unexpected(ok.error());
    ref.reference = std::string(*tag);
  } else {
    ref.reference = std::string("latest");
  }
  return ref;
}

// Process workloads get the canonical text, which is only carried. OCI needs a digest reference
// whose store/rootfs/<hex> is a directory; an error from that check counts as missing. Any other
// case, MicroVm included, is Unsupported.
SandboxResult<std::string> resolve_image(const ImageRef& ref, const std::filesystem::path& store,
                                         SandboxKind kind) {
  if (kind == SandboxKind::Process) return ref.canonical();
  if (kind == SandboxKind::Oci) {
    if (const auto* d = ref.digest()) {
      // Found by digest alone: no text of the request becomes part of the path.
      auto rootfs = store / "rootfs" / digest_hex(*d);
      std::error_code ec;
      if (std::filesystem::is_directory(rootfs, ec)) return support::utf8_lossy(rootfs.native());
    }
  }
  return std::unexpected(SandboxError::unsupported(
      "registry pull for " + ref.repository +
      " needs a Linux host with the `registry-pull` feature (behavior-tested on Lima, PLAN \u00a78.3)"));
}

}  // namespace daemon_sandbox::image
