// Resolving one validated configuration from the command line, the
// environment and an optional TOML file. Precedence, weakest first: built-in
// defaults, the file, environment variables, flags. Without arguments,
// environment or output (as the desktop program calls it) the result is the
// content of a "config.toml" in the working directory or beside the
// executable, or else the defaults.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"
#include "base/result.h"
#include "config/config.h"

namespace config {

// A variable's value, empty when unset.
using EnvLookup = std::function<std::string(std::string_view name)>;

// `args` are the words after the program name. Without `env` no variable
// has an effect; without `output` the flag parser's messages and the usage
// text are discarded. A help request (-h, -help, --help) returns
// base::ErrHelp after the usage text has been written.
[[nodiscard]] base::Result<Config> Resolve(const std::vector<std::string>& args,
                                           const EnvLookup& env = nullptr,
                                           const base::FlagOutput& output = nullptr);

// Server shorthand: a host (a port given with it is dropped) becomes the
// bootstrap address on 27015 and the relay address on 27016. Blank text
// changes nothing.
void applyServer(Config& cfg, std::string_view host);

// A comma-separated list of UDP ports (1 to 65535); blank items are
// skipped, order and duplicates are kept.
[[nodiscard]] base::Result<std::vector<std::uint16_t>> parsePorts(std::string_view text);

// A new room re-derives the ids that still follow the old room
// ("<room>-a", "<room>-b") unless an id is given or, with keep_local /
// keep_peer, was set elsewhere. Empty texts are "not given".
void applyIdentity(IdentityConfig& id, std::string_view room, std::string_view local_id,
                   std::string_view peer_id, bool keep_local = false, bool keep_peer = false);

// "config.toml" in work_dir if it is a regular file, else in exe_dir if it
// is one there, else nothing.
std::optional<std::filesystem::path> presentConfig(const std::filesystem::path& work_dir,
                                                   const std::optional<std::filesystem::path>& exe_dir);
// The same for the working directory and the running executable's folder.
std::optional<std::filesystem::path> presentConfig();

}  // namespace config
