#include "gui/window_gtk.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <mutex>
#include <string>

#include "base/app_dirs.h"
#include "base/format.h"
#include "base/log.h"
#include "gui/invite.h"
#include "gui/keys_linux.h"
#include "gui/profile.h"
#include "gui/texts.h"
#include "gui/tray_gtk.h"

namespace gui::gtk {
namespace {

DesktopWindow* g_window = nullptr;  // UI thread only
std::mutex g_post_lock;
// Whether a window exists to post to; guarded by g_post_lock, so that a
// message posted while the window goes away is dropped, not delivered to
// the next one.
bool g_window_alive = false;
std::atomic<bool> g_refresh_pending{false};

class DiscardSink : public base::log::Sink {
 public:
  bool Enabled(base::log::Level) const override { return false; }
  void Write(const base::log::Record&) override {}
};

struct Posted {
  unsigned message;
  std::uintptr_t wparam;
};

gboolean deliverPosted(gpointer data) {
  std::unique_ptr<Posted> posted(static_cast<Posted*>(data));
  if (g_window != nullptr) g_window->handleMessage(posted->message, posted->wparam);
  return G_SOURCE_REMOVE;
}

gboolean deliverRefresh(gpointer) {
  g_refresh_pending.store(false);
  if (g_window != nullptr) g_window->handleRefresh();
  return G_SOURCE_REMOVE;
}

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

std::string hexColour(Colour c) { return base::Format("#%06x", static_cast<unsigned>(c)); }

void showInfo(const char* text) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text);
  gtk_window_set_title(GTK_WINDOW(dialog), kWindowTitle);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

// One instance per user even without a session bus: the lock lives as long
// as the process holds the descriptor. True when this process holds it (or
// no folder exists to keep one in).
bool acquireLock(const std::filesystem::path& runtime_dir) {
  std::filesystem::path path = runtime_dir;
  if (path.empty()) path = std::filesystem::temp_directory_path() / base::Format("qiv-vivuro-%d", ::getuid());
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  path /= kLockFile;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    base::log::Warn("no single-instance lock (continuing)", {{"path", path.string()}, {"errno", errno}});
    return true;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open for the life of the process
}

}  // namespace

std::atomic<bool> voiceActive{false};

void postToMainWindow(unsigned message, std::uintptr_t wparam) {
  std::lock_guard lock(g_post_lock);
  if (!g_window_alive) return;
  g_idle_add(deliverPosted, new Posted{message, wparam});
}

void requestRefresh() {
  std::lock_guard lock(g_post_lock);
  if (!g_window_alive) return;
  if (g_refresh_pending.exchange(true)) return;
  g_idle_add(deliverRefresh, nullptr);
}

std::string ClipboardText() {
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// --- the Shell of the view ---------------------------------------------------

class DesktopWindow::GtkShell : public Shell {
 public:
  explicit GtkShell(DesktopWindow& w) : w_(w) {}

  std::string EditText(EditId id) override {
    GtkWidget* edit = w_.Edit(id);
    if (edit == nullptr) return {};
    return gtk_entry_get_text(GTK_ENTRY(edit));
  }
  void SetEditText(EditId id, std::string_view text) override {
    if (GtkWidget* edit = w_.Edit(id)) gtk_entry_set_text(GTK_ENTRY(edit), std::string(text).c_str());
  }
  void Focus(EditId id) override {
    if (id == EditId::None) {
      gtk_widget_grab_focus(w_.area_);
      return;
    }
    if (GtkWidget* edit = w_.Edit(id)) gtk_widget_grab_focus(edit);
  }
  EditId FocusedEdit() override { return w_.FocusedEdit(); }
  void ShowTrayNotice(std::string_view title, std::string_view text) override {
    w_.showTrayNotice(title, text);
  }
  void PlaceEdits(const EditPlacement& p) override {
    const int s = std::max(w_.scale_, 1);
    for (int i = 1; i < kEditCount; ++i) {
      GtkWidget* edit = w_.edits_[i];
      if (edit == nullptr) continue;
      if (p.shown[i]) {
        const Rect& r = p.rect[i];
        // The view places in device pixels; GTK places in logical ones.
        gtk_fixed_move(GTK_FIXED(w_.fixed_), edit, r.Left / s, r.Top / s);
        gtk_widget_set_size_request(edit, std::max(r.Width() / s, 1), std::max(r.Height() / s, 1));
        gtk_widget_show(edit);
      } else {
        // A hidden entry keeping the focus would still take the keys.
        if (gtk_widget_has_focus(edit)) gtk_widget_grab_focus(w_.area_);
        gtk_widget_hide(edit);
      }
    }
  }
  void SetChatInput(bool enabled, std::string_view cue) override {
    GtkWidget* edit = w_.Edit(EditId::ChatInput);
    if (edit == nullptr) return;
    gtk_widget_set_sensitive(edit, enabled ? TRUE : FALSE);
    gtk_entry_set_placeholder_text(GTK_ENTRY(edit), std::string(cue).c_str());
  }
  void SetPasswordMasked(bool masked) override {
    if (GtkWidget* edit = w_.Edit(EditId::Password))
      gtk_entry_set_visibility(GTK_ENTRY(edit), masked ? FALSE : TRUE);
  }
  void Repaint() override {
    if (w_.area_ != nullptr) gtk_widget_queue_draw(w_.area_);
  }
  void StartTimer(int id, int period_ms) override {
    StopTimer(id);
    struct Tick {
      DesktopWindow* w;
      int id;
    };
    auto* tick = new Tick{&w_, id};
    w_.timers_[id] = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::max(period_ms, 1)),
        [](gpointer data) -> gboolean {
          const auto* t = static_cast<Tick*>(data);
          t->w->view_->OnTimer(t->id);
          if (t->id == kTimerVoiceMeter) t->w->updateTray();
          return G_SOURCE_CONTINUE;
        },
        tick, [](gpointer data) { delete static_cast<Tick*>(data); });
  }
  void StopTimer(int id) override {
    auto it = w_.timers_.find(id);
    if (it == w_.timers_.end()) return;
    g_source_remove(it->second);
    w_.timers_.erase(it);
  }
  void CopyToClipboard(std::string_view text) override {
    const std::string copy(text);
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), copy.c_str(),
                           static_cast<gint>(copy.size()));
  }
  bool Confirm(std::string_view text) override {
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(w_.window_), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                               GTK_BUTTONS_YES_NO, "%s", std::string(text).c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), kWindowTitle);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
    const gint answer = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return answer == GTK_RESPONSE_YES;
  }
  int PopupMenu(const std::vector<MenuItem>& items, std::int32_t x, std::int32_t y) override {
    GtkWidget* menu = buildMenu(items, nullptr, nullptr);
    if (menu == nullptr) return 0;
    int chosen = 0;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    gtk_container_foreach(
        GTK_CONTAINER(menu),
        [](GtkWidget* item, gpointer out) {
          g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer result) {
                             *static_cast<int*>(result) =
                                 GPOINTER_TO_INT(g_object_get_data(G_OBJECT(it), kMenuCommandKey));
                           }),
                           out);
        },
        &chosen);
    g_signal_connect_swapped(menu, "deactivate", G_CALLBACK(g_main_loop_quit), loop);
    const int s = std::max(w_.scale_, 1);
    const GdkRectangle at{x / s, y / s, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(menu), gtk_widget_get_window(w_.area_), &at, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
    // The menu's own loop, as TrackPopupMenu runs one: the choice is known
    // when this returns.
    if (gtk_widget_get_visible(menu)) g_main_loop_run(loop);
    g_main_loop_unref(loop);
    gtk_widget_destroy(menu);
    return chosen;
  }
  void RunInBackground(std::function<void()> task) override {
    w_.joinFinishedTasks(false);
    auto done = std::make_shared<std::atomic<bool>>(false);
    w_.tasks_.push_back({std::jthread([task = std::move(task), done] {
                           task();
                           done->store(true);
                           requestRefresh();
                         }),
                         done});
  }
  // GTK keeps delivering the mouse to the surface while a button is held on
  // it, and reports leaving it without being asked.
  void CaptureMouse(bool) override {}
  void TrackMouseLeave() override {}

 private:
  DesktopWindow& w_;
};

// --- the window ------------------------------------------------------------

DesktopWindow::DesktopWindow(GtkApplication* app, RoomsBackend& rooms, voice::Controls& voice,
                             std::filesystem::path profile_path, std::string nickname)
    : app_(app), rooms_(rooms), voice_(voice), shell_(std::make_unique<GtkShell>(*this)) {
  view_ = std::make_unique<View>(rooms_, voice_, *shell_, dpi_);
  view_->SetProfilePath(std::move(profile_path));
  view_->SetNickname(std::move(nickname));
}

DesktopWindow::~DesktopWindow() {
  joinFinishedTasks(true);
  {
    std::lock_guard lock(g_post_lock);
    g_window_alive = false;
  }
  if (g_window == this) g_window = nullptr;
  for (const auto& [id, source] : timers_) g_source_remove(source);
  timers_.clear();
  dropHeldTalkModifier();
  if (tray_wait_timer_ != 0) g_source_remove(tray_wait_timer_);
  tray_.reset();
  if (window_ != nullptr) gtk_widget_destroy(window_);
  if (css_ != nullptr) g_object_unref(css_);
  if (hand_cursor_ != nullptr) g_object_unref(hand_cursor_);
}

void DesktopWindow::joinFinishedTasks(bool all) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (all || it->done->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void DesktopWindow::Create(bool show) {
  // The window's colours are its own; the dark variant keeps the title bar
  // and the dialogs close to them.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  window_ = gtk_application_window_new(app_);
  gtk_window_set_title(GTK_WINDOW(window_), kWindowTitle);
  gtk_window_set_icon_name(GTK_WINDOW(window_), kAppID);
  gtk_window_set_default_size(GTK_WINDOW(window_), kClientWidth96, kClientHeight96);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);

  GtkWidget* overlay = gtk_overlay_new();
  area_ = gtk_drawing_area_new();
  gtk_widget_set_size_request(area_, kMinTrackWidth96, kMinTrackHeight96);
  gtk_widget_set_can_focus(area_, TRUE);
  gtk_widget_add_events(area_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                   GDK_LEAVE_NOTIFY_MASK | GDK_SCROLL_MASK);
  gtk_container_add(GTK_CONTAINER(overlay), area_);
  fixed_ = gtk_fixed_new();
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), fixed_);
  // Where no entry lies, the mouse reaches the drawn surface below.
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), fixed_, TRUE);
  gtk_container_add(GTK_CONTAINER(window_), overlay);

  g_signal_connect(area_, "draw", G_CALLBACK(onDraw), this);
  g_signal_connect(area_, "button-press-event", G_CALLBACK(onButtonPress), this);
  g_signal_connect(area_, "button-release-event", G_CALLBACK(onButtonRelease), this);
  g_signal_connect(area_, "motion-notify-event", G_CALLBACK(onMotion), this);
  g_signal_connect(area_, "leave-notify-event", G_CALLBACK(onLeave), this);
  g_signal_connect(area_, "scroll-event", G_CALLBACK(onScroll), this);
  g_signal_connect(area_, "size-allocate", G_CALLBACK(onSizeAllocate), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(onKeyPress), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(onWindowState), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(onScaleNotify), this);

  css_ = gtk_css_provider_new();
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css_),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  createEntries(fixed_);
  gtk_widget_realize(window_);
  hand_cursor_ = gdk_cursor_new_from_name(gdk_display_get_default(), "pointer");
  scale_ = std::max(gtk_widget_get_scale_factor(window_), 1);
  dpi_ = UsableDPI(kBaseDPI * scale_);
  fonts_.Build(dpi_);
  view_->SetDPI(dpi_);
  applyEntryStyle();

  g_window = this;
  {
    std::lock_guard lock(g_post_lock);
    g_window_alive = true;
  }
  g_refresh_pending.store(false);
  view_->layoutNativeControls(kClientWidth96 * scale_, kClientHeight96 * scale_);
  view_->applyView();
  shell_->StartTimer(kTimerVoiceMeter, kVoiceMeterMs);
  tray_ = std::make_unique<Tray>(*this, rooms_, voice_);
  if (show) {
    gtk_widget_show_all(window_);
    view_->layoutNativeControls();  // hides the entries this screen has no use for
    tray_->Add();
    view_->focusInitial();
  }
  base::log::Info("window created", {{"dpi", dpi_}, {"scale", scale_}});
}

void DesktopWindow::createEntries(GtkWidget* fixed) {
  struct EntryKind {
    EditId id;
    int limit;
    const char* cue;
  };
  const EntryKind kinds[] = {
      // Long enough for a pasted invite; the form checks the name itself.
      {EditId::RoomName, static_cast<int>(kRoomFieldLimit), "Например: tq-squad или 8 цифр"},
      {EditId::Password, 64, "Минимум 4 символа"},
      {EditId::ChatInput, 500, nullptr},
      {EditId::Nick, 24, "Ваш никнейм в чате"},
      {EditId::Server, 255, kTextServerCue.data()},
  };
  for (const auto& kind : kinds) {
    GtkWidget* edit = gtk_entry_new();
    gtk_entry_set_max_length(GTK_ENTRY(edit), kind.limit);
    gtk_entry_set_has_frame(GTK_ENTRY(edit), FALSE);
    if (kind.cue != nullptr) gtk_entry_set_placeholder_text(GTK_ENTRY(edit), kind.cue);
    gtk_style_context_add_class(gtk_widget_get_style_context(edit), "qiv-edit");
    g_signal_connect(edit, "focus-in-event", G_CALLBACK(onEntryFocus), this);
    g_signal_connect(edit, "focus-out-event", G_CALLBACK(onEntryFocus), this);
    gtk_fixed_put(GTK_FIXED(fixed), edit, 0, 0);
    edits_[static_cast<int>(kind.id)] = edit;
  }
  // A paste into the room-name field may be an invite, which fills the form.
  g_signal_connect(Edit(EditId::RoomName), "changed", G_CALLBACK(onRoomNameChanged), this);
  // The mask the show/hide button restores, from the start.
  GtkWidget* password = Edit(EditId::Password);
  gtk_entry_set_invisible_char(GTK_ENTRY(password), 0x25CF);
  gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
}

void DesktopWindow::applyEntryStyle() {
  // CSS pixels are logical pixels: the Body face at 96 dpi.
  const FontSpec& body = kFonts[static_cast<int>(FontId::Body)];
  const std::string css = base::Format(
      "entry.qiv-edit { background: %s; color: %s; caret-color: %s; border: none; box-shadow: none;"
      " border-radius: 0; outline: none; padding: 0 2px; min-height: 0; margin: 0;"
      " font-family: \"Segoe UI\", \"Noto Sans\", \"DejaVu Sans Condensed\", \"DejaVu Sans\", sans-serif;"
      " font-size: %spx; font-weight: %d; }"
      " entry.qiv-edit:disabled { background: %s; color: %s; }"
      " entry.qiv-edit selection { background: %s; color: %s; }",
      hexColour(colSurface), hexColour(colText), hexColour(colText),
      std::to_string(FontPixels(body.points, kBaseDPI)), body.weight, hexColour(colSurface),
      hexColour(colTextMuted), hexColour(colBorderStrong), hexColour(colText));
  gtk_css_provider_load_from_data(css_, css.c_str(), -1, nullptr);
}

EditId DesktopWindow::FocusedEdit() const {
  for (int i = 1; i < kEditCount; ++i) {
    if (edits_[i] != nullptr && gtk_widget_has_focus(edits_[i])) return static_cast<EditId>(i);
  }
  return EditId::None;
}

void DesktopWindow::exitApplication() {
  if (exiting_) return;
  exiting_ = true;
  view_->state().audioPanelOpen = false;
  orderly_exit_ = true;
  voice_.StopPreview();
  if (tray_ != nullptr) tray_->Remove();
  base::log::Info("exit");
  gtk_widget_hide(window_);
  g_application_quit(G_APPLICATION(app_));
}

void DesktopWindow::quitNow() {
  if (exiting_) return;
  exiting_ = true;
  base::log::Info("quit requested");
  g_application_quit(G_APPLICATION(app_));
}

void DesktopWindow::PaintInto(cairo_t* cr, int width, int height) {
  CairoCanvas canvas(cr, fonts_);
  view_->Paint(canvas, width, height);
}

void DesktopWindow::ClientOrigin(int* x, int* y) const {
  gint ox = 0;
  gint oy = 0;
  if (GdkWindow* w = gtk_widget_get_window(area_)) gdk_window_get_origin(w, &ox, &oy);
  *x = ox * scale_;
  *y = oy * scale_;
}

void DesktopWindow::setHandCursor(bool hand) {
  if (hand == hand_shown_) return;
  hand_shown_ = hand;
  if (GdkWindow* w = gtk_widget_get_window(area_)) gdk_window_set_cursor(w, hand ? hand_cursor_ : nullptr);
}

void DesktopWindow::onScaleChanged() {
  const int scale = std::max(gtk_widget_get_scale_factor(window_), 1);
  if (scale == scale_) return;
  scale_ = scale;
  dpi_ = UsableDPI(kBaseDPI * scale_);
  fonts_.Build(dpi_);
  view_->SetDPI(dpi_);
  base::log::Info("dpi changed", {{"dpi", dpi_}, {"scale", scale_}});
}

void DesktopWindow::handleRefresh() {
  ++refreshes_handled_;
  joinFinishedTasks(false);
  view_->applyView();
}

void DesktopWindow::handleMessage(unsigned message, std::uintptr_t) {
  switch (message) {
    case msgRefresh:
      handleRefresh();
      break;
    case msgVoiceState:
    case msgVoicePeers:
      view_->applyView();
      break;
    case msgUpdaterExit:
      exitApplication();
      break;
    default:
      break;
  }
}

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

void DesktopWindow::onEntryFocus(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<DesktopWindow*>(self)->shell_->Repaint();
}

void DesktopWindow::onRoomNameChanged(GtkEditable*, gpointer self) {
  static_cast<DesktopWindow*>(self)->view_->onEditChanged(EditId::RoomName);
}

// --- the process -------------------------------------------------------------

namespace {

void initLogging() {
  std::shared_ptr<base::log::Sink> sink;
  const std::filesystem::path state = base::UserStateDir();
  if (!state.empty()) sink = RotatingFileSink::Open(defaultLogPath(state));
  if (sink == nullptr) sink = std::make_shared<DiscardSink>();
  base::log::SetSink(std::move(sink));
}

void onStartup(GApplication*, gpointer refused) {
  // Another instance runs where the session bus could not tell us.
  if (!acquireLock(base::UserRuntimeDir())) *static_cast<bool*>(refused) = true;
}

}  // namespace

DesktopProcess::DesktopProcess() {
  initLogging();
  app_ = gtk_application_new(kAppID, G_APPLICATION_DEFAULT_FLAGS);
  bool refused = false;
  const gulong startup = g_signal_connect(app_, "startup", G_CALLBACK(onStartup), &refused);
  GError* error = nullptr;
  // Without a session bus this still succeeds, as an instance of its own;
  // the lock file then keeps it single.
  if (g_application_register(G_APPLICATION(app_), nullptr, &error) == FALSE) {
    base::log::Warn("not registered on the session bus (continuing)", {{"error", error->message}});
    g_error_free(error);
  }
  g_signal_handler_disconnect(app_, startup);
  if (g_application_get_is_remote(G_APPLICATION(app_)) != FALSE) {
    base::log::Info("another instance runs: asked it to show its window");
    g_application_activate(G_APPLICATION(app_));
    return;
  }
  if (refused) {
    showInfo("Программа уже запущена.");
    return;
  }
  primary_ = true;
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    signal_sources_.push_back(g_unix_signal_add(sig, onTerminate, this));
  g_signal_connect(app_, "activate", G_CALLBACK(onActivate), this);
}

DesktopProcess::~DesktopProcess() {
  for (guint source : signal_sources_) g_source_remove(source);
  g_object_unref(app_);
}

void DesktopProcess::Run(DesktopWindow& window) {
  window_ = &window;
  g_application_run(G_APPLICATION(app_), 0, nullptr);
  window_ = nullptr;
}

void DesktopProcess::onActivate(GApplication*, gpointer self) {
  auto* p = static_cast<DesktopProcess*>(self);
  if (!p->activated_) {
    p->activated_ = true;
    return;
  }
  if (p->window_ != nullptr) p->window_->showForAnotherInstance();
}

gboolean DesktopProcess::onTerminate(gpointer self) {
  auto* p = static_cast<DesktopProcess*>(self);
  if (p->window_ != nullptr) {
    p->window_->quitNow();
  } else {
    g_application_quit(G_APPLICATION(p->app_));
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace gui::gtk
