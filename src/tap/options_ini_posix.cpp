// POSIX part of the options file sync: the files inside the player's Wine
// prefix and the game's Proton prefixes, and their replacement. The console program runs as root (sudo)
// and these files belong to the player, in folders the player controls, so
// the file is read and the temporary file created without following a
// symbolic link (a link planted there would otherwise make root read or
// write any file of the system), and the new file gets the old one's owner
// and mode, so that the game can still save its settings.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/file.h"
#include "base/format.h"
#include "tap/constants.h"
#include "tap/internal/options_ini.h"

namespace tap::internal {

namespace {

std::string errnoText(int err) { return std::generic_category().message(err); }

struct UserHome {
  std::string name;
  std::string home;
};

std::optional<UserHome> lookUpUser(const char* name) {
  passwd pw{};
  passwd* found = nullptr;
  std::string buf(16384, '\0');
  const int rc = name != nullptr ? ::getpwnam_r(name, &pw, buf.data(), buf.size(), &found)
                                 : ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr || pw.pw_dir == nullptr || pw.pw_name == nullptr) return std::nullopt;
  return UserHome{pw.pw_name, pw.pw_dir};
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

std::vector<std::filesystem::path> wineDocumentsFolders(
    const std::function<std::string(std::string_view)>& env) {
  const std::string sudo_user = env("SUDO_USER");
  std::optional<UserHome> user = lookUpUser(sudo_user.empty() ? nullptr : sudo_user.c_str());
  if (!user && !sudo_user.empty()) user = lookUpUser(nullptr);
  std::filesystem::path prefix = env("WINEPREFIX");
  if (prefix.empty()) {
    if (!user || user->home.empty()) return {};
    prefix = std::filesystem::path(user->home) / kWineDefaultPrefix;
  }
  // Wine names the profile folder after the Unix user who made the prefix.
  std::vector<std::filesystem::path> out;
  if (user) out.push_back(prefix / kWineUsersFolder / user->name / kDocumentsFolder);
  return out;
}

std::vector<std::string> steamLibraryPaths(std::string_view vdf) {
  // Lines of the form   "path"   "/mnt/games/SteamLibrary"  with backslash
  // escapes inside the quotes.
  std::vector<std::string> out;
  constexpr std::string_view kKey = "\"path\"";
  for (std::size_t at = vdf.find(kKey); at != std::string_view::npos; at = vdf.find(kKey, at + 1)) {
    std::size_t i = at + kKey.size();
    while (i < vdf.size() && (vdf[i] == ' ' || vdf[i] == '\t')) ++i;
    if (i >= vdf.size() || vdf[i] != '"') continue;
    std::string value;
    for (++i; i < vdf.size() && vdf[i] != '"' && vdf[i] != '\n'; ++i) {
      if (vdf[i] == '\\' && i + 1 < vdf.size()) ++i;
      value += vdf[i];
    }
    if (i < vdf.size() && vdf[i] == '"' && !value.empty()) out.push_back(std::move(value));
  }
  return out;
}

std::vector<std::filesystem::path> protonDocumentsFolders(const std::filesystem::path& home) {
  namespace fs = std::filesystem;
  std::vector<fs::path> libraries;
  std::vector<fs::path> seen;
  auto add_library = [&](const fs::path& dir, uid_t owner) {
    std::error_code ec;
    const fs::path real = fs::canonical(dir, ec);
    struct stat st {};
    if (ec || ::stat(real.c_str(), &st) != 0 || st.st_uid != owner) return;
    if (std::find(seen.begin(), seen.end(), real) != seen.end()) return;
    seen.push_back(real);
    libraries.push_back(real);
  };
  for (std::string_view root : kSteamRoots) {
    const fs::path steam = home / root;
    struct stat st {};
    if (::stat(steam.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    add_library(steam, st.st_uid);
    auto list = readOptionsFile(steam / kSteamLibraryList);
    if (!list) continue;
    for (const std::string& path : steamLibraryPaths(*list)) {
      if (!path.empty() && path[0] == '/') add_library(path, st.st_uid);
    }
  }
  std::vector<fs::path> out;
  for (const fs::path& library : libraries) {
    for (std::string_view id : kSteamGameAppIDs) {
      const fs::path docs = library / "steamapps" / "compatdata" / id / kProtonUsersFolder / kDocumentsFolder;
      std::error_code ec;
      if (fs::is_directory(docs, ec)) out.push_back(docs);
    }
  }
  return out;
}

std::vector<std::filesystem::path> optionsINIPaths() {
  std::vector<std::filesystem::path> out;
  const auto env = [](std::string_view name) {
    // The programs never change their environment once running.
    const char* v = std::getenv(std::string(name).c_str());  // NOLINT(concurrency-mt-unsafe)
    return std::string(v != nullptr ? v : "");
  };
  std::vector<std::filesystem::path> folders = wineDocumentsFolders(env);
  // The game from Steam keeps its files in its Proton prefixes; a test that
  // names its own Wine prefix touches no Steam folder of the machine's.
  if (env("WINEPREFIX").empty()) {
    const std::string sudo_user = env("SUDO_USER");
    std::optional<UserHome> user = lookUpUser(sudo_user.empty() ? nullptr : sudo_user.c_str());
    if (!user && !sudo_user.empty()) user = lookUpUser(nullptr);
    if (user && !user->home.empty()) {
      for (auto& docs : protonDocumentsFolders(user->home)) folders.push_back(std::move(docs));
    }
  }
  for (const auto& docs : folders) {
    out.push_back(docs / kZeroHourDataFolder / kOptionsFileName);
    out.push_back(docs / kGeneralsDataFolder / kOptionsFileName);
  }
  return out;
}

base::Result<std::string> readOptionsFile(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      return base::Error::Wrap("open " + base::PathText(path) + ": " + errnoText(err), base::ErrNotExist);
    }
    return base::Errorf("open %s: %s", base::PathText(path), errnoText(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Errorf("stat %s: %s", base::PathText(path), errnoText(errno));
  if (!S_ISREG(st.st_mode)) return base::Errorf("read %s: not a regular file", base::PathText(path));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("read %s: %s", base::PathText(path), errnoText(errno));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

base::Error replaceOptionsFile(const std::filesystem::path& path, std::string_view data) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return base::Errorf("stat %s: %s", base::PathText(path), errnoText(errno));
  if (!S_ISREG(st.st_mode)) return base::Errorf("write %s: not a regular file", base::PathText(path));
  std::filesystem::path tmp = path;
  tmp += kOptionsTempSuffix;
  // A left-over temporary file (or anything planted under its name) goes;
  // the new one must be ours.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return base::Errorf("remove %s: %s", base::PathText(tmp), errnoText(errno));
  }
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return base::Errorf("open %s: %s", base::PathText(tmp), errnoText(errno));
  auto fail = [&](std::string_view step, int err) {
    ::unlink(tmp.c_str());
    return base::Errorf("%s %s: %s", step, base::PathText(tmp), errnoText(err));
  };
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
      ::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
    return fail("chown", errno);
  }
  if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return fail("chmod", errno);
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (::close(fd.release()) != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::Errorf("rename %s %s: %s", base::PathText(tmp), base::PathText(path), errnoText(err));
  }
  return {};
}

}  // namespace tap::internal
