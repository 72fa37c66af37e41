// The client identifier: made once, kept in "telemetry_id" of the
// configuration folder, so that records of one installation can be told
// apart from others without saying anything about its user.
#include "base/file.h"
#include "base/text.h"
#include "telemetry/constants.h"
#include "telemetry/telemetry.h"

namespace telemetry {

std::string LoadOrCreateClientID(const std::filesystem::path& config_dir) {
  if (config_dir.empty()) return internal::NewUUIDv4();
  const std::filesystem::path file = config_dir / kClientIDFile;
  if (auto content = base::ReadFile(file)) {
    const std::string_view id = base::TrimSpace(*content);
    if (!id.empty() && id.size() <= kMaxClientIDBytes) return std::string(id);
  }
  std::string id = internal::NewUUIDv4();
  std::error_code ec;
  std::filesystem::create_directories(config_dir, ec);
  if (ec) return id;
  base::WriteOptions options;
  options.perms = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  // Unstored, the identifier lives for this run only; the next run makes a
  // new one.
  const base::Error err = base::WriteFileAtomic(file, id + "\n", options);
  (void)err;
  return id;
}

}  // namespace telemetry
