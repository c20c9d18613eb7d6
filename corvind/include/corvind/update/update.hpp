// Self-update: the release manifest and the version comparison, the download of
// an executable, its size and SHA-256 check, the swap over the running executable
// and the service restart; the `update` command's outcome texts.
//
// An `Updater` is built once per `update` run, or once for the life of the
// auto-update task, and used by one task at a time. Its network operations block
// the calling thread (the HTTPS client is blocking): asynchronous callers run them
// on the blocking pool. `apply_update` and the restart are plain blocking calls
// that are never interrupted half-way.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvind/service/systemd.hpp"
#include "enroll/https_client.hpp"

namespace corvind::update {

// The target triple this build looks up in the manifest.
inline constexpr std::string_view kTargetTriple = "x86_64-unknown-linux-musl";
// The only manifest format understood.
inline constexpr std::uint32_t kManifestSchema = 1;
// The manifest body is refused past this many bytes.
inline constexpr std::size_t kManifestCap = 262'144;
// Temporary files of a swap are named this prefix and six letters or digits.
inline constexpr std::string_view kTempPrefix = ".corvind-update-";

class UpdateError {
 public:
  enum class Kind { FetchManifest, Manifest, NoArtifact, Download, Integrity, Apply, Restart };

  UpdateError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "fetch manifest: {}", "manifest: {}", "no artifact for target triple {} in
  // manifest" (the triple quoted), "download binary: {}", "integrity check failed:
  // {}", "apply update: {}", "restart service after update: {}".
  std::string message() const;

 private:
  Kind kind_;
  std::string detail_;
};

struct TargetEntry {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
};

struct Manifest {
  std::uint32_t schema = 0;
  std::string latest;  // as written, untrimmed
  std::string channel;
  std::string released_at;
  std::string install_sh;
  std::unordered_map<std::string, TargetEntry> targets;
};

// Reads and checks a manifest body: "parse json: {}", the unsupported-schema
// text, "manifest.latest is empty" (all UpdateError::Manifest).
std::expected<Manifest, UpdateError> parse_manifest(std::string_view body);

// The text before the first "-" or "+", and whether there was one.
std::pair<std::string_view, bool> split_version_suffix(std::string_view version);
// The dot-separated unsigned decimal numbers of a core version, or nullopt when
// any piece is empty, not all digits or over 2^64-1.
std::optional<std::vector<std::uint64_t>> parse_version_numbers(std::string_view core);
// True when `latest` names a newer release than `current`; false for anything
// unreadable. Never fails.
bool is_newer_version(std::string_view latest, std::string_view current);

// Checks the downloaded bytes against the entry: "size {} != manifest size {}",
// "sha256 {} != manifest sha256 {}" (UpdateError::Integrity).
std::expected<void, UpdateError> verify_artifact(std::string_view bytes, const TargetEntry& entry);

// Writes `bytes` to a fresh temporary file beside `exe` (exclusive creation, mode
// 0600), syncs it, gives it mode 0755 through its descriptor, renames it over
// `exe` and syncs the directory. Any failure before the rename removes the
// temporary file and leaves `exe` untouched (UpdateError::Apply).
std::expected<void, UpdateError> apply_update(const std::filesystem::path& exe,
                                              std::string_view bytes);

class Updater {
 public:
  // Resolves the running executable ("resolve current exe: {}" on failure).
  static std::expected<Updater, UpdateError> create(std::string manifest_url);
  // For tests: an explicit executable path and HTTPS client.
  Updater(std::string manifest_url, std::filesystem::path exe,
          std::shared_ptr<const enroll::HttpsClient> client);

  const std::string& manifest_url() const { return manifest_url_; }
  std::string_view target_triple() const { return kTargetTriple; }
  const std::string& current_version() const { return current_version_; }
  const std::filesystem::path& exe() const { return exe_; }

  // A transfer in progress gives up soon after this flag turns true (the
  // auto-update task sets it when it is stopped).
  void set_cancel_flag(std::shared_ptr<std::atomic<bool>> cancel) { cancel_ = std::move(cancel); }

  std::expected<Manifest, UpdateError> fetch_manifest() const;
  std::expected<std::string, UpdateError> download(const TargetEntry& entry) const;

 private:
  std::string manifest_url_;
  std::string current_version_;
  std::filesystem::path exe_;
  std::shared_ptr<const enroll::HttpsClient> client_;
  std::shared_ptr<std::atomic<bool>> cancel_;
};

// Finds this build's artifact, downloads, verifies and swaps it, logs the swap
// and restarts the service through `manager`.
std::expected<void, UpdateError> install_release(const Updater& updater, const Manifest& manifest,
                                                 systemd::ServiceManager& manager);

struct UpdateOutcome {
  enum class Kind { UpToDate, Available, Updated };
  Kind kind = Kind::UpToDate;
  std::string current;  // the running version (UpToDate, Available) or `from` (Updated)
  std::string latest;   // the manifest's latest, as written (Available, Updated)

  void render(std::string& out) const;
};

}  // namespace corvind::update
