/*
 * Tells whether the push-to-talk key is held even while another window has the focus. On X11 a
 * reader thread turns raw input events into a table of held keys; under Wayland the desktop portal
 * reports a shortcut's activation over D-Bus on the main loop. Both publish their state through
 * atomics, so Down is a plain load that does not block the caller. The portal handshake is a chain
 * of requests and answers: create a session, subscribe to its signals, bind the shortcut. If the
 * source for the session type cannot be opened, an object that reports no key is used.
 */
#include "gui/ptt_linux.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gio/gio.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "gui/keys_linux.h"

namespace gui::gtk {
namespace {

// Lets NewDesktopPushToTalk return a usable object in every case, so callers ask Available instead
// of testing for null.
class NoKey final : public voice::PushToTalkKey {
 public:
  bool Down(voice::Key) override { return false; }
  bool Available() const override { return false; }
};

// Its own connection to the X server and a thread that reads raw key and
// button events of every keyboard and pointer from it, whatever window has
// the focus; which keys are held is kept for the capture task to ask.
class X11Key final : public voice::PushToTalkKey {
 public:
  static std::shared_ptr<X11Key> Open() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return nullptr;
    int opcode = 0;
    int event = 0;
    int error = 0;
    int major = 2;
    int minor = 2;
    // The opcode is assigned by the server at run time and is needed later to recognise this
    // extension's events.
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(display, &major, &minor) != Success) {
      XCloseDisplay(display);
      return nullptr;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    // Raw events are delivered to root windows only, hence the selection there and not on a window
    // of the program.
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    XFlush(display);
    // Gives the destructor a way to end the reader's poll, which waits without a timeout.
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      XCloseDisplay(display);
      return nullptr;
    }
    // The constructor starts the reader, and from then on the display belongs to that thread until
    // the destructor has joined it. New Xlib calls on this connection from another thread would
    // break that.
    return std::shared_ptr<X11Key>(new X11Key(display, opcode, wake));
  }

  ~X11Key() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    // The join must come before the display and the eventfd are closed, since the reader uses
    // both.
    if (reader_.joinable()) reader_.join();
    XCloseDisplay(display_);
    ::close(wake_);
  }
  X11Key(const X11Key&) = delete;
  X11Key& operator=(const X11Key&) = delete;

  // Relaxed order is enough because each flag stands alone and guards no other data. A uint8_t
  // index cannot leave the 256-entry table.
  bool Down(voice::Key key) override {
    return key != voice::Key::none && held_[static_cast<std::uint8_t>(key)].load(std::memory_order_relaxed);
  }
  bool Available() const override { return true; }

 private:
  X11Key(Display* display, int opcode, int wake)
      : display_(display), opcode_(opcode), wake_(wake), reader_([this] { Read(); }) {}

  void Read() {
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      // Xlib may already have read events from the socket into its own queue, where poll cannot
      // see them, so the queue is emptied before each wait.
      while (XPending(display_) > 0) {
        XEvent ev;
        XNextEvent(display_, &ev);
        XGenericEventCookie* cookie = &ev.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != opcode_ ||
            !XGetEventData(display_, cookie)) {
          // Nothing to free here: either the event data was not requested or fetching it failed.
          continue;
        }
        const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
        const int type = cookie->evtype;
        voice::Key key = voice::Key::none;
        if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
          // The same naming as the window's key field: the key's first
          // group, first level.
          key = KeyFromKeysym(XkbKeycodeToKeysym(display_, static_cast<KeyCode>(raw->detail), 0, 0));
        } else if (type == XI_RawButtonPress || type == XI_RawButtonRelease) {
          key = KeyFromButton(static_cast<unsigned>(raw->detail));
        }
        if (key != voice::Key::none) {
          // One flag for each key, not a count: if two keyboards hold the same key, the first
          // release clears it.
          held_[static_cast<std::uint8_t>(key)].store(type == XI_RawKeyPress || type == XI_RawButtonPress,
                                                      std::memory_order_relaxed);
        }
        XFreeEventData(display_, cookie);
      }
      // A signal that interrupts the wait is no reason to stop; the loop just goes round again.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      // The server went away: every key stays up from now on.
      if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) {
        // A key held at this moment will send no release, and without this Down would keep
        // reporting it as pressed.
        for (auto& held : held_) held.store(false);
        return;
      }
    }
  }

  Display* display_;
  int opcode_;
  int wake_;
  // By voice::Key; written by the reader only.
  std::array<std::atomic<bool>, 256> held_{};
  // Must stay the last member: members are initialised in declaration order, and the thread reads
  // the ones above as soon as it starts.
  std::thread reader_;
};

// A Wayland session's global shortcut, through the desktop portal: a
// session of the portal with one shortcut bound, held while the portal says
// it is activated. The portal's answers come on the main loop. Available as
// soon as the portal offers global shortcuts, unless binding fails.
class PortalKey final : public voice::PushToTalkKey {
 public:
  static std::shared_ptr<PortalKey> Open() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      g_clear_error(&error);
      return nullptr;
    }
    // The version number itself is not used; a reply shows that the portal offers global
    // shortcuts. The call blocks for at most two seconds.
    GVariant* version =
        g_dbus_connection_call_sync(bus, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", kShortcuts, "version"), G_VARIANT_TYPE("(v)"),
                                    G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (version == nullptr) {
      g_clear_error(&error);
      g_object_unref(bus);
      return nullptr;
    }
    g_variant_unref(version);
    auto key = std::shared_ptr<PortalKey>(new PortalKey(bus));
    // Only sends the request. The object is returned before the session exists, and a refusal
    // shows up later through Fail.
    key->CreateSession();
    return key;
  }

  ~PortalKey() override {
    for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
    g_object_unref(bus_);
  }
  PortalKey(const PortalKey&) = delete;
  PortalKey& operator=(const PortalKey&) = delete;

  // The desktop's own shortcut settings say which key it is; the key the
  // player chose in the window does not apply here.
  bool Down(voice::Key) override { return down_.load(std::memory_order_relaxed); }
  bool Available() const override { return available_.load(); }

 private:
  static constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
  static constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
  static constexpr char kShortcuts[] = "org.freedesktop.portal.GlobalShortcuts";
  static constexpr char kShortcutID[] = "push-to-talk";

  explicit PortalKey(GDBusConnection* bus) : bus_(bus) {}

  // The path the portal answers a request of ours on, known before asking,
  // so that the answer cannot come before we listen.
  std::string RequestPath(const char* token) const {
    // A connection named ":1.42" with token "qivptt1" gives
    // /org/freedesktop/portal/desktop/request/1_42/qivptt1. The token must match the handle_token
    // sent with the request, or the answer is not heard.
    std::string sender = g_dbus_connection_get_unique_name(bus_) + 1;  // without ':'
    for (char& c : sender) {
      if (c == '.') c = '_';
    }
    return std::string(kPortalPath) + "/request/" + sender + "/" + token;
  }

  using Answer = void (*)(PortalKey*, guint32, GVariant*);
  // Heap record that carries one expected answer through GLib's untyped user data. The
  // subscription owns it and frees it through its destroy function.
  struct Pending {
    PortalKey* key;
    Answer answer;
    guint id = 0;
  };

  // Listens for one answer; call it before sending the request that carries the same token. The
  // portal addresses the answer to this connection, so no match rule is needed on the bus.
  void OnResponse(const char* token, Answer answer) {
    auto* pending = new Pending{this, answer};
    pending->id = g_dbus_connection_signal_subscribe(
        bus_, kPortal, "org.freedesktop.portal.Request", "Response", RequestPath(token).c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE,
        [](GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           gpointer data) {
          auto* p = static_cast<Pending*>(data);
          guint32 code = 2;
          GVariant* results = nullptr;
          g_variant_get(params, "(u@a{sv})", &code, &results);
          // Makes the subscription one-shot. GLib defers freeing the record, so p can still be
          // used for the answer.
          g_dbus_connection_signal_unsubscribe(bus, p->id);
          p->answer(p->key, code, results);
          g_variant_unref(results);
        },
        pending, [](gpointer data) { delete static_cast<Pending*>(data); });
  }

  // Final for this object: available_ is not set back to true anywhere, and no new attempt is
  // made.
  void Fail(const char* step) {
    available_.store(false);
    base::log::Warn("push-to-talk: the desktop portal refused the shortcut", {{"step", step}});
  }

  void CreateSession() {
    OnResponse("qivptt1", [](PortalKey* k, guint32 code, GVariant* results) {
      // The "&s" format borrows the string from results, which is released once the answer
      // returns; Bind therefore copies it into session_.
      const gchar* session = nullptr;
      if (code != 0 || !g_variant_lookup(results, "session_handle", "&s", &session))
        return k->Fail("session");
      k->Bind(session);
    });
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string("qivptt1"));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string("qivptt"));
    // The reply to the call itself is not read; the outcome comes as a Response signal. The call
    // takes over the floating parameters, so nothing is released here.
    g_dbus_connection_call(bus_, kPortal, kPortalPath, kShortcuts, "CreateSession",
                           g_variant_new("(a{sv})", &options), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           nullptr, nullptr);
  }

  void Bind(const std::string& session) {
    session_ = session;
    // Subscribed before the bind request goes out, so a press right after binding is not missed.
    for (const char* signal : {"Activated", "Deactivated"}) {
      subscriptions_.push_back(g_dbus_connection_signal_subscribe(
          bus_, kPortal, kShortcuts, signal, kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* params,
             gpointer data) {
            auto* k = static_cast<PortalKey*>(data);
            const gchar* session_handle = nullptr;
            const gchar* id = nullptr;
            g_variant_get(params, "(&o&st@a{sv})", &session_handle, &id, nullptr, nullptr);
            // The signals cover all sessions and shortcuts on this connection's view of the
            // portal, so both ids must match before the state changes.
            if (k->session_ != session_handle || std::string(id) != kShortcutID) return;
            k->down_.store(std::string(name) == "Activated", std::memory_order_relaxed);
          },
          this, nullptr));
    }
    OnResponse("qivptt2", [](PortalKey* k, guint32 code, GVariant*) {
      if (code != 0) return k->Fail("bind");
      base::log::Info("push-to-talk key", {{"source", "portal"}});
    });
    // The shortcut has a description but names no key; which key triggers it is settled on the
    // desktop's side.
    GVariantBuilder shortcut;
    g_variant_builder_init(&shortcut, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&shortcut, "{sv}", "description",
                          g_variant_new_string("Режим рации: говорить, пока нажато"));
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    g_variant_builder_add(&shortcuts, "(sa{sv})", kShortcutID, &shortcut);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string("qivptt2"));
    g_dbus_connection_call(bus_, kPortal, kPortalPath, kShortcuts, "BindShortcuts",
                           g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &shortcuts, "", &options),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

  // Holds the reference taken by g_bus_get_sync; the destructor gives it back.
  GDBusConnection* bus_;
  std::string session_;
  std::vector<guint> subscriptions_;
  // Written on the main loop, read by whichever thread calls Down.
  std::atomic<bool> down_{false};
  std::atomic<bool> available_{true};
};

// Either variable is enough, and a WAYLAND_DISPLAY that is set but empty does not count.
bool WaylandSession() {
  // Read before any thread of the program starts.
  const char* type = std::getenv("XDG_SESSION_TYPE");    // NOLINT(concurrency-mt-unsafe)
  const char* wayland = std::getenv("WAYLAND_DISPLAY");  // NOLINT(concurrency-mt-unsafe)
  return (type != nullptr && std::string(type) == "wayland") || (wayland != nullptr && wayland[0] != '\0');
}

}  // namespace

// Does not return null. A Wayland session whose portal fails gets NoKey and does not fall back to
// X11Key, which would miss input meant for Wayland windows.
std::shared_ptr<voice::PushToTalkKey> NewDesktopPushToTalk() {
  // Under Wayland the X server of the session sees only X windows' input;
  // the desktop portal's global shortcuts work whatever has the focus.
  if (WaylandSession()) {
    if (auto key = PortalKey::Open()) {
      base::log::Info("push-to-talk key", {{"source", "portal"}, {"shortcut", "push-to-talk"}});
      return key;
    }
  } else if (auto key = X11Key::Open()) {
    base::log::Info("push-to-talk key", {{"source", "xinput2"}});
    return key;
  }
  base::log::Info("push-to-talk key", {{"source", "none"}});
  return std::make_shared<NoKey>();
}

}  // namespace gui::gtk
