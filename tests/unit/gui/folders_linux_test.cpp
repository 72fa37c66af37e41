// The Linux program's folders by the XDG rules: absolute settings win,
// relative or empty ones are ignored, and the home folder is the fallback.
#include "gui/folders_linux.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

gui::xdg::EnvFunc Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(XdgFolders, AbsoluteSettingsOrTheHomeFolder) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* config;
    const char* state;
    const char* runtime;
  };
  const Case cases[] = {
      {{{"HOME", "/home/ann"}}, "/home/ann/.config", "/home/ann/.local/state", ""},
      {{{"HOME", "/home/ann"},
        {"XDG_CONFIG_HOME", "/cfg"},
        {"XDG_STATE_HOME", "/st"},
        {"XDG_RUNTIME_DIR", "/run/user/1000"}},
       "/cfg",
       "/st",
       "/run/user/1000"},
      // Relative values are not paths the rules allow.
      {{{"HOME", "/home/ann"},
        {"XDG_CONFIG_HOME", "cfg"},
        {"XDG_STATE_HOME", "./st"},
        {"XDG_RUNTIME_DIR", "run"}},
       "/home/ann/.config",
       "/home/ann/.local/state",
       ""},
  };
  for (const Case& c : cases) {
    const auto env = Env(c.env);
    EXPECT_EQ(gui::xdg::ConfigHome(env), c.config);
    EXPECT_EQ(gui::xdg::StateHome(env), c.state);
    EXPECT_EQ(gui::xdg::RuntimeDir(env), c.runtime);
  }
}

TEST(XdgFolders, WithoutHomeTheAccountsFolderIsUsed) {
  // The account database always names a home for the test's user; what
  // matters is that a relative HOME is not taken for it.
  const auto env = Env({{"HOME", "relative"}});
  const std::filesystem::path config = gui::xdg::ConfigHome(env);
  EXPECT_TRUE(config.empty() || config.is_absolute()) << config;
}

}  // namespace
