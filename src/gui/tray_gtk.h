// The tray of the Linux desktop program: a StatusNotifierItem with the same
// menu as the Windows tray icon, kept current from the meter timer, and
// whether a tray host is there to show it (without one, closing the window
// ends the program instead of hiding it).
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "gui/backend.h"
#include "gui/view.h"

namespace gui::gtk {

class DesktopWindow;

// The command id of a menu item built by buildMenu.
inline constexpr char kMenuCommandKey[] = "qiv-command";

// A GtkMenu of `items`: checked entries as check items, greyed ones
// insensitive, the default one in bold; `on_activate` (when given) is
// connected to every command item with `data`.
GtkWidget* buildMenu(const std::vector<MenuItem>& items, void (*on_activate)(GtkMenuItem*, gpointer),
                     gpointer data);

class Tray {
 public:
  Tray(DesktopWindow& window, RoomsBackend& rooms, voice::Controls& voice);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Shows the item; a host that appears later shows it then.
  void Add();
  void Remove();
  // The tip (the item's title) and the menu, rebuilt only when they change.
  void Update();
  // Whether a StatusNotifierItem host runs on the session bus.
  bool HostPresent() const { return host_present_; }
  // The tray's menu at the mouse pointer.
  void PopupAtPointer();

 private:
  static void onActivate(GtkMenuItem* item, gpointer self);
  static void onHostAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
  static void onHostVanished(GDBusConnection*, const gchar*, gpointer self);
  GtkWidget* newMenu();

  DesktopWindow& window_;
  RoomsBackend& rooms_;
  voice::Controls& voice_;
  void* indicator_ = nullptr;  // AppIndicator*
  GtkWidget* menu_ = nullptr;
  guint watch_ = 0;
  bool host_present_ = false;
  bool added_ = false;
  std::string last_tip_;
  std::vector<MenuItem> last_items_;
};

}  // namespace gui::gtk
