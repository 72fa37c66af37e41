// The settings of one run of the service: listeners, limits, rate limits and
// the relay token secret, with their defaults, read from an optional TOML
// file and then from command-line flags (flags win).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"
#include "base/result.h"
#include "base/time.h"
#include "net/address.h"
#include "rendezvous/constants.h"
#include "rendezvous/rate.h"
#include "rendezvous/token.h"

namespace rendezvous {

struct Settings {
  net::UDPAddr bootstrap_listen;
  net::UDPAddr relay_listen;
  int relay_threads = static_cast<int>(kDefaultRelayThreads);
  int bootstrap_threads = static_cast<int>(kDefaultBootstrapThreads);
  // The metrics listener (TCP); none: off.
  std::optional<net::UDPAddr> metrics_listen;

  std::size_t max_members = static_cast<std::size_t>(kDefaultMaxMembers);
  std::size_t max_rooms = static_cast<std::size_t>(kDefaultMaxRooms);
  base::Duration member_timeout = kDefaultMemberTimeout;
  base::Duration token_lifetime = kDefaultTokenLifetime;
  base::Duration stats_interval = kDefaultStatsInterval;
  // Answer a sync or heartbeat for an unknown member with a rejection
  // (reason kReasonUnknownMember) rather than with silence.
  bool reject_unknown_members = true;

  BucketRate bootstrap_source{kDefaultBootstrapSourceRate, kDefaultBootstrapSourceBurst};
  BucketRate bootstrap_member{kDefaultBootstrapMemberRate, kDefaultBootstrapMemberBurst};
  BucketRate bootstrap_reply_bytes{kDefaultBootstrapReplyBytesRate, kDefaultBootstrapReplyBytesBurst};
  BucketRate bootstrap_room{kDefaultBootstrapRoomRate, kDefaultBootstrapRoomBurst};
  BucketRate relay_source{kDefaultRelaySourceRate, kDefaultRelaySourceBurst};
  BucketRate relay_room{kDefaultRelayRoomRate, kDefaultRelayRoomBurst};
  BucketRate relay_room_bytes{kDefaultRelayRoomBytesRate, kDefaultRelayRoomBytesBurst};

  // Empty: a fresh secret is drawn at start.
  std::optional<Secret> secret;

  // The defaults (listeners on every address, ports 27015 and 27016). The
  // metrics listener is off here, so that services inside other programs
  // (tests, benchmarks) open no TCP port of their own; the program's
  // command line turns it on at kDefaultMetricsListen.
  static Settings Defaults();
};

// Checks ranges and relations; the error names the setting and what to do.
[[nodiscard]] base::Error Validate(const Settings& settings);

// Applies a TOML document (the text of a settings file; `path` only names it
// in errors) over `settings`. Unknown keys and values of the wrong type are
// errors, so that a misspelt setting never goes unnoticed.
[[nodiscard]] base::Error ApplySettingsText(std::string_view text, std::string_view path, Settings* settings);
[[nodiscard]] base::Error ApplySettingsFile(const std::string& path, Settings* settings);

// The secret in a file of 64 hex digits (surrounding white space ignored).
[[nodiscard]] base::Result<Secret> ReadSecretFile(const std::string& path);

// The program's command line: defaults, then the settings file (-config, or
// TQ_RENDEZVOUS_CONFIG from `env_config`), then the other flags. Writes
// usage and messages to `output`; ErrHelp for a help request.
[[nodiscard]] base::Result<Settings> ParseCommandLine(const std::vector<std::string>& args,
                                                      const base::FlagOutput& output,
                                                      std::string_view env_config = {});

// The usage text printed for -h.
[[nodiscard]] std::string UsageHeader();

}  // namespace rendezvous
