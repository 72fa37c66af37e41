#include "config/server.h"

#include <gtest/gtest.h>

#include "config/resolve.h"

namespace {

// The desktop setting takes a server exactly as the console program's
// -server does: the same endpoints for the same text, the same refusals.
TEST(CheckServerTest, MatchesTheConsoleShorthand) {
  struct Case {
    std::string_view text;
    std::string_view host, bootstrap, relay;  // empty bootstrap: refused
  };
  const Case cases[] = {
      {"play.example.org", "play.example.org", "play.example.org:27015", "play.example.org:27016"},
      {"  play.example.org:9000 ", "play.example.org", "play.example.org:27015", "play.example.org:27016"},
      {"203.0.113.5", "203.0.113.5", "203.0.113.5:27015", "203.0.113.5:27016"},
      {"::1", "::1", "[::1]:27015", "[::1]:27016"},
      {"[2001:db8::7]:5", "2001:db8::7", "[2001:db8::7]:27015", "[2001:db8::7]:27016"},
      {"[", "", "", ""},
  };
  for (const Case& c : cases) {
    auto got = config::CheckServer(c.text);
    config::Config console = config::Default();
    config::applyServer(console, c.text);
    if (c.bootstrap.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Text(), console.Validate().Text()) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(got->Host, c.host) << c.text;
    EXPECT_EQ(got->Bootstrap, c.bootstrap) << c.text;
    EXPECT_EQ(got->Relay, c.relay) << c.text;
    EXPECT_EQ(got->Bootstrap, console.Bootstrap.Address) << c.text;
  }
  for (std::string_view blank : {"", "  \t"}) {
    auto got = config::CheckServer(blank);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), config::ErrNoServer));
  }
}

TEST(ServerLabelTest, HostAloneOnTheUsualPort) {
  EXPECT_EQ(config::ServerLabel("play.example.org:27015"), "play.example.org");
  EXPECT_EQ(config::ServerLabel("127.0.0.1:43211"), "127.0.0.1:43211");
  EXPECT_EQ(config::ServerLabel("[::1]:27015"), "::1");
  EXPECT_EQ(config::ServerLabel("[::1]:9"), "[::1]:9");
  EXPECT_EQ(config::ServerLabel("no-port"), "no-port");
}

TEST(IsLoopbackHostTest, ThisMachineOnly) {
  for (std::string_view host : {"localhost", "LocalHost.", "127.0.0.1", "127.8.9.10", "::1", "[::1]"})
    EXPECT_TRUE(config::IsLoopbackHost(host)) << host;
  for (std::string_view host : {"play.example.org", "10.0.0.1", "localhost.example.org", "", "::2"})
    EXPECT_FALSE(config::IsLoopbackHost(host)) << host;
}

}  // namespace
