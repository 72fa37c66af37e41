/*
 * Stores the nickname in a small profile file and writes log records to a size-limited file. The
 * nickname is sanitized both on saving and on loading, so a file edited by hand gets the same
 * cleaning. The log sink opens its file once, appends under a mutex, and tracks the size itself to
 * decide when to rotate.
 */
#include "gui/profile.h"

#include <chrono>
#include <ctime>
#include <system_error>

#include "base/app_dirs.h"
#include "base/file.h"
#include "base/text.h"
#include "base/time.h"
#include "gui/texts.h"

namespace gui {

namespace {

// Going through u8string makes the path read the bytes as UTF-8, not in the platform's narrow
// encoding. An empty folder yields an empty path, which the load and save functions treat as
// nothing to do.
std::filesystem::path InAppFolder(const std::filesystem::path& config_dir, std::string_view name) {
  if (config_dir.empty()) return {};
  return config_dir / std::filesystem::path(std::u8string(base::kAppFolder.begin(), base::kAppFolder.end())) /
         std::filesystem::path(std::u8string(name.begin(), name.end()));
}

}  // namespace

std::filesystem::path defaultProfilePath(const std::filesystem::path& config_dir) {
  return InAppFolder(config_dir, kProfileFile);
}

std::filesystem::path defaultLogPath(const std::filesystem::path& state_dir) {
  return InAppFolder(state_dir, kLogFile);
}

std::string loadProfileNickname(const std::filesystem::path& path) {
  if (path.empty()) return {};
  auto content = base::ReadSettingsFile(path);
  if (!content) return {};
  return sanitizeNickname(*content);
}

base::Error saveProfileNickname(const std::filesystem::path& path, std::string_view nickname) {
  if (path.empty()) return {};
  base::WriteOptions options;
  options.create_parents = path.has_parent_path();
  return base::WriteFileAtomic(path, sanitizeNickname(nickname), options);
}

std::shared_ptr<RotatingFileSink> RotatingFileSink::Open(const std::filesystem::path& path,
                                                         std::uint64_t max_bytes) {
  std::shared_ptr<RotatingFileSink> sink(new RotatingFileSink(path, max_bytes));
  // OpenLocked expects mu_ held. The lock is declared after sink, so on failure it is released
  // before the sink and its mutex are destroyed.
  std::lock_guard lock(sink->mu_);
  if (!sink->OpenLocked()) return nullptr;
  return sink;
}

RotatingFileSink::~RotatingFileSink() {
  if (file_ != nullptr) std::fclose(file_);
}

// Needs mu_ held. Folder and permission errors are ignored, as the open itself decides the result.
bool RotatingFileSink::OpenLocked() {
  std::error_code ec;
  if (path_.has_parent_path()) {
    std::filesystem::create_directories(path_.parent_path(), ec);
    std::filesystem::permissions(path_.parent_path(), std::filesystem::perms::owner_all, ec);
  }
#ifdef _WIN32
  file_ = _wfopen(path_.c_str(), L"ab");
#else
  file_ = std::fopen(path_.c_str(), "ab");  // NOLINT(cppcoreguidelines-owning-memory)
#endif
  if (file_ == nullptr) return false;
  std::filesystem::permissions(path_,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  const auto size = std::filesystem::file_size(path_, ec);
  // Append mode keeps what earlier runs wrote, so counting starts from the existing size.
  size_ = ec ? 0 : size;
  return true;
}

std::string RotatingFileSink::FormatLine(const base::log::Record& record) {
  const std::tm tm = base::LocalTime(record.time);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string line = "time=";
  line += stamp;
  line += " level=";
  line += base::log::LevelName(record.level);
  line += " msg=";
  line += base::NeedsQuoting(record.message) ? base::Quote(record.message) : record.message;
  line += base::log::FormatAttrs(record.attrs);
  return line;
}

void RotatingFileSink::Write(const base::log::Record& record) {
  if (!Enabled(record.level)) return;
  std::string line = FormatLine(record);
  line += '\n';
  std::lock_guard lock(mu_);
  // A total of exactly max_ still fits. The size_ > 0 test lets a record larger than max_ go into
  // an empty file instead of rotating for nothing.
  if (file_ != nullptr && size_ > 0 && size_ + line.size() > max_) {
    // Closed first because Windows does not rename a file that is open this way.
    std::fclose(file_);
    file_ = nullptr;
    std::filesystem::path previous = path_;
    previous += ".1";
    if (base::internal::RenameOver(path_, previous)) {
      std::error_code ec;
      // OpenLocked appends, so a log left at path_ would be continued at its old size.
      std::filesystem::remove(path_, ec);
    }
    OpenLocked();
  }
  // Reached with null after a failed reopen; the record is dropped.
  if (file_ == nullptr) return;
  if (std::fwrite(line.data(), 1, line.size(), file_) == line.size()) size_ += line.size();
  std::fflush(file_);
}

}  // namespace gui
