// POSIX part of the installer's safe keeping: a folder of this user's with
// mode 0700 and no symbolic link, and a read-only descriptor that refuses
// links. POSIX has no share modes; the folder's mode keeps other users out.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/app_dirs.h"
#include "base/bytes.h"
#include "base/file.h"
#include "base/format.h"
#include "updater/internal/secure_file.h"

// Keeps an installer in a folder that only this user can write and reads it through one
// descriptor. PrepareFolder comes first and accepts or remakes the folder; OpenLocked then opens
// and checks the file, and HashHandle digests what that descriptor reads. StartDetached goes by
// path, not by descriptor, so it relies on the folder's permissions to still find the same file
// there. A Handle has no destructor, so its holder must end with CloseHandle.
extern char** environ;  // NOLINT

namespace updater {

namespace internal {
namespace {

std::string Errno() { return std::strerror(errno); }  // NOLINT(concurrency-mt-unsafe)

// lstat reports a symbolic link as itself, so a link to a good folder fails S_ISDIR. Only write
// bits matter: mode 0755 passes, 0775 does not.
bool IsSafe(const std::filesystem::path& dir) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

base::Error MakeSafe(const std::filesystem::path& dir) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) == 0) {
    if (IsSafe(dir)) return {};
    std::uint8_t tag[6] = {};
    (void)base::CryptoRandom(tag);
    std::filesystem::path aside = dir;
    aside += ".untrusted-" + base::HexEncode(tag);
    // rename acts on a link itself, not on its target, and keeps the old content under the new
    // name.
    if (rename(dir.c_str(), aside.c_str()) != 0) {
      return base::Errorf("%w: %s cannot be moved aside: %s", ErrUnsafeFolder, base::PathText(dir), Errno());
    }
  }
  // EEXIST is let through because another process may have made the folder since the lstat; the
  // check below then judges whatever is there.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Errorf("updater: create %s: %s", base::PathText(dir), Errno());
  }
  if (!IsSafe(dir)) return base::Errorf("%w: %s", ErrUnsafeFolder, base::PathText(dir));
  return {};
}

}  // namespace

std::filesystem::path DefaultDestDir() {
  const std::filesystem::path dir = base::AppCacheDir();
  // An empty cache folder stays empty; appending to it would give the relative path "updates".
  return dir.empty() ? dir : dir / "updates";
}

base::Error PrepareFolder(const std::filesystem::path& dir, bool guard_parent) {
  if (guard_parent) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path().parent_path(), ec);
    // The parent goes first: whoever can write to it could rename or replace the folder inside. A
    // failure to create the folders above is not reported here but shows up when mkdir fails in
    // MakeSafe.
    TRY(MakeSafe(dir.parent_path()));
  } else {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
  }
  return MakeSafe(dir);
}

base::Result<std::unique_ptr<Installer::Handle>> OpenLocked(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Errorf("updater: open %s: %s", base::PathText(path), Errno());
  struct stat st {};
  // fstat asks about the opened file, so a later change of the path cannot alter the answer. A
  // link count of 1 means that no second name leads to the same file.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
    close(fd);
    return base::Errorf("%w: %s is not a plain file of this user", ErrUnsafeFolder, base::PathText(path));
  }
  // Executable for this user alone, so that it can be started by its path.
  fchmod(fd, S_IRWXU);
  auto h = std::make_unique<Installer::Handle>();
  h->native = fd;
  return h;
}

base::Result<std::string> HashHandle(Installer::Handle& handle) {
  // The offset may be anywhere after an earlier read; rewinding makes repeated calls cover the
  // whole file.
  if (lseek(static_cast<int>(handle.native), 0, SEEK_SET) != 0)
    return base::Errorf("updater: read installer: %s", Errno());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return base::Error::New("updater: SHA-256 is not available");
  }
  std::uint8_t buf[64 * 1024];
  for (;;) {
    const ssize_t n = read(static_cast<int>(handle.native), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("updater: read installer: %s", Errno());
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(n));
  }
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return base::HexEncode(base::ByteView(digest, len));
}

void CloseHandle(Installer::Handle& handle) {
  if (static_cast<int>(handle.native) >= 0) close(static_cast<int>(handle.native));
  // The -1 makes a second call do nothing, rather than close a descriptor number that has since
  // been reused.
  handle.native = -1;
}

// The child is not waited for: the program quits right after starting it.
base::Error StartDetached(const std::filesystem::path& program, const std::string& argument) {
  std::string path = program.string();
  std::string arg = argument;
  char* argv[] = {path.data(), arg.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns its error code instead of setting errno, and it takes the path as given,
  // without a PATH search.
  if (const int rc = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ); rc != 0) {
    return base::Errorf("updater: start %s: %s", path, std::strerror(rc));  // NOLINT(concurrency-mt-unsafe)
  }
  return {};
}

}  // namespace internal
}  // namespace updater
