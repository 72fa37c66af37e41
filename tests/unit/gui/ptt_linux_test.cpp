// The Linux push-to-talk key against a real X server: the test starts a
// virtual display of its own (Xvfb), presses and releases keys and mouse
// buttons on it with xdotool, and reads the key; a Wayland session without
// the desktop portal has no key. Skips itself when Xvfb or xdotool is
// missing. Also how X keysyms and buttons name the portable keys.
#include "gui/ptt_linux.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gui/keys_linux.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

bool Runnable(const char* path) { return ::access(path, X_OK) == 0; }

int RunProgram(std::vector<std::string> argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using voice::Key;

// Waits for `chosen` to reach `down`, at most two seconds.
bool Becomes(voice::PushToTalkKey& key, Key chosen, bool down) {
  for (int i = 0; i < 200; ++i) {
    if (key.Down(chosen) == down) return true;
    std::this_thread::sleep_for(10ms);
  }
  return key.Down(chosen) == down;
}

class PushToTalkX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Runnable("/usr/bin/Xvfb") || !Runnable("/usr/bin/xdotool")) {
      GTEST_SKIP() << "needs Xvfb and xdotool (scripts/setup.sh --linux-gui)";
    }
    // Xvfb picks a free display itself and writes its number to the pipe.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string xvfb = "/usr/bin/Xvfb";
    std::string displayfd = "-displayfd";
    std::string fd = std::to_string(fds[1]);
    std::string screen = "-screen";
    std::string zero = "0";
    std::string size = "640x480x24";
    std::string nolisten = "-nolisten";
    std::string tcp = "tcp";
    char* args[] = {xvfb.data(), displayfd.data(), fd.data(),  screen.data(), zero.data(),
                    size.data(), nolisten.data(),  tcp.data(), nullptr};
    const int spawned = ::posix_spawn(&xvfb_, args[0], nullptr, nullptr, args, environ);
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (spawned == 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    ASSERT_EQ(spawned, 0);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    const std::string name = ":" + number;
    ::setenv("DISPLAY", name.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): before any thread
    ::unsetenv("WAYLAND_DISPLAY");         // NOLINT(concurrency-mt-unsafe)
    ::unsetenv("XDG_SESSION_TYPE");        // NOLINT(concurrency-mt-unsafe)
  }
  void TearDown() override {
    if (xvfb_ > 0) {
      ::kill(xvfb_, SIGTERM);
      ::waitpid(xvfb_, nullptr, 0);
    }
  }
  int Xdotool(const char* action, const char* what) { return RunProgram({"/usr/bin/xdotool", action, what}); }

  pid_t xvfb_ = 0;
};

// The chosen key is down while its own key or button is, and no other
// press moves it; keypad keys are named alike with Num Lock off (KP_Begin).
TEST_F(PushToTalkX11, TheChosenKeyIsDownWhileItsKeyOrButtonIs) {
  auto key = gui::gtk::NewDesktopPushToTalk();
  ASSERT_TRUE(key->Available());
  struct Case {
    Key chosen;
    const char* press;  // xdotool's down action
    const char* release;
    const char* what;
  } cases[] = {
      {Key::MouseX1, "mousedown", "mouseup", "8"},    {Key::MouseX2, "mousedown", "mouseup", "9"},
      {Key::KeyV, "keydown", "keyup", "v"},           {Key::ShiftRight, "keydown", "keyup", "Shift_R"},
      {Key::Numpad5, "keydown", "keyup", "KP_Begin"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(key->Down(c.chosen)) << c.what;
    ASSERT_EQ(Xdotool(c.press, c.what), 0) << c.what;
    EXPECT_TRUE(Becomes(*key, c.chosen, true)) << c.what;
    for (const Case& other : cases) {
      if (other.chosen != c.chosen) {
        EXPECT_FALSE(key->Down(other.chosen)) << c.what << " is not " << other.what;
      }
    }
    EXPECT_FALSE(key->Down(Key::none));
    ASSERT_EQ(Xdotool(c.release, c.what), 0) << c.what;
    EXPECT_TRUE(Becomes(*key, c.chosen, false)) << c.what;
  }
  // The left button clicks; it is no key.
  ASSERT_EQ(Xdotool("mousedown", "1"), 0);
  std::this_thread::sleep_for(200ms);
  for (const Case& c : cases) EXPECT_FALSE(key->Down(c.chosen));
  Xdotool("mouseup", "1");
}

TEST(LinuxKeys, KeysymsAndButtonsNameThePortableKeys) {
  struct Case {
    unsigned long keysym;
    Key key;
  } cases[] = {
      {XK_a, Key::KeyA},
      {XK_Z, Key::KeyZ},
      {XK_7, Key::Digit7},
      {XK_F1, Key::F1},
      {XK_F24, Key::F24},
      {XK_KP_3, Key::Numpad3},
      {XK_KP_Next, Key::Numpad3},  // the same key with Num Lock off
      {XK_KP_Delete, Key::NumpadDecimal},
      {XK_KP_Enter, Key::NumpadEnter},
      {XK_End, Key::End},  // not the keypad's
      {XK_Shift_L, Key::ShiftLeft},
      {XK_Control_R, Key::ControlRight},
      {XK_ISO_Level3_Shift, Key::AltRight},  // AltGr
      {XK_ISO_Left_Tab, Key::Tab},
      {XK_space, Key::Space},
      {XK_grave, Key::Backquote},
      {XK_less, Key::IntlBackslash},
      // Keys that cannot be chosen, and letters of another script.
      {XK_Escape, Key::none},
      {XK_Super_L, Key::none},
      {XK_Cyrillic_ve, Key::none},
      {0, Key::none},
  };
  for (const Case& c : cases) EXPECT_EQ(gui::gtk::KeyFromKeysym(c.keysym), c.key) << std::hex << c.keysym;
  EXPECT_EQ(gui::gtk::KeyFromButton(8), Key::MouseX1);
  EXPECT_EQ(gui::gtk::KeyFromButton(9), Key::MouseX2);
  for (unsigned button : {1U, 2U, 3U, 4U, 5U, 10U})
    EXPECT_EQ(gui::gtk::KeyFromButton(button), Key::none) << button;
  // Every key a keysym names is one the window can show.
  for (unsigned long keysym = 0x20; keysym < 0x10000; ++keysym) {
    const Key key = gui::gtk::KeyFromKeysym(keysym);
    if (key != Key::none) {
      EXPECT_TRUE(voice::IsTalkKey(key)) << std::hex << keysym;
    }
  }
}

TEST_F(PushToTalkX11, AWaylandSessionWithoutThePortalHasNoKey) {
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);  // NOLINT(concurrency-mt-unsafe)
  // No session bus, so no portal either.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");  // NOLINT(concurrency-mt-unsafe)
  const std::string saved = bus != nullptr ? bus : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);  // NOLINT(concurrency-mt-unsafe)
  auto key = gui::gtk::NewDesktopPushToTalk();
  EXPECT_FALSE(key->Available());
  ASSERT_EQ(Xdotool("mousedown", "8"), 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(key->Down(Key::MouseX1));
  Xdotool("mouseup", "8");
  if (saved.empty()) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // NOLINT(concurrency-mt-unsafe)
  } else {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  }
}

}  // namespace
