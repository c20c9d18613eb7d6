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
#include "support/file_sync.hpp"
#include "support/os_error.hpp"
#include "support/output.hpp"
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

template <typename F>
auto retry_eintr(F f) {
  for (;;) {
    auto r = f();
    if (r >= 0 || errno != EINTR) return r;
  }
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result; EINTR still leaves the descriptor closed.
  int close() {
    const int r = ::close(std::exchange(fd_, -1));
    return r < 0 && errno != EINTR ? errno : 0;
  }

 private:
  int fd_;
};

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

  Fd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY); }));
  if (fd.get() < 0) return std::unexpected(IdentityError::io(errno));

  SecretBytes text;  // wiped when it goes out of scope, whatever the outcome
  text.reserve(4096);
  for (;;) {
    if (text.capacity() - text.size() < 1024) text.reserve(text.capacity() * 2);
    const std::size_t used = text.size();
    text.resize(text.capacity());
    const ssize_t n =
        retry_eintr([&] { return ::read(fd.get(), text.data() + used, text.size() - used); });
    if (n < 0) {
      const int err = errno;
      text.resize(used);
      return std::unexpected(IdentityError::io(err));
    }
    text.resize(used + static_cast<std::size_t>(n));
    if (n == 0) break;
    if (text.size() > kMaxKeyFileSize)
      return std::unexpected(IdentityError::io_text("key file is larger than 1 MiB"));
  }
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
  constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  bool created = false;
  int raw = -1;
  for (int attempt = 0; attempt < 3 && raw < 0; ++attempt) {
    raw = retry_eintr([&] { return ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600); });
    if (raw >= 0) {
      created = true;
      break;
    }
    if (errno != EEXIST) return std::unexpected(IdentityError::io(errno));
    raw = retry_eintr([&] { return ::open(path.c_str(), kFlags | O_TRUNC); });
    if (raw < 0 && errno != ENOENT) return std::unexpected(IdentityError::io(errno));
  }
  if (raw < 0) return std::unexpected(IdentityError::io(ENOENT));
  Fd fd(raw);

  if (retry_eintr([&] { return ::fchmod(fd.get(), 0600); }) != 0)
    return std::unexpected(IdentityError::io(errno));

  if (!support::write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                     bytes.size())))
    return std::unexpected(IdentityError::io(errno));
  // Without a sync a power loss can leave an empty key file behind while the
  // control plane already holds its public key.
  if (retry_eintr([&] { return ::fsync(fd.get()); }) != 0)
    return std::unexpected(IdentityError::io(errno));
  if (const int err = fd.close(); err != 0) return std::unexpected(IdentityError::io(err));

  if (created) {
    if (const int err = support::sync_directory(parent_dir(path)); err != 0)
      return std::unexpected(IdentityError::io(err));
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
