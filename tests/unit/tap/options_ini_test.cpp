// The game options file: the line edits on real files in a temporary
// folder, the sync of both games' files, and putting the player's values
// back on exit.
#include "tap/options_ini.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "tap/internal/options_ini.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

// Owns one fresh folder for the lifetime of the object. A test declares it before using any path
// below it, and the folder goes with all its content when the scope ends, even after a failed
// ASSERT returns early.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    // create_directories does not complain about a folder that already exists, so keeping parallel
    // test runs apart rests on the two random draws in the name.
    path_ = fs::temp_directory_path() / ("tq-options-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal instead of throwing, since an exception
    // leaving a destructor ends the whole test program. Links inside the folder are removed
    // themselves and their targets stay.
    fs::remove_all(path_, ec);
  }
  // A copy would remove the folder while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Replaces the whole content and makes the parent folders, so in the sync tests this call is also
// what makes a game folder exist. Binary mode matters on Windows, where text mode would turn "\n"
// into "\r\n" and spoil the line break cases.
void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// Returns the bytes untranslated, so line breaks can be compared exactly. A file that cannot be
// opened reads as an empty string; tests that care about the difference ask fs::exists.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct UpdateCase {
  const char* what;
  std::string before;
  std::string address;
  // The expected return value: true if the file was rewritten. False is still a success, not an
  // error.
  bool changed;
  std::string after;  // the content afterwards
};

// One CRLF in the input is enough to make every line end in CRLF, as the mixed case shows: "A =
// 1\n" comes back as "A = 1\r\n". A missing IPAddress line is appended, while a missing
// GameSpyIPAddress line is not. The cases share one path, and writeFile resets the content before
// each.
TEST(UpdateOptionsINIFile, Cases) {
  const UpdateCase cases[] = {
      {"CRLF file: only the address line changes, CRLF and the final break stay",
       "Resolution = 800 600\r\nIPAddress = 192.168.1.5\r\nRetaliation = yes\r\n", "10.88.0.5", true,
       "Resolution = 800 600\r\nIPAddress = 10.88.0.5\r\nRetaliation = yes\r\n"},
      {"mixed line breaks are all written as CRLF", "A = 1\nIPAddress = 1.2.3.4\r\nB = 2\n", "10.88.0.5",
       true, "A = 1\r\nIPAddress = 10.88.0.5\r\nB = 2\r\n"},
      {"lower-case key without blanks and the same address: not rewritten", "ipaddress=10.88.0.5\n",
       "10.88.0.5", false, "ipaddress=10.88.0.5\n"},
      {"leading zeros differ textually and are rewritten", "IPAddress = 010.088.000.005\n", "10.88.0.5", true,
       "IPAddress = 10.88.0.5\n"},
      {"GameSpy line replaced and an address line added", "GameSpyIPAddress = 1.2.3.4\n", "10.88.0.5", true,
       "GameSpyIPAddress = 10.88.0.5\nIPAddress = 10.88.0.5\n"},
      {"no final break: the line is appended without one", "A = 1", "10.88.0.5", true,
       "A = 1\nIPAddress = 10.88.0.5"},
      {"empty file", "", "10.88.0.5", true, "IPAddress = 10.88.0.5\n"},
      {"duplicates are all handled", "IPAddress = 1.1.1.1\nIPAddress = 2.2.2.2\n", "10.88.0.5", true,
       "IPAddress = 10.88.0.5\nIPAddress = 10.88.0.5\n"},
      {"lines without = stay, keys are trimmed", "[section]\n  IPAddress\t= 1.1.1.1  \n", "10.88.0.5", true,
       "[section]\nIPAddress = 10.88.0.5\n"},
      {"a key that only contains the name is another key", "MyIPAddress = 1.1.1.1\n", "10.88.0.5", true,
       "MyIPAddress = 1.1.1.1\nIPAddress = 10.88.0.5\n"},
      {"not an IP address: nothing happens", "IPAddress = 1.1.1.1\n", "10.88.0", false,
       "IPAddress = 1.1.1.1\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = dir.path() / "Options.ini";
    writeFile(file, c.before);
    // The result holds either the changed flag or an error, so it is dereferenced only after the
    // ASSERT has ruled out the error.
    auto changed = tap::UpdateOptionsINIFile(file, c.address);
    ASSERT_TRUE(changed.has_value()) << changed.error().Text();
    EXPECT_EQ(*changed, c.changed);
    EXPECT_EQ(readFile(file), c.after);
    // The temporary file must be gone whether or not the case led to a rewrite.
    EXPECT_FALSE(fs::exists(dir.path() / "Options.ini.qiv.tmp"));
  }
}

TEST(UpdateOptionsINIFile, MissingFileIsNeverCreated) {
  TempDir dir;
  const fs::path file = dir.path() / "Options.ini";
  auto changed = tap::UpdateOptionsINIFile(file, "10.88.0.5");
  // A missing file counts as nothing to do: a value of false, not an error. The read failure in
  // the next test must come back as an error instead.
  ASSERT_TRUE(changed.has_value());
  EXPECT_FALSE(*changed);
  EXPECT_FALSE(fs::exists(file));
}

TEST(UpdateOptionsINIFile, ReadErrorIsReported) {
  TempDir dir;
  // A folder where the file should be cannot be read as one.
  fs::create_directories(dir.path() / "Options.ini");
  auto changed = tap::UpdateOptionsINIFile(dir.path() / "Options.ini", "10.88.0.5");
  EXPECT_FALSE(changed.has_value());
}

// The values to put back are remembered outside the fixture, in state that sync fills and restore
// uses. It is cleared on both sides of a test, so that no test restores what another one
// remembered.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override { tap::internal::forgetOptionsINIOriginals(); }
  void TearDown() override { tap::internal::forgetOptionsINIOriginals(); }

  // Only names the path. Folder and file exist once a test calls writeFile on it.
  fs::path zeroHour() const {
    return dir_.path() / "Command and Conquer Generals Zero Hour Data" / "Options.ini";
  }
  fs::path generals() const { return dir_.path() / "Command and Conquer Generals Data" / "Options.ini"; }
  // Pairs each options file with the folder it is reached through, here the temporary folder for
  // both games. The Proton and symbolic link tests use a Wine prefix in that place.
  std::vector<tap::internal::OptionsFile> files() const {
    return {{dir_.path(), zeroHour()}, {dir_.path(), generals()}};
  }

  TempDir dir_;
};

TEST_F(SyncTest, WritesBothGamesAndPutsThePlayersValuesBack) {
  writeFile(zeroHour(), "IPAddress = 192.168.1.5\r\nGameSpyIPAddress = 192.168.1.5\r\n");
  writeFile(generals(), "Gamma = 50\n");
  // The address arrives with its prefix length, and "/24" must not reach the file. The Generals
  // file has no address line, so one is appended here, and the restore below must remove that line
  // again rather than leave it with some value.
  tap::internal::syncOptionsINIFiles(files(), "10.88.0.5/24");
  EXPECT_EQ(readFile(zeroHour()), "IPAddress = 10.88.0.5\r\nGameSpyIPAddress = 10.88.0.5\r\n");
  EXPECT_EQ(readFile(generals()), "Gamma = 50\nIPAddress = 10.88.0.5\n");

  // The slot moves: the player's values are still the ones to put back.
  tap::internal::syncOptionsINIFiles(files(), "10.88.0.7/24");
  EXPECT_EQ(readFile(zeroHour()), "IPAddress = 10.88.0.7\r\nGameSpyIPAddress = 10.88.0.7\r\n");

  tap::internal::restoreOptionsINIFiles();
  EXPECT_EQ(readFile(zeroHour()), "IPAddress = 192.168.1.5\r\nGameSpyIPAddress = 192.168.1.5\r\n");
  EXPECT_EQ(readFile(generals()), "Gamma = 50\n");
}

TEST_F(SyncTest, RestoreLeavesValuesThatChangedSince) {
  writeFile(zeroHour(), "IPAddress = 192.168.1.5\nGameSpyIPAddress = 192.168.1.5\n");
  tap::internal::syncOptionsINIFiles(files(), "10.88.0.5/24");
  // The player picked another card in the game meanwhile.
  writeFile(zeroHour(), "IPAddress = 192.168.1.9\nGameSpyIPAddress = 10.88.0.5\n");
  tap::internal::restoreOptionsINIFiles();
  EXPECT_EQ(readFile(zeroHour()), "IPAddress = 192.168.1.9\nGameSpyIPAddress = 192.168.1.5\n");
  // Restoring twice does nothing more.
  writeFile(zeroHour(), "IPAddress = 10.88.0.5\n");
  // The line equals the address written earlier, so a restore that still remembered the old value
  // would replace it. That it stays shows the first restore used up what was remembered.
  tap::internal::restoreOptionsINIFiles();
  EXPECT_EQ(readFile(zeroHour()), "IPAddress = 10.88.0.5\n");
}

TEST_F(SyncTest, TextsThatAreNoIPv4AddressChangeNothing) {
  writeFile(zeroHour(), "IPAddress = 1.1.1.1\n");
  for (const char* text : {"fd00::1/64", "fd00::1", "not an address", ""}) {
    tap::internal::syncOptionsINIFiles(files(), text);
  }
  EXPECT_EQ(readFile(zeroHour()), "IPAddress = 1.1.1.1\n");
  // An address without a prefix length is accepted. This also shows the file was within reach all
  // along, so it was the texts above that kept it unchanged.
  tap::internal::syncOptionsINIFiles(files(), "10.88.0.9");
  EXPECT_EQ(readFile(zeroHour()), "IPAddress = 10.88.0.9\n");
}

TEST_F(SyncTest, NeitherGameFolderLeavesTheDiskUnchanged) {
  tap::internal::syncOptionsINIFiles(files(), "10.88.0.5/24");
  tap::internal::restoreOptionsINIFiles();
  // Not even an empty game folder or a temporary file may be left behind.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

#if !defined(_WIN32)

// The function takes its environment as a lookup callback, so the test can set WINEPREFIX and
// SUDO_USER without touching the real environment of the process.
TEST(WineDocumentsFolders, PrefixAndUser) {
  // Finds the current user's name from the result itself: the folder ends in
  // "users/<name>/Documents", so the parent's file name is the user. EXPECT is used because ASSERT
  // needs a function returning void, hence the check for an empty list before folders[0].
  const std::string me = [] {
    auto folders = tap::internal::wineDocumentsFolders([](std::string_view) { return std::string(); });
    EXPECT_EQ(folders.size(), 1U);
    return folders.empty() ? std::string() : folders[0].parent_path().filename().string();
  }();
  ASSERT_FALSE(me.empty());

  auto with = [](std::string prefix, std::string sudo_user) {
    return tap::internal::wineDocumentsFolders([=](std::string_view name) {
      if (name == "WINEPREFIX") return prefix;
      if (name == "SUDO_USER") return sudo_user;
      return std::string();
    });
  };
  // WINEPREFIX wins; the profile folder is named after the user behind sudo.
  EXPECT_EQ(with("/games/wine", "root"), std::vector<fs::path>{"/games/wine/drive_c/users/root/Documents"});
  // Without it, ~/.wine of the user behind sudo (root's home is /root).
  EXPECT_EQ(with("", "root"), std::vector<fs::path>{"/root/.wine/drive_c/users/root/Documents"});
  // An unknown sudo user falls back to the current user.
  auto unknown = with("/p", "no-such-user-tq");
  ASSERT_EQ(unknown.size(), 1U);
  EXPECT_EQ(unknown[0], fs::path("/p/drive_c/users") / me / "Documents");
}

TEST(UpdateOptionsINIFile, KeepsOwnerAndMode) {
  TempDir dir;
  const fs::path file = dir.path() / "Options.ini";
  writeFile(file, "IPAddress = 1.1.1.1\n");
  // Set explicitly because the umask may have removed the group's write bit when the file was
  // created; chmod ignores the umask.
  ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
  // Giving a file to another user takes root, so the owner is checked only then and the mode in
  // any case.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  }
  // value_or(false) makes an error and an unchanged file fail alike.
  ASSERT_TRUE(tap::UpdateOptionsINIFile(file, "10.88.0.5").value_or(false));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0664U);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534U);
    EXPECT_EQ(st.st_gid, 65534U);
  }
}

// The console program runs as root and the prefix is the player's, who can
// put a link anywhere below it. What root writes through the player's links
// is only what the player could write: never a file of root's (or of
// another user's), and the link Wine itself makes of "Documents" still
// leads to the player's game folder.
TEST(SyncOptionsINIFiles, ThroughThePlayersLinksOnlyWhatThePlayerCouldWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, as the console program runs";
  // chown takes a bare number, so no account with this id needs to exist.
  constexpr uid_t kPlayer = 65534;
  const std::string before = "IPAddress = 1.1.1.1\n";
  struct Case {
    const char* name;
    // Made in the prefix below "drive_c/users/player"; the root-owned
    // folder "root-only" and the player's own folder "home" sit beside the
    // prefix, each with a "game/Options.ini".
    const char* link;
    // Relative to the temporary folder, whereas the link's own path is relative to the player's
    // profile.
    const char* target;
    // The last two cases both end at the player's own file. A link at Options.ini itself is
    // refused even so, while links among the folders above it are followed if the player could
    // write at their end.
    bool rewritten;  // the file at the link's far end
  } cases[] = {
      {"a game folder linked to root's", "Documents/Command and Conquer Generals Zero Hour Data",
       "root-only/game", false},
      {"the Documents folder linked to root's", "Documents", "root-only", false},
      {"the options file linked to root's",
       "Documents/Command and Conquer Generals Zero Hour Data/Options.ini", "root-only/game/Options.ini",
       false},
      {"the options file linked to the player's own",
       "Documents/Command and Conquer Generals Zero Hour Data/Options.ini", "home/game/Options.ini", false},
      {"Documents linked to the player's folder, as Wine does", "Documents", "home", true},
  };
  for (const Case& c : cases) {
    // Every case has its own folder, so values remembered for the previous one must not reach this
    // one's restore.
    tap::internal::forgetOptionsINIOriginals();
    TempDir dir;
    const fs::path prefix = dir.path() / "prefix";
    const fs::path profile = prefix / "drive_c/users/player";
    fs::create_directories(profile / "Documents");
    writeFile(dir.path() / "root-only/game/Options.ini", before);
    writeFile(dir.path() / "home/game/Options.ini", before);
    // Both far ends carry the game folder's name too.
    fs::create_directory_symlink(dir.path() / "root-only/game",
                                 dir.path() / "root-only/Command and Conquer Generals Zero Hour Data");
    // With Documents linked to "home", the path runs through this second link to
    // "home/game/Options.ini", the file checked below.
    fs::create_directory_symlink(dir.path() / "home/game",
                                 dir.path() / "home/Command and Conquer Generals Zero Hour Data");
    fs::create_directories((profile / c.link).parent_path());
    // The Documents folder made above would make create_symlink fail in the cases that link
    // Documents itself. In the others there is nothing here to remove.
    fs::remove_all(profile / c.link);
    fs::create_symlink(dir.path() / c.target, profile / c.link);
    for (const auto& e : fs::recursive_directory_iterator(dir.path() / "home")) {
      // lchown changes a link itself, not its target. With chown, the links in the prefix would
      // hand root's folder and file to the player, and the test would prove nothing.
      ASSERT_EQ(::lchown(e.path().c_str(), kPlayer, kPlayer), 0);
    }
    // The iterator yields what lies below its starting folder but not that folder, so "home" and
    // the prefix need their own calls.
    ASSERT_EQ(::chown((dir.path() / "home").c_str(), kPlayer, kPlayer), 0);
    ASSERT_EQ(::lchown(prefix.c_str(), kPlayer, kPlayer), 0);
    // Has to follow the making of the link, so that the link belongs to the player too.
    for (const auto& e : fs::recursive_directory_iterator(prefix)) {
      ASSERT_EQ(::lchown(e.path().c_str(), kPlayer, kPlayer), 0);
    }

    tap::internal::syncOptionsINIFiles(
        {{prefix, profile / "Documents/Command and Conquer Generals Zero Hour Data/Options.ini"}},
        "10.88.0.5/24");
    EXPECT_EQ(readFile(dir.path() / "root-only/game/Options.ini"), before) << c.name;
    EXPECT_FALSE(fs::exists(dir.path() / "root-only/game/Options.ini.qiv.tmp")) << c.name;
    const fs::path own = dir.path() / "home/game/Options.ini";
    EXPECT_EQ(readFile(own), c.rewritten ? "IPAddress = 10.88.0.5\n" : before) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(own.c_str(), &st), 0);
    // A rewrite started by root must leave the file with the player.
    EXPECT_EQ(st.st_uid, kPlayer) << c.name;
    tap::internal::restoreOptionsINIFiles();
    // Holds for all cases: the rewritten file gets its old address back, and the others were not
    // touched.
    EXPECT_EQ(readFile(own), before) << c.name;
  }
  // The thread is root again: it may write where only root may.
  TempDir after;
  // Root made this folder, and mode 0700 shuts out other users, so the write below fails if the
  // thread still acts as the player.
  ASSERT_EQ(::chmod(after.path().c_str(), 0700), 0);
  EXPECT_TRUE(std::ofstream(after.path() / "x") << "x") << "the thread kept the player's identity";
}

TEST(UpdateOptionsINIFile, RefusesSymbolicLinks) {
  TempDir dir;
  const fs::path secret = dir.path() / "secret";
  writeFile(secret, "do not copy\n");
  const fs::path file = dir.path() / "Options.ini";
  fs::create_symlink(secret, file);
  // A link in place of the file is an error, unlike a missing file, which merely reports no
  // change.
  EXPECT_FALSE(tap::UpdateOptionsINIFile(file, "10.88.0.5").has_value());
  EXPECT_EQ(readFile(secret), "do not copy\n");

  // A link planted under the temporary file's name is replaced, not followed.
  fs::remove(file);
  writeFile(file, "IPAddress = 1.1.1.1\n");
  fs::create_symlink(secret, dir.path() / "Options.ini.qiv.tmp");
  ASSERT_TRUE(tap::UpdateOptionsINIFile(file, "10.88.0.5").value_or(false));
  EXPECT_EQ(readFile(secret), "do not copy\n");
  EXPECT_EQ(readFile(file), "IPAddress = 10.88.0.5\n");
}

#endif

}  // namespace

#if !defined(_WIN32)
TEST(ProtonPrefixes, SteamLibraryListPaths) {
  // Covers what the reader must cope with: escaped quotes and backslashes are undone, other quoted
  // keys such as "apps" are passed over, and the empty path and the one without quotes yield no
  // entry. The paths keep the order of the list.
  const std::string vdf =
      "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"/home/ann/.local/share/Steam\"\n"
      "\t\t\"apps\"\n\t\t{\n\t\t\t\"1000\"\t\t\"123\"\n\t\t}\n\t}\n"
      "\t\"1\"\n\t{\n\t\t\"path\"\t\t\"/mnt/games/Steam \\\"Lib\\\\2\"\n\t}\n"
      "\t\"2\"\n\t{\n\t\t\"path\"\t\t\"\"\n\t\t\"path\" unquoted\n\t}\n}\n";
  EXPECT_EQ(tap::internal::steamLibraryPaths(vdf),
            (std::vector<std::string>{"/home/ann/.local/share/Steam", "/mnt/games/Steam \"Lib\\2"}));
  EXPECT_TRUE(tap::internal::steamLibraryPaths("").empty());
}

// The game's prefixes in every Steam library of the player, each once, and
// nothing of other games or of libraries that are gone.
TEST(ProtonPrefixes, FoundInEveryLibraryOnce) {
  TempDir home;
  TempDir other_library;
  // Builds the Documents path inside one game's prefix, the same below any library.
  auto docs = [](const fs::path& library, const char* id) {
    return library / "steamapps" / "compatdata" / id / "pfx/drive_c/users/steamuser/Documents";
  };
  const fs::path steam = home.path() / ".local/share/Steam";
  fs::create_directories(docs(steam, "1000") / "Command and Conquer Generals Zero Hour Data");
  fs::create_directories(docs(steam, "1234567") / "Some Other Game");  // another game's prefix
  fs::create_directories(docs(steam, "2000"));                         // a prefix without data yet
  // Either game's data folder is enough to count: this prefix has only the Generals one, the first
  // only the Zero Hour one.
  fs::create_directories(docs(other_library.path(), "3000") / "Command and Conquer Generals Data");
  fs::create_directories(home.path() / ".steam");
  // The same library can now be reached as ".local/share/Steam", through this link and through
  // entry "0" of the list, yet its prefix may be found only once.
  fs::create_symlink(steam, home.path() / ".steam/steam");
  // Of the four entries, "2" does not exist and "3" is a relative path; neither may add a result
  // or stop the search.
  writeFile(steam / "steamapps/libraryfolders.vdf", "\"libraryfolders\"\n{\n \"0\" { \"path\" \"" +
                                                        steam.string() + "\" }\n \"1\" { \"path\" \"" +
                                                        other_library.path().string() +
                                                        "\" }\n \"2\" { \"path\" \"/no/such/library\" }\n"
                                                        " \"3\" { \"path\" \"relative/library\" }\n}\n");
  const auto found = tap::internal::protonProfiles(home.path());
  ASSERT_EQ(found.size(), 2U);
  // Results carry resolved paths, so the expected ones are resolved too; the system's temporary
  // folder may itself lie behind a link. The player's own library comes before the one from the
  // list.
  EXPECT_EQ(found[0].documents, docs(fs::canonical(steam), "1000"));
  EXPECT_EQ(found[1].documents, docs(fs::canonical(other_library.path()), "3000"));
  // Each prefix is what the file is reached through, as its owner.
  EXPECT_EQ(found[0].prefix, fs::canonical(steam) / "steamapps/compatdata/1000/pfx");
  TempDir empty_home;
  // A home without Steam gives an empty list.
  EXPECT_TRUE(tap::internal::protonProfiles(empty_home.path()).empty());
}
#endif
