// The tray item of the main window: a StatusNotifierItem through the
// application indicator library, its menu, hiding to it and coming back.
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "base/log.h"
#include "gui/tray.h"
#include "gui/tray_gtk.h"
#include "gui/window_gtk.h"

namespace gui::gtk {
namespace {

// The bus name every StatusNotifierItem host registers items with.
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
// Where the build puts the program's icons, beside the program.
constexpr char kBuildIcons[] = "icons/hicolor/48x48/apps";

AppIndicator* Indicator(void* p) { return static_cast<AppIndicator*>(p); }

}  // namespace

GtkWidget* buildMenu(const std::vector<MenuItem>& items, void (*on_activate)(GtkMenuItem*, gpointer),
                     gpointer data) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    if (item.command == 0) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* entry = item.checked ? gtk_check_menu_item_new_with_label(item.text.c_str())
                                    : gtk_menu_item_new_with_label(item.text.c_str());
    if (item.checked) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry), TRUE);
    if (item.grayed) gtk_widget_set_sensitive(entry, FALSE);
    if (item.isDefault) {
      if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(entry)); GTK_IS_LABEL(label)) {
        gchar* markup = g_markup_printf_escaped("<b>%s</b>", item.text.c_str());
        gtk_label_set_markup(GTK_LABEL(label), markup);
        g_free(markup);
      }
    }
    g_object_set_data(G_OBJECT(entry), kMenuCommandKey, GINT_TO_POINTER(item.command));
    if (on_activate != nullptr) g_signal_connect(entry, "activate", G_CALLBACK(on_activate), data);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  return menu;
}

Tray::Tray(DesktopWindow& window, RoomsBackend& rooms, voice::Controls& voice)
    : window_(window), rooms_(rooms), voice_(voice) {
  watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, onHostAppeared,
                            onHostVanished, this, nullptr);
}

Tray::~Tray() {
  Remove();
  if (watch_ != 0) g_bus_unwatch_name(watch_);
  if (indicator_ != nullptr) g_object_unref(Indicator(indicator_));
}

void Tray::onHostAppeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
  auto* t = static_cast<Tray*>(self);
  t->host_present_ = true;
  base::log::Info("tray host present", {{"owner", owner}});
}

void Tray::onHostVanished(GDBusConnection*, const gchar*, gpointer self) {
  auto* t = static_cast<Tray*>(self);
  if (t->host_present_) base::log::Info("tray host gone: closing the window ends the program");
  t->host_present_ = false;
  // Hidden with no tray to bring it back from, the window would be lost (a
  // start in the tray gives the host its moment first).
  if (t->added_ && !gtk_widget_get_visible(t->window_.window()) && !t->window_.waitingForTrayHost()) {
    t->window_.restoreFromTray();
  }
}

GtkWidget* Tray::newMenu() {
  const std::string room = activeRoomID(&rooms_);
  last_items_ = trayMenuItems(voice_.Muted(), !room.empty());
  return buildMenu(last_items_, onActivate, this);
}

void Tray::Add() {
  if (added_) return;
  if (indicator_ == nullptr) {
    AppIndicator* indicator = app_indicator_new(kAppID, kAppID, APP_INDICATOR_CATEGORY_COMMUNICATIONS);
    indicator_ = indicator;
    // A program run from its build folder has its icons beside it (or one
    // folder up, for the test build); an installed one finds them in the
    // icon theme.
    std::error_code ec;
    const std::filesystem::path exe_dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    for (const std::filesystem::path& dir : {exe_dir / kBuildIcons, exe_dir.parent_path() / kBuildIcons}) {
      std::error_code missing;
      if (!ec && std::filesystem::is_directory(dir, missing)) {
        app_indicator_set_icon_theme_path(indicator, dir.c_str());
        break;
      }
    }
  }
  menu_ = newMenu();
  app_indicator_set_menu(Indicator(indicator_), GTK_MENU(menu_));
  // A middle click opens the window, as a left click does on Windows.
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
  if (children != nullptr)
    app_indicator_set_secondary_activate_target(Indicator(indicator_), GTK_WIDGET(children->data));
  g_list_free(children);
  last_tip_ = trayTipText(&rooms_);
  app_indicator_set_title(Indicator(indicator_), last_tip_.c_str());
  app_indicator_set_status(Indicator(indicator_), APP_INDICATOR_STATUS_ACTIVE);
  added_ = true;
}

void Tray::Remove() {
  if (!added_) return;
  app_indicator_set_status(Indicator(indicator_), APP_INDICATOR_STATUS_PASSIVE);
  added_ = false;
}

void Tray::Update() {
  if (!added_) return;
  const std::string tip = trayTipText(&rooms_);
  if (tip != last_tip_) {
    app_indicator_set_title(Indicator(indicator_), tip.c_str());
    last_tip_ = tip;
  }
  const std::string room = activeRoomID(&rooms_);
  if (trayMenuItems(voice_.Muted(), !room.empty()) != last_items_) {
    menu_ = newMenu();
    app_indicator_set_menu(Indicator(indicator_), GTK_MENU(menu_));
  }
}

void Tray::PopupAtPointer() {
  GtkWidget* menu = newMenu();
  // The menu goes with its last reference once it closes.
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                     g_idle_add(
                         [](gpointer m) -> gboolean {
                           gtk_widget_destroy(GTK_WIDGET(m));
                           return G_SOURCE_REMOVE;
                         },
                         shell);
                   }),
                   nullptr);
  // Placed by the pointer's position: called from a timer, there is no
  // event to take it from.
  GdkWindow* toplevel = gtk_widget_get_window(window_.window());
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  gint x = 0;
  gint y = 0;
  gdk_window_get_device_position(toplevel, pointer, &x, &y, nullptr);
  const GdkRectangle at{x, y, 1, 1};
  // The release of a right click, as a tray host reports the click: the
  // menu takes its grab from it.
  GdkEvent* click = gdk_event_new(GDK_BUTTON_RELEASE);
  click->button.window = GDK_WINDOW(g_object_ref(toplevel));
  click->button.send_event = TRUE;
  click->button.time = GDK_CURRENT_TIME;
  click->button.button = 3;
  click->button.x = x;
  click->button.y = y;
  gdk_event_set_device(click, pointer);
  gtk_menu_popup_at_rect(GTK_MENU(menu), toplevel, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                         click);
  gdk_event_free(click);
}

void Tray::onActivate(GtkMenuItem* item, gpointer self) {
  auto* t = static_cast<Tray*>(self);
  const int command = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), kMenuCommandKey));
  t->window_.runTrayCommand(command, activeRoomID(&t->rooms_));
}

// --- the window's side ---------------------------------------------------------

bool DesktopWindow::trayAvailable() const { return tray_ != nullptr && tray_->HostPresent(); }

void DesktopWindow::updateTray() {
  if (tray_ != nullptr) tray_->Update();
}

void DesktopWindow::popupTrayMenuAtPointer() {
  if (tray_ != nullptr) tray_->PopupAtPointer();
}

void DesktopWindow::hideToTray() {
  gtk_widget_hide(window_);
  view_->onHiddenToTray();
}

void DesktopWindow::showTrayNotice(std::string_view title, std::string_view text) {
  if (!trayAvailable()) return;
  // The session's notification service shows it (GIO finds it on the bus);
  // a session without one shows nothing, as a hidden balloon.
  GNotification* notice = g_notification_new(std::string(title).c_str());
  g_notification_set_body(notice, std::string(text).c_str());
  g_application_send_notification(G_APPLICATION(app_), "tray-notice", notice);
  g_object_unref(notice);
  base::log::Info("tray notice shown");
}

void DesktopWindow::restoreFromTray() {
  gtk_widget_show(window_);
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_window_present(GTK_WINDOW(window_));
}

void DesktopWindow::showForAnotherInstance() {
  base::log::Info("shown for another instance");
  restoreFromTray();
}

void DesktopWindow::startInTray() {
  // Everything but the window itself shows, so that restoring it needs no
  // more than showing it.
  gtk_widget_show_all(gtk_bin_get_child(GTK_BIN(window_)));
  view_->layoutNativeControls();
  tray_->Add();
  base::log::Info("started in the tray");
  view_->onHiddenToTray();
  tray_wait_timer_ = g_timeout_add(
      kTrayHostWaitMs,
      [](gpointer self) -> gboolean {
        auto* w = static_cast<DesktopWindow*>(self);
        w->tray_wait_timer_ = 0;
        if (!w->trayAvailable() && !gtk_widget_get_visible(w->window_)) {
          base::log::Warn("started for the tray without a tray host: the window shows");
          w->restoreFromTray();
          w->view_->focusInitial();
        }
        return G_SOURCE_REMOVE;
      },
      this);
}

void DesktopWindow::runTrayCommand(int command, const std::string& room) {
  switch (command) {
    case kTrayOpen:
      restoreFromTray();
      break;
    case kTrayMicrophone:
      view_->onToggleMute();
      gtk_widget_queue_draw(area_);
      updateTray();
      break;
    case kTrayDisconnect:
      if (!room.empty()) view_->leaveInBackground(room);
      break;
    case kTrayExit:
      exitApplication();
      break;
    default:
      break;
  }
}

}  // namespace gui::gtk
