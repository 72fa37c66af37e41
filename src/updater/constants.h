// Periods, limits and fixed texts of the updater.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace updater {

inline constexpr std::string_view kDefaultCurrentVersion = "2.4.1";
inline constexpr auto kManifestTimeout = std::chrono::seconds(15);
inline constexpr auto kDownloadTimeout = std::chrono::seconds(120);
inline constexpr auto kDefaultCheckInterval = std::chrono::minutes(30);
inline constexpr auto kDefaultInitialDelay = std::chrono::seconds(5);
inline constexpr std::size_t kMaxManifestBytes = 65536;
// No installer of ours comes near this; a manifest that says more is not
// taken, and no download goes past it.
inline constexpr std::int64_t kMaxInstallerBytes = std::int64_t{512} * 1024 * 1024;
// The first line of the signed text: a signature over any other text (an
// earlier form of the manifest among them) cannot verify as one over this.
inline constexpr std::string_view kSignedTextHeader = "qiv-vivuro update manifest v2";
inline constexpr std::string_view kLogUpdatesOff = "auto-update off";
inline constexpr std::size_t kDigestHexLength = 64;
inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;
inline constexpr std::string_view kInstallerPrefix = "QivVivuro-Update-";
inline constexpr std::string_view kInstallerSuffix = ".exe";
inline constexpr std::string_view kSilentSwitch = "/S";

}  // namespace updater
