/*
 * Picks no device of its own, leaving the engine's default.
 */
#include "device_choice.h"

namespace vivuro {

client::DeviceFactoryFunc DeviceFactory() { return nullptr; }

}  // namespace vivuro
