// The program's folders: which of the candidate folders a file is taken
// from, and how the user's folders are found on this platform.
#include "base/app_dirs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

#if defined(_WIN32)
// clang-format off
#include <windows.h>
#include <shlobj.h>
// clang-format on
#else
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace {

using std::filesystem::path;

TEST(AppDirs, PickAppFileTakesTheFirstFolderHoldingTheFile) {
  testsupport::TempDir dir;
  const path a = dir.path() / "a";
  const path b = dir.path() / "b";
  struct Case {
    const char* name;
    bool in_a, in_b;
    std::vector<path> dirs;
    path want;
  } cases[] = {
      {"only the second folder has it: found there", false, true, {a, b}, b / "f.json"},
      {"both have it: the first wins", true, true, {a, b}, a / "f.json"},
      {"only the first has it", true, false, {a, b}, a / "f.json"},
      {"nobody has it yet: the first folder", false, false, {a, b}, a / "f.json"},
      {"no folder known", true, true, {}, path()},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(a);
    std::filesystem::remove_all(b);
    if (c.in_a) dir.Write("a/f.json", "a");
    if (c.in_b) dir.Write("b/f.json", "b");
    EXPECT_EQ(base::internal::PickAppFile(c.dirs, "f.json"), c.want) << c.name;
  }
}

TEST(AppDirs, AppConfigFileIsInTheProgramsFolder) {
  const path config = base::UserConfigDir();
  if (config.empty()) GTEST_SKIP() << "no configuration folder for this user";
  EXPECT_EQ(base::AppConfigDir(), config / "QivVivuro");
  EXPECT_EQ(base::AppConfigFile("tq-no-such-file.json"), config / "QivVivuro" / "tq-no-such-file.json");
}

#if !defined(_WIN32)

// Sets variables for one test and puts the old values back.
class EnvGuard {
 public:
  void Set(const char* name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value, 1);  // NOLINT(concurrency-mt-unsafe)
    } else {
      ::unsetenv(name);  // NOLINT(concurrency-mt-unsafe)
    }
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
      } else {
        ::unsetenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

std::string PasswdHome() {
  const passwd* pw = ::getpwuid(::geteuid());  // NOLINT(concurrency-mt-unsafe)
  return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

// Each folder reads its own variable: the others are set to somewhere else
// throughout.
TEST(AppDirs, UserFoldersFollowXDGThenHome) {
  struct Folder {
    const char* variable;
    const char* under_home;
    path (*get)();
  } folders[] = {
      {"XDG_CONFIG_HOME", ".config", base::UserConfigDir},
      {"XDG_STATE_HOME", ".local/state", base::UserStateDir},
  };
  const std::string pw_home = PasswdHome();
  struct Case {
    const char* name;
    const char* xdg;
    const char* home;
    bool xdg_wins;
    std::string home_used;
  } cases[] = {
      {"an absolute setting", "/x/dir", "/home/u", true, ""},
      {"a relative setting is ignored", "dir", "/home/u", false, "/home/u"},
      {"no setting", nullptr, "/home/u", false, "/home/u"},
      {"no HOME: the password database's home", nullptr, nullptr, false, pw_home},
      {"a relative HOME is ignored too", nullptr, "u", false, pw_home},
  };
  for (const Folder& f : folders) {
    for (const Case& c : cases) {
      EnvGuard env;
      for (const char* other : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
        env.Set(other, "/elsewhere");
      }
      env.Set(f.variable, c.xdg);
      env.Set("HOME", c.home);
      const path want = c.xdg_wins ? path(c.xdg) : path(c.home_used) / f.under_home;
      EXPECT_EQ(f.get(), want) << f.variable << ": " << c.name;
      if (f.get == base::UserConfigDir) {
        EXPECT_EQ(base::AppConfigFile("rooms.json"), want / "QivVivuro" / "rooms.json") << c.name;
      }
    }
  }
}

TEST(AppDirs, UserRuntimeDirOnlyWhenAbsolute) {
  struct Case {
    const char* value;
    path want;
  } cases[] = {{"/run/user/1000", "/run/user/1000"}, {"run/user", path()}, {nullptr, path()}};
  for (const Case& c : cases) {
    EnvGuard env;
    env.Set("XDG_RUNTIME_DIR", c.value);
    env.Set("HOME", "/home/u");
    EXPECT_EQ(base::UserRuntimeDir(), c.want) << (c.value ? c.value : "unset");
  }
}

TEST(AppDirs, AppCacheDirIsTheMachinesForRootElseTheUsers) {
  EnvGuard env;
  env.Set("XDG_CACHE_HOME", "/x/cache");
  env.Set("HOME", "/home/u");
  EXPECT_EQ(base::AppCacheDir(),
            ::geteuid() == 0 ? path("/var/cache/QivVivuro") : path("/x/cache/QivVivuro"));
}

#else

std::wstring Env(const wchar_t* name) {
  wchar_t buf[32768];
  const DWORD n = GetEnvironmentVariableW(name, buf, 32768);
  return n == 0 || n >= 32768 ? std::wstring() : std::wstring(buf, n);
}

path Known(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  path out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &raw)) && raw != nullptr) out = raw;
  CoTaskMemFree(raw);
  return out;
}

// %APPDATA% pointing elsewhere than the known folder: the known folder is
// the configuration folder, yet a file that only the folder of %APPDATA%
// holds (as an earlier version wrote it) is found there.
TEST(AppDirs, KnownFolderWinsButFilesUnderAppDataAreStillFound) {
  const path known = Known(FOLDERID_RoamingAppData);
  ASSERT_FALSE(known.empty());
  testsupport::TempDir other;
  const std::wstring old_appdata = Env(L"APPDATA");
  SetEnvironmentVariableW(L"APPDATA", other.path().wstring().c_str());
  const std::string name = "tq-test-" + other.path().filename().string() + ".json";
  const path in_known = known / "QivVivuro" / name;
  const path in_env = other.path() / "QivVivuro" / name;

  EXPECT_EQ(base::UserConfigDir(), known);
  EXPECT_EQ(base::UserStateDir(), known) << "the log stays beside the settings";
  EXPECT_EQ(base::AppConfigDir(), known / "QivVivuro");
  EXPECT_EQ(base::AppConfigFile(name), in_known) << "a new file goes to the known folder";
  other.Write(path("QivVivuro") / name, "{}");
  EXPECT_EQ(base::AppConfigFile(name), in_env) << "the only copy, under %APPDATA%";
  std::filesystem::create_directories(in_known.parent_path());
  std::ofstream(in_known) << "{}";
  EXPECT_EQ(base::AppConfigFile(name), in_known) << "both: the known folder's";
  std::error_code ec;
  std::filesystem::remove(in_known, ec);

  SetEnvironmentVariableW(L"APPDATA", old_appdata.empty() ? nullptr : old_appdata.c_str());
  EXPECT_EQ(base::AppCacheDir(), Known(FOLDERID_ProgramData) / "QivVivuro");
}

#endif

}  // namespace
