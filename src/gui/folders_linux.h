// Where the Linux desktop program keeps its files, by the XDG base
// directory rules: settings, saved rooms and keys under the configuration
// home, the log under the state home, the single-instance lock under the
// runtime folder. Kept in one small file so that it folds into the
// application's one home for its folders.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace gui::xdg {

// Reads one environment variable; empty when unset.
using EnvFunc = std::function<std::string(std::string_view)>;
EnvFunc ProcessEnv();

// XDG_CONFIG_HOME when it is an absolute path, else ~/.config; empty when
// there is no home folder either.
std::filesystem::path ConfigHome(const EnvFunc& env);
// XDG_STATE_HOME when absolute, else ~/.local/state.
std::filesystem::path StateHome(const EnvFunc& env);
// XDG_RUNTIME_DIR when absolute, else empty.
std::filesystem::path RuntimeDir(const EnvFunc& env);

}  // namespace gui::xdg
