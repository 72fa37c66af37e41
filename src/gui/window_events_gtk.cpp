// The window's GTK signal handlers: pointer, keys (with the keyboard table
// the view shares with Windows and the push-to-talk key's capture), and the
// window's own state changes.
#include <cmath>

#include "base/log.h"
#include "gui/keys_linux.h"
#include "gui/window_gtk.h"

namespace gui::gtk {
namespace {

// The keys of the view's keyboard table, as Windows numbers them.
int virtualKey(guint keyval) {
  switch (keyval) {
    case GDK_KEY_Tab:
    case GDK_KEY_ISO_Left_Tab:
    case GDK_KEY_KP_Tab:
      return kKeyTab;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
      return kKeyReturn;
    case GDK_KEY_Escape:
      return kKeyEscape;
    case GDK_KEY_space:
    case GDK_KEY_KP_Space:
      return kKeySpace;
    case GDK_KEY_Left:
    case GDK_KEY_KP_Left:
      return kKeyLeft;
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right:
      return kKeyRight;
    default:
      return 0;
  }
}

// The push-to-talk key a press names: the key's keysym in the first group
// at the first level, as the X server's raw events name it (ptt_linux.cpp).
voice::Key talkKeyOf(const GdkEventKey* event) {
  guint keyval = 0;
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
  if (gdk_keymap_translate_keyboard_state(keymap, event->hardware_keycode, static_cast<GdkModifierType>(0), 0,
                                          &keyval, nullptr, nullptr, nullptr) == FALSE) {
    keyval = event->keyval;
  }
  return KeyFromKeysym(keyval);
}

bool isModifier(guint keyval) {
  switch (keyval) {
    case GDK_KEY_Shift_L:
    case GDK_KEY_Shift_R:
    case GDK_KEY_Control_L:
    case GDK_KEY_Control_R:
    case GDK_KEY_Alt_L:
    case GDK_KEY_Alt_R:
    case GDK_KEY_ISO_Level3_Shift:
      return true;
    default:
      return false;
  }
}

}  // namespace

// --- events ------------------------------------------------------------------

gboolean DesktopWindow::onDraw(GtkWidget* widget, cairo_t* cr, gpointer self) {
  auto* w = static_cast<DesktopWindow*>(self);
  const int s = w->scale_;
  const int width = gtk_widget_get_allocated_width(widget) * s;
  const int height = gtk_widget_get_allocated_height(widget) * s;
  if (width <= 0 || height <= 0) return TRUE;
  // One unit of the context is one device pixel from here on.
  cairo_save(cr);
  cairo_scale(cr, 1.0 / s, 1.0 / s);
  w->PaintInto(cr, width, height);
  cairo_restore(cr);
  return TRUE;
}

gboolean DesktopWindow::onButtonPress(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* w = static_cast<DesktopWindow*>(self);
  // A double click arrives as two presses too; the window class on Windows
  // takes no double clicks either.
  if (event->type != GDK_BUTTON_PRESS) return TRUE;
  // The extra buttons mean nothing to the window but the push-to-talk key
  // field's wait.
  if (w->view_->OnTalkKeyPressed(KeyFromButton(event->button))) return TRUE;
  if (event->button == 1) {
    // Clicking the surface takes the focus from an entry, as on Windows.
    gtk_widget_grab_focus(w->area_);
    w->view_->OnLButtonDown(static_cast<std::int32_t>(event->x * w->scale_),
                            static_cast<std::int32_t>(event->y * w->scale_));
  }
  return TRUE;
}

gboolean DesktopWindow::onButtonRelease(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* w = static_cast<DesktopWindow*>(self);
  if (event->button == 1) w->view_->OnLButtonUp();
  if (event->button == 3) {
    w->view_->OnRButtonUp(static_cast<std::int32_t>(event->x * w->scale_),
                          static_cast<std::int32_t>(event->y * w->scale_));
  }
  return TRUE;
}

gboolean DesktopWindow::onMotion(GtkWidget*, GdkEventMotion* event, gpointer self) {
  auto* w = static_cast<DesktopWindow*>(self);
  w->view_->OnMouseMove(static_cast<std::int32_t>(event->x * w->scale_),
                        static_cast<std::int32_t>(event->y * w->scale_));
  w->setHandCursor(w->view_->hoverOnZone());
  return TRUE;
}

gboolean DesktopWindow::onLeave(GtkWidget*, GdkEventCrossing* event, gpointer self) {
  auto* w = static_cast<DesktopWindow*>(self);
  // A grab's crossing is not the mouse leaving.
  if (event->mode != GDK_CROSSING_NORMAL) return FALSE;
  w->view_->OnMouseLeave();
  w->setHandCursor(false);
  return FALSE;
}

gboolean DesktopWindow::onScroll(GtkWidget*, GdkEventScroll* event, gpointer self) {
  auto* w = static_cast<DesktopWindow*>(self);
  constexpr int kWheelDelta = 120;
  if (event->direction == GDK_SCROLL_UP) w->view_->OnMouseWheel(kWheelDelta);
  if (event->direction == GDK_SCROLL_DOWN) w->view_->OnMouseWheel(-kWheelDelta);
  if (event->direction == GDK_SCROLL_SMOOTH && event->delta_y != 0) {
    w->view_->OnMouseWheel(static_cast<int>(std::lround(-event->delta_y * kWheelDelta)));
  }
  return TRUE;
}

gboolean DesktopWindow::onKeyPress(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* w = static_cast<DesktopWindow*>(self);
  // Every press is the push-to-talk key field's while it waits, taken or
  // not, so that neither the keyboard table nor an entry acts on it; Escape
  // cancels the wait through the table.
  if (w->view_->state().talkKeyCapture && event->keyval != GDK_KEY_Escape) {
    // A modifier waits a moment: synthetic input (xdotool, remote
    // desktops) sends a left-hand companion just before a right-hand
    // modifier, and the one behind it is the key.
    if (isModifier(event->keyval)) {
      w->holdTalkModifier(talkKeyOf(event));
      return TRUE;
    }
    w->takeHeldTalkModifier();
    if (!w->view_->state().talkKeyCapture) return TRUE;  // the modifier was the key
    w->view_->OnTalkKeyPressed(talkKeyOf(event));
    return TRUE;
  }
  w->dropHeldTalkModifier();
  const int key = virtualKey(event->keyval);
  if (key == 0) return FALSE;
  // Keys with Ctrl or Alt are the entry's or the desktop's.
  if ((event->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK)) != 0) return FALSE;
  const bool shift = (event->state & GDK_SHIFT_MASK) != 0;
  // The view's keyboard table first, as the Windows message loop offers it
  // each key before the focused control sees it.
  return w->view_->OnKeyDown(key, w->FocusedEdit(), shift) ? TRUE : FALSE;
}

void DesktopWindow::holdTalkModifier(voice::Key key) {
  dropHeldTalkModifier();
  held_modifier_ = key;
  held_modifier_timer_ = g_timeout_add(
      kCompanionModifierMs,
      [](gpointer self) -> gboolean {
        auto* w = static_cast<DesktopWindow*>(self);
        w->held_modifier_timer_ = 0;
        w->takeHeldTalkModifier();
        return G_SOURCE_REMOVE;
      },
      this);
}

void DesktopWindow::takeHeldTalkModifier() {
  const voice::Key key = held_modifier_;
  dropHeldTalkModifier();
  if (key != voice::Key::none) view_->OnTalkKeyPressed(key);
}

void DesktopWindow::dropHeldTalkModifier() {
  held_modifier_ = voice::Key::none;
  if (held_modifier_timer_ != 0) g_source_remove(held_modifier_timer_);
  held_modifier_timer_ = 0;
}

gboolean DesktopWindow::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<DesktopWindow*>(self);
  // Without a tray to come back from, closing the window ends the program.
  if (w->exiting_ || !w->trayAvailable()) {
    w->exitApplication();
  } else {
    w->hideToTray();
  }
  return TRUE;
}

gboolean DesktopWindow::onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* w = static_cast<DesktopWindow*>(self);
  const bool minimised = (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) != 0 &&
                         (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  // Minimising hides the window to the tray when there is one to bring it
  // back from.
  if (minimised && w->trayAvailable()) w->hideToTray();
  return FALSE;
}

void DesktopWindow::onSizeAllocate(GtkWidget*, GdkRectangle* allocation, gpointer self) {
  auto* w = static_cast<DesktopWindow*>(self);
  w->view_->layoutNativeControls(allocation->width * w->scale_, allocation->height * w->scale_);
}

void DesktopWindow::onScaleNotify(GObject*, GParamSpec*, gpointer self) {
  static_cast<DesktopWindow*>(self)->onScaleChanged();
}

void DesktopWindow::onRoomNameChanged(GtkEditable*, gpointer self) {
  static_cast<DesktopWindow*>(self)->view_->onEditChanged(EditId::RoomName);
}

}  // namespace gui::gtk
