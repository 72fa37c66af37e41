// POSIX part of the options file sync: the files inside the player's Wine
// prefix and the game's Proton prefixes, and their replacement.
//
// The console program runs as root (sudo) and these files belong to the
// player, in folders the player controls: any folder on the way may be a
// symbolic link (Wine makes "Documents" a link to the player's own folder),
// and the player may swap any of them for one at any time. So the prefix is
// opened first and everything below it is done with this thread's
// file-system identity set to the prefix's owner: a link then leads only to
// what its owner could read and write anyway, never to a file of root's or
// of another user. The file is opened in, and the temporary file made and
// renamed within, one opened folder; neither the file nor the temporary
// file is followed if it is a link; and the new file keeps the old one's
// owner and mode, so that the game can still save its settings.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/fsuid.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "tap/constants.h"
#include "tap/internal/options_ini.h"

namespace tap::internal {

namespace {

std::string errnoText(int err) { return std::generic_category().message(err); }

base::Error openError(const std::filesystem::path& path, int err) {
  if (err == ENOENT || err == ENOTDIR) {
    return base::Error::Wrap("open " + base::PathText(path) + ": " + errnoText(err), base::ErrNotExist);
  }
  return base::Errorf("open %s: %s", base::PathText(path), errnoText(err));
}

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
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The groups a user belongs to, the primary one first.
std::vector<gid_t> groupsOf(uid_t uid, gid_t fallback) {
  passwd pw{};
  passwd* found = nullptr;
  std::string buf(16384, '\0');
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {fallback};
  int n = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<std::size_t>(n));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) return {pw.pw_gid};
  }
  groups.resize(static_cast<std::size_t>(n));
  if (groups.empty() || groups.front() != pw.pw_gid) groups.insert(groups.begin(), pw.pw_gid);
  return groups;
}

// This thread's file-system identity set to another user's for as long as
// the object lives. Linux keeps the file-system user and group and the
// supplementary groups per thread (the C library's setgroups changes every
// thread, the system call only the caller), so the program's other threads
// keep root's.
class ActAs {
 public:
  ActAs() = default;
  ActAs(const ActAs&) = delete;
  ActAs& operator=(const ActAs&) = delete;
  ~ActAs() { restore(); }

  // Nothing to do unless the program runs as root and the owner is another
  // user.
  base::Error become(uid_t uid, gid_t gid) {
    if (::geteuid() != 0 || uid == 0) return {};
#if defined(__linux__)
    const int n = ::getgroups(0, nullptr);
    if (n < 0) return base::Errorf("getgroups: %s", errnoText(errno));
    saved_groups_.resize(static_cast<std::size_t>(n));
    if (::getgroups(n, saved_groups_.data()) < 0) return base::Errorf("getgroups: %s", errnoText(errno));
    const std::vector<gid_t> groups = groupsOf(uid, gid);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the per-thread system call has no wrapper
    if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) {
      return base::Errorf("setgroups: %s", errnoText(errno));
    }
    switched_ = true;
    saved_gid_ = static_cast<gid_t>(::setfsgid(groups.front()));
    saved_uid_ = static_cast<uid_t>(::setfsuid(uid));
    // Both calls answer with the previous value; asking with an invalid
    // one tells the current.
    if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != uid ||
        static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != groups.front()) {
      restore();
      return base::Error::New("tap: cannot take the owner's identity for the options file");
    }
    return {};
#else
    (void)gid;
    return base::Error::New("tap: cannot take the owner's identity for the options file here");
#endif
  }

  bool switched() const { return switched_; }

 private:
  void restore() {
#if defined(__linux__)
    if (!switched_) return;
    switched_ = false;
    ::setfsuid(saved_uid_);
    ::setfsgid(saved_gid_);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): as above
    const bool groups_back = ::syscall(SYS_setgroups, saved_groups_.size(), saved_groups_.data()) == 0;
    if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != saved_uid_ || !groups_back) {
      base::log::Error("tap: this thread did not get its own identity back after the options file");
    }
#endif
  }

  bool switched_ = false;
  uid_t saved_uid_ = 0;
  gid_t saved_gid_ = 0;
  std::vector<gid_t> saved_groups_;
};

// The file's folder, opened with the identity of the owner of `root`, which
// `as` takes; the name of the file in it.
struct Folder {
  Fd fd;
  std::string name;
};

base::Result<Folder> openFolder(const OptionsFile& file, ActAs& as) {
  Fd root(::open(file.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return openError(file.root, errno);
  struct stat st {};
  if (::fstat(root.get(), &st) != 0) {
    return base::Errorf("stat %s: %s", base::PathText(file.root), errnoText(errno));
  }
  TRY(as.become(st.st_uid, st.st_gid));
  const std::filesystem::path below = file.path.parent_path().lexically_relative(file.root);
  if (below.empty() || *below.begin() == "..") {
    return base::Errorf("open %s: not below %s", base::PathText(file.path), base::PathText(file.root));
  }
  Folder out;
  out.name = file.path.filename().string();
  if (below == ".") {
    out.fd = std::move(root);
  } else {
    out.fd = Fd(::openat(root.get(), below.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (out.fd.get() < 0) return openError(file.path.parent_path(), errno);
  }
  return out;
}

}  // namespace

std::vector<WineProfile> wineProfiles(const std::function<std::string(std::string_view)>& env) {
  const std::string sudo_user = env("SUDO_USER");
  std::optional<UserHome> user = lookUpUser(sudo_user.empty() ? nullptr : sudo_user.c_str());
  if (!user && !sudo_user.empty()) user = lookUpUser(nullptr);
  std::filesystem::path prefix = env("WINEPREFIX");
  if (prefix.empty()) {
    if (!user || user->home.empty()) return {};
    prefix = std::filesystem::path(user->home) / kWineDefaultPrefix;
  }
  // Wine names the profile folder after the Unix user who made the prefix.
  std::vector<WineProfile> out;
  if (user) out.push_back({prefix, prefix / kWineUsersFolder / user->name / kDocumentsFolder});
  return out;
}

std::vector<std::filesystem::path> wineDocumentsFolders(
    const std::function<std::string(std::string_view)>& env) {
  std::vector<std::filesystem::path> out;
  for (const auto& p : wineProfiles(env)) out.push_back(p.documents);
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

std::vector<WineProfile> protonProfiles(const std::filesystem::path& home) {
  namespace fs = std::filesystem;
  std::vector<fs::path> libraries;
  // A library another user owns is not this player's, whatever the list says.
  auto add_library = [&](const fs::path& dir, uid_t owner) {
    std::error_code ec;
    const fs::path real = fs::canonical(dir, ec);
    struct stat st {};
    if (ec || ::stat(real.c_str(), &st) != 0 || st.st_uid != owner) return;
    if (std::find(libraries.begin(), libraries.end(), real) != libraries.end()) return;
    libraries.push_back(real);
  };
  for (std::string_view root : kSteamRoots) {
    const fs::path steam = home / root;
    struct stat st {};
    if (::stat(steam.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    add_library(steam, st.st_uid);
    auto list = readOptionsFile(OptionsFile{steam, steam / kSteamLibraryList});
    if (!list) continue;
    for (const std::string& path : steamLibraryPaths(*list)) {
      if (path[0] == '/') add_library(path, st.st_uid);
    }
  }
  std::vector<WineProfile> out;
  for (const fs::path& library : libraries) {
    // The folder lists one prefix per game the player has run; the game's
    // are those with its data folders, so no app id needs to be known.
    std::error_code ec;
    std::vector<fs::path> prefixes;
    for (fs::directory_iterator it(library / kSteamCompatDataFolder, ec), end; !ec && it != end;
         it.increment(ec)) {
      prefixes.push_back(it->path() / kProtonPrefixFolder);
    }
    std::sort(prefixes.begin(), prefixes.end());
    for (const fs::path& prefix : prefixes) {
      const fs::path docs = prefix / kProtonUsersFolder / kDocumentsFolder;
      if (fs::is_directory(docs / kZeroHourDataFolder, ec) ||
          fs::is_directory(docs / kGeneralsDataFolder, ec)) {
        out.push_back({prefix, docs});
      }
    }
  }
  return out;
}

std::vector<OptionsFile> optionsINIPaths() {
  std::vector<OptionsFile> out;
  const auto env = [](std::string_view name) {
    // The programs never change their environment once running.
    const char* v = std::getenv(std::string(name).c_str());  // NOLINT(concurrency-mt-unsafe)
    return std::string(v != nullptr ? v : "");
  };
  std::vector<WineProfile> profiles = wineProfiles(env);
  // The game from Steam keeps its files in its Proton prefixes; a test that
  // names its own Wine prefix touches no Steam folder of the machine's.
  if (env("WINEPREFIX").empty()) {
    const std::string sudo_user = env("SUDO_USER");
    std::optional<UserHome> user = lookUpUser(sudo_user.empty() ? nullptr : sudo_user.c_str());
    if (!user && !sudo_user.empty()) user = lookUpUser(nullptr);
    if (user && !user->home.empty()) {
      for (auto& profile : protonProfiles(user->home)) profiles.push_back(std::move(profile));
    }
  }
  for (const auto& profile : profiles) {
    out.push_back({profile.prefix, profile.documents / kZeroHourDataFolder / kOptionsFileName});
    out.push_back({profile.prefix, profile.documents / kGeneralsDataFolder / kOptionsFileName});
  }
  return out;
}

base::Result<std::string> readOptionsFile(const OptionsFile& file) {
  ActAs as;
  TRY_ASSIGN(Folder folder, openFolder(file, as));
  Fd fd(::openat(folder.fd.get(), folder.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return openError(file.path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return base::Errorf("stat %s: %s", base::PathText(file.path), errnoText(errno));
  if (!S_ISREG(st.st_mode)) return base::Errorf("read %s: not a regular file", base::PathText(file.path));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("read %s: %s", base::PathText(file.path), errnoText(errno));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

base::Error replaceOptionsFile(const OptionsFile& file, std::string_view data) {
  ActAs as;
  TRY_ASSIGN(Folder folder, openFolder(file, as));
  const int dir = folder.fd.get();
  struct stat st {};
  if (::fstatat(dir, folder.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Errorf("stat %s: %s", base::PathText(file.path), errnoText(errno));
  }
  if (!S_ISREG(st.st_mode)) return base::Errorf("write %s: not a regular file", base::PathText(file.path));
  const std::string tmp = folder.name + std::string(kOptionsTempSuffix);
  std::filesystem::path tmp_path = file.path;
  tmp_path += kOptionsTempSuffix;
  // A left-over temporary file (or anything planted under its name) goes;
  // the new one must be ours.
  if (::unlinkat(dir, tmp.c_str(), 0) != 0 && errno != ENOENT) {
    return base::Errorf("remove %s: %s", base::PathText(tmp_path), errnoText(errno));
  }
  Fd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return base::Errorf("open %s: %s", base::PathText(tmp_path), errnoText(errno));
  auto fail = [&](std::string_view step, int err) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return base::Errorf("%s %s: %s", step, base::PathText(tmp_path), errnoText(err));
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
  struct stat made {};
  if (::fstat(fd.get(), &made) != 0) return fail("stat", errno);
  // As the owner, a file of someone else's in the owner's folder becomes
  // the owner's: the owner's game can still save it.
  if ((st.st_uid != made.st_uid || st.st_gid != made.st_gid) &&
      ::fchown(fd.get(), st.st_uid, st.st_gid) != 0 && !(as.switched() && errno == EPERM)) {
    return fail("chown", errno);
  }
  if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return fail("chmod", errno);
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (::close(fd.release()) != 0) return fail("close", errno);
  if (::renameat(dir, tmp.c_str(), dir, folder.name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return base::Errorf("rename %s %s: %s", base::PathText(tmp_path), base::PathText(file.path),
                        errnoText(err));
  }
  return {};
}

}  // namespace tap::internal
