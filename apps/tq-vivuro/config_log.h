// The start-up record of tq-vivuro's configuration. Kept apart from main so
// that what it shows, and what it hides, can be tested.
#pragma once

#include <vector>

#include "base/log.h"
#include "config/config.h"

namespace vivuro {

// The attributes of the "config" record. The room key, and the ids derived
// from it, are credentials when a password made them: they appear only
// shortened, the way the room session's own records show the room.
std::vector<base::log::Attr> ConfigAttrs(const config::Config& cfg);

}  // namespace vivuro
