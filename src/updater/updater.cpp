// Checking, downloading, verifying and starting an update, and the task
// that does it in the background.
#include "updater/updater.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <fstream>
#include <limits>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "updater/build_settings.h"
#include "updater/constants.h"
#include "updater/internal/secure_file.h"

namespace updater {
namespace {

// A client passed in is used as it is, with its own timeout; `timeout` only shapes a client made
// here. So Check and DownloadAndVerify can ask for different limits, but only when the caller
// supplies no client.
std::shared_ptr<http::Client> ClientOr(std::shared_ptr<http::Client> client, base::Duration timeout) {
  if (client) return client;
  http::ClientOptions o;
  o.timeout = timeout;
  return http::NewClient(o);
}

// Only an unset optional falls back to the build's trust. A Trust that is set but empty stays in
// force, and with no key and no AllowUnsigned it turns updates off.
Trust TrustOr(const std::optional<Trust>& trust) { return trust ? *trust : BuildTrust(); }

// A text field: absent or null reads as empty, another type fails.
bool ReadText(const nlohmann::json& j, const char* key, std::string* out) {
  // Keys match without regard to ASCII case and the first match decides, even when it is null. The
  // library keeps object keys sorted by byte, so of "URL" and "url" in one object "URL" is read
  // and "url" is ignored.
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!base::EqualFoldAscii(it.key(), key)) continue;
    if (it->is_null()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  }
  return true;
}

// A whole number: absent or null reads as 0, another type (a fraction, a
// text) fails.
bool ReadInteger(const nlohmann::json& j, const char* key, std::int64_t* out) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!base::EqualFoldAscii(it.key(), key)) continue;
    if (it->is_null()) return true;
    // The unsigned case has to come first: the parser stores non-negative numbers as unsigned, and
    // is_number_integer() is true for those too. Without the range test 9223372036854775808 would
    // turn into a negative number; here it fails.
    if (it->is_number_unsigned()) {
      const auto u = it->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
      *out = static_cast<std::int64_t>(u);
      return true;
    }
    if (!it->is_number_integer()) return false;
    *out = it->get<std::int64_t>();
    return true;
  }
  return true;
}

base::Result<Manifest> DecodeManifest(std::string_view body) {
  // With the last argument false, bad JSON gives a discarded value instead of an exception. The
  // object test after it matters as well, since it.key() in the readers throws when iterating over
  // an array.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return base::Errorf("updater: decode manifest: %s", "not valid JSON");
  if (!j.is_object()) return base::Errorf("updater: decode manifest: %s", "not a JSON object");
  Manifest m;
  if (!ReadText(j, "version", &m.Version) || !ReadText(j, "url", &m.URL) ||
      !ReadText(j, "sha256", &m.SHA256) || !ReadText(j, "notes", &m.Notes) ||
      !ReadText(j, "signature", &m.Signature) || !ReadInteger(j, "size", &m.Size) ||
      !ReadInteger(j, "expires", &m.Expires)) {
    return base::Errorf("updater: decode manifest: %s", "a value has the wrong type");
  }
  return m;
}

// Runs before ValidateManifest in both Check and DownloadAndVerify, so the rules see trimmed text
// and a lower-case digest. Notes keep their spacing.
Manifest Normalised(Manifest m) {
  m.Version = std::string(base::TrimSpace(m.Version));
  m.URL = std::string(base::TrimSpace(m.URL));
  m.SHA256 = base::AsciiLower(base::TrimSpace(m.SHA256));
  m.Signature = std::string(base::TrimSpace(m.Signature));
  return m;
}

}  // namespace

std::filesystem::path DefaultDestDir() { return internal::DefaultDestDir(); }

base::Result<CheckResult> Check(const base::Token& token, std::shared_ptr<http::Client> client,
                                std::string_view manifest_url, std::string_view current_version,
                                const std::optional<Trust>& trust) {
  const Trust t = TrustOr(trust);
  if (!UpdatesOn(t)) return base::Error(ErrUpdatesOff);
  client = ClientOr(std::move(client), kManifestTimeout);
  const std::string url(manifest_url.empty() ? kDefaultManifestURL : manifest_url);
  if (!http::IsHTTPS(url)) return base::Errorf("%w: the manifest URL is not https", ErrInvalidManifest);
  std::string body;
  TRY_ASSIGN(const http::Response resp, http::Get(*client, token, url, [&body](std::string_view chunk) {
               // The chunk is cut to the room left, so the body never exceeds kMaxManifestBytes
               // and the subtraction cannot wrap. With 10 bytes of room and a 50-byte chunk, 10
               // are kept and reading stops.
               body.append(chunk.substr(0, kMaxManifestBytes - body.size()));
               return body.size() >= kMaxManifestBytes ? base::Error(http::ErrStopReading) : base::Error();
             }));
  if (resp.status != 200) return base::Errorf("updater: manifest HTTP %d", resp.status);
  TRY_ASSIGN(Manifest m, DecodeManifest(body));
  m = Normalised(std::move(m));
  TRY(ValidateManifest(m, t));
  CheckResult out;
  // Only -1, the running version being older, counts as newer. An equal or lower manifest version
  // gives false, so RunOnce does not downgrade.
  out.newer =
      CompareVersions(current_version.empty() ? kDefaultCurrentVersion : current_version, m.Version) == -1;
  out.manifest = std::move(m);
  return out;
}

Installer::Installer(std::filesystem::path path, std::unique_ptr<Handle> handle)
    : path_(std::move(path)), handle_(std::move(handle)) {}
// Moving empties the source's handle_, so its destructor closes nothing and each handle is closed
// once.
Installer::Installer(Installer&&) noexcept = default;
Installer& Installer::operator=(Installer&& other) noexcept {
  if (this != &other) {
    // The handle held until now is closed before it is replaced, but its file stays on disk; only
    // Discard deletes.
    if (handle_) internal::CloseHandle(*handle_);
    path_ = std::move(other.path_);
    handle_ = std::move(other.handle_);
  }
  return *this;
}
// Leaves the file in place, because a launched installer may still be running from it.
Installer::~Installer() {
  if (handle_) internal::CloseHandle(*handle_);
}
// The handle is closed first, since while open it denies deletion. Resetting it keeps the
// destructor from closing it again. A failed removal is ignored.
void Installer::Discard() {
  if (handle_) internal::CloseHandle(*handle_);
  handle_.reset();
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove(path_, ec);
}

base::Result<Installer> DownloadAndVerify(const base::Token& token, std::shared_ptr<http::Client> client,
                                          const Manifest* manifest, const std::filesystem::path& dest_dir,
                                          const std::optional<Trust>& trust) {
  // The digest length is tested before trimming, so a digest padded with spaces is refused here. A
  // manifest from Check is already trimmed.
  if (manifest == nullptr || manifest->URL.empty() || manifest->SHA256.size() != kDigestHexLength) {
    return ErrInvalidManifest;
  }
  // Nothing is fetched for a manifest that fails its rules, its signature
  // or its expiry time.
  const Manifest m = Normalised(*manifest);
  TRY(ValidateManifest(m, TrustOr(trust)));
  client = ClientOr(std::move(client), kDownloadTimeout);
  const bool is_default = dest_dir.empty();
  const std::filesystem::path dir = is_default ? internal::DefaultDestDir() : dest_dir;
  if (dir.empty()) return base::Error::New("updater: no folder for the download");
  TRY(internal::PrepareFolder(dir, is_default));
  const std::filesystem::path path = dir / InstallerFileName(m.Version);

  std::error_code ec;
  std::filesystem::remove(path, ec);
  base::Error copy_err;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return base::Errorf("updater: create %s: cannot open for writing", base::PathText(path));
    const auto want = static_cast<std::uint64_t>(m.Size);
    std::uint64_t got = 0;
    auto resp = http::Get(*client, token, m.URL, [&](std::string_view chunk) {
      // Not a byte past the size the manifest gives.
      if (chunk.size() > want - got) return base::Errorf("%w: more than %d bytes", ErrInstallerSize, want);
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      got += chunk.size();
      return out ? base::Error() : base::Error::New("updater: writing the installer failed");
    });
    if (!resp) {
      copy_err = resp.error();
    } else if (resp->status != 200) {
      copy_err = base::Errorf("updater: download HTTP %d", resp->status);
    } else if (got != want) {
      copy_err = base::Errorf("%w: %d bytes, not %d", ErrInstallerSize, got, want);
    }
    // Closed explicitly so that a failed final flush shows in `out`, and before OpenLocked, which
    // denies writing to others. An earlier error is kept over a closing one.
    out.close();
    if (!copy_err && !out) copy_err = base::Error::New("updater: closing the installer failed");
  }
  if (copy_err) {
    std::filesystem::remove(path, ec);
    return copy_err;
  }

  // From here on the file is read through one handle that denies writing
  // and deleting to everyone else: what is hashed is what will be started.
  auto handle = internal::OpenLocked(path);
  if (!handle) {
    std::filesystem::remove(path, ec);
    return handle.error();
  }
  // The object owns the handle from here, so each later failure calls Discard, which closes and
  // then deletes. On success the handle travels out with the return value, and the caller keeps
  // the file locked by keeping the object.
  Installer installer(path, std::move(*handle));
  auto digest = internal::HashHandle(*installer.handle_);
  if (!digest) {
    installer.Discard();
    return digest.error();
  }
  if (!base::EqualFoldAscii(*digest, m.SHA256)) {
    installer.Discard();
    return base::Errorf("%w: got %s, want %s", ErrChecksumMismatch, *digest, m.SHA256);
  }
  return installer;
}

base::Error DefaultLauncher(const std::filesystem::path& installer) {
  return internal::StartDetached(installer, std::string(kSilentSwitch));
}

// True means the launcher reported success. False covers both no newer version and an active game
// room; failures come back as errors.
base::Result<bool> RunOnce(const base::Token& token, const Options& options) {
  auto gameActive = [&options] { return options.GameRoomActive && options.GameRoomActive(); };
  TRY_ASSIGN(const CheckResult check,
             Check(token, options.HTTPClient, options.ManifestURL, options.CurrentVersion, options.Trust));
  if (!check.newer) return false;
  if (gameActive()) {
    base::log::Info("auto-update waits for the game room to end", {{"version", check.manifest.Version}});
    return false;
  }
  TRY_ASSIGN(Installer installer,
             DownloadAndVerify(token, options.HTTPClient, &check.manifest, options.DestDir, options.Trust));
  // A room may have started during the download.
  if (gameActive()) {
    installer.Discard();
    base::log::Info("auto-update waits for the game room to end", {{"version", check.manifest.Version}});
    return false;
  }
  // The conditional yields a temporary, whose life the const reference extends to the end of the
  // function. `installer` also lives until then, so the file is still locked during the launch.
  const Launcher& launch = options.Launcher ? options.Launcher : Launcher(DefaultLauncher);
  TRY(launch(installer.path()));
  // In the background task this runs on the task's own thread, so the callback must not destroy
  // the Background: its destructor would join the thread it is running on.
  if (options.OnExit) options.OnExit();
  return true;
}

// Shared between the Background and its task, so the task needs no pointer to the Background
// itself.
struct Background::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool done = false;
};

Background::~Background() {
  // Cancelling must precede the join; otherwise the destructor would sit out the rest of the delay
  // or interval.
  token_.Cancel();
  if (task_.joinable()) task_.join();
}

bool Background::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

bool Background::WaitDone(base::Duration timeout) const {
  std::unique_lock lock(state_->mu);
  // The predicate is tested before waiting and after each wake-up, so a task that ended earlier
  // returns true at once and a spurious wake-up does not count.
  return state_->cv.wait_for(lock, timeout, [this] { return state_->done; });
}

std::unique_ptr<Background> StartBackground(const base::Token& token, Options options) {
  std::unique_ptr<Background> bg(new Background());
  bg->token_ = token.Child();
  bg->state_ = std::make_shared<Background::State>();
  bg->task_ = std::jthread([t = bg->token_, state = bg->state_, options = std::move(options)] {
    const base::Duration delay =
        options.InitialDelay.count() > 0 ? options.InitialDelay : base::Duration(kDefaultInitialDelay);
    const base::Duration interval =
        options.CheckInterval.count() > 0 ? options.CheckInterval : base::Duration(kDefaultCheckInterval);
    auto attempt = [&] {
      // Only a started update gives true and ends the loop. An error is logged and left to the
      // next tick, except after cancellation, when it is dropped silently.
      auto updated = RunOnce(t, options);
      if (!updated) {
        if (t.Cancelled()) return false;
        base::log::Warn("auto-update check failed", {{"err", updated.error()}});
        return false;
      }
      return *updated;
    };
    if (!UpdatesOn(TrustOr(options.Trust))) {
      base::log::Info(kLogUpdatesOff, {{"reason", ErrUpdatesOff}});
    } else if (!t.Wait(delay) && !attempt()) {
      // Ticks count from the end of the first attempt. With a 30-minute interval and a tick at
      // 12:00 whose attempt lasts until 13:10, `next` moves on to 13:30.
      base::TimePoint next = base::Now() + interval;
      while (!t.WaitUntil(next)) {
        if (attempt()) break;
        // Missed ticks are skipped, not run in a burst.
        const base::TimePoint now = base::Now();
        while (next <= now) next += interval;
      }
    }
    // Every normal way out of the task gets here, including updates being off. Setting the flag
    // under the lock keeps a waiter from missing the notification between its test and its sleep.
    std::lock_guard lock(state->mu);
    state->done = true;
    state->cv.notify_all();
  });
  return bg;
}

}  // namespace updater
