// Settings from the file and the command line, and their checks.
#include "rendezvous/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "base/file.h"

namespace rendezvous {
namespace {

using namespace std::chrono_literals;

// Feeds argument lists and TOML texts to ParseCommandLine and compares the resulting Settings, or
// the error, with literal values. Values build up in layers: defaults, then the file named by
// -config or by the third argument, then the flags. The metrics address differs by entry point:
// ParseCommandLine fills in a loopback address where Settings::Defaults() leaves it unset. The
// later tests go round the command line, laying the shipped example file over Settings::Defaults()
// with ApplySettingsText and checking the default relay room rate by arithmetic. Texts are written
// to the system's temporary directory first, because the parser takes a path.
TEST(RendezvousSettings, DefaultsListenOnEveryAddressOnTheUsualPorts) {
  base::Result<Settings> s = ParseCommandLine({}, {});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->bootstrap_listen.ToString(), "0.0.0.0:27015");
  EXPECT_EQ(s->relay_listen.ToString(), "0.0.0.0:27016");
  EXPECT_EQ(s->max_members, 32u);
  EXPECT_EQ(s->member_timeout, 20s);
  EXPECT_FALSE(s->secret.has_value());
  ASSERT_TRUE(s->metrics_listen.has_value()) << "the program serves metrics on loopback by default";
  EXPECT_EQ(s->metrics_listen->ToString(), "127.0.0.1:27017");
  EXPECT_FALSE(Settings::Defaults().metrics_listen.has_value()) << "a service inside a program opens no port";
}

TEST(RendezvousSettings, FileThenFlags) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tq-rendezvous-settings-test";
  std::filesystem::create_directories(dir);
  // Two hex digits make a byte, so 64 times 'c' decodes to 32 bytes of 0xcc, the value checked
  // below. The newline appended on writing must not count as part of the secret.
  const std::string secret(64, 'c');
  // WriteFileAtomic returns an error that converts to true on failure, hence ASSERT_FALSE for
  // success.
  ASSERT_FALSE(base::WriteFileAtomic(dir / "secret", secret + "\n"));
  const std::string file = base::PathText(dir / "rendezvous.toml");
  // A literal string, so that a Windows path's backslashes stay as they are.
  ASSERT_FALSE(base::WriteFileAtomic(file, R"(
[bootstrap]
listen = "127.0.0.1:1234"
max_members = 8
member_timeout_seconds = 25
source_rate = 2.5
reject_unknown_members = false

threads = 6

[metrics]
listen = "0.0.0.0:9000"

[relay]
listen = ":4321"
threads = 3
secret_file = ')" + base::PathText(dir / "secret") +
                                               R"('
room_bytes_rate = 1000
)"));
  base::Result<Settings> s =
      ParseCommandLine({"-config", file, "-max-members", "9", "-relay", "127.0.0.1:5555"}, {});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->bootstrap_listen.ToString(), "127.0.0.1:1234");
  EXPECT_EQ(s->relay_listen.ToString(), "127.0.0.1:5555") << "the flag wins";
  EXPECT_EQ(s->max_members, 9u) << "the flag wins";
  EXPECT_EQ(s->member_timeout, 25s);
  EXPECT_EQ(s->relay_threads, 3);
  // Both tables have a key named threads. The values 6 and 3 differ so that a mix-up of the tables
  // would show.
  EXPECT_EQ(s->bootstrap_threads, 6);
  EXPECT_EQ(s->metrics_listen->ToString(), "0.0.0.0:9000");
  EXPECT_DOUBLE_EQ(s->bootstrap_source.rate, 2.5);
  EXPECT_DOUBLE_EQ(s->relay_room_bytes.rate, 1000);
  EXPECT_FALSE(s->reject_unknown_members);
  ASSERT_TRUE(s->secret.has_value());
  EXPECT_EQ(s->secret->view()[0], 0xcc);
  // The environment's file is used when no -config is given.
  base::Result<Settings> env = ParseCommandLine({}, {}, file);
  ASSERT_TRUE(env) << env.error().Text();
  // No flag competes here, so the file's 8 stands, not the 9 of the call above.
  EXPECT_EQ(env->max_members, 8u);
  // An empty address turns the metrics off, in the file or by flag.
  base::Result<Settings> off = ParseCommandLine({"-config", file, "-metrics", ""}, {});
  ASSERT_TRUE(off) << off.error().Text();
  EXPECT_FALSE(off->metrics_listen.has_value());
  std::filesystem::remove_all(dir);
}

// A row gives a file text, extra flags and a part of the message they must cause. Rows about flags
// leave the file empty, which is valid, so the flag alone is at fault. 9223372036854775807 is the
// largest signed 64-bit number: it must get the ordinary range message, so the check has to see it
// before a conversion to a finer time unit could overflow.
TEST(RendezvousSettings, MistakesAreErrorsThatSayWhat) {
  struct Case {
    std::string toml;
    std::vector<std::string> flags;
    std::string want;  // part of the message
  } cases[] = {
      {"[bootstrap]\nmax_member = 3\n", {}, "unknown setting \"bootstrap.max_member\""},
      {"port = 3\n", {}, "unknown setting \"port\""},
      {"[relay]\nthreads = \"two\"\n", {}, "relay.threads must be an integer"},
      {"[relay\n", {}, "line 1"},
      {"[relay]\nsecret = \"abc\"\n", {}, "64 hex digits"},
      {"[bootstrap]\nlisten = \"1.2.3.4\"\n", {}, "bootstrap listen address \"1.2.3.4\""},
      {"", {"-threads", "0"}, "relay threads must be between 1 and 64, got 0"},
      {"", {"-bootstrap-threads", "65"}, "bootstrap threads must be between 1 and 64, got 65"},
      {"[metrics]\nlisten = \"localhost\"\n", {}, "metrics listen address \"localhost\""},
      {"", {"-max-members", "1"}, "max_members must be between 2 and 256"},
      {"", {"-member-timeout", "1"}, "member_timeout_seconds must be between 3 and 3600"},
      {"", {"-member-timeout", "9223372036854775807"}, "member_timeout_seconds must be between 3 and 3600"},
      {"[relay]\ntoken_lifetime_seconds = 9223372036854775807\n",
       {},
       "token_lifetime_seconds must be between"},
      {"[relay]\nroom_rate = 0\n", {}, "relay room_rate and room_burst must be greater than 0"},
      {"", {"-secret-file", "/nonexistent/secret"}, "secret file /nonexistent/secret"},
      {"", {"extra"}, "unexpected argument \"extra\""},
      {"", {"-nope"}, "flag provided but not defined: -nope"},
  };
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "tq-rendezvous-bad.toml";
  for (const Case& c : cases) {
    ASSERT_FALSE(base::WriteFileAtomic(file, c.toml));
    // The file is passed for each row, even an empty one, and the row's own flags follow it.
    std::vector<std::string> args = {"-config", base::PathText(file)};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    std::string output;
    base::Result<Settings> s = ParseCommandLine(args, base::OutputTo(&output));
    ASSERT_FALSE(s) << c.want;
    EXPECT_NE(s.error().Text().find(c.want), std::string::npos) << s.error().Text();
    // The message must reach the output sink as well as the returned error, since the sink is what
    // the operator sees.
    EXPECT_NE(output.find(c.want), std::string::npos) << "not shown to the operator: " << output;
  }
  std::filesystem::remove(file);
}

// Asking for help still returns no Settings, so it comes back as an error. ErrHelp lets the caller
// tell it from a mistake, and the flag list goes to the output.
TEST(RendezvousSettings, HelpIsNotAnErrorToReport) {
  std::string output;
  base::Result<Settings> s = ParseCommandLine({"-h"}, base::OutputTo(&output));
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), base::ErrHelp));
  EXPECT_NE(output.find("-secret-file"), std::string::npos);
}

}  // namespace
}  // namespace rendezvous

namespace rendezvous {
namespace {

// The shipped example documents every default by a commented-out key. An
// operator who uncomments one must get the service's own default, not an
// older value that shortens expiries or tightens a limit.
TEST(RendezvousSettings, ShippedExampleStatesTheRealDefaults) {
  // Building a filesystem path from a null pointer is undefined, so the test must end here when
  // the variable is not set.
  const char* root = std::getenv("TQ_SOURCE_DIR");  // NOLINT(concurrency-mt-unsafe)
  ASSERT_NE(root, nullptr) << "TQ_SOURCE_DIR is set by ctest";
  base::Result<std::string> text =
      base::ReadFile(std::filesystem::path(root) / "packaging" / "rendezvous.toml");
  ASSERT_TRUE(text) << text.error().Text();
  std::string uncommented;
  int keys = 0;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    // "# key = value   # note" becomes "key = value"; the secret file is
    // an example path, not a default.
    if (line.rfind("# ", 0) == 0 && line.find(" = ") != std::string::npos &&
        line.find("secret_file") == std::string::npos) {
      // Drops the two characters "# ". A line such as "# threads = 2  # note" becomes "threads = 2
      // # note" here and "threads = 2" after the next step, which looks for two spaces before the
      // '#'.
      line = line.substr(2);
      if (std::size_t note = line.find("  #"); note != std::string::npos) line.resize(note);
      ++keys;
    }
    // Lines that don't match, such as table headers, pass through unchanged, so an uncommented key
    // stays under its own table. One line in gives one line out, which keeps line numbers in a
    // parse error true to the file.
    uncommented += line + "\n";
  }
  // If the example's layout changed so that no line matched, the comparison below would set
  // defaults against defaults and pass. This count prevents that.
  ASSERT_GT(keys, 0);
  // Starting from the defaults means that a key the example leaves out compares equal. Only keys
  // it states can make a difference.
  Settings got = Settings::Defaults();
  ASSERT_FALSE(ApplySettingsText(uncommented, "rendezvous.toml", &got));
  const Settings want = Settings::Defaults();
  EXPECT_EQ(got.bootstrap_listen, want.bootstrap_listen);
  EXPECT_EQ(got.relay_listen, want.relay_listen);
  EXPECT_EQ(got.relay_threads, want.relay_threads);
  EXPECT_EQ(got.max_members, want.max_members);
  EXPECT_EQ(got.max_rooms, want.max_rooms);
  EXPECT_EQ(got.member_timeout, want.member_timeout);
  EXPECT_EQ(got.token_lifetime, want.token_lifetime);
  EXPECT_EQ(got.stats_interval, want.stats_interval);
  EXPECT_EQ(got.reject_unknown_members, want.reject_unknown_members);
  // Pairs of pointers let one loop compare both the rate and the burst of each bucket. A new
  // BucketRate setting has to be added here to be covered.
  const std::pair<const BucketRate*, const BucketRate*> rates[] = {
      {&got.bootstrap_source, &want.bootstrap_source},
      {&got.bootstrap_member, &want.bootstrap_member},
      {&got.bootstrap_reply_bytes, &want.bootstrap_reply_bytes},
      {&got.bootstrap_room, &want.bootstrap_room},
      {&got.relay_source, &want.relay_source},
      {&got.relay_room, &want.relay_room},
      {&got.relay_room_bytes, &want.relay_room_bytes},
  };
  for (const auto& [g, w] : rates) {
    EXPECT_EQ(g->rate, w->rate);
    EXPECT_EQ(g->burst, w->burst);
  }
}

TEST(RendezvousSettings, RoomBudgetCarriesAFullRoomFloodingAtSixtyFrames) {
  const Settings s = Settings::Defaults();
  // Each member sends to all the others 60 times a second. With the default 32 members that is 32
  // * 31 * 60 = 59520 datagrams a second, and the margin of one half below raises the required
  // rate to 89280.
  const double needed = static_cast<double>(s.max_members) * static_cast<double>(s.max_members - 1) * 60;
  EXPECT_GE(s.relay_room.rate, needed * 1.5);
}

}  // namespace
}  // namespace rendezvous
