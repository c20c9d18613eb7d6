/*
 * Self-update for the daemon: decode and check a release manifest, compare versions, fetch the
 * binary for this machine's target triple, verify its size and SHA-256, swap it over the running
 * executable, then ask the service manager to restart. Updater holds the manifest URL, the
 * resolved executable path, a shared HTTPS client and a cancel flag. install_release runs
 * download, verify_artifact and apply_update strictly in that order, so no bytes reach the disk
 * before they have matched the manifest. Plain http is refused for any host that is not loopback.
 */
#include "corvind/update/update.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <random>

#include "support/check.hpp"
#include "support/fd.hpp"
#include "support/hex.hpp"
#include "support/log.hpp"
#include "support/os_error.hpp"
#include "support/quote.hpp"
#include "support/text.hpp"
#include "support/version.hpp"
#include "wsproto/json.hpp"

namespace corvind::update {
namespace {

namespace json = wsproto::json;

constexpr std::string_view kLogTarget = "corvind::update";

std::string os_text(int err) { return support::os_error_text(err); }

// --- manifest ---------------------------------------------------------------

constexpr json::FieldSpec kManifestFields[] = {
    {"schema"},
    {"latest"},
    {.name = "channel", .optional = true, .null_is_value = true},
    {.name = "released_at", .optional = true, .null_is_value = true},
    {.name = "install_sh", .optional = true, .null_is_value = true},
    {"targets"},
};
constexpr json::RecordSpec kManifestSpec{"struct Manifest", kManifestFields};

constexpr json::FieldSpec kTargetFields[] = {{"url"}, {"sha256"}, {"size"}};
constexpr json::RecordSpec kTargetSpec{"struct TargetEntry", kTargetFields};

// Field indices follow kTargetFields: 0 is url, 1 is sha256, and anything else is size.
json::Result<void> read_target(json::Value& v, TargetEntry& t) {
  return v.read_record(kTargetSpec, [&](std::size_t field, json::Value& x) -> json::Result<void> {
    switch (field) {
      case 0: return x.read_string(t.url);
      case 1: return x.read_string(t.sha256);
      default: return x.read_u64(t.size);
    }
  });
}

// Field indices follow kManifestFields: 0 schema, 1 latest, 2 channel, 3 released_at, 4
// install_sh, and anything else is the targets map.
json::Result<void> read_manifest(json::Value& v, Manifest& m) {
  return v.read_record(kManifestSpec, [&](std::size_t field, json::Value& x) -> json::Result<void> {
    switch (field) {
      case 0: return x.read_u32(m.schema);
      case 1: return x.read_string(m.latest);
      case 2: return x.read_string(m.channel);
      case 3: return x.read_string(m.released_at);
      case 4: return x.read_string(m.install_sh);
      default:
        // Cleared first so the map holds only the entries read from this object.
        m.targets.clear();
        return x.read_map([&](std::string key, json::Value& entry) -> json::Result<void> {
          TargetEntry t;
          auto r = read_target(entry, t);
          if (!r) return r;
          // If a target key appears twice, the later entry replaces the earlier one.
          m.targets.insert_or_assign(std::move(key), std::move(t));
          return {};
        });
    }
  });
}

// Hashes the whole buffer in one call. A failing digest stops the process through CORVIND_CHECK
// rather than returning an error, and only the len bytes actually written are turned into hex.
std::string sha256_hex(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  CORVIND_CHECK(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr) == 1,
                "SHA-256 failed");
  return support::to_hex(std::span<const std::uint8_t>(digest.data(), len));
}

// Lowers both sides, so hex digests in either letter case compare equal.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return support::ascii_lower(a) == support::ascii_lower(b);
}

// Plain http is for a host on this machine only: anything else must be https, so
// that a party on the path cannot hand out both a manifest and the executable it
// vouches for.
std::optional<std::string> cleartext_refusal(std::string_view url) {
  const auto parts = enroll::parse_url(url);
  if (!parts || parts->scheme != "http" || enroll::is_loopback_host(parts->host)) return std::nullopt;
  return "refusing plain http:// to a host that is not loopback; use https:// for url (" +
         std::string(url) + ")";
}

// --- temporary files ----------------------------------------------------------

constexpr std::string_view kNameAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Bounds how many names are tried before giving up.
constexpr int kMaxNames = 65'536;

// Uses OpenSSL's generator and falls back to std::random_device when RAND_bytes fails.
std::uint64_t random_seed() {
  std::uint64_t seed = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1) {
    seed = std::random_device{}();
  }
  return seed;
}

struct TempFile {
  support::UniqueFd fd;
  std::filesystem::path path;
};

// O_CREAT|O_EXCL only succeeds on a name that does not exist yet and O_NOFOLLOW refuses a symlink
// at that path, so the file is always new and created with mode 0600. A name clash tries another
// name; any other open error is returned at once.
std::expected<TempFile, std::string> create_temp_in(const std::filesystem::path& dir) {
  std::mt19937_64 rng(random_seed());
  for (int attempt = 0; attempt < kMaxNames; ++attempt) {
    // After three clashes the generator is reseeded, so a bad seed cannot keep producing taken
    // names.
    if (attempt == 3) rng.seed(random_seed());
    std::string name(kTempPrefix);
    for (int i = 0; i < 6; ++i) name += kNameAlphabet[rng() % kNameAlphabet.size()];
    std::filesystem::path path = dir / name;
    auto fd = support::open_fd(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd) return TempFile{std::move(*fd), std::move(path)};
    if (fd.error() != std::errc::file_exists) return std::unexpected(support::error_code_text(fd.error()));
  }
  return std::unexpected(std::string("too many temporary files exist"));
}

}  // namespace

// Each kind adds its own prefix to the detail. The return after the switch covers a kind value
// outside the enumerators.
std::string UpdateError::message() const {
  switch (kind_) {
    case Kind::FetchManifest: return "fetch manifest: " + detail_;
    case Kind::Manifest: return "manifest: " + detail_;
    case Kind::NoArtifact: return "no artifact for target triple " + support::quoted(detail_) + " in manifest";
    case Kind::Download: return "download binary: " + detail_;
    case Kind::Integrity: return "integrity check failed: " + detail_;
    case Kind::Apply: return "apply update: " + detail_;
    case Kind::Restart: return "restart service after update: " + detail_;
  }
  return detail_;
}

// A JSON error, a schema other than kManifestSchema, or a blank latest all fail with
// Kind::Manifest. Targets are not checked here.
std::expected<Manifest, UpdateError> parse_manifest(std::string_view body) {
  Manifest m;
  auto r = json::decode(body, [&](json::Value& v) { return read_manifest(v, m); });
  if (!r) return std::unexpected(UpdateError(UpdateError::Kind::Manifest, "parse json: " + r.error().message()));
  if (m.schema != kManifestSchema) {
    return std::unexpected(UpdateError(
        UpdateError::Kind::Manifest,
        "unsupported schema " + std::to_string(m.schema) + " (this daemon understands schema " +
            std::to_string(kManifestSchema) + "); refusing to act on it"));
  }
  if (support::is_blank(m.latest)) {
    return std::unexpected(UpdateError(UpdateError::Kind::Manifest, "manifest.latest is empty"));
  }
  return m;
}

// Splits at the first '-' or '+': "1.2.3-rc1" gives ("1.2.3", true), "1.2+b5" gives ("1.2", true),
// "1.2" gives ("1.2", false).
std::pair<std::string_view, bool> split_version_suffix(std::string_view version) {
  const auto at = version.find_first_of("-+");
  if (at == std::string_view::npos) return {version, false};
  return {version.substr(0, at), true};
}

// "1.10.2" gives {1, 10, 2}. An empty piece ("", "1..2", "1."), any non-digit ("v1", " 1"), or a
// number too big for 64 bits makes from_chars fail and yields nullopt.
std::optional<std::vector<std::uint64_t>> parse_version_numbers(std::string_view core) {
  std::vector<std::uint64_t> numbers;
  std::size_t start = 0;
  while (true) {
    const auto dot = core.find('.', start);
    const std::string_view piece = core.substr(start, dot == std::string_view::npos ? core.npos : dot - start);
    if (piece.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    numbers.push_back(n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return numbers;
}

// Compares numeric cores piece by piece, then length, then suffix. "1.10.0" beats "1.9.9" because
// 10 > 9; "1.2.0" beats "1.2" because it is longer; "1.2.0" beats "1.2.0-rc1"; "1.2.0-rc2" does
// not beat "1.2.0-rc1" because suffixes are only present or absent. Either side failing to parse
// gives false.
bool is_newer_version(std::string_view latest, std::string_view current) {
  const std::string_view a = support::trim_white_space(latest);
  const std::string_view b = support::trim_white_space(current);
  // Identical strings after trimming are never newer, whatever their shape.
  if (a == b) return false;
  const auto [a_core, a_suffix] = split_version_suffix(a);
  const auto [b_core, b_suffix] = split_version_suffix(b);
  const auto an = parse_version_numbers(a_core);
  const auto bn = parse_version_numbers(b_core);
  if (!an || !bn) return false;
  const std::size_t common = std::min(an->size(), bn->size());
  for (std::size_t i = 0; i < common; ++i) {
    if ((*an)[i] != (*bn)[i]) return (*an)[i] > (*bn)[i];
  }
  if (an->size() != bn->size()) return an->size() > bn->size();
  return !a_suffix && b_suffix;
}

// The size is checked before hashing, so a wrong-length download is refused without a digest. The
// manifest digest is trimmed and compared in either letter case.
std::expected<void, UpdateError> verify_artifact(std::string_view bytes, const TargetEntry& entry) {
  if (bytes.size() != entry.size) {
    return std::unexpected(UpdateError(UpdateError::Kind::Integrity,
                                       "size " + std::to_string(bytes.size()) + " != manifest size " +
                                           std::to_string(entry.size)));
  }
  const std::string digest = sha256_hex(bytes);
  if (!ascii_iequal(digest, support::trim_white_space(entry.sha256))) {
    return std::unexpected(UpdateError(UpdateError::Kind::Integrity,
                                       "sha256 " + digest + " != manifest sha256 " + entry.sha256));
  }
  return {};
}

// The temp file is made in the executable's own directory so that rename replaces the executable
// in one step on the same filesystem. The order is write, fsync, chmod and rename, so the path
// always names either the old binary or a complete new one. Every failure before the rename closes
// and unlinks the temp file.
std::expected<void, UpdateError> apply_update(const std::filesystem::path& exe, std::string_view bytes) {
  auto fail = [](std::string text) { return std::unexpected(UpdateError(UpdateError::Kind::Apply, std::move(text))); };
  std::filesystem::path dir = exe.parent_path();
  if (dir.empty()) return fail("current exe " + exe.string() + " has no parent directory");

  auto temp = create_temp_in(dir);
  if (!temp) return fail("create temp file in " + dir.string() + ": " + temp.error());
  auto discard = [&](std::string text) {
    temp->fd.reset();
    ::unlink(temp->path.c_str());
    return fail(std::move(text));
  };
  const int fd = temp->fd.get();
  if (auto w = support::write_all(fd, bytes); !w) {
    return discard("write new binary: " + support::error_code_text(w.error()));
  }
  if (auto synced = support::sync_fd(fd); !synced) {
    return discard("write new binary: " + support::error_code_text(synced.error()));
  }
  // Made executable before the rename, so the swapped-in file never sits at the executable's path
  // without execute permission.
  if (::fchmod(fd, 0755) != 0) return discard("chmod 0755 " + temp->path.string() + ": " + os_text(errno));
  if (::rename(temp->path.c_str(), exe.c_str()) != 0) {
    return discard("rename new binary over " + exe.string() + ": " + os_text(errno));
  }
  // After the rename the temp path no longer exists, so the file is only closed and not unlinked.
  temp->fd.reset();
  // The new executable is in place whatever the directory sync says; a failed
  // sync only means the rename may not yet survive a power loss.
  if (auto synced = support::sync_directory(dir); !synced) {
    support::log::event(support::log::Level::Warn, kLogTarget, "could not sync the executable's directory",
                        {{"dir", dir.string()}, {"error", support::error_code_text(synced.error())}});
  }
  return {};
}

std::expected<Updater, UpdateError> Updater::create(std::string manifest_url) {
  std::error_code ec;
  // /proc/self/exe is the Linux link to the running executable; resolving it gives the path that
  // the update replaces.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return std::unexpected(
        UpdateError(UpdateError::Kind::Apply, "resolve current exe: " + support::os_error_text(ec.value())));
  }
  return Updater(std::move(manifest_url), std::move(exe), std::make_shared<const enroll::HttpsClient>());
}

Updater::Updater(std::string manifest_url, std::filesystem::path exe,
                 std::shared_ptr<const enroll::HttpsClient> client)
    : manifest_url_(std::move(manifest_url)),
      current_version_(support::kVersion),
      exe_(std::move(exe)),
      client_(std::move(client)) {}

// The status code is checked before either cap flag, so a non-2xx reply is reported as a fetch
// failure even when it is also too large.
std::expected<Manifest, UpdateError> Updater::fetch_manifest() const {
  using K = UpdateError::Kind;
  if (auto refusal = cleartext_refusal(manifest_url_)) return std::unexpected(UpdateError(K::FetchManifest, *refusal));
  enroll::GetOptions options;
  // Asks the client to refuse a body whose declared length is already over kManifestCap; that case
  // is reported separately from a body that turns out too long while it is read.
  options.refuse_declared_over_cap = true;
  options.cancel = cancel_.get();
  auto reply = client_->get(manifest_url_, kManifestCap, options);
  if (!reply) return std::unexpected(UpdateError(K::FetchManifest, reply.error().message()));
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(UpdateError(K::FetchManifest, "manifest returned http " + std::to_string(reply->status)));
  }
  if (reply->declared_over_cap) {
    // The declared length prints as 0 if the reply carries none.
    return std::unexpected(UpdateError(K::Manifest, "manifest is " + std::to_string(reply->declared_length.value_or(0)) +
                                                         " bytes, over the " + std::to_string(kManifestCap) +
                                                         "-byte cap"));
  }
  if (reply->over_cap) {
    return std::unexpected(UpdateError(K::Manifest, "manifest body is " + std::to_string(reply->body.size()) +
                                                         " bytes, over the " + std::to_string(kManifestCap) +
                                                         "-byte cap"));
  }
  return parse_manifest(reply->body);
}

std::expected<std::string, UpdateError> Updater::download(const TargetEntry& entry) const {
  using K = UpdateError::Kind;
  if (auto refusal = cleartext_refusal(entry.url)) return std::unexpected(UpdateError(K::Download, *refusal));
  enroll::GetOptions options;
  options.cancel = cancel_.get();
  // The cap is the declared size: one byte more already fails.
  auto reply = client_->get(entry.url, static_cast<std::size_t>(entry.size), options);
  if (!reply) return std::unexpected(UpdateError(K::Download, reply.error().message()));
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(UpdateError(K::Download, "binary returned http " + std::to_string(reply->status)));
  }
  if (reply->over_cap) {
    return std::unexpected(UpdateError(K::Download, "binary is " + std::to_string(reply->body.size()) +
                                                        " bytes, larger than the declared " +
                                                        std::to_string(entry.size) + " bytes"));
  }
  // A body shorter than the declared size passes here; verify_artifact catches it.
  return std::move(reply->body);
}

// If the target triple is missing, nothing is downloaded. The binary is already swapped before the
// restart is requested, so a Restart error means the new executable is on disk but the service was
// not restarted.
std::expected<void, UpdateError> install_release(const Updater& updater, const Manifest& manifest,
                                                 systemd::ServiceManager& manager) {
  const auto it = manifest.targets.find(std::string(updater.target_triple()));
  if (it == manifest.targets.end()) {
    return std::unexpected(UpdateError(UpdateError::Kind::NoArtifact, std::string(updater.target_triple())));
  }
  auto bytes = updater.download(it->second);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto ok = verify_artifact(*bytes, it->second); !ok) return std::unexpected(ok.error());
  if (auto ok = apply_update(updater.exe(), *bytes); !ok) return std::unexpected(ok.error());
  support::log::event(support::log::Level::Info, kLogTarget,
                      "self-update: verified + swapped binary, restarting service",
                      {{"from", updater.current_version()}, {"to", manifest.latest}, {"exe", updater.exe().string()}});
  if (auto restarted = manager.restart(); !restarted) {
    return std::unexpected(UpdateError(UpdateError::Kind::Restart, restarted.error().message()));
  }
  return {};
}

// Appends to out rather than replacing it.
void UpdateOutcome::render(std::string& out) const {
  switch (kind) {
    case Kind::UpToDate:
      out += "up to date (running " + current + "); nothing to do\n";
      break;
    case Kind::Available:
      out += "update available: " + current + " -> " + latest + "\n  run `corvind update` to install it\n";
      break;
    case Kind::Updated:
      out += "updated " + current + " -> " + latest +
             "\n  binary verified (sha256 over TLS) + swapped; service restart issued\n";
      break;
  }
}

}  // namespace corvind::update
