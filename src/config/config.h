// The configuration record of a mesh session: rendezvous addresses, the
// pre-shared key, the virtual adapter, the local identity and the timing
// limits; its TOML file form, its defaults, its validation and the decoding
// of the keys it carries as text. Resolving a record from the command line
// and the environment is in "config/resolve.h".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "base/time.h"
#include "config/build_settings.h"
#include "config/constants.h"

namespace config {

// A decoded 32-byte key, wiped when released.
using Key = base::Secret<kKeyBytes>;

// The default rendezvous endpoints: the default server host with the
// bootstrap and relay ports ("localhost:27015", "localhost:27016").
std::string DefaultBootstrapAddress();
std::string DefaultRelayAddress();

struct BootstrapConfig {
  std::string Address;  // UDP host:port
  // The service's nodes, when a deployment lists them here rather than
  // publishing them under the server's host name: "host" (the ports of the
  // two addresses) or "host:port" (the bootstrap port; the relay listens on
  // the next one). Empty: the nodes come from the host name of Address.
  std::vector<std::string> Nodes;
  bool operator==(const BootstrapConfig&) const = default;
};

struct RelayConfig {
  std::string Address;  // UDP host:port
  bool operator==(const RelayConfig&) const = default;
};

struct CryptoConfig {
  std::string PSK;  // 64 hex characters
  bool operator==(const CryptoConfig&) const = default;
};

struct TAPConfig {
  std::string Name;
  std::string CIDR;  // IPv4 address with prefix length
  std::int64_t MTU = 0;
  std::vector<std::uint16_t> Ports;  // UDP ports of the game-port filter
  bool operator==(const TAPConfig&) const = default;
};

struct NATConfig {
  std::int64_t ProbeCount = 0;
  std::int64_t ProbeIntervalMS = 0;
  std::int64_t PunchTimeoutMS = 0;
  std::int64_t BootstrapTimeoutMS = 0;
  std::int64_t HandshakeTimeoutMS = 0;

  // The millisecond fields as durations (saturated, never overflowing).
  base::Duration BootstrapTimeout() const;
  base::Duration HandshakeTimeout() const;
  base::Duration ProbeInterval() const;
  base::Duration PunchTimeout() const;
  bool operator==(const NATConfig&) const = default;
};

struct DetectorConfig {
  std::int64_t MaxConsecutiveErrors = 0;
  double MaxLossRatio = 0;
  std::int64_t MaxRTTMS = 0;
  std::int64_t MinSamples = 0;
  std::int64_t ProbeIntervalMS = 0;
  std::int64_t ProbeTimeoutMS = 0;
  std::int64_t FailoverAfter = 0;

  base::Duration MaxRTT() const;
  base::Duration ProbeInterval() const;
  base::Duration ProbeTimeout() const;
  bool operator==(const DetectorConfig&) const = default;
};

struct IdentityConfig {
  std::string Room;
  std::string LocalID;
  std::string PeerID;
  std::string Role;              // auto, initiator or responder (any case)
  std::string StaticPrivate;     // 64 hex characters or empty
  std::string PeerStaticPublic;  // 64 hex characters or empty
  bool operator==(const IdentityConfig&) const = default;
};

struct Config {
  BootstrapConfig Bootstrap;
  RelayConfig Relay;
  CryptoConfig Crypto;
  TAPConfig TAP;
  NATConfig NAT;
  DetectorConfig Detector;
  IdentityConfig Identity;
  // Set only by the desktop rooms manager, never read from a file.
  bool AutoRole = false;
  std::string RoomMode;  // "create", "join", "auto" or empty

  // Fills every empty or zero field with its default. An empty port list
  // counts as absent unless `ports_given` says a file listed it (then it
  // stays empty and validation rejects it).
  void applyDefaults(bool ports_given = false);
  // The first broken rule, or no error.
  [[nodiscard]] base::Error Validate() const;

  // The decoded pre-shared key.
  [[nodiscard]] base::Result<Key> PSK() const;
  // The decoded keys, or nothing when the text is blank.
  [[nodiscard]] base::Result<std::optional<Key>> StaticPrivate() const;
  [[nodiscard]] base::Result<std::optional<Key>> PeerStatic() const;

  bool operator==(const Config&) const = default;
};

// A fresh record with defaults applied (not validated).
Config Default();
// Decodes a TOML document, applies defaults and validates. Keys that match
// no field are an error.
[[nodiscard]] base::Result<Config> Parse(std::string_view contents);
// Reads the whole file, then Parse.
[[nodiscard]] base::Result<Config> Load(const std::filesystem::path& path);

// Trims white space and decodes 64 hex characters (either case) into a key;
// `name` names the field in the error.
[[nodiscard]] base::Result<Key> decodeKey(std::string_view text, std::string_view name);

}  // namespace config
