/*
 * Works out per-user folders from an environment reader passed in by the caller. A folder's own
 * variable comes first, then HOME, then the password database; the runtime folder has no fallback.
 * An empty path means that nothing usable was found.
 */
#include "gui/folders_linux.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace gui::xdg {
namespace {

std::filesystem::path Absolute(const std::string& value) {
  // The rules ignore a relative value, as if the variable were unset.
  if (value.empty() || value[0] != '/') return {};
  return value;
}

std::filesystem::path Home(const EnvFunc& env) {
  if (auto home = Absolute(env("HOME")); !home.empty()) return home;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // A user without an entry gives a zero result and a null found, so both are tested.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      pw.pw_dir == nullptr) {
    return {};
  }
  // pw_dir points into buf, which is gone after the return; the path holds its own copy.
  return Absolute(pw.pw_dir);
}

std::filesystem::path UnderHome(const EnvFunc& env, std::string_view variable, std::string_view fallback) {
  if (auto dir = Absolute(env(variable)); !dir.empty()) return dir;
  const std::filesystem::path home = Home(env);
  if (home.empty()) return {};
  return home / fallback;
}

}  // namespace

EnvFunc ProcessEnv() {
  // The name is copied because a string_view need not end in a null.
  return [](std::string_view name) {
    // The program never changes its environment once running.
    const char* v = std::getenv(std::string(name).c_str());  // NOLINT(concurrency-mt-unsafe)
    return std::string(v != nullptr ? v : "");
  };
}

std::filesystem::path ConfigHome(const EnvFunc& env) { return UnderHome(env, "XDG_CONFIG_HOME", ".config"); }

std::filesystem::path StateHome(const EnvFunc& env) {
  return UnderHome(env, "XDG_STATE_HOME", ".local/state");
}

std::filesystem::path RuntimeDir(const EnvFunc& env) { return Absolute(env("XDG_RUNTIME_DIR")); }

}  // namespace gui::xdg
