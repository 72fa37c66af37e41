/*
 * Reads whole files under a size cap and replaces files by way of a temporary neighbour. The
 * ReadFile with a limit does the reading; the one without passes it a huge cap, and
 * ReadSettingsFile adds the settings limit and a warning. A write prepares the parent folder if
 * asked, hands the data to internal::WriteAndSync and then renames, and a failure in either of
 * these last steps removes the temporary file.
 */
#include "base/file.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <system_error>

#include "base/format.h"
#include "base/log.h"

namespace base {

namespace {
constexpr std::size_t kReadChunk = 64 * 1024;
}  // namespace

std::string PathText(const std::filesystem::path& path) {
  const std::u8string u = path.u8string();
  return std::string(u.begin(), u.end());
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  // One below the maximum, because the other overload computes limit + 1, which would otherwise
  // wrap to zero.
  return ReadFile(path, std::numeric_limits<std::size_t>::max() - 1);
}

Result<std::string> ReadFile(const std::filesystem::path& path, std::size_t limit) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return Error::Wrap("open " + PathText(path) + ": no such file or directory", ErrNotExist);
  }
  // On POSIX systems opening a folder as a stream can succeed and fail only at the first read, so
  // it is ruled out beforehand.
  if (std::filesystem::is_directory(path, ec)) {
    return Errorf("read %s: is a directory", PathText(path));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open %s: cannot open file", PathText(path));
  std::string out;
  std::array<char, kReadChunk> chunk{};
  while (out.size() <= limit) {
    // Asks for at most one byte past the limit, enough to prove the file too long. With a limit of
    // 1 MiB, 16 full chunks are followed by a read of a single byte.
    const std::size_t want = std::min<std::size_t>(chunk.size(), limit + 1 - out.size());
    in.read(chunk.data(), static_cast<std::streamsize>(want));
    const auto got = static_cast<std::size_t>(in.gcount());
    out.append(chunk.data(), got);
    // Tested before the short count, so that a failed read is not taken for the end of the file.
    if (in.bad()) return Errorf("read %s: read error", PathText(path));
    if (got < want) break;  // end of file
  }
  if (out.size() > limit) {
    return Error::Wrap(Format("read %s: more than %d bytes", PathText(path), limit), ErrFileTooLarge);
  }
  return out;
}

Result<std::string> ReadSettingsFile(const std::filesystem::path& path) {
  auto text = ReadFile(path, kMaxSettingsFileBytes);
  if (!text && Is(text.error(), ErrFileTooLarge)) {
    std::error_code ec;
    // The size serves the log record only; when it cannot be read, 0 is logged.
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    log::Warn(kLogSettingsFileTooLarge, {{"path", PathText(path)},
                                         {"bytes", ec ? std::uintmax_t{0} : size},
                                         {"limit", kMaxSettingsFileBytes}});
  }
  return text;
}

Error WriteFileAtomic(const std::filesystem::path& path, std::string_view data, const WriteOptions& options) {
  std::error_code ec;
  if (options.create_parents && path.has_parent_path()) {
    const auto parent = path.parent_path();
    // dir_perms goes to a direct parent created here; an existing folder keeps its permissions.
    if (!std::filesystem::exists(parent, ec)) {
      std::filesystem::create_directories(parent, ec);
      if (ec) return Errorf("mkdir %s: %s", PathText(parent), ec.message());
      std::filesystem::permissions(parent, options.dir_perms, ec);
    }
  }
  std::filesystem::path tmp = path;
  // Appends to the file name itself, so "a.txt" becomes "a.txt.tmp" in the same folder and the
  // rename need not cross file systems.
  tmp += options.temp_suffix;
  if (Error err = internal::WriteAndSync(tmp, data, options.perms)) {
    std::filesystem::remove(tmp, ec);
    return err;
  }
  if (Error err = internal::RenameOver(tmp, path)) {
    std::filesystem::remove(tmp, ec);
    return err;
  }
  return {};
}

Result<std::filesystem::path> ExecutableDir() {
  TRY_ASSIGN(auto exe, internal::ExecutablePath());
  return exe.parent_path();
}

}  // namespace base
