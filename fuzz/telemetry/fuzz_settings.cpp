// "settings.txt" as a user may edit it. The first byte picks the switch to
// write. Reading must never crash; after the rewrite the file says what was
// written, holds the switch exactly once, and a second rewrite changes
// nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "telemetry/telemetry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool enabled = (data[0] & 1) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)telemetry::SettingsDisableTelemetry(text);
  const std::string once = telemetry::internal::RewriteTelemetrySetting(text, enabled);
  if (telemetry::SettingsDisableTelemetry(once) == enabled) __builtin_trap();
  if (telemetry::internal::RewriteTelemetrySetting(once, enabled) != once) __builtin_trap();
  if (telemetry::internal::RewriteTelemetrySetting(once, !enabled) == once) __builtin_trap();
  return 0;
}
