// Password protection for real: on Linux the key-file scheme always, and
// the Secret Service scheme against a private D-Bus session with a
// keyring daemon that the test starts (and stops, by its process id); on
// Windows the system's per-user data protection.
#include "rooms/protect.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/app_dirs.h"
#include "base/bytes.h"
#include "rooms/constants.h"
#include "rooms/saved.h"
#include "support/rooms/fake_protector.h"
#include "support/temp_dir.h"

#if defined(__linux__)
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "rooms/internal/sealing.h"
#endif

#if defined(__linux__)
// GLib and libsecret are not built with the thread sanitizer; what they do
// among their own threads is theirs to answer for.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so\n"
         "called_from_lib:libgobject-2.0.so\n"
         "called_from_lib:libgio-2.0.so\n"
         "called_from_lib:libsecret-1.so\n";
}
#endif

namespace {

using testsupport::TempDir;

#if defined(__linux__)

std::shared_ptr<rooms::PasswordProtector> KeyFileProtector(const std::filesystem::path& key_file) {
  return rooms::NewLinuxProtector({.key_file = key_file, .use_secret_service = false});
}

TEST(KeyFileProtectionTest, SealsWithAPrivateKeyFileAndTagsTheValue) {
  TempDir dir;
  const auto key_file = dir.path() / "cfg" / "QivVivuro" / "password.key";
  auto p = KeyFileProtector(key_file);
  auto sealed = p->Protect("пароль-1234");
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_TRUE(sealed->starts_with("kf1:"));
  EXPECT_EQ(sealed->find("пароль"), std::string::npos);
  EXPECT_EQ(dir.Read(key_file).size(), 64u);
  EXPECT_EQ(std::filesystem::status(key_file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Two values of one password differ (a fresh nonce each).
  EXPECT_NE(*p->Protect("пароль-1234"), *sealed);

  // Another process of the same user reads the same key.
  auto again = KeyFileProtector(key_file)->Unprotect(*sealed);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, "пароль-1234");

  struct Case {
    const char* what;
    std::string stored;
    const base::ErrorCode* want;
  };
  std::string tampered = *sealed;
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  const Case cases[] = {
      {"untagged (an older plain password)", "hunter22", &rooms::ErrNotProtected},
      {"untagged Base64", "aHVudGVyMjI=", &rooms::ErrNotProtected},
      {"tampered", tampered, &rooms::ErrPasswordUnreadable},
      {"not Base64 after the tag", "kf1:***", &rooms::ErrPasswordUnreadable},
      {"too short", "kf1:AAAA", &rooms::ErrPasswordUnreadable},
      {"secret service value without a service", "ss1:" + sealed->substr(4), &rooms::ErrPasswordUnreadable},
  };
  for (const Case& c : cases) {
    auto opened = p->Unprotect(c.stored);
    ASSERT_FALSE(opened) << c.what;
    EXPECT_TRUE(base::Is(opened.error(), *c.want)) << c.what << ": " << opened.error().Text();
  }

  // Another user's key (another file) does not open it, and asking does not
  // create a key file.
  const auto other = dir.path() / "other" / "password.key";
  auto foreign = KeyFileProtector(other)->Unprotect(*sealed);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(base::Is(foreign.error(), rooms::ErrPasswordUnreadable));
  EXPECT_FALSE(std::filesystem::exists(other));
}

TEST(KeyFileProtectionTest, TheSavedRoomsFileNeverHoldsThePassword) {
  TempDir dir;
  auto p = KeyFileProtector(dir.path() / "password.key");
  const auto path = dir.path() / "rooms.json";
  ASSERT_FALSE(rooms::SaveSavedRooms(path, {roomstest::Saved("alpha", "Секрет 42", false)}, p.get()));
  EXPECT_EQ(dir.Read(path).find("Секрет"), std::string::npos);
  auto back = rooms::LoadSavedRooms(path, p.get());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at(0).Password, "Секрет 42");
  EXPECT_FALSE(back->at(0).WasPlain);
}

// Two first uses at once agree on one key: the second finds the first's file.
TEST(KeyFileProtectionTest, ConcurrentFirstUsesShareOneKey) {
  TempDir dir;
  const auto key_file = dir.path() / "password.key";
  auto a = KeyFileProtector(key_file);
  auto b = KeyFileProtector(key_file);
  base::Result<std::string> sa = std::string();
  base::Result<std::string> sb = std::string();
  std::thread ta([&] { sa = a->Protect("one-pass"); });
  std::thread tb([&] { sb = b->Protect("two-pass"); });
  ta.join();
  tb.join();
  ASSERT_TRUE(sa && sb);
  auto c = KeyFileProtector(key_file);
  EXPECT_EQ(*c->Unprotect(*sa), "one-pass");
  EXPECT_EQ(*c->Unprotect(*sb), "two-pass");
}

// A private session bus (no service activation, so nothing else answers)
// with a keyring daemon whose login keyring is created unlocked.
class PrivateSecretService {
 public:
  PrivateSecretService() = default;
  ~PrivateSecretService() {
    stop(keyring_pid_);
    stop(bus_pid_);
    if (had_bus_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", old_bus_.c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;

  // Empty when it runs, else why not.
  std::string Start() {
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      had_bus_ = true;
      old_bus_ = old;
    }
    const auto conf = dir_.Write(
        "bus.conf", R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" + dir_.path().string() +
                        R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    int out[2];
    if (::pipe(out) != 0) return "pipe failed";
    bus_pid_ = ::fork();
    if (bus_pid_ == 0) {
      childSetup();
      ::dup2(out[1], 1);
      ::close(out[0]);
      const std::string arg = "--config-file=" + conf.string();
      ::execlp("dbus-daemon", "dbus-daemon", "--nofork", "--print-address=1", "--nosyslog", arg.c_str(),
               nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string address;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(out[0]);
    if (address.empty()) return "dbus-daemon did not start (package dbus-daemon)";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    int in[2];
    if (::pipe(in) != 0) return "pipe failed";
    const std::string home = dir_.path().string();
    keyring_pid_ = ::fork();
    if (keyring_pid_ == 0) {
      childSetup();
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(in[0], 0);
      ::close(in[1]);
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
      ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--unlock", "--components=secrets",
               "--foreground", nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    const std::string_view login = "test-login-password";
    (void)!::write(in[1], login.data(), login.size());
    ::close(in[1]);
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (::waitpid(keyring_pid_, &status, WNOHANG) == keyring_pid_) {
        keyring_pid_ = -1;
        return "gnome-keyring-daemon exited (package gnome-keyring)";
      }
      if (rooms::internal::SecretServiceLookup()) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "the keyring daemon did not answer within 10 s";
  }

 private:
  // A child ends with the test even when the test dies first, and keeps
  // none of the test's output: a runner waits for that output to close.
  static void childSetup() {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
  }
  static void stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }

  TempDir dir_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  bool had_bus_ = false;
  std::string old_bus_;
};

TEST(SecretServiceProtectionTest, KeepsTheKeyInTheUsersKeyring) {
  PrivateSecretService service;
  const std::string why = service.Start();
  ASSERT_EQ(why, "");

  TempDir dir;
  const auto key_file = dir.path() / "password.key";
  auto p = rooms::NewLinuxProtector({.key_file = key_file, .use_secret_service = true});
  auto sealed = p->Protect("in-the-keyring");
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_TRUE(sealed->starts_with("ss1:"));
  EXPECT_FALSE(std::filesystem::exists(key_file));

  // A fresh protector reads the key back from the service.
  auto fresh = rooms::NewLinuxProtector({.key_file = key_file, .use_secret_service = true});
  auto opened = fresh->Unprotect(*sealed);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(*opened, "in-the-keyring");

  // Without the service the value is reported, never taken as a password.
  auto without = KeyFileProtector(key_file)->Unprotect(*sealed);
  ASSERT_FALSE(without);
  EXPECT_TRUE(base::Is(without.error(), rooms::ErrPasswordUnreadable));
}

#endif  // __linux__

#if defined(_WIN32)

TEST(WindowsProtectionTest, UsesTheUsersDataProtection) {
  auto p = rooms::DefaultProtector();
  auto sealed = p->Protect("пароль-1234");
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_EQ(sealed->find("пароль"), std::string::npos);
  ASSERT_TRUE(base::Base64Decode(*sealed).has_value());
  auto opened = p->Unprotect(*sealed);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(*opened, "пароль-1234");
  // Older files: anything that does not open is the password itself.
  for (const char* plain : {"hunter22", "aHVudGVyMjI="}) {
    auto r = p->Unprotect(plain);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), rooms::ErrNotProtected));
  }
}

#endif  // _WIN32

TEST(ProtectionTest, DefaultStorePathIsInTheUsersConfigurationFolder) {
  const auto path = rooms::DefaultStorePath();
  if (base::UserConfigDir().empty()) {
    EXPECT_TRUE(path.empty());
    return;
  }
  EXPECT_EQ(path, base::UserConfigDir() / "QivVivuro" / "rooms.json");
}

}  // namespace
