// The GTK shell of the desktop program on Linux: the single instance (one
// per user, through the session bus with a lock file behind it), the main
// window with its four entry fields placed over the custom-drawn surface as
// the Windows shell places its edit controls, the main loop with its
// timers, keyboard table, clipboard, menus and message boxes, HiDPI through
// GTK's scale factor, and the tray through the StatusNotifierItem protocol
// (window_tray_gtk.cpp). Everything the window shows and decides is the
// View's; this file only connects it to GTK. UI thread only, except
// requestRefresh and postToMainWindow.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gui/backend.h"
#include "gui/canvas_cairo.h"
#include "gui/view.h"

namespace gui::gtk {

// The application's identity on the session bus, its icon name and the
// name of its .desktop entry.
inline constexpr char kAppID[] = "org.qivvivuro.QivVivuro";
inline constexpr char kWindowTitle[] = "Qiv Roveru";
inline constexpr char kLockFile[] = "QivVivuro.lock";
// How long the push-to-talk key field waits after a modifier for the
// right-hand one that synthetic input sends just behind its companion.
inline constexpr guint kCompanionModifierMs = 60;
// How long a start in the tray waits for the session's tray host, which the
// session starts alongside the programs it starts at logon, before the
// window shows after all.
inline constexpr guint kTrayHostWaitMs = 5000;

// The private messages other threads post to the main window, as on Windows.
inline constexpr unsigned msgRefresh = 1;
inline constexpr unsigned msgVoiceState = 2;
inline constexpr unsigned msgVoicePeers = 3;
inline constexpr unsigned msgUpdaterExit = 4;

// Callable from any thread: one applyView per burst of calls.
void requestRefresh();
// Posts a private message to the main window when it exists; any thread.
void postToMainWindow(unsigned message, std::uintptr_t wparam);
// The last voice state the rooms manager reported was not off.
extern std::atomic<bool> voiceActive;

std::string ClipboardText();  // for tests and diagnostics

class Tray;

class DesktopWindow {
 public:
  DesktopWindow(GtkApplication* app, RoomsBackend& rooms, voice::Controls& voice,
                std::filesystem::path profile_path, std::string nickname);
  ~DesktopWindow();
  DesktopWindow(const DesktopWindow&) = delete;
  DesktopWindow& operator=(const DesktopWindow&) = delete;

  // Creates the window, its entries and the meter timer, and the tray.
  void Create(bool show);
  GtkWidget* window() const { return window_; }
  // The drawn surface the entries lie over.
  GtkWidget* surface() const { return area_; }
  View& view() { return *view_; }
  int dpi() const { return dpi_; }
  // GTK's scale factor: device pixels per logical pixel.
  int scale() const { return scale_; }

  // The orderly exit (tray menu, a window close without a tray, the
  // updater): closes the audio panel with its microphone preview, removes
  // the tray icon and ends the loop. Stopping the rest of the program is its
  // owner's, after the loop.
  void exitApplication();
  // The short way out (a termination signal): only ends the loop; the owner
  // cancels the services and closes the rooms.
  void quitNow();
  // Whether the loop ended through exitApplication.
  bool orderlyExit() const { return orderly_exit_; }

  // One paint of the whole client area, in device pixels, as "draw" does it.
  void PaintInto(cairo_t* cr, int width, int height);
  // The drawing surface's top-left corner on the screen, in device pixels.
  void ClientOrigin(int* x, int* y) const;

  // The tray (window_tray_gtk.cpp).
  void hideToTray();
  void restoreFromTray();
  // A second start of the program asked for the window.
  void showForAnotherInstance();
  // After Create(false): the tray item only, as a start at logon asks; the
  // window shows after all when no tray host comes within kTrayHostWaitMs.
  void startInTray();
  // A start in the tray still waits for its host.
  bool waitingForTrayHost() const { return tray_wait_timer_ != 0; }
  bool trayAvailable() const;
  // The tray's menu at the mouse, as the tray host would open it.
  void popupTrayMenuAtPointer();
  // A desktop notification that the program keeps running in the tray;
  // nothing without a tray.
  void showTrayNotice(std::string_view title, std::string_view text);
  void runTrayCommand(int command, const std::string& room);
  void updateTray();

  EditId FocusedEdit() const;
  GtkWidget* Edit(EditId id) const { return edits_[static_cast<int>(id)]; }

  // Private messages of other threads, delivered on the UI thread.
  void handleMessage(unsigned message, std::uintptr_t wparam);
  void handleRefresh();
  int refreshesHandled() const { return refreshes_handled_; }

 private:
  class GtkShell;
  friend class GtkShell;

  void createEntries(GtkWidget* fixed);
  void applyEntryStyle();
  void onScaleChanged();
  void joinFinishedTasks(bool all);
  void setHandCursor(bool hand);
  // The push-to-talk key field's wait: a modifier press is taken after
  // kCompanionModifierMs unless another modifier press comes first.
  void holdTalkModifier(voice::Key key);
  void takeHeldTalkModifier();
  void dropHeldTalkModifier();

  static gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer self);
  static gboolean onButtonPress(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static gboolean onButtonRelease(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static gboolean onMotion(GtkWidget* widget, GdkEventMotion* event, gpointer self);
  static gboolean onLeave(GtkWidget* widget, GdkEventCrossing* event, gpointer self);
  static gboolean onScroll(GtkWidget* widget, GdkEventScroll* event, gpointer self);
  static gboolean onKeyPress(GtkWidget* widget, GdkEventKey* event, gpointer self);
  static gboolean onDelete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean onWindowState(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  static void onSizeAllocate(GtkWidget* widget, GdkRectangle* allocation, gpointer self);
  static void onScaleNotify(GObject* object, GParamSpec* property, gpointer self);
  static void onEntryFocus(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void onRoomNameChanged(GtkEditable* editable, gpointer self);

  GtkApplication* app_;
  RoomsBackend& rooms_;
  voice::Controls& voice_;
  std::unique_ptr<GtkShell> shell_;
  std::unique_ptr<View> view_;
  std::unique_ptr<Tray> tray_;
  FontSet fonts_;
  GtkWidget* window_ = nullptr;
  GtkWidget* area_ = nullptr;
  GtkWidget* fixed_ = nullptr;
  GtkWidget* edits_[kEditCount] = {};
  GtkCssProvider* css_ = nullptr;
  GdkCursor* hand_cursor_ = nullptr;
  bool hand_shown_ = false;
  int scale_ = 1;
  int dpi_ = 96;
  bool exiting_ = false;
  bool orderly_exit_ = false;
  int refreshes_handled_ = 0;
  // Timer sources by the view's timer id.
  std::map<int, guint> timers_;
  voice::Key held_modifier_ = voice::Key::none;
  guint held_modifier_timer_ = 0;
  guint tray_wait_timer_ = 0;

  // Background room operations (leave, remove, delete); joined by the
  // destructor at the latest.
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks_;
};

struct Backends {
  std::unique_ptr<RoomsBackend> rooms;
  std::shared_ptr<voice::Controls> voice;  // the engine, which the rooms manager shares
  // May be absent: then the settings panel has no server page content and
  // the tray gives no notice.
  std::unique_ptr<SettingsBackend> settings;
};

// The process around the window: the log file, the application on the
// session bus (one instance per user, with a lock file behind it for a
// session without a bus) and the main loop. One per process, made before
// the program's parts and ended after them.
class DesktopProcess {
 public:
  DesktopProcess();
  ~DesktopProcess();
  DesktopProcess(const DesktopProcess&) = delete;
  DesktopProcess& operator=(const DesktopProcess&) = delete;

  // True when this process is the user's only instance. Otherwise the
  // first one has been asked to show its window (or, without a bus to ask
  // it through, the user was told it runs), and this process is to end.
  bool Primary() const { return primary_; }
  GtkApplication* app() const { return app_; }
  // Runs the main loop until the window ends it; a later start of the
  // program shows `window`, a termination signal ends it at once.
  void Run(DesktopWindow& window);

 private:
  static void onActivate(GApplication* app, gpointer self);
  static gboolean onTerminate(gpointer self);

  GtkApplication* app_ = nullptr;
  DesktopWindow* window_ = nullptr;
  std::vector<guint> signal_sources_;
  bool primary_ = false;
  // g_application_run activates the running instance itself once; only
  // the activations after it come from other starts.
  bool activated_ = false;
};

}  // namespace gui::gtk
