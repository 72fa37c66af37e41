// The desktop program's background updater: a small JSON manifest is
// fetched five seconds after start and every 30 minutes; when it names a
// newer version, its installer is downloaded, checked against the manifest's
// SHA-256 digest and started with "/S", and the program is asked to quit.
//
// The program runs with administrator rights, so the installer runs with
// them too. Hence: both URLs must be https; the manifest may have to carry
// an Ed25519 signature over what it names (when the build pins a key); the
// installer is written into a folder only administrators can write, then
// reopened read-only with writing and deleting denied to everyone else,
// hashed through that handle and started while the handle is held; and no
// installer starts while a game room is active.
#pragma once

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

struct Manifest {
  std::string Version;
  std::string URL;
  std::string SHA256;
  std::string Notes;
  // Standard Base64 of the Ed25519 signature over version, "\n", URL, "\n"
  // and the lower-case digest. Needed only when the build pins a key.
  std::string Signature;
};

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
  // The pinned public key (hex); unset: the build's.
  std::optional<std::string> PublicKey;
};

// -1, 0 or 1: "2.4" equals "2.4.0", "v2.10" is newer than "2.9", "2.5.0-beta"
// equals "2.5.0".
int CompareVersions(std::string_view a, std::string_view b);

// Trimmed, lower-cased, checked: versions and URLs present, both URLs https,
// a 64-character digest, and, when `public_key` is not empty, a signature
// that verifies.
base::Error ValidateManifest(const Manifest& m, std::string_view public_key);

struct CheckResult {
  Manifest manifest;
  bool newer = false;
};
base::Result<CheckResult> Check(const base::Token& token, std::shared_ptr<http::Client> client,
                                std::string_view manifest_url, std::string_view current_version,
                                const std::optional<std::string>& public_key = std::nullopt);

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
                                                   const std::optional<std::string>&);
  Installer(std::filesystem::path path, std::unique_ptr<Handle> handle);
  std::filesystem::path path_;
  std::unique_ptr<Handle> handle_;
};

base::Result<Installer> DownloadAndVerify(const base::Token& token, std::shared_ptr<http::Client> client,
                                          const Manifest* manifest, const std::filesystem::path& dest_dir,
                                          const std::optional<std::string>& public_key = std::nullopt);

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
  std::thread task_;
};

std::unique_ptr<Background> StartBackground(const base::Token& token, Options options);

// The folder an empty DestDir stands for: "QivVivuro\Updates" under the
// machine's program-data folder on Windows.
std::filesystem::path DefaultDestDir();

}  // namespace updater
