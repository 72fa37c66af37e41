// The desktop program's background updater: a small JSON manifest is
// fetched five seconds after start and every 30 minutes; when it names a
// newer version, its installer is downloaded, checked against the manifest's
// SHA-256 digest and started with "/S", and the program is asked to quit.
//
// The program runs with administrator rights, so the installer runs with
// them too. Hence: a build updates itself only when it pins an Ed25519 key
// and the manifest carries a valid signature over what it names, its size
// and its expiry time (a development build may take unsigned manifests
// instead, when it says so); an expired manifest is refused, so an old one
// cannot be replayed for ever; both URLs must be https; the download stops
// at the size the manifest gives; the installer is written into a folder
// only administrators can write, then reopened read-only with writing and
// deleting denied to everyone else, hashed through that handle and started
// while the handle is held; and no installer starts while a game room is
// active.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/cancel.h"
#include "base/result.h"
#include "base/time.h"
#include "http/client.h"

namespace updater {

inline constexpr base::ErrorCode ErrInvalidManifest{"updater: invalid manifest"};
inline constexpr base::ErrorCode ErrChecksumMismatch{"updater: downloaded installer SHA-256 mismatch"};
inline constexpr base::ErrorCode ErrBadSignature{"updater: manifest signature does not verify"};
inline constexpr base::ErrorCode ErrUnsafeFolder{"updater: the download folder is not safe"};
inline constexpr base::ErrorCode ErrUpdatesOff{
    "updater: automatic updates are off: this build pins no key to check them with"};
inline constexpr base::ErrorCode ErrManifestExpired{"updater: the manifest has expired"};
inline constexpr base::ErrorCode ErrInstallerSize{
    "updater: the installer is not of the size the manifest gives"};

struct Manifest {
  std::string Version;
  std::string URL;
  std::string SHA256;
  std::string Notes;
  // The installer's size in bytes ("size"), at most 512 MiB.
  std::int64_t Size = 0;
  // Unix time in seconds ("expires") from which the manifest is refused.
  std::int64_t Expires = 0;
  // Standard Base64 of the Ed25519 signature over SignedText. Needed
  // whenever the build pins a key.
  std::string Signature;
};

// The text a manifest's signature covers: a first line naming the format,
// then one "name=value" line for each of version, url, sha256, size and
// expires, each ended by "\n". A manifest whose version or URL holds a
// control character is invalid, so no field can pass for another, and
// nothing signed in another form verifies as this one.
std::string SignedText(const Manifest& m);

// Which manifests are taken.
struct Trust {
  // The Ed25519 public key (hex) manifests must be signed with.
  std::string PublicKey;
  // Without a key: take unsigned manifests (development builds). Without a
  // key and without this, nothing is taken: updates are off.
  bool AllowUnsigned = false;
};
// This build's: TQ_UPDATE_PUBLIC_KEY and TQ_UPDATE_UNSIGNED.
Trust BuildTrust();
// Whether this trust takes any manifest at all.
bool UpdatesOn(const Trust& trust);

using Launcher = std::function<base::Error(const std::filesystem::path& installer)>;

struct Options {
  std::string ManifestURL;
  std::string CurrentVersion;
  std::shared_ptr<http::Client> HTTPClient;
  std::filesystem::path DestDir;
  base::Duration CheckInterval{0};
  base::Duration InitialDelay{0};
  updater::Launcher Launcher;
  std::function<void()> OnExit;
  // True while a room that carries the game adapter is active: no installer
  // starts then, the next check tries again. None: never.
  std::function<bool()> GameRoomActive;
  // Unset: the build's.
  std::optional<updater::Trust> Trust;
};

// -1, 0 or 1: "2.4" equals "2.4.0", "v2.10" is newer than "2.9", "2.5.0-beta"
// equals "2.5.0".
int CompareVersions(std::string_view a, std::string_view b);

// The checks of a trimmed, lower-cased manifest, in this order: version and
// URL present and free of control characters, a digest of 64 hex digits,
// an https installer URL, a size of 1 byte to 512 MiB, an expiry time; then
// a signature that verifies with the trust's key (or, without a key,
// unsigned manifests allowed, else ErrUpdatesOff); then `now` before the
// expiry time (ErrManifestExpired).
base::Error ValidateManifest(const Manifest& m, const Trust& trust,
                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

struct CheckResult {
  Manifest manifest;
  bool newer = false;
};
// ErrUpdatesOff, without any request, when the trust takes nothing.
base::Result<CheckResult> Check(const base::Token& token, std::shared_ptr<http::Client> client,
                                std::string_view manifest_url, std::string_view current_version,
                                const std::optional<Trust>& trust = std::nullopt);

// "QivVivuro-Update-%s.exe" with every character of the version other than
// an ASCII letter, digit, "-" or "." replaced by "_".
std::string InstallerFileName(std::string_view version);

// A verified installer on disk, held open so that nobody can change or
// delete it until the object goes.
class Installer {
 public:
  Installer(Installer&&) noexcept;
  Installer& operator=(Installer&&) noexcept;
  ~Installer();
  const std::filesystem::path& path() const { return path_; }
  // Closes the handle and deletes the file.
  void Discard();

  struct Handle;

 private:
  friend base::Result<Installer> DownloadAndVerify(const base::Token&, std::shared_ptr<http::Client>,
                                                   const Manifest*, const std::filesystem::path&,
                                                   const std::optional<Trust>&);
  Installer(std::filesystem::path path, std::unique_ptr<Handle> handle);
  std::filesystem::path path_;
  std::unique_ptr<Handle> handle_;
};

// The manifest is validated again first. The download ends with
// ErrInstallerSize as soon as it passes the manifest's size, and so does
// one that ends short of it.
base::Result<Installer> DownloadAndVerify(const base::Token& token, std::shared_ptr<http::Client> client,
                                          const Manifest* manifest, const std::filesystem::path& dest_dir,
                                          const std::optional<Trust>& trust = std::nullopt);

// Starts the installer with "/S" and does not wait for it.
base::Error DefaultLauncher(const std::filesystem::path& installer);

base::Result<bool> RunOnce(const base::Token& token, const Options& options);

// The update task; cancelled and joined when the object goes.
class Background {
 public:
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  // Whether the task has ended (cancelled or an update started).
  bool Done() const;
  // Waits for the task's end for at most `timeout`; true when it ended.
  bool WaitDone(base::Duration timeout) const;

 private:
  friend std::unique_ptr<Background> StartBackground(const base::Token& token, Options options);
  struct State;
  Background() = default;
  base::Token token_;
  std::shared_ptr<State> state_;
  std::jthread task_;  // joined by the destructor
};

// When the trust takes nothing, the task logs once that updates are off and
// ends at once.
std::unique_ptr<Background> StartBackground(const base::Token& token, Options options);

// The folder an empty DestDir stands for: "QivVivuro\Updates" under the
// machine's program-data folder on Windows.
std::filesystem::path DefaultDestDir();

}  // namespace updater
