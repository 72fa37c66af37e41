/*
 * Exercises config::Resolve from arguments to finished Config: values can come from built-in
 * defaults, a TOML file, TQ_ environment variables and flags, and the tables pin which source
 * wins, what counts as unset and how failures read. The fixture moves the process into a temporary
 * directory, serves the environment from a map and captures output in a string. A test therefore
 * fills env_ or writes config.toml first and then calls Run. Many tests loop over rows within one
 * fixture, so each loop overwrites or clears the state an earlier row left. A few checks call
 * helpers such as applyIdentity and presentConfig directly.
 */
#include "config/resolve.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using config::Config;

// Each key is 64 hex characters, the length the validator demands of psk and static_private. The
// three differ so that a comparison shows which source supplied the value.
constexpr std::string_view kKey1 = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr std::string_view kKey2 = "2222222222222222222222222222222222222222222222222222222222222222";
constexpr std::string_view kKey3 = "3333333333333333333333333333333333333333333333333333333333333333";

// Runs Resolve in an empty working directory with a fake environment.
class ResolveTest : public testing::Test {
 protected:
  // Resolve looks for config.toml in the current directory, so the test has to stand in its own
  // empty one. The old path is saved before the switch. The current directory belongs to the whole
  // process, so these tests cannot share a process with threads that rely on it.
  void SetUp() override {
    old_dir_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  // Runs before the fixture's members are destroyed, so the process has already left dir_ by the
  // time that object goes away.
  void TearDown() override { fs::current_path(old_dir_); }

  // The lookup returns an empty string for a name that is not in the map, so a missing variable
  // and an empty one look the same to Resolve. It captures this and reads env_ at call time, so it
  // must not outlive the fixture.
  config::EnvLookup Env() const {
    return [this](std::string_view name) {
      const auto it = env_.find(std::string(name));
      return it == env_.end() ? std::string() : it->second;
    };
  }
  // Clears the captured output first, so a test that calls this in a loop compares only what the
  // latest call wrote.
  base::Result<Config> Run(const std::vector<std::string>& args) {
    out_.clear();
    return config::Resolve(args, Env(), base::OutputTo(&out_));
  }

  testsupport::TempDir dir_;
  fs::path old_dir_;
  std::map<std::string, std::string> env_;
  std::string out_;
};

// Builds the expected help text, which the tests compare byte for byte, including the newline,
// four spaces and tab before each description. The server host, IP and default addresses come from
// config, so changing those needs no edit here, while adding or rewording a flag does.
std::string Usage() {
  const std::string host(config::kDefaultServerHost);
  return "Usage: qiv-tunnel [flags]\n\n"
         "No config file is required. The client dials " +
         host + " (bootstrap " + config::DefaultBootstrapAddress() + ", relay " +
         config::DefaultRelayAddress() + ", " + std::string(config::kDefaultServerIP) +
         ").\n\n"
         "  -bootstrap string\n    \tbootstrap UDP host:port\n"
         "  -config string\n    \toptional TOML file (default: config.toml only if it exists)\n"
         "  -local-id string\n    \tlocal player id\n"
         "  -peer-id string\n    \tpeer player id\n"
         "  -peer-static string\n    \thex peer static public key\n"
         "  -ports string\n    \tcomma-separated Zero Hour UDP ports\n"
         "  -psk string\n    \t32-byte pre-shared key, hex\n"
         "  -relay string\n    \trelay UDP host:port\n"
         "  -role string\n    \tauto, initiator, or responder\n"
         "  -room string\n    \tshared room name; defaults local/peer ids to <room>-a and <room>-b\n"
         "  -server string\n    \tserver host; sets bootstrap :27015 and relay :27016\n"
         "  -static-key string\n    \thex X25519 static private key\n"
         "  -tap-cidr string\n    \tTAP IPv4 address in CIDR form\n"
         "  -tap-mtu int\n    \tTAP MTU\n"
         "  -tap-name string\n    \tTAP interface name\n"
         "\nEnvironment overrides, applied before flags: TQ_CONFIG, TQ_SERVER, TQ_BOOTSTRAP_ADDR, "
         "TQ_RELAY_ADDR, TQ_PSK, TQ_TAP_NAME, TQ_TAP_CIDR, TQ_TAP_MTU, TQ_PORTS, TQ_ROOM, TQ_LOCAL_ID, "
         "TQ_PEER_ID, TQ_ROLE, TQ_STATIC_KEY, TQ_PEER_STATIC.\n";
}

TEST_F(ResolveTest, NothingGivesDefaults) {
  // Calls Resolve without the lookup and sink that Run passes, which also covers the default
  // values of those two parameters.
  auto cfg = config::Resolve({});
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(*cfg, config::Default());
}

TEST_F(ResolveTest, NothingPicksUpConfigInWorkingDirectory) {
  dir_.Write("config.toml", "[identity]\nroom = \"lan\"\n");
  auto cfg = config::Resolve({});
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Identity.Room, "lan");
  EXPECT_EQ(cfg->Identity.LocalID, "lan-a");

  // An MTU of 100 lies below the minimum of 576, so the error proves that the rewritten file was
  // read and checked again.
  dir_.Write("config.toml", "[tap]\nmtu = 100\n");
  EXPECT_TRUE(base::Is(config::Resolve({}).error(), config::ErrTAPMTU));
}

TEST_F(ResolveTest, HelpWritesUsageAndReturnsHelp) {
  // The help word follows a valid flag and its value, so the parser has to get past "-room lan"
  // before it meets the request.
  for (const char* word : {"-h", "-help", "--help"}) {
    auto cfg = Run({"-room", "lan", word});
    ASSERT_FALSE(cfg);
    EXPECT_TRUE(base::Is(cfg.error(), base::ErrHelp)) << word;
    EXPECT_EQ(out_, Usage()) << word;
  }
  // Without an output sink the help request is still reported.
  EXPECT_TRUE(base::Is(config::Resolve({"-h"}).error(), base::ErrHelp));
}

TEST_F(ResolveTest, FlagErrorsWriteMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Three ways for flag parsing to fail: an unknown name, a missing value and a value that does
  // not parse. The error text carries no "config:" prefix, and the sink receives that same text, a
  // newline and then the usage.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-room"}, "flag needs an argument: -room"},
      {{"-tap-mtu", "abc"}, R"(invalid value "abc" for flag -tap-mtu: parse error)"},
  };
  for (const Case& c : cases) {
    auto cfg = Run(c.args);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Text(), c.want);
    EXPECT_FALSE(base::Is(cfg.error(), base::ErrHelp));
    EXPECT_EQ(out_, c.want + "\n" + Usage());
  }
}

TEST_F(ResolveTest, UnexpectedArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Parsing stops at the first word that is not a flag, and everything from there on is reported.
  // In the second row "-room lan" is consumed, then "a" ends the flags, so "-psk" is listed as a
  // plain word. A leading "--" is dropped from the list, whereas a lone "-" counts as an argument.
  const Case cases[] = {
      {{"run"}, "config: unexpected arguments: run"},
      {{"-room", "lan", "a", "-psk", "b"}, "config: unexpected arguments: a -psk b"},
      {{"--", "-room"}, "config: unexpected arguments: -room"},
      {{"-"}, "config: unexpected arguments: -"},
  };
  for (const Case& c : cases) {
    auto cfg = Run(c.args);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Text(), c.want);
    // Unlike a flag error, leftover arguments write neither the message nor the usage to the sink.
    EXPECT_EQ(out_, "");
  }
}

TEST_F(ResolveTest, ServerShorthand) {
  struct Case {
    std::string env;
    std::vector<std::string> args;
    std::string bootstrap;
    std::string relay;
  };
  // A port given with the server is discarded: "game.example:9000" yields ports 27015 and 27016. A
  // bare IPv6 host such as "::1" gains brackets, since host:port would otherwise be ambiguous. A
  // blank flag counts as unset and leaves the TQ_SERVER value standing.
  const Case cases[] = {
      {"", {"-server", "game.example:9000"}, "game.example:27015", "game.example:27016"},
      {"", {"-server", "  game.example  "}, "game.example:27015", "game.example:27016"},
      {"", {"-server", "::1"}, "[::1]:27015", "[::1]:27016"},
      {"", {"-server", "[::1]:5"}, "[::1]:27015", "[::1]:27016"},
      {"", {"-server", "[::1]"}, "[::1]:27015", "[::1]:27016"},
      {"", {"-server", "10.0.0.1"}, "10.0.0.1:27015", "10.0.0.1:27016"},
      {"env.example", {}, "env.example:27015", "env.example:27016"},
      {"env.example", {"-server", " "}, "env.example:27015", "env.example:27016"},
      {"env.example", {"-server", "flag.example"}, "flag.example:27015", "flag.example:27016"},
      // The flag wins for the bootstrap address; the relay stays from TQ_SERVER.
      {"env.example", {"-bootstrap", "boot.example:1"}, "boot.example:1", "env.example:27016"},
      // The shorthand is applied before the explicit addresses.
      {"", {"-relay", "r.example:2", "-server", "s.example"}, "s.example:27015", "r.example:2"},
  };
  for (const Case& c : cases) {
    env_["TQ_SERVER"] = c.env;
    auto cfg = Run(c.args);
    ASSERT_TRUE(cfg) << testing::PrintToString(c.args) << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->Bootstrap.Address, c.bootstrap) << testing::PrintToString(c.args);
    EXPECT_EQ(cfg->Relay.Address, c.relay) << testing::PrintToString(c.args);
  }
  // With the port dropped, ":9000" leaves no host. The failure is reported against
  // bootstrap.address, not against the server setting.
  env_["TQ_SERVER"] = ":9000";
  EXPECT_EQ(Run({}).error().Text(), "config: bootstrap.address must be host:port");
}

TEST_F(ResolveTest, Ports) {
  struct Case {
    std::string value;
    std::vector<std::uint16_t> want;
    std::string err;
  };
  // Blank items between commas are skipped, while order and duplicates are kept. A list with
  // nothing but blanks is an error, not an empty result. The message quotes the offending item
  // after trimming and escapes control characters, so the tab in the last row appears as a
  // backslash and a t.
  const Case cases[] = {
      {"8086, ,8088", {8086, 8088}, ""},
      {" 6112 ", {6112}, ""},
      {"8088,8086,8088", {8088, 8086, 8088}, ""},
      {"+1,65535", {1, 65535}, ""},
      {",", {}, "config: ports must not be empty"},
      {" , ,", {}, "config: ports must not be empty"},
      {"0", {}, R"(config: invalid port "0")"},
      {"8086,65536", {}, R"(config: invalid port "65536")"},
      {"-1", {}, R"(config: invalid port "-1")"},
      {"80 86", {}, R"(config: invalid port "80 86")"},
      {"8086,x\ty", {}, R"(config: invalid port "x\ty")"},
  };
  // The same table runs through the flag and then the variable, which shows that both accept the
  // same syntax and that the error text does not name its source.
  for (const bool by_env : {false, true}) {
    for (const Case& c : cases) {
      env_.clear();
      std::vector<std::string> args;
      if (by_env) {
        env_["TQ_PORTS"] = c.value;
      } else {
        args = {"-ports", c.value};
      }
      auto cfg = Run(args);
      if (c.err.empty()) {
        ASSERT_TRUE(cfg) << c.value << ": " << cfg.error().Text();
        EXPECT_EQ(cfg->TAP.Ports, c.want) << c.value;
      } else {
        ASSERT_FALSE(cfg) << c.value;
        EXPECT_EQ(cfg.error().Text(), c.err) << c.value;
      }
    }
  }
  // The flag replaces the whole list from the environment.
  env_["TQ_PORTS"] = "1,2";
  EXPECT_EQ(Run({"-ports", "3"})->TAP.Ports, std::vector<std::uint16_t>{3});
  EXPECT_EQ(*config::parsePorts("7"), std::vector<std::uint16_t>{7});
}

TEST_F(ResolveTest, MTU) {
  // The file supplies 1500 as a base, so a row expecting 1500 shows that neither the variable nor
  // the flag changed it.
  dir_.Write("config.toml", "[tap]\nmtu = 1500\n");
  struct Case {
    std::string env;
    std::vector<std::string> args;
    std::int64_t want;
    std::string err;
  };
  // Zero or a negative number means "not given" for the flag, but is a real value in the
  // environment. With the variable at 1300, "-tap-mtu 0" keeps 1300, whereas a variable of 0
  // reaches validation and fails the 576 to 65535 range. Text that is no integer, or too large for
  // one, fails earlier with an error that names the variable.
  const Case cases[] = {
      {"", {}, 1500, ""},
      {"", {"-tap-mtu", "0"}, 1500, ""},
      {"", {"-tap-mtu", "-5"}, 1500, ""},
      {"1300", {"-tap-mtu", "0"}, 1300, ""},
      {" 1300 ", {}, 1300, ""},
      {"1300", {"-tap-mtu=9000"}, 9000, ""},
      {"0", {}, 0, "config: tap.mtu must be between 576 and 65535"},
      {"-1400", {}, 0, "config: tap.mtu must be between 576 and 65535"},
      // A flag may still repair a bad value from the environment.
      {"0", {"-tap-mtu", "1400"}, 1400, ""},
      {"abc", {}, 0, R"(config: TQ_TAP_MTU: parsing "abc": invalid syntax)"},
      {"99999999999999999999",
       {},
       0,
       R"(config: TQ_TAP_MTU: parsing "99999999999999999999": value out of range)"},
  };
  for (const Case& c : cases) {
    env_["TQ_TAP_MTU"] = c.env;
    auto cfg = Run(c.args);
    if (c.err.empty()) {
      ASSERT_TRUE(cfg) << c.env << ": " << cfg.error().Text();
      EXPECT_EQ(cfg->TAP.MTU, c.want) << c.env;
    } else {
      ASSERT_FALSE(cfg) << c.env;
      EXPECT_EQ(cfg.error().Text(), c.err);
    }
  }
  env_["TQ_TAP_MTU"] = "x";
  // Checks the error's identity as well as its text: ErrSyntax must stay findable beneath the
  // message that names the variable.
  EXPECT_TRUE(base::Is(Run({}).error(), base::ErrSyntax));
}

TEST_F(ResolveTest, Identity) {
  struct Case {
    std::string name;
    std::string file;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string room, local, peer;
  };
  // An id that equals the room plus "-a" or "-b" counts as derived and follows a later room
  // change; any other id stays. In "file room derives" the file's room gives file-a and file-b,
  // and the flag turns them into lan-a and lan-b. In "file ids stay" alice does not match the old
  // room, so the peer id alone follows.
  const Case cases[] = {
      {"defaults", "", {}, {}, "tq", "tq-a", "tq-b"},
      {"room flag", "", {}, {"-room", "lan"}, "lan", "lan-a", "lan-b"},
      {"env room", "", {{"TQ_ROOM", "lan"}}, {}, "lan", "lan-a", "lan-b"},
      {"env local survives flag room", "", {{"TQ_LOCAL_ID", "me"}}, {"-room", "lan"}, "lan", "me", "lan-b"},
      {"env peer survives flag room", "", {{"TQ_PEER_ID", "you"}}, {"-room", "lan"}, "lan", "lan-a", "you"},
      {"env room then flag room", "", {{"TQ_ROOM", "one"}}, {"-room", "two"}, "two", "two-a", "two-b"},
      {"flag ids with room", "", {}, {"-room", "lan", "-local-id", "me"}, "lan", "me", "lan-b"},
      {"flag id over env id", "", {{"TQ_LOCAL_ID", "env"}}, {"-local-id", "flag"}, "tq", "flag", "tq-b"},
      {"file ids stay", "[identity]\nlocal_id = \"alice\"\n", {}, {"-room", "lan"}, "lan", "alice", "lan-b"},
      {"file room derives", "[identity]\nroom = \"file\"\n", {}, {"-room", "lan"}, "lan", "lan-a", "lan-b"},
      {"file room kept", "[identity]\nroom = \"file\"\n", {}, {}, "file", "file-a", "file-b"},
      {"blank values are unset",
       "",
       {{"TQ_ROOM", "  "}, {"TQ_LOCAL_ID", " "}},
       {"-room", " ", "-peer-id="},
       "tq",
       "tq-a",
       "tq-b"},
      {"values trimmed", "", {{"TQ_ROOM", " lan "}}, {"-local-id", " me "}, "lan", "me", "lan-b"},
  };
  for (const Case& c : cases) {
    // Deletes the previous row's file, which would otherwise feed the rows that expect defaults.
    // Removing a file that does not exist is no error.
    fs::remove(dir_.path() / "config.toml");
    if (!c.file.empty()) dir_.Write("config.toml", c.file);
    env_ = c.env;
    auto cfg = Run(c.args);
    ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->Identity.Room, c.room) << c.name;
    EXPECT_EQ(cfg->Identity.LocalID, c.local) << c.name;
    EXPECT_EQ(cfg->Identity.PeerID, c.peer) << c.name;
  }
}

TEST(ApplyIdentity, FollowsOnlyDerivedIds) {
  // old-a matches the room "old" and so is replaced by new-a, while "custom" matches nothing and
  // survives. The second call passes a blank room, which keeps "new", and an explicit local id,
  // which replaces the derived one.
  config::IdentityConfig id{"old", "old-a", "custom", "auto", "", ""};
  config::applyIdentity(id, "new", "", "");
  EXPECT_EQ(id.Room, "new");
  EXPECT_EQ(id.LocalID, "new-a");
  EXPECT_EQ(id.PeerID, "custom");
  config::applyIdentity(id, "", "x", "");
  EXPECT_EQ(id.Room, "new");
  EXPECT_EQ(id.LocalID, "x");
}

// Each setting, given by file, environment and flag: the stronger source
// wins, and a blank value in a stronger source changes nothing.
TEST_F(ResolveTest, Precedence) {
  struct Row {
    std::string flag, env, table, key;
    std::string values[3];  // file, env, flag
    bool quoted;            // whether the file value is a TOML string
    std::function<std::string(const Config&)> get;
  };
  // Constructing a std::string from a string_view is explicit, so the key constants need this
  // conversion inside the braced rows.
  const auto s = [](std::string_view v) { return std::string(v); };
  const Row rows[] = {
      {"bootstrap",
       "TQ_BOOTSTRAP_ADDR",
       "bootstrap",
       "address",
       {"f.example:1", "e.example:2", "g.example:3"},
       true,
       [](const Config& c) { return c.Bootstrap.Address; }},
      {"relay",
       "TQ_RELAY_ADDR",
       "relay",
       "address",
       {"f.example:1", "e.example:2", "g.example:3"},
       true,
       [](const Config& c) { return c.Relay.Address; }},
      {"psk",
       "TQ_PSK",
       "crypto",
       "psk",
       {s(kKey1), s(kKey2), s(kKey3)},
       true,
       [](const Config& c) { return c.Crypto.PSK; }},
      {"tap-name",
       "TQ_TAP_NAME",
       "tap",
       "name",
       {"file0", "env0", "flag0"},
       true,
       [](const Config& c) { return c.TAP.Name; }},
      {"tap-cidr",
       "TQ_TAP_CIDR",
       "tap",
       "cidr",
       {"10.88.0.2/24", "10.88.0.3/24", "10.88.0.4/24"},
       true,
       [](const Config& c) { return c.TAP.CIDR; }},
      {"tap-mtu",
       "TQ_TAP_MTU",
       "tap",
       "mtu",
       {"1000", "1100", "1200"},
       false,
       [](const Config& c) { return std::to_string(c.TAP.MTU); }},
      {"ports",
       "TQ_PORTS",
       "tap",
       "ports",
       {"1", "2", "3"},
       false,
       [](const Config& c) {
         std::vector<std::string> parts;
         for (auto p : c.TAP.Ports) parts.push_back(std::to_string(p));
         return base::Join(parts, ",");
       }},
      {"room",
       "TQ_ROOM",
       "identity",
       "room",
       {"fr", "er", "gr"},
       true,
       [](const Config& c) { return c.Identity.Room; }},
      {"local-id",
       "TQ_LOCAL_ID",
       "identity",
       "local_id",
       {"fl", "el", "gl"},
       true,
       [](const Config& c) { return c.Identity.LocalID; }},
      {"peer-id",
       "TQ_PEER_ID",
       "identity",
       "peer_id",
       {"fp", "ep", "gp"},
       true,
       [](const Config& c) { return c.Identity.PeerID; }},
      {"role",
       "TQ_ROLE",
       "identity",
       "role",
       {"initiator", "responder", "Auto"},
       true,
       [](const Config& c) { return c.Identity.Role; }},
      {"static-key",
       "TQ_STATIC_KEY",
       "identity",
       "static_private",
       {s(kKey1), s(kKey2), s(kKey3)},
       true,
       [](const Config& c) { return c.Identity.StaticPrivate; }},
      {"peer-static",
       "TQ_PEER_STATIC",
       "identity",
       "peer_static_public",
       {s(kKey1), s(kKey2), s(kKey3)},
       true,
       [](const Config& c) { return c.Identity.PeerStaticPublic; }},
  };
  for (const Row& r : rows) {
    // Renders the value in TOML form: ports become an array such as [1], text gets quotes, and the
    // MTU stays a bare integer such as 1000.
    const std::string file_value = r.key == "ports" ? "[" + r.values[0] + "]"
                                   : r.quoted       ? "\"" + r.values[0] + "\""
                                                    : r.values[0];
    dir_.Write("config.toml", "[" + r.table + "]\n" + r.key + " = " + file_value + "\n");
    struct Step {
      std::string env;
      std::vector<std::string> args;
      std::string want;
    };
    // The integer flag takes no padding and leaves the value alone at 0.
    const bool text_flag = r.flag != "tap-mtu";
    const std::string unset_flag = text_flag ? " " : "0";
    const std::string padded_flag = text_flag ? " " + r.values[2] + " " : r.values[2];
    // For tap-name the steps expect file0, file0, env0, env0, flag0, flag0. The second and fourth
    // give the stronger sources blank values, which must not hide the weaker one. Padding around a
    // value is trimmed, and both the "-name value" and "--name=value" forms are used.
    const Step steps[] = {
        {"", {}, r.values[0]},
        {"  ", {"-" + r.flag, unset_flag}, r.values[0]},
        {r.values[1], {}, r.values[1]},
        {" " + r.values[1] + " ", {"--" + r.flag + "=" + (text_flag ? "" : "0")}, r.values[1]},
        {r.values[1], {"-" + r.flag, r.values[2]}, r.values[2]},
        {"", {"--" + r.flag + "=" + padded_flag}, r.values[2]},
    };
    for (const Step& step : steps) {
      // Replaces the whole map, so the row's own variable is the sole one set and no other setting
      // can interfere.
      env_ = {{r.env, step.env}};
      auto cfg = Run(step.args);
      ASSERT_TRUE(cfg) << r.flag << " " << testing::PrintToString(step.args) << ": " << cfg.error().Text();
      EXPECT_EQ(r.get(*cfg), step.want)
          << r.flag << " env=" << step.env << " " << testing::PrintToString(step.args);
    }
  }
}

TEST_F(ResolveTest, ConfigFileChoice) {
  dir_.Write("config.toml", "[tap]\nname = \"present\"\n");
  // The two explicit files sit in a subdirectory, where the search for config.toml does not find
  // them. The relative path " sub/flag.toml " in the last row works because the fixture's
  // directory is the current one.
  const auto flag_file = dir_.Write("sub/flag.toml", "[tap]\nname = \"flagfile\"\n");
  const auto env_file = dir_.Write("sub/env.toml", "[tap]\nname = \"envfile\"\n");
  struct Case {
    std::string env;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"", {}, "present"},
      {"  ", {"-config", " "}, "present"},
      {base::PathText(env_file), {}, "envfile"},
      {" " + base::PathText(env_file) + " ", {}, "envfile"},
      {base::PathText(env_file), {"-config", base::PathText(flag_file)}, "flagfile"},
      {"", {"-config", " sub/flag.toml "}, "flagfile"},
  };
  for (const Case& c : cases) {
    env_ = {{"TQ_CONFIG", c.env}};
    auto cfg = Run(c.args);
    ASSERT_TRUE(cfg) << c.env << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->TAP.Name, c.want) << c.env << " " << testing::PrintToString(c.args);
  }

  // An explicit path must exist; a missing config.toml is no error.
  const std::string missing = base::PathText(dir_.path() / "none.toml");
  for (const bool by_env : {false, true}) {
    env_.clear();
    std::vector<std::string> args;
    if (by_env) {
      env_["TQ_CONFIG"] = missing;
    } else {
      args = {"-config", missing};
    }
    auto cfg = Run(args);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Text(),
              "config: read " + missing + ": open " + missing + ": no such file or directory");
    // The wrapped error keeps ErrNotExist, so a caller can tell a missing file from other failures
    // without parsing the text.
    EXPECT_TRUE(base::Is(cfg.error(), base::ErrNotExist));
  }
  fs::remove(dir_.path() / "config.toml");
  env_.clear();
  auto plain = Run({});
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(*plain, config::Default());
}

TEST_F(ResolveTest, FileIsValidatedOnItsOwn) {
  // The flag's 1400 would be a valid MTU, but the file is checked before any override is applied,
  // so its 100 already fails. A bad value from the environment is treated differently: the MTU
  // test shows a flag repairing that.
  dir_.Write("config.toml", "[tap]\nmtu = 100\n");
  auto cfg = Run({"-tap-mtu", "1400"});
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(), "config: tap.mtu must be between 576 and 65535");
  dir_.Write("config.toml", "[tap]\nmtu = 1400\nbogus = 1\n");
  EXPECT_EQ(Run({}).error().Text(), "config: unknown fields: [tap.bogus]");
}

TEST_F(ResolveTest, ResultIsValidated) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string want;
  };
  // Each row breaks one rule through a flag or variable, with no file present, so the check must
  // run on the merged result. "-local-id tq-b" fails because the default room tq already derives
  // tq-b as the peer id.
  const Case cases[] = {
      {{}, {"-role", "client"}, "config: identity.role must be auto, initiator, or responder"},
      {{{"TQ_TAP_CIDR", "192.168.0.1/24"}}, {}, "config: tap.cidr must be inside 10.88.0.0/24"},
      {{}, {"-psk", "beef"}, "config: crypto.psk must be 64 hex characters (32 bytes)"},
      {{}, {"-local-id", "tq-b"}, "config: identity.local_id and identity.peer_id must differ"},
      {{{"TQ_STATIC_KEY", "xyz"}},
       {},
       "config: identity.static_private must be 64 hex characters (32 bytes)"},
      {{}, {"-tap-name", "0tq"}, "config: tap.name must start with a letter"},
  };
  for (const Case& c : cases) {
    env_ = c.env;
    auto cfg = Run(c.args);
    ASSERT_FALSE(cfg) << c.want;
    EXPECT_EQ(cfg.error().Text(), c.want);
  }
}

// The checks build on each other: first no file anywhere, then one beside the executable, then one
// in the working directory, which takes precedence. A nullopt executable directory leaves just the
// working directory to search.
TEST(PresentConfig, LooksInWorkingDirectoryThenBesideExecutable) {
  testsupport::TempDir work;
  testsupport::TempDir exe;
  EXPECT_EQ(config::presentConfig(work.path(), exe.path()), std::nullopt);
  EXPECT_EQ(config::presentConfig(work.path(), std::nullopt), std::nullopt);

  const auto beside = exe.Write("config.toml", "");
  EXPECT_EQ(config::presentConfig(work.path(), exe.path()), beside);

  // A directory of that name is not a configuration file.
  fs::create_directories(work.path() / "config.toml");
  EXPECT_EQ(config::presentConfig(work.path(), exe.path()), beside);
  // The directory has to go before the next step, which writes a regular file at the same path.
  fs::remove(work.path() / "config.toml");

  const auto here = work.Write("config.toml", "");
  EXPECT_EQ(config::presentConfig(work.path(), exe.path()), here);
  EXPECT_EQ(config::presentConfig(work.path(), std::nullopt), here);
}

}  // namespace
