// Every default, limit and fixed text of the configuration: the record's
// defaults, the validation limits and messages, and the command-line and
// environment vocabulary. Build-time deployment settings (server host, its
// address, the built-in key) are in the generated "config/build_settings.h".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/file.h"

namespace config {

// Rendezvous ports of a server named by host only.
inline constexpr std::string_view kBootstrapPort = "27015";
// applyServer joins one host with both ports, so a server given as h becomes h:27015 and h:27016.
// kHelpServer spells both numbers as plain text and has to change together with these two
// constants.
inline constexpr std::string_view kRelayPort = "27016";

// Defaults of the record.
inline constexpr std::string_view kDefaultTAPName = "tq0";
// The default has to satisfy the same rules as a configured address: IPv4, and inside kGameSubnet.
// If the subnet changes, this value and the text of ErrTAPOutsideSubnet change with it.
inline constexpr std::string_view kDefaultTAPCIDR = "10.88.0.1/24";
inline constexpr std::int64_t kDefaultTAPMTU = 1400;
// A list rather than one value, and it stands in for the whole of tap.ports. Parse tells
// applyDefaults whether the file gave a list, so an absent key can be told from an empty array.
inline constexpr std::uint16_t kDefaultPorts[] = {8086, 8088};
inline constexpr std::int64_t kDefaultProbeCount = 6;
inline constexpr std::int64_t kDefaultNATProbeIntervalMS = 25;
inline constexpr std::int64_t kDefaultPunchTimeoutMS = 1500;
inline constexpr std::int64_t kDefaultBootstrapTimeoutMS = 2000;
inline constexpr std::int64_t kDefaultHandshakeTimeoutMS = 5000;
inline constexpr std::int64_t kDefaultMaxConsecutiveErrors = 5;
// A fraction, not a percentage: 0.2 means 20 percent. ErrLossRatio gives the accepted range, with
// 0 excluded and 1 included.
inline constexpr double kDefaultMaxLossRatio = 0.2;
inline constexpr std::int64_t kDefaultMaxRTTMS = 250;
inline constexpr std::int64_t kDefaultMinSamples = 10;
inline constexpr std::int64_t kDefaultDetectorProbeIntervalMS = 1000;
inline constexpr std::int64_t kDefaultDetectorProbeTimeoutMS = 200;
inline constexpr std::int64_t kDefaultFailoverAfter = 3;
inline constexpr std::string_view kDefaultRoom = "tq";
// Joined to the room name to form an id, so room "tq" gives "tq-a" for the local side and "tq-b"
// for the peer. applyIdentity also compares against these suffixes to recognise an id that was
// derived rather than chosen. They must stay different from each other, as ErrIDsEqual demands
// different ids.
inline constexpr std::string_view kLocalIDSuffix = "-a";
inline constexpr std::string_view kPeerIDSuffix = "-b";
inline constexpr std::string_view kDefaultRole = "auto";
// kDefaultRole has to be one of these words. ErrRole and kHelpRole list the same three in their
// text, so a new role means editing those as well.
inline constexpr std::string_view kRoles[] = {"auto", "initiator", "responder"};

// Limits.
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kMaxTAPNameBytes = 15;
// Both MTU bounds are inclusive and appear again as digits in ErrTAPMTU. kDefaultTAPMTU has to
// stay between them.
inline constexpr std::int64_t kMinMTU = 576;
inline constexpr std::int64_t kMaxMTU = 65535;
// Derived ids spend two bytes on the suffix: a room of 62 bytes gives ids of exactly 64, while one
// of 63 bytes gives ids of 65.
inline constexpr std::size_t kMaxIDBytes = 64;
// The game-port filter passes only this subnet, so the adapter address must
// lie in it or the tunnel would carry nothing.
inline constexpr std::string_view kGameSubnet = "10.88.0.0/24";

// Key names used in messages.
inline constexpr std::string_view kKeyBootstrapAddress = "bootstrap.address";
inline constexpr std::string_view kMsgNode = "config: bootstrap.nodes[%d] must be host or host:port, got %q";
// These names are the table and key of a row in kFields joined by a dot. Renaming a key in the
// file format means changing both, or a message would point the user to a key that the decoder
// rejects as unknown.
inline constexpr std::string_view kKeyRelayAddress = "relay.address";
inline constexpr std::string_view kKeyPSK = "crypto.psk";
inline constexpr std::string_view kKeyStaticPrivate = "identity.static_private";
inline constexpr std::string_view kKeyPeerStaticPublic = "identity.peer_static_public";

// A configuration file is a few hundred bytes; anything past this is not
// one (a device, a log picked by mistake) and is refused unread.
inline constexpr std::size_t kMaxFileBytes = base::kMaxSettingsFileBytes;

// Messages with placeholders.
inline constexpr std::string_view kMsgRead = "config: read %s: %w";
// Parse wraps syntax errors and type errors alike in this text, so the cause behind %w carries the
// position and the detail.
inline constexpr std::string_view kMsgDecode = "config: decode: %w";
// The placeholder receives one bracketed list with spaces between the paths, for example
// "[tap.mtuu nat.probes]".
inline constexpr std::string_view kMsgUnknownFields = "config: unknown fields: %s";
// Causes inside a decode error.
inline constexpr std::string_view kMsgAtPosition = "line %d, column %d: %s";
inline constexpr std::string_view kMsgWrongType = "%s: expected %s, found %s";
// Zero lies inside this range because it fits the 16-bit type. It has a message of its own,
// ErrPortZero.
inline constexpr std::string_view kMsgPortRange = "%s: %d is out of range for a UDP port (0 to 65535)";
inline constexpr std::string_view kMsgHostPort = "config: %s must be host:port";
// Two hex digits encode one byte, so the 64 characters follow from kKeyBytes (32) and have to be
// changed with it.
inline constexpr std::string_view kMsgKey = "config: %s must be 64 hex characters (32 bytes)";
inline constexpr std::string_view kMsgTAPNameChar = "config: tap.name has an invalid character %q";
inline constexpr std::string_view kMsgTAPCIDR = "config: tap.cidr: %w";
inline constexpr std::string_view kMsgUnexpectedArgs = "config: unexpected arguments: %s";
inline constexpr std::string_view kMsgEnvMTU = "config: TQ_TAP_MTU: %w";
// Used by parsePorts, hence for ports from the environment and from flags. The %q quotes the
// offending item, so text such as "80a" can be told from the words around it.
inline constexpr std::string_view kMsgInvalidPort = "config: invalid port %q";

// Fixed messages, distinguished so that callers can test for them.
inline constexpr base::ErrorCode ErrTAPNameLength{"config: tap.name must be 1 to 15 characters"};
inline constexpr base::ErrorCode ErrTAPNameStart{"config: tap.name must start with a letter"};
inline constexpr base::ErrorCode ErrTAPNotIPv4{"config: tap.cidr must be an IPv4 address"};
inline constexpr base::ErrorCode ErrTAPOutsideSubnet{"config: tap.cidr must be inside 10.88.0.0/24"};
inline constexpr base::ErrorCode ErrTAPMTU{"config: tap.mtu must be between 576 and 65535"};
inline constexpr base::ErrorCode ErrPortsMissing{"config: tap.ports must list at least one UDP port"};
inline constexpr base::ErrorCode ErrPortZero{"config: tap.ports contains 0"};
inline constexpr base::ErrorCode ErrIDsRequired{
    "config: identity.local_id and identity.peer_id are required"};
inline constexpr base::ErrorCode ErrIDTooLong{"config: identity ids must be at most 64 characters"};
inline constexpr base::ErrorCode ErrIDsEqual{"config: identity.local_id and identity.peer_id must differ"};
inline constexpr base::ErrorCode ErrRole{"config: identity.role must be auto, initiator, or responder"};
inline constexpr base::ErrorCode ErrProbeCount{"config: nat.probe_count must be >= 1"};
inline constexpr base::ErrorCode ErrNATTimeouts{"config: nat timeouts must be >= 1ms"};
inline constexpr base::ErrorCode ErrDetectorCounters{"config: detector counters must be >= 1"};
inline constexpr base::ErrorCode ErrLossRatio{"config: detector.max_loss_ratio must be in (0, 1]"};
inline constexpr base::ErrorCode ErrDetectorTimings{"config: detector timings must be >= 1ms"};
// Raised by parsePorts when the text holds nothing but commas and blanks. ErrPortsMissing is the
// counterpart that names the tap.ports key.
inline constexpr base::ErrorCode ErrPortsEmpty{"config: ports must not be empty"};

// Command line.
inline constexpr std::string_view kFlagSetName = "tq-tunnel";
// Looked for when neither the flag nor TQ_CONFIG names a file. kHelpConfig mentions the name in
// its text.
inline constexpr std::string_view kConfigFileName = "config.toml";
inline constexpr std::string_view kUsageHead = "Usage: qiv-tunnel [flags]\n\n";
// PrintUsage fills the four placeholders by position: server host, bootstrap address, relay
// address, server IP. Reordering the sentence means reordering the arguments there.
inline constexpr std::string_view kUsageDefaults =
    "No config file is required. The client dials %s (bootstrap %s, relay %s, %s).\n\n";
// Written out by hand, whereas the flags are listed from their definitions. A new kEnv constant
// has to be added to this text to show up in the usage.
inline constexpr std::string_view kUsageEnv =
    "\nEnvironment overrides, applied before flags: TQ_CONFIG, TQ_SERVER, TQ_BOOTSTRAP_ADDR, "
    "TQ_RELAY_ADDR, TQ_PSK, TQ_TAP_NAME, TQ_TAP_CIDR, TQ_TAP_MTU, TQ_PORTS, TQ_ROOM, TQ_LOCAL_ID, "
    "TQ_PEER_ID, TQ_ROLE, TQ_STATIC_KEY, TQ_PEER_STATIC.\n";

// Flags: names and help texts.
inline constexpr std::string_view kFlagConfig = "config";
inline constexpr std::string_view kHelpConfig = "optional TOML file (default: config.toml only if it exists)";
inline constexpr std::string_view kFlagServer = "server";
inline constexpr std::string_view kHelpServer = "server host; sets bootstrap :27015 and relay :27016";
inline constexpr std::string_view kFlagBootstrap = "bootstrap";
inline constexpr std::string_view kHelpBootstrap = "bootstrap UDP host:port";
inline constexpr std::string_view kFlagRelay = "relay";
inline constexpr std::string_view kHelpRelay = "relay UDP host:port";
inline constexpr std::string_view kFlagPSK = "psk";
inline constexpr std::string_view kHelpPSK = "32-byte pre-shared key, hex";
inline constexpr std::string_view kFlagTAPName = "tap-name";
inline constexpr std::string_view kHelpTAPName = "TAP interface name";
inline constexpr std::string_view kFlagTAPCIDR = "tap-cidr";
inline constexpr std::string_view kHelpTAPCIDR = "TAP IPv4 address in CIDR form";
// The one flag registered as an integer. The others are text, the port list included, which
// parsePorts splits later.
inline constexpr std::string_view kFlagTAPMTU = "tap-mtu";
inline constexpr std::string_view kHelpTAPMTU = "TAP MTU";
inline constexpr std::string_view kFlagPorts = "ports";
inline constexpr std::string_view kHelpPorts = "comma-separated Zero Hour UDP ports";
inline constexpr std::string_view kFlagRoom = "room";
inline constexpr std::string_view kHelpRoom =
    "shared room name; defaults local/peer ids to <room>-a and <room>-b";
inline constexpr std::string_view kFlagLocalID = "local-id";
inline constexpr std::string_view kHelpLocalID = "local player id";
inline constexpr std::string_view kFlagPeerID = "peer-id";
inline constexpr std::string_view kHelpPeerID = "peer player id";
inline constexpr std::string_view kFlagRole = "role";
inline constexpr std::string_view kHelpRole = "auto, initiator, or responder";
inline constexpr std::string_view kFlagStaticKey = "static-key";
inline constexpr std::string_view kHelpStaticKey = "hex X25519 static private key";
inline constexpr std::string_view kFlagPeerStatic = "peer-static";
inline constexpr std::string_view kHelpPeerStatic = "hex peer static public key";

// Environment variables.
inline constexpr std::string_view kEnvConfig = "TQ_CONFIG";
// Applied before the bootstrap and relay variables, so either of those can still replace one of
// the two addresses that the server name sets.
inline constexpr std::string_view kEnvServer = "TQ_SERVER";
inline constexpr std::string_view kEnvBootstrap = "TQ_BOOTSTRAP_ADDR";
inline constexpr std::string_view kEnvRelay = "TQ_RELAY_ADDR";
inline constexpr std::string_view kEnvPSK = "TQ_PSK";
inline constexpr std::string_view kEnvTAPName = "TQ_TAP_NAME";
inline constexpr std::string_view kEnvTAPCIDR = "TQ_TAP_CIDR";
inline constexpr std::string_view kEnvTAPMTU = "TQ_TAP_MTU";
inline constexpr std::string_view kEnvPorts = "TQ_PORTS";
inline constexpr std::string_view kEnvRoom = "TQ_ROOM";
inline constexpr std::string_view kEnvLocalID = "TQ_LOCAL_ID";
inline constexpr std::string_view kEnvPeerID = "TQ_PEER_ID";
inline constexpr std::string_view kEnvRole = "TQ_ROLE";
inline constexpr std::string_view kEnvStaticKey = "TQ_STATIC_KEY";
inline constexpr std::string_view kEnvPeerStatic = "TQ_PEER_STATIC";

}  // namespace config
