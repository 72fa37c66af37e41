/*
 * Tells whether a mouse side button is held down, no matter which window has the focus. The
 * factory picks a reader of raw X11 button events, or a stub that is never down when the session
 * is Wayland or X input cannot be set up. In the X11 case a thread owned by the object turns press
 * and release events into one atomic flag, and Down() just loads that flag. The destructor wakes
 * the thread through an eventfd and joins it.
 */
#include "ptt_linux.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/log.h"

namespace tq_gui {
namespace {

// The first side button ("back"), the one Windows calls the first extra
// button.
constexpr int kSideButton = 8;

class NoKey final : public DesktopPushToTalk {
 public:
  bool Down() override { return false; }
  bool Available() const override { return false; }
};

// Its own connection to the X server and a thread that reads raw button
// events of every pointer from it.
class X11Key final : public DesktopPushToTalk {
 public:
  static std::shared_ptr<X11Key> Open() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return nullptr;
    int opcode = 0;
    int event = 0;
    int error = 0;
    int major = 2;
    int minor = 2;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(display, &major, &minor) != Success) {
      XCloseDisplay(display);
      return nullptr;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    // Raw events are selected on the root window, so they arrive whichever client has the focus.
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    XFlush(display);
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      XCloseDisplay(display);
      return nullptr;
    }
    return std::shared_ptr<X11Key>(new X11Key(display, opcode, wake));
  }

  // The order matters: the eventfd write ends the endless poll, the join waits for Read() to
  // return, and only then may the connection and the descriptor it uses be closed.
  ~X11Key() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    if (reader_.joinable()) reader_.join();
    XCloseDisplay(display_);
    ::close(wake_);
  }
  X11Key(const X11Key&) = delete;
  X11Key& operator=(const X11Key&) = delete;

  // Relaxed order is enough, since the flag publishes no other data.
  bool Down() override { return down_.load(std::memory_order_relaxed); }
  bool Available() const override { return true; }

 private:
  X11Key(Display* display, int opcode, int wake)
      : display_(display), opcode_(opcode), wake_(wake), reader_([this] { Read(); }) {}

  void Read() {
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      // Xlib may already hold events in its own queue, which poll on the socket would not report,
      // so the queue is drained before each wait.
      while (XPending(display_) > 0) {
        XEvent ev;
        XNextEvent(display_, &ev);
        XGenericEventCookie* cookie = &ev.xcookie;
        // XFreeEventData below must pair with a successful XGetEventData, so events without
        // fetched data skip it.
        if (cookie->type != GenericEvent || cookie->extension != opcode_ ||
            !XGetEventData(display_, cookie)) {
          continue;
        }
        const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
        if (raw->detail == kSideButton) {
          if (cookie->evtype == XI_RawButtonPress) down_.store(true, std::memory_order_relaxed);
          if (cookie->evtype == XI_RawButtonRelease) down_.store(false, std::memory_order_relaxed);
        }
        XFreeEventData(display_, cookie);
      }
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      // The server went away: the key stays up from now on.
      if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) {
        down_.store(false);
        return;
      }
    }
  }

  Display* display_;
  int opcode_;
  int wake_;
  std::atomic<bool> down_{false};
  // Declared last, because the thread starts in the initializer list and uses all the members
  // above.
  std::thread reader_;
};

bool WaylandSession() {
  // Read before any thread of the program starts.
  const char* type = std::getenv("XDG_SESSION_TYPE");    // NOLINT(concurrency-mt-unsafe)
  const char* wayland = std::getenv("WAYLAND_DISPLAY");  // NOLINT(concurrency-mt-unsafe)
  // Either sign is enough: type "x11" with WAYLAND_DISPLAY "wayland-0" counts as Wayland, while a
  // WAYLAND_DISPLAY that is set but empty does not.
  return (type != nullptr && std::string(type) == "wayland") || (wayland != nullptr && wayland[0] != '\0');
}

}  // namespace

std::shared_ptr<DesktopPushToTalk> NewDesktopPushToTalk() {
  // Under Wayland the X server of the session sees only X windows' input.
  if (!WaylandSession()) {
    if (auto key = X11Key::Open()) {
      base::log::Info("push-to-talk key", {{"source", "xinput2"}, {"button", kSideButton}});
      return key;
    }
  }
  base::log::Info("push-to-talk key", {{"source", "none"}});
  return std::make_shared<NoKey>();
}

}  // namespace tq_gui
