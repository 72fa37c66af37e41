// POSIX part of file replacement and executable lookup.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <system_error>

#include "base/file.h"
#include "base/format.h"

namespace base::internal {
namespace {
// strerror is not thread-safe; the category's message is.
std::string SystemText(int code) { return std::generic_category().message(code); }
}  // namespace

// POSIX rename swaps the target in one step, so a process opening `to` finds either the old file
// or the new one. It does not copy between file systems; such a call fails and ends up in the
// error text.
Error RenameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return Errorf("rename %s %s: %s", PathText(from), PathText(to), SystemText(errno));
  }
  // Make the rename itself durable.
  const std::filesystem::path dir = to.has_parent_path() ? to.parent_path() : ".";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// A failed call does not remove the file, which may then be empty or hold just part of `data`.
Error WriteAndSync(const std::filesystem::path& path, std::string_view data, std::filesystem::perms perms) {
  // The mask keeps the twelve mode bits that open accepts. The mode counts when the file is
  // created, less the process umask; an existing file is emptied and keeps its own mode.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(perms) & 07777);
  if (fd < 0) return Errorf("open %s: %s", PathText(path), SystemText(errno));
  std::size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than asked. If 6 of 10 go out, `done` becomes 6 and the next
    // round sends the last 4.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // A signal arrived before a byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return Errorf("write %s: %s", PathText(path), SystemText(e));
    }
    done += static_cast<std::size_t>(n);
  }
  // write may leave the data in the kernel's cache; a failure to get it to the device shows up
  // here.
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return Errorf("sync %s: %s", PathText(path), SystemText(e));
  }
  if (::close(fd) != 0) return Errorf("close %s: %s", PathText(path), SystemText(errno));
  return {};
}

Result<std::filesystem::path> ExecutablePath() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Errorf("executable path: %s", SystemText(errno));
  return std::filesystem::path(std::string(buf, static_cast<std::size_t>(n)));
}

}  // namespace base::internal
