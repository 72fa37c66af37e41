// The 20 ms frame that every stage of the voice path passes on: a fixed
// array, so producing one never touches the heap.
#pragma once

#include <array>
#include <cstdint>

#include "voice/constants.h"

namespace voice {

using Frame = std::array<std::int16_t, kFrameSamples>;

}  // namespace voice
