// Resolve: flags, then the file they or the environment name (or one lying
// about), then the environment over it, then the flags over that, then one
// validation of the whole. The file is validated on its own when loaded, so
// a broken file is reported even where a flag would override the bad value.
#include "config/resolve.h"

#include <system_error>

#include "base/file.h"
#include "base/format.h"
#include "base/text.h"
#include "net/address.h"

namespace config {

namespace {

// The flags as typed, before any of them touches the configuration. An empty string, or 0 for
// tap_mtu, means the flag was not given and the value from the weaker sources stays.
struct FlagValues {
  std::string config;
  std::string server;
  std::string bootstrap;
  std::string relay;
  std::string psk;
  std::string tap_name;
  std::string tap_cidr;
  std::int64_t tap_mtu = 0;
  std::string ports;
  std::string room;
  std::string local_id;
  std::string peer_id;
  std::string role;
  std::string static_key;
  std::string peer_static;
};

// The flag set gets pointers to the members of f, so f must outlive the parse. Every default is
// empty or zero, not the real one: a real default here would look like a given flag in applyFlags
// and override the file and the environment.
void DefineFlags(base::FlagSet& fs, FlagValues& f) {
  fs.String(&f.config, kFlagConfig, "", kHelpConfig);
  fs.String(&f.server, kFlagServer, "", kHelpServer);
  fs.String(&f.bootstrap, kFlagBootstrap, "", kHelpBootstrap);
  fs.String(&f.relay, kFlagRelay, "", kHelpRelay);
  fs.String(&f.psk, kFlagPSK, "", kHelpPSK);
  fs.String(&f.tap_name, kFlagTAPName, "", kHelpTAPName);
  fs.String(&f.tap_cidr, kFlagTAPCIDR, "", kHelpTAPCIDR);
  fs.Int64(&f.tap_mtu, kFlagTAPMTU, 0, kHelpTAPMTU);
  fs.String(&f.ports, kFlagPorts, "", kHelpPorts);
  fs.String(&f.room, kFlagRoom, "", kHelpRoom);
  fs.String(&f.local_id, kFlagLocalID, "", kHelpLocalID);
  fs.String(&f.peer_id, kFlagPeerID, "", kHelpPeerID);
  fs.String(&f.role, kFlagRole, "", kHelpRole);
  fs.String(&f.static_key, kFlagStaticKey, "", kHelpStaticKey);
  fs.String(&f.peer_static, kFlagPeerStatic, "", kHelpPeerStatic);
}

void PrintUsage(const base::FlagSet& fs) {
  fs.Write(kUsageHead);
  fs.Write(base::Format(kUsageDefaults, kDefaultServerHost, DefaultBootstrapAddress(), DefaultRelayAddress(),
                        kDefaultServerIP));
  fs.PrintDefaults();
  fs.Write(kUsageEnv);
}

// Environment values and flag values alike: trimmed, and empty means unset.
class Env {
 public:
  explicit Env(const EnvLookup& lookup) : lookup_(lookup) {}
  std::string Get(std::string_view name) const {
    // Calling an empty std::function throws std::bad_function_call, so a missing lookup is
    // answered as if every variable were unset.
    if (!lookup_) return {};
    // The copy is made within the same expression, while the temporary string returned by lookup_
    // is still alive.
    return std::string(base::TrimSpace(lookup_(name)));
  }

 private:
  // Held by reference, so the EnvLookup has to outlive this object. In Resolve it is a parameter
  // and does.
  const EnvLookup& lookup_;
};

// Blank text keeps what is there. A variable or flag can therefore replace a text from a weaker
// source but not clear it.
void SetText(std::string& field, std::string_view value) {
  const std::string_view v = base::TrimSpace(value);
  if (!v.empty()) field = std::string(v);
}

// A given list replaces the old one as a whole and is not appended to it. Blank text counts as not
// given, but a lone "," is passed on and fails with ErrPortsEmpty.
base::Error SetPorts(Config& cfg, std::string_view value) {
  if (base::TrimSpace(value).empty()) return {};
  TRY_ASSIGN(cfg.TAP.Ports, parsePorts(value));
  return {};
}

// Paths on the command line and in the environment are UTF-8 text.
std::filesystem::path PathFromText(std::string_view text) {
  // Building the path from char8_t makes the library read the bytes as UTF-8. From plain char,
  // Windows would interpret them in the active code page and could garble non-ASCII names.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// A path named by flag or variable is returned without checking that it exists, so Load reports a
// missing file as an error. The search in presentConfig finds nothing without complaint, since no
// file was asked for.
std::optional<std::filesystem::path> configPathFrom(const FlagValues& f, const Env& env) {
  const std::string_view flag = base::TrimSpace(f.config);
  if (!flag.empty()) return PathFromText(flag);
  const std::string from_env = env.Get(kEnvConfig);
  if (!from_env.empty()) return PathFromText(from_env);
  return presentConfig();
}

base::Error applyEnv(Config& cfg, const Env& env) {
  // Must come first: it writes both addresses, and the two lines after it may then replace either
  // one.
  applyServer(cfg, env.Get(kEnvServer));
  SetText(cfg.Bootstrap.Address, env.Get(kEnvBootstrap));
  SetText(cfg.Relay.Address, env.Get(kEnvRelay));
  SetText(cfg.Crypto.PSK, env.Get(kEnvPSK));
  SetText(cfg.TAP.Name, env.Get(kEnvTAPName));
  SetText(cfg.TAP.CIDR, env.Get(kEnvTAPCIDR));
  // The range is not checked here. Resolve validates after the flags are applied, so an
  // out-of-range value can still be replaced by a flag.
  if (const std::string mtu = env.Get(kEnvTAPMTU); !mtu.empty()) {
    auto v = base::ParseInteger(mtu);
    if (!v) return base::Errorf(kMsgEnvMTU, v.error());
    cfg.TAP.MTU = *v;
  }
  TRY(SetPorts(cfg, env.Get(kEnvPorts)));
  applyIdentity(cfg.Identity, env.Get(kEnvRoom), env.Get(kEnvLocalID), env.Get(kEnvPeerID));
  SetText(cfg.Identity.Role, env.Get(kEnvRole));
  SetText(cfg.Identity.StaticPrivate, env.Get(kEnvStaticKey));
  SetText(cfg.Identity.PeerStaticPublic, env.Get(kEnvPeerStatic));
  return {};
}

base::Error applyFlags(Config& cfg, const FlagValues& f, const Env& env) {
  // Sets both addresses even if the environment gave them separately, because any flag is stronger
  // than any variable.
  applyServer(cfg, f.server);
  SetText(cfg.Bootstrap.Address, f.bootstrap);
  SetText(cfg.Relay.Address, f.relay);
  SetText(cfg.Crypto.PSK, f.psk);
  SetText(cfg.TAP.Name, f.tap_name);
  SetText(cfg.TAP.CIDR, f.tap_cidr);
  if (f.tap_mtu > 0) cfg.TAP.MTU = f.tap_mtu;
  TRY(SetPorts(cfg, f.ports));
  // An id from the environment survives a room change by flag.
  applyIdentity(cfg.Identity, base::TrimSpace(f.room), base::TrimSpace(f.local_id),
                base::TrimSpace(f.peer_id), !env.Get(kEnvLocalID).empty(), !env.Get(kEnvPeerID).empty());
  SetText(cfg.Identity.Role, f.role);
  SetText(cfg.Identity.StaticPrivate, f.static_key);
  SetText(cfg.Identity.PeerStaticPublic, f.peer_static);
  return {};
}

// The error_code overload makes an unreadable or missing path count as "not a regular file"
// instead of throwing.
bool IsRegularFile(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

void applyServer(Config& cfg, std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return;
  std::string host, port;
  // A true result is an error, meaning no port could be split off, and the whole text is then the
  // host. So "h:9000" gives host "h" with the 9000 dropped, and "h" is taken as it stands.
  if (net::SplitHostPort(trimmed, &host, &port)) host = std::string(trimmed);
  // "[::1]" without a port: the brackets belong to the address syntax, not
  // to the host, and would otherwise be doubled.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  cfg.Bootstrap.Address = net::JoinHostPort(host, kBootstrapPort);
  cfg.Relay.Address = net::JoinHostPort(host, kRelayPort);
}

base::Result<std::vector<std::uint16_t>> parsePorts(std::string_view text) {
  std::vector<std::uint16_t> ports;
  for (const std::string& raw : base::Split(text, ',')) {
    const std::string_view item = base::TrimSpace(raw);
    if (item.empty()) continue;
    std::int64_t v = 0;
    // The range is checked on the 64-bit value before narrowing; a cast of 70000 would otherwise
    // wrap to 4464 and pass as a port.
    if (!base::ParseInt64(item, &v) || v < 1 || v > 65535) return base::Errorf(kMsgInvalidPort, item);
    ports.push_back(static_cast<std::uint16_t>(v));
  }
  if (ports.empty()) return ErrPortsEmpty;
  return ports;
}

void applyIdentity(IdentityConfig& id, std::string_view room, std::string_view local_id,
                   std::string_view peer_id, bool keep_local, bool keep_peer) {
  if (!room.empty()) {
    // Copied before id.Room is overwritten, because follow needs the old name to recognise derived
    // ids. Going from room "tq" to "x" turns "tq-a" into "x-a", while a chosen id such as "bob"
    // stays.
    const std::string old_room = id.Room;
    id.Room = std::string(room);
    const auto follow = [&](std::string& field, std::string_view suffix) {
      if (field.empty() || field == old_room + std::string(suffix)) field = id.Room + std::string(suffix);
    };
    if (local_id.empty() && !keep_local) follow(id.LocalID, kLocalIDSuffix);
    if (peer_id.empty() && !keep_peer) follow(id.PeerID, kPeerIDSuffix);
  }
  // Given ids are written last and do not depend on a room being given.
  if (!local_id.empty()) id.LocalID = std::string(local_id);
  if (!peer_id.empty()) id.PeerID = std::string(peer_id);
}

std::optional<std::filesystem::path> presentConfig(const std::filesystem::path& work_dir,
                                                   const std::optional<std::filesystem::path>& exe_dir) {
  // The overload without arguments passes an empty work_dir, which leaves a bare relative name
  // that the system resolves against the current directory.
  const std::filesystem::path here = work_dir / std::string(kConfigFileName);
  if (IsRegularFile(here)) return here;
  if (exe_dir) {
    const std::filesystem::path beside = *exe_dir / std::string(kConfigFileName);
    if (IsRegularFile(beside)) return beside;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> presentConfig() {
  auto exe_dir = base::ExecutableDir();
  return presentConfig({}, exe_dir ? std::optional<std::filesystem::path>(*exe_dir) : std::nullopt);
}

base::Result<Config> Resolve(const std::vector<std::string>& args, const EnvLookup& lookup,
                             const base::FlagOutput& output) {
  const Env env(lookup);
  FlagValues flags;
  base::FlagSet fs{std::string(kFlagSetName)};
  DefineFlags(fs, flags);
  fs.SetOutput(output);
  fs.SetUsage([&fs] { PrintUsage(fs); });
  // Runs before any file is read, so a help request or a bad flag ends here whatever state the
  // configuration file is in.
  TRY(fs.Parse(args));
  if (!fs.Args().empty()) return base::Errorf(kMsgUnexpectedArgs, base::Join(fs.Args(), " "));

  Config cfg;
  if (const auto path = configPathFrom(flags, env)) {
    TRY_ASSIGN(cfg, Load(*path));
  } else {
    cfg = Default();
  }
  // The order of these two calls is the precedence: what applyFlags writes replaces what applyEnv
  // wrote.
  TRY(applyEnv(cfg, env));
  TRY(applyFlags(cfg, flags, env));
  // Needed even after Load has validated the file, since the environment and the flags may have
  // brought in bad values since then.
  TRY(cfg.Validate());
  return cfg;
}

}  // namespace config
