// Any bytes given to Parse must yield a validated record or an error value:
// never a crash, a hang or an escaped exception. A record that comes back
// must also pass validation again and decode its keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto cfg = config::Parse(doc);
  if (!cfg) {
    if (cfg.error().Text().empty()) std::abort();
    return 0;
  }
  if (cfg->Validate()) std::abort();
  if (!cfg->PSK()) std::abort();
  if (!cfg->StaticPrivate() || !cfg->PeerStatic()) std::abort();
  return 0;
}
