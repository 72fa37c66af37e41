/*
 * Checks that the attributes logged for a configuration show a long room key only in shortened
 * form, also where the local and peer ids are built from it.
 */
#include "config_log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A missing key is recorded as a failure, and the empty result lets the remaining checks run.
std::string Get(const std::vector<base::log::Attr>& attrs, std::string_view key) {
  for (const auto& a : attrs) {
    if (a.key == key) return a.value;
  }
  ADD_FAILURE() << "no attribute " << key;
  return {};
}

// A password-derived room key must not reach the log through the ids that
// default to it, any more than through the room itself.
TEST(ConfigAttrs, ShortensRoomAndIdsAlike) {
  const std::string room = "qiv-0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    std::string local;
    std::string peer;
    const char* want_local;
    const char* want_peer;
  };
  const Case cases[] = {
      {"ids derived from the room", room + "-a", room + "-b", "qiv-012345…", "qiv-012345…"},
      {"ids of the user's own", "me", "you", "me", "you"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = config::Default();
    cfg.Identity.Room = room;
    cfg.Identity.LocalID = c.local;
    cfg.Identity.PeerID = c.peer;
    const auto attrs = vivuro::ConfigAttrs(cfg);
    // Ten characters are kept: "qiv-" and six digits.
    EXPECT_EQ(Get(attrs, "room"), "qiv-012345…");
    EXPECT_EQ(Get(attrs, "local"), c.want_local);
    EXPECT_EQ(Get(attrs, "peer"), c.want_peer);
    // This text begins right after the kept digits, so a longer piece of the key in any attribute,
    // not just these three, fails here.
    for (const auto& a : attrs) EXPECT_EQ(a.value.find("6789abcdef"), std::string::npos) << a.key;
  }
}

}  // namespace
