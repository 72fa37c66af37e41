// Settings: defaults, the TOML file and the command line. toml++ is used
// without exceptions; its parse errors become error values.
#define TOML_EXCEPTIONS 0
// Like the macro above, this must be defined before the toml++ header is included, because the
// header reads both.
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include "rendezvous/settings.h"

#include <chrono>
#include <functional>
#include <limits>
#include <map>

#include "base/file.h"
#include "base/format.h"
#include "base/text.h"
#include "net/udp.h"

namespace rendezvous {
namespace {

// For the built-in listen addresses only: text that does not parse gives an empty address instead
// of an error.
net::UDPAddr ParseDefault(std::string_view text) {
  base::Result<net::UDPAddr> a = net::ParseUDPAddr(text);
  return a ? *a : net::UDPAddr{};
}

// Used for the file keys and for the flags alike. `which` names the listener in the error, which
// quotes the text as it was given, before trimming.
base::Result<net::UDPAddr> ParseListen(std::string_view which, std::string_view text) {
  base::Result<net::UDPAddr> a = net::ResolveUDP4(base::TrimSpace(text));
  if (!a) return base::Errorf(kFormatListenAddress, which, text, a.error());
  return *a;
}

// An empty text turns the listener off.
base::Result<std::optional<net::UDPAddr>> ParseMetricsListen(std::string_view text) {
  if (base::TrimSpace(text).empty()) return std::optional<net::UDPAddr>();
  TRY_ASSIGN(net::UDPAddr a, ParseListen("metrics", text));
  return std::optional<net::UDPAddr>(a);
}

// Drops fractions of a second. It shares its name with the function below that makes a Key from a
// Settings field; the argument type decides which one is called.
std::int64_t Seconds(base::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// One key of the file: where it lives and how to store it.
struct Key {
  // ApplySettingsText checks the value against this kind before it calls store, so the store
  // functions may dereference the typed value without testing it.
  enum class Kind { kText, kInt, kNumber, kBool } kind;
  std::function<base::Error(Settings*, const toml::node&, std::string_view)> store;
};

std::string_view KindName(Key::Kind k) {
  switch (k) {
    case Key::Kind::kText:
      return "a string";
    case Key::Kind::kInt:
      return "an integer";
    case Key::Kind::kNumber:
      return "a number";
    case Key::Kind::kBool:
      return "true or false";
  }
  return "";
}

// The string_view given to f points into the parsed document, which is gone once ApplySettingsText
// returns, so f must convert or copy whatever it keeps.
Key Text(const std::function<base::Error(Settings*, std::string_view)>& f) {
  return {Key::Kind::kText, [f](Settings* s, const toml::node& n, std::string_view) {
            return f(s, *n.value<std::string_view>());
          }};
}
// f cannot report an error. An integer out of range is therefore stored in a clamped form that
// Validate refuses later.
Key Int(const std::function<void(Settings*, std::int64_t)>& f) {
  return {Key::Kind::kInt, [f](Settings* s, const toml::node& n, std::string_view) {
            f(s, *n.value<std::int64_t>());
            return base::Error();
          }};
}
Key Number(double BucketRate::*field, BucketRate Settings::*rate) {
  return {Key::Kind::kNumber, [field, rate](Settings* s, const toml::node& n, std::string_view) {
            (s->*rate).*field = *n.value<double>();
            return base::Error();
          }};
}
Key Seconds(base::Duration Settings::*field) {
  return Int([field](Settings* s, std::int64_t v) {
    // Clamped so that the conversion cannot overflow; Validate reports range.
    v = std::clamp<std::int64_t>(v, -1, kMaxSettingSeconds);
    s->*field = std::chrono::seconds(v);
  });
}

const std::map<std::string, Key, std::less<>>& Keys() {
  static const auto* keys = new std::map<std::string, Key, std::less<>>{
      {"bootstrap.listen", Text([](Settings* s, std::string_view v) -> base::Error {
         TRY_ASSIGN(s->bootstrap_listen, ParseListen("bootstrap", v));
         return {};
       })},
      {"bootstrap.threads", Int([](Settings* s, std::int64_t v) {
         s->bootstrap_threads = static_cast<int>(std::clamp<std::int64_t>(v, -1, kMaxBootstrapThreads + 1));
       })},
      {"metrics.listen", Text([](Settings* s, std::string_view v) -> base::Error {
         TRY_ASSIGN(s->metrics_listen, ParseMetricsListen(v));
         return {};
       })},
      {"bootstrap.max_rooms", Int([](Settings* s, std::int64_t v) {
         s->max_rooms = static_cast<std::size_t>(std::max<std::int64_t>(v, 0));
       })},
      {"bootstrap.max_members", Int([](Settings* s, std::int64_t v) {
         s->max_members = static_cast<std::size_t>(std::max<std::int64_t>(v, 0));
       })},
      {"bootstrap.member_timeout_seconds", Seconds(&Settings::member_timeout)},
      {"bootstrap.reject_unknown_members",
       {Key::Kind::kBool,
        [](Settings* s, const toml::node& n, std::string_view) {
          s->reject_unknown_members = *n.value<bool>();
          return base::Error();
        }}},
      {"bootstrap.source_rate", Number(&BucketRate::rate, &Settings::bootstrap_source)},
      {"bootstrap.source_burst", Number(&BucketRate::burst, &Settings::bootstrap_source)},
      {"bootstrap.member_rate", Number(&BucketRate::rate, &Settings::bootstrap_member)},
      {"bootstrap.member_burst", Number(&BucketRate::burst, &Settings::bootstrap_member)},
      {"bootstrap.reply_bytes_rate", Number(&BucketRate::rate, &Settings::bootstrap_reply_bytes)},
      {"bootstrap.reply_bytes_burst", Number(&BucketRate::burst, &Settings::bootstrap_reply_bytes)},
      {"bootstrap.room_rate", Number(&BucketRate::rate, &Settings::bootstrap_room)},
      {"bootstrap.room_burst", Number(&BucketRate::burst, &Settings::bootstrap_room)},
      {"relay.listen", Text([](Settings* s, std::string_view v) -> base::Error {
         TRY_ASSIGN(s->relay_listen, ParseListen("relay", v));
         return {};
       })},
      {"relay.threads", Int([](Settings* s, std::int64_t v) {
         s->relay_threads = static_cast<int>(std::clamp<std::int64_t>(v, -1, kMaxRelayThreads + 1));
       })},
      {"relay.token_lifetime_seconds", Seconds(&Settings::token_lifetime)},
      {"relay.stats_interval_seconds", Seconds(&Settings::stats_interval)},
      {"relay.secret", Text([](Settings* s, std::string_view v) -> base::Error {
         TRY_ASSIGN(s->secret, ParseSecret(v));
         return {};
       })},
      {"relay.secret_file", Text([](Settings* s, std::string_view v) -> base::Error {
         TRY_ASSIGN(s->secret, ReadSecretFile(std::string(v)));
         return {};
       })},
      {"relay.source_rate", Number(&BucketRate::rate, &Settings::relay_source)},
      {"relay.source_burst", Number(&BucketRate::burst, &Settings::relay_source)},
      {"relay.room_rate", Number(&BucketRate::rate, &Settings::relay_room)},
      {"relay.room_burst", Number(&BucketRate::burst, &Settings::relay_room)},
      {"relay.room_bytes_rate", Number(&BucketRate::rate, &Settings::relay_room_bytes)},
      {"relay.room_bytes_burst", Number(&BucketRate::burst, &Settings::relay_room_bytes)},
  };
  return *keys;
}

// Only kNumber takes two TOML types. An integer key does not accept a float, so threads = 2.0 is a
// type error.
bool KindMatches(Key::Kind kind, const toml::node& n) {
  switch (kind) {
    case Key::Kind::kText:
      return n.is_string();
    case Key::Kind::kInt:
      return n.is_integer();
    case Key::Kind::kNumber:
      return n.is_integer() || n.is_floating_point();
    case Key::Kind::kBool:
      return n.is_boolean();
  }
  return false;
}

// Both ends are inclusive. The callers convert to std::int64_t so that counts and seconds share
// one check.
base::Error Range(std::string_view name, std::int64_t v, std::int64_t lo, std::int64_t hi) {
  if (v < lo || v > hi) return base::Errorf(kFormatSettingRange, name, lo, hi, v);
  return {};
}

base::Error CheckRate(std::string_view name, const BucketRate& r) {
  // The negation also catches NaN.
  if (!(r.rate > 0) || !(r.burst >= 1)) return base::Errorf(kFormatSettingPositive, name);
  return {};
}

}  // namespace

// Only the two addresses need parsing; the other defaults come from the member initializers in
// Settings.
Settings Settings::Defaults() {
  Settings s;
  s.bootstrap_listen = ParseDefault(kDefaultBootstrapListen);
  s.relay_listen = ParseDefault(kDefaultRelayListen);
  return s;
}

base::Result<Secret> ReadSecretFile(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  if (!text) return base::Errorf(kFormatSecretFile, path, text.error());
  base::Result<Secret> secret = ParseSecret(*text);
  // Wiped before the result is looked at, so that the secret's text is also cleared when it does
  // not parse.
  base::Wipe(text->data(), text->size());
  if (!secret) return base::Errorf(kFormatSecretFile, path, secret.error());
  return secret;
}

base::Error Validate(const Settings& s) {
  TRY(Range("relay threads", s.relay_threads, 1, kMaxRelayThreads));
  TRY(Range("bootstrap threads", s.bootstrap_threads, 1, kMaxBootstrapThreads));
  TRY(Range("max_members", static_cast<std::int64_t>(s.max_members), 2, kMaxMembersLimit));
  TRY(Range("max_rooms", static_cast<std::int64_t>(s.max_rooms), 1, kMaxRoomsLimit));
  TRY(Range("member_timeout_seconds", Seconds(s.member_timeout), Seconds(kMinMemberTimeout), 3600));
  // A token must outlive the time between two rosters by far.
  TRY(Range("token_lifetime_seconds", Seconds(s.token_lifetime), 10, 86400));
  TRY(Range("stats_interval_seconds", Seconds(s.stats_interval), Seconds(kMinStatsInterval), 86400));
  TRY(CheckRate("bootstrap source_rate and source_burst", s.bootstrap_source));
  TRY(CheckRate("bootstrap member_rate and member_burst", s.bootstrap_member));
  TRY(CheckRate("bootstrap reply_bytes_rate and reply_bytes_burst", s.bootstrap_reply_bytes));
  TRY(CheckRate("bootstrap room_rate and room_burst", s.bootstrap_room));
  TRY(CheckRate("relay source_rate and source_burst", s.relay_source));
  TRY(CheckRate("relay room_rate and room_burst", s.relay_room));
  TRY(CheckRate("relay room_bytes_rate and room_bytes_burst", s.relay_room_bytes));
  return {};
}

// Values are stored as the walk reaches them, so after an error `settings` may hold part of the
// document. Callers should then discard it, as ParseCommandLine does. The ranges are not checked
// here; that is left to Validate.
base::Error ApplySettingsText(std::string_view text, std::string_view path, Settings* settings) {
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    const toml::parse_error& err = parsed.error();
    return base::Errorf(kFormatSettingsParse, path, static_cast<std::int64_t>(err.source().begin.line),
                        err.description());
  }
  const toml::table& root = parsed.table();
  for (const auto& [section_key, section] : root) {
    const std::string section_name(section_key.str());
    const toml::table* table = section.as_table();
    // Every setting belongs to a section, so a bare threads = 1 at the top of the file is reported
    // as unknown.
    if (table == nullptr) return base::Errorf(kFormatUnknownSetting, path, section_name);
    for (const auto& [key, value] : *table) {
      // The key threads under [relay] becomes relay.threads. A table nested in a section gets a
      // joined name too, which is not in Keys(), so it is refused as unknown.
      const std::string name = section_name + "." + std::string(key.str());
      auto it = Keys().find(name);
      if (it == Keys().end()) return base::Errorf(kFormatUnknownSetting, path, name);
      // Must come before store, which dereferences the value as this kind.
      if (!KindMatches(it->second.kind, value)) {
        return base::Errorf(kFormatSettingType, path, name, KindName(it->second.kind));
      }
      TRY(it->second.store(settings, value, name));
    }
  }
  return {};
}

base::Error ApplySettingsFile(const std::string& path, Settings* settings) {
  base::Result<std::string> text = base::ReadFile(path);
  if (!text) return base::Errorf(kFormatSettingsRead, path, text.error());
  // The result is kept rather than returned at once, so that the wipe below runs on success and on
  // failure.
  base::Error err = ApplySettingsText(*text, path, settings);
  // The file may hold the secret.
  base::Wipe(text->data(), text->size());
  return err;
}

// The placeholders take, in order, the program name twice and the name of the environment
// variable.
std::string UsageHeader() {
  return base::Format(
      "Usage of %s:\n"
      "  %s [flags]\n\n"
      "The rendezvous service: a bootstrap server that registers room members and\n"
      "hands out rosters, and a relay server that forwards datagrams between them.\n"
      "Settings come from the defaults, then the settings file (-config or the\n"
      "environment variable %s), then the flags.\n\n"
      "Flags:\n",
      kProgramName, kProgramName, kEnvSettings);
}

base::Result<Settings> ParseCommandLine(const std::vector<std::string>& args, const base::FlagOutput& output,
                                        std::string_view env_config) {
  Settings defaults = Settings::Defaults();
  defaults.metrics_listen = ParseDefault(kDefaultMetricsListen);
  std::string config_path, bootstrap, relay, secret_file, metrics;
  std::int64_t threads = 0, bootstrap_threads = 0, max_rooms = 0, max_members = 0, member_timeout = 0,
               stats_interval = 0;
  base::FlagSet flags{std::string(kProgramName)};
  flags.SetOutput(output);
  flags.String(&config_path, "config", std::string(env_config), "settings `file` (TOML)");
  flags.String(&bootstrap, "bootstrap", kDefaultBootstrapListen, "bootstrap listen `address` (ip:port)");
  flags.String(&relay, "relay", kDefaultRelayListen, "relay listen `address` (ip:port)");
  flags.Int64(&threads, "threads", kDefaultRelayThreads, "relay threads (each with its own socket)");
  flags.Int64(&bootstrap_threads, "bootstrap-threads", kDefaultBootstrapThreads,
              "bootstrap threads (each owns a share of the rooms)");
  flags.String(&metrics, "metrics", kDefaultMetricsListen,
               "metrics listen `address` (TCP ip:port, Prometheus text at /metrics; \"\" turns it off)");
  flags.Int64(&max_rooms, "max-rooms", kDefaultMaxRooms, "most rooms at once (reason 3 beyond)");
  flags.Int64(&max_members, "max-members", kDefaultMaxMembers, "most members per room (reason 2 beyond)");
  flags.Int64(&member_timeout, "member-timeout", Seconds(kDefaultMemberTimeout),
              "`seconds` of silence after which a member is forgotten");
  flags.Int64(&stats_interval, "stats-interval", Seconds(kDefaultStatsInterval),
              "`seconds` between relay statistics records");
  flags.String(&secret_file, "secret-file", "",
               "`file` holding the relay token secret as 64 hex digits (default: a fresh one per run)");
  flags.SetUsage([&flags] {
    flags.Write(UsageHeader());
    flags.PrintDefaults();
  });
  TRY(flags.Parse(args));
  if (!flags.Args().empty()) {
    base::Error err = base::Errorf(kFormatUnexpectedArgument, flags.Args().front());
    flags.Write(std::string(err.Text()) + "\n");
    flags.PrintUsage();
    return err;
  }

  Settings s = defaults;
  // Errors past the flag parser are written here, the way the parser writes
  // its own, so that every failure reaches the operator the same way.
  const auto finish = [&]() -> base::Error {
    if (!config_path.empty()) TRY(ApplySettingsFile(config_path, &s));
    if (flags.Given("bootstrap")) {
      TRY_ASSIGN(s.bootstrap_listen, ParseListen("bootstrap", bootstrap));
    }
    if (flags.Given("relay")) {
      TRY_ASSIGN(s.relay_listen, ParseListen("relay", relay));
    }
    if (flags.Given("metrics")) {
      TRY_ASSIGN(s.metrics_listen, ParseMetricsListen(metrics));
    }
    if (flags.Given("bootstrap-threads"))
      s.bootstrap_threads =
          static_cast<int>(std::clamp<std::int64_t>(bootstrap_threads, -1, kMaxBootstrapThreads + 1));
    if (flags.Given("threads"))
      s.relay_threads = static_cast<int>(std::clamp<std::int64_t>(threads, -1, kMaxRelayThreads + 1));
    if (flags.Given("max-rooms"))
      s.max_rooms = static_cast<std::size_t>(std::max<std::int64_t>(max_rooms, 0));
    if (flags.Given("max-members"))
      s.max_members = static_cast<std::size_t>(std::max<std::int64_t>(max_members, 0));
    if (flags.Given("member-timeout"))
      s.member_timeout =
          std::chrono::seconds(std::clamp<std::int64_t>(member_timeout, -1, kMaxSettingSeconds));
    if (flags.Given("stats-interval"))
      s.stats_interval =
          std::chrono::seconds(std::clamp<std::int64_t>(stats_interval, -1, kMaxSettingSeconds));
    if (flags.Given("secret-file")) {
      TRY_ASSIGN(s.secret, ReadSecretFile(secret_file));
    }
    return Validate(s);
  };
  if (base::Error err = finish()) {
    if (output) output(std::string(err.Text()) + "\n");
    return err;
  }
  return s;
}

}  // namespace rendezvous
