// The Linux push-to-talk key against a real X server: the test starts a
// virtual display of its own (Xvfb), presses and releases mouse buttons on
// it with xdotool, and reads the key; a Wayland session without the desktop
// portal has no key. Skips itself when Xvfb or xdotool is missing.
#include "gui/ptt_linux.h"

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

extern char** environ;

namespace {

using namespace std::chrono_literals;

bool Runnable(const char* path) { return ::access(path, X_OK) == 0; }

int RunProgram(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits for the key to reach `down`, at most two seconds.
bool Becomes(voice::PushToTalkKey& key, bool down) {
  for (int i = 0; i < 200; ++i) {
    if (key.Down() == down) return true;
    std::this_thread::sleep_for(10ms);
  }
  return key.Down() == down;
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
  int Xdotool(const char* action, const char* button) {
    return RunProgram({"/usr/bin/xdotool", action, button});
  }

  pid_t xvfb_ = 0;
};

TEST_F(PushToTalkX11, TheFirstSideButtonHoldsTheKey) {
  auto key = gui::gtk::NewDesktopPushToTalk();
  ASSERT_TRUE(key->Available());
  EXPECT_FALSE(key->Down());
  ASSERT_EQ(Xdotool("mousedown", "8"), 0);
  EXPECT_TRUE(Becomes(*key, true));
  ASSERT_EQ(Xdotool("mouseup", "8"), 0);
  EXPECT_TRUE(Becomes(*key, false));
  // Other buttons are not the key.
  ASSERT_EQ(Xdotool("mousedown", "9"), 0);
  ASSERT_EQ(Xdotool("mousedown", "1"), 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(key->Down());
  Xdotool("mouseup", "1");
  Xdotool("mouseup", "9");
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
  EXPECT_FALSE(key->Down());
  Xdotool("mouseup", "8");
  if (saved.empty()) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // NOLINT(concurrency-mt-unsafe)
  } else {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  }
}

}  // namespace
