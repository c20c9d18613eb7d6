// The key file: reading it (mode checked first, the text wiped on every path),
// parsing its PEM and PKCS#8 layers into a key, encoding a key back into the
// file text, and writing it in place with mode 0600.
#include "enroll/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "der.hpp"
#include "pem.hpp"
#include "support/fd.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"

namespace enroll {
namespace {

using support::SecretBytes;
using Bytes = std::span<const std::uint8_t>;
using detail::encoding_asn1;
using detail::pem_error;

constexpr std::string_view kPemLabel = "PRIVATE KEY";
// A key file is 168 bytes; anything this large is not one, and reading it whole
// would only risk exhausting memory.
constexpr std::size_t kMaxKeyFileSize = 1 << 20;

IdentityError io_error(const std::error_code& ec) {
  if (ec == support::FileErrc::not_regular_file) return IdentityError::io_text("key file is not a regular file");
  if (ec == support::FileErrc::too_large) return IdentityError::io_text("key file is larger than 1 MiB");
  return IdentityError::io(ec.value());
}

std::string parent_dir(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

IdentityError IdentityError::io(int errnum) {
  return IdentityError(Kind::Io, support::os_error_text(errnum), errnum, 0);
}

std::string IdentityError::message() const {
  switch (kind_) {
    case Kind::KeyGeneration:
      return "key generation failed";
    case Kind::Io:
      return "io error: " + detail_;
    case Kind::Encoding:
      return "key encode/decode error: " + detail_;
    case Kind::Permissions: {
      char buf[8];
      std::snprintf(buf, sizeof buf, "%o", static_cast<unsigned>(mode_ & 0777));
      return std::string("key file permissions too open (want 0600): ") + buf;
    }
    case Kind::Verification:
      return "signature verification failed";
  }
  return {};
}

namespace identity {

std::expected<IdentityKey, IdentityError> identity_from_pem(std::string_view text) {
  auto doc = detail::pem_decode(text);
  if (!doc) return std::unexpected(doc.error());
  // doc->der wipes itself when this function returns, on every path.
  if (doc->label != kPemLabel)
    return std::unexpected(pem_error("unexpected PEM type label: expecting \"PRIVATE KEY\""));

  auto info = detail::parse_private_key_info(doc->der.span());
  if (!info) return std::unexpected(encoding_asn1(info.error()));
  if (info->algorithm != detail::kEd25519Oid)
    return std::unexpected(IdentityError::encoding(
        "public key error: unknown/unsupported algorithm OID: " + info->algorithm));
  if (info->has_parameters)
    return std::unexpected(IdentityError::encoding(std::string(kAlgorithmParametersMalformed)));

  const Bytes priv = info->private_key;
  if (priv.size() != 2 + kSeedSize || priv[0] != 0x04 || priv[1] != kSeedSize)
    return std::unexpected(IdentityError::encoding(std::string(kKeyDataMalformed)));
  IdentityKey key = IdentityKey::from_seed(priv.subspan<2, kSeedSize>());

  if (info->public_key) {
    const Bytes pub = *info->public_key;
    // The derived key is always a valid point, so equality also rules out an
    // invalid one.
    if (pub.size() != 1 + kPublicKeySize || pub[0] != 0 ||
        std::memcmp(pub.data() + 1, key.public_key_bytes().data(), kPublicKeySize) != 0)
      return std::unexpected(IdentityError::encoding(std::string(kKeyDataMalformed)));
  }
  return key;
}

std::expected<IdentityKey, IdentityError> load(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(IdentityError::io(errno));
  if ((st.st_mode & 0177) != 0) return std::unexpected(IdentityError::permissions(st.st_mode));

  auto fd = support::open_regular_file(path);
  if (!fd) return std::unexpected(io_error(fd.error()));
  SecretBytes text;  // wiped when it goes out of scope, whatever the outcome
  if (auto r = support::read_to_end(fd->get(), text, kMaxKeyFileSize); !r)
    return std::unexpected(io_error(r.error()));
  if (!support::is_valid_utf8(text.view()))
    return std::unexpected(IdentityError::io_text("key file is not valid UTF-8"));
  return identity_from_pem(text.view());
}

support::SecretBytes encode_pem(const IdentityKey& key) {
  const SecretBytes der = detail::ed25519_pkcs8_v2(key.seed(), key.public_key_bytes());
  return detail::pem_encode(kPemLabel, der.span());
}

std::expected<void, IdentityError> write_private_file(const std::string& path,
                                                      std::span<const std::uint8_t> bytes) {
  // Never follow a link planted at the path: as root that would write the key
  // wherever the link points. Creating exclusively first tells a new file (whose
  // directory entry must be synced too) from an existing one.
  // O_NONBLOCK: a FIFO planted at the path must not hold the open until a
  // reader comes; it is refused below like any other file that is not regular.
  constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK;
  bool created = false;
  support::UniqueFd fd;
  for (int attempt = 0; attempt < 3 && !fd.valid(); ++attempt) {
    auto opened = support::open_fd(path, kFlags | O_CREAT | O_EXCL, 0600);
    if (opened) {
      fd = std::move(*opened);
      created = true;
      break;
    }
    if (opened.error() != std::errc::file_exists) return std::unexpected(io_error(opened.error()));
    struct stat existing;
    if (::lstat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode))
      return std::unexpected(io_error(support::FileErrc::not_regular_file));
    opened = support::open_fd(path, kFlags | O_TRUNC);
    if (opened)
      fd = std::move(*opened);
    else if (opened.error() != std::errc::no_such_file_or_directory)
      return std::unexpected(io_error(opened.error()));
  }
  if (!fd.valid()) return std::unexpected(IdentityError::io(ENOENT));

  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IdentityError::io(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(io_error(support::FileErrc::not_regular_file));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(IdentityError::io(errno));
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(IdentityError::io(errno));

  if (auto r = support::write_all(fd.get(), bytes); !r) return std::unexpected(io_error(r.error()));
  // Without a sync a power loss can leave an empty key file behind while the
  // control plane already holds its public key.
  if (auto r = support::sync_fd(fd.get()); !r) return std::unexpected(io_error(r.error()));
  if (auto r = fd.close(); !r) return std::unexpected(io_error(r.error()));

  if (created) {
    if (auto r = support::sync_directory(parent_dir(path)); !r)
      return std::unexpected(io_error(r.error()));
  }
  return {};
}

std::expected<void, IdentityError> store(const IdentityKey& key, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
    return std::unexpected(IdentityError::permissions(st.st_mode));
  const SecretBytes text = encode_pem(key);
  return write_private_file(path, text.span());
}

}  // namespace identity
}  // namespace enroll
