/*
 * Builds the GTK window that the view draws in and gives the view its Shell: entries, focus,
 * timers, clipboard, menus and background tasks. Create makes the widgets, settles scale, fonts
 * and style, and only then lets messages be posted and starts the meter timer. Other threads come
 * in through postToMainWindow and requestRefresh, which queue work for the GTK main loop under
 * g_post_lock; it arrives in handleMessage or handleRefresh, where the view applies the new state.
 * The view counts in device pixels and GTK in logical ones, so scale_ converts at the border
 * between them.
 */
#include "gui/window_gtk.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "base/format.h"
#include "base/log.h"
#include "gui/invite.h"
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
// Set while a refresh is queued and not yet begun, so a burst of requests costs one pass.
std::atomic<bool> g_refresh_pending{false};

// A message on its way to the UI thread; allocated by the poster and freed by deliverPosted.
struct Posted {
  unsigned message;
  std::uintptr_t wparam;
};

gboolean deliverPosted(gpointer data) {
  // Ownership is taken before the window is looked at, so the message is freed even when there is
  // no window left to handle it.
  std::unique_ptr<Posted> posted(static_cast<Posted*>(data));
  if (g_window != nullptr) g_window->handleMessage(posted->message, posted->wparam);
  return G_SOURCE_REMOVE;
}

gboolean deliverRefresh(gpointer) {
  // Cleared before the work: a request made while handleRefresh runs then queues another pass
  // instead of being lost.
  g_refresh_pending.store(false);
  if (g_window != nullptr) g_window->handleRefresh();
  return G_SOURCE_REMOVE;
}

// The padding keeps leading zeros, which CSS needs: 0x00ff80 becomes "#00ff80", not "#ff80".
std::string hexColour(Colour c) { return base::Format("#%06x", static_cast<unsigned>(c)); }

}  // namespace

std::atomic<bool> voiceActive{false};

// May be called from any thread: g_idle_add is thread-safe, and the handler runs later in the main
// loop. The lock is held across the check and the queueing, so the window cannot be marked as gone
// between them.
void postToMainWindow(unsigned message, std::uintptr_t wparam) {
  std::lock_guard lock(g_post_lock);
  if (!g_window_alive) return;
  g_idle_add(deliverPosted, new Posted{message, wparam});
}

void requestRefresh() {
  std::lock_guard lock(g_post_lock);
  if (!g_window_alive) return;
  // exchange returns the old value, so only the caller that turns the flag on queues the pass. The
  // check for a window comes first, or a request without one would leave the flag set with nothing
  // queued to clear it.
  if (g_refresh_pending.exchange(true)) return;
  g_idle_add(deliverRefresh, nullptr);
}

// GTK runs the main loop while it waits for the clipboard's owner, so other handlers may run
// before this returns. A clipboard without text gives an empty string.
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
    // A changed text emits "changed" as typing does, so writing the room name comes back to the
    // view through onRoomNameChanged.
    if (GtkWidget* edit = w_.Edit(id)) gtk_entry_set_text(GTK_ENTRY(edit), std::string(text).c_str());
  }
  void Focus(EditId id) override {
    if (id == EditId::None) {
      // No edit means the drawn surface, which takes the keyboard away from the entries.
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
        // At scale 2 a rectangle 301 device pixels wide asks for 150. The lower bound matters
        // because GTK reads a request of -1 as "the natural size".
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
    // Only queues a draw, so several calls in one handler end in one paint. The surface does not
    // exist until Create has run.
    if (w_.area_ != nullptr) gtk_widget_queue_draw(w_.area_);
  }
  void StartTimer(int id, int period_ms) override {
    // Starting a running timer replaces it; otherwise the old source would go on ticking with its
    // id no longer in timers_.
    StopTimer(id);
    struct Tick {
      DesktopWindow* w;
      int id;
    };
    // The source owns this and frees it through the destroy notify below, whichever way the timer
    // ends.
    auto* tick = new Tick{&w_, id};
    w_.timers_[id] = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::max(period_ms, 1)),
        [](gpointer data) -> gboolean {
          const auto* t = static_cast<Tick*>(data);
          // OnTimer may stop this very timer. GLib keeps the callback's data alive until the
          // dispatch is over, so t can still be read afterwards, and returning CONTINUE does not
          // revive a removed source.
          t->w->view_->OnTimer(t->id);
          if (t->id == kTimerVoiceMeter) t->w->updateTray();
          return G_SOURCE_CONTINUE;
        },
        tick, [](gpointer data) { delete static_cast<Tick*>(data); });
  }
  void StopTimer(int id) override {
    auto it = w_.timers_.find(id);
    // Stopping a timer that is not running does nothing. The entry is erased along with its
    // source, so timers_ never leads to a second removal.
    if (it == w_.timers_.end()) return;
    g_source_remove(it->second);
    w_.timers_.erase(it);
  }
  void CopyToClipboard(std::string_view text) override {
    // GTK takes its own copy of the text, so this one need not outlive the call.
    const std::string copy(text);
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), copy.c_str(),
                           static_cast<gint>(copy.size()));
  }
  bool Confirm(std::string_view text) override {
    // The text goes in through "%s", so a percent sign in it is not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(w_.window_), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                               GTK_BUTTONS_YES_NO, "%s", std::string(text).c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), kWindowTitle);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
    // Runs a nested main loop: timers and posted messages are still handled while the question is
    // open.
    const gint answer = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // Closing the dialog counts as no, since only the Yes button gives this response.
    return answer == GTK_RESPONSE_YES;
  }
  // Returns the chosen item's command, or 0 when the menu is empty or closed without a choice.
  int PopupMenu(const std::vector<MenuItem>& items, std::int32_t x, std::int32_t y) override {
    GtkWidget* menu = buildMenu(items, nullptr, nullptr);
    if (menu == nullptr) return 0;
    int chosen = 0;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // The handlers write into the local chosen, which works because the menu is destroyed before
    // this function returns.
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
    // Quitting lets the current dispatch finish, so an "activate" raised by the same click still
    // stores its command before the loop returns.
    g_signal_connect_swapped(menu, "deactivate", G_CALLBACK(g_main_loop_quit), loop);
    const int s = std::max(w_.scale_, 1);
    // The view gives device pixels: (300, 120) at scale 2 is (150, 60) here.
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
    // Threads that have finished are joined first, so the list does not grow with each task.
    w_.joinFinishedTasks(false);
    // Shared by the thread and its entry in tasks_, so either may go first.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // done is set before the refresh is asked for, so that handleRefresh finds the thread ready to
    // join. The task must not throw: an exception leaving a thread ends the program.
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
  // No widget exists yet and dpi_ is provisional; Create makes the widgets and passes the real
  // value with SetDPI.
  view_ = std::make_unique<View>(rooms_, voice_, *shell_, dpi_);
  view_->SetProfilePath(std::move(profile_path));
  view_->SetNickname(std::move(nickname));
}

DesktopWindow::~DesktopWindow() {
  // Waits for the running tasks while the window is still whole. g_post_lock must not be held
  // here, since each task ends in requestRefresh, which takes it.
  joinFinishedTasks(true);
  {
    std::lock_guard lock(g_post_lock);
    g_window_alive = false;
  }
  // A message queued before the flag went down still runs later; with g_window null it is dropped.
  // A different window's pointer is left alone.
  if (g_window == this) g_window = nullptr;
  // The ticks hold plain pointers to this window, so their sources must go before it does.
  // StopTimer is not used because it would erase from the map being walked.
  for (const auto& [id, source] : timers_) g_source_remove(source);
  timers_.clear();
  dropHeldTalkModifier();
  if (tray_wait_timer_ != 0) g_source_remove(tray_wait_timer_);
  tray_.reset();
  // Null if Create never ran. Handlers set off by the destruction still find view_ and shell_,
  // which go only after this body.
  if (window_ != nullptr) gtk_widget_destroy(window_);
  if (css_ != nullptr) g_object_unref(css_);
  if (hand_cursor_ != nullptr) g_object_unref(hand_cursor_);
}

// With all set this blocks until every task has returned; otherwise it takes only those whose flag
// is up, and the join waits at most for the thread's last steps.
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
  // Sizes for 96 dpi are GTK's logical pixels, so they are passed without scaling.
  gtk_window_set_default_size(GTK_WINDOW(window_), kClientWidth96, kClientHeight96);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);

  GtkWidget* overlay = gtk_overlay_new();
  area_ = gtk_drawing_area_new();
  gtk_widget_set_size_request(area_, kMinTrackWidth96, kMinTrackHeight96);
  // A drawing area refuses the focus by default, and both Focus(None) and a click on the surface
  // rely on giving it.
  gtk_widget_set_can_focus(area_, TRUE);
  // A drawing area receives no pointer events unless it asks for them.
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
  // Connected on the window, so onKeyPress sees a key before the focused entry does; a FALSE from
  // it lets the key go on.
  g_signal_connect(window_, "key-press-event", G_CALLBACK(onKeyPress), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(onWindowState), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(onScaleNotify), this);

  css_ = gtk_css_provider_new();
  // The provider covers the whole screen; the entries' own style class keeps its rules off other
  // widgets.
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css_),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  createEntries(fixed_);
  gtk_widget_realize(window_);
  hand_cursor_ = gdk_cursor_new_from_name(gdk_display_get_default(), "pointer");
  // The scale is read once the window is realised. What follows depends on it in turn: the dpi,
  // then the fonts built for it, then the view. Scale 2 asks UsableDPI for twice kBaseDPI.
  scale_ = std::max(gtk_widget_get_scale_factor(window_), 1);
  dpi_ = UsableDPI(kBaseDPI * scale_);
  fonts_.Build(dpi_);
  view_->SetDPI(dpi_);
  applyEntryStyle();

  // Set before posting is allowed, so a delivered message finds the window.
  g_window = this;
  {
    std::lock_guard lock(g_post_lock);
    g_window_alive = true;
  }
  // Starts clear, because requestRefresh queues nothing while the flag is set.
  g_refresh_pending.store(false);
  // The window has no allocation yet, so the first layout uses the default size turned into device
  // pixels; later sizes come from onSizeAllocate.
  view_->layoutNativeControls(kClientWidth96 * scale_, kClientHeight96 * scale_);
  view_->applyView();
  shell_->StartTimer(kTimerVoiceMeter, kVoiceMeterMs);
  tray_ = std::make_unique<Tray>(*this, rooms_, voice_);
  // Without show, neither the window nor the tray icon appears here, though both are ready.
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
  // A null cue leaves the placeholder to SetChatInput. The cues go to a C function, so each must
  // end in a NUL, as a literal does.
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
    // The limit counts characters, not bytes, and GTK cuts a longer paste to it.
    gtk_entry_set_max_length(GTK_ENTRY(edit), kind.limit);
    gtk_entry_set_has_frame(GTK_ENTRY(edit), FALSE);
    if (kind.cue != nullptr) gtk_entry_set_placeholder_text(GTK_ENTRY(edit), kind.cue);
    gtk_style_context_add_class(gtk_widget_get_style_context(edit), "qiv-edit");
    g_signal_connect(edit, "focus-in-event", G_CALLBACK(onEntryFocus), this);
    g_signal_connect(edit, "focus-out-event", G_CALLBACK(onEntryFocus), this);
    // The position is provisional; PlaceEdits moves each entry when the view lays itself out.
    gtk_fixed_put(GTK_FIXED(fixed), edit, 0, 0);
    // PlaceEdits and FocusedEdit walk this array by index, so an entry must sit at its EditId's
    // number.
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
  // The size is taken at kBaseDPI and GTK scales CSS pixels itself, so onScaleChanged need not
  // come back here. The values fill the placeholders strictly in order.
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

// GTK reports the focus only while the window itself has the keyboard, so this gives None when
// another window is active.
EditId DesktopWindow::FocusedEdit() const {
  for (int i = 1; i < kEditCount; ++i) {
    if (edits_[i] != nullptr && gtk_widget_has_focus(edits_[i])) return static_cast<EditId>(i);
  }
  return EditId::None;
}

// The orderly way out: it stops the preview and removes the tray icon before quitting. A second
// call does nothing.
void DesktopWindow::exitApplication() {
  if (exiting_) return;
  exiting_ = true;
  view_->state().audioPanelOpen = false;
  orderly_exit_ = true;
  voice_.StopPreview();
  if (tray_ != nullptr) tray_->Remove();
  base::log::Info("exit");
  gtk_widget_hide(window_);
  // Only asks the application's main loop to end; the window is destroyed later, not in this call.
  g_application_quit(G_APPLICATION(app_));
}

// Quits without the steps of exitApplication and leaves orderly_exit_ unset. The two share
// exiting_, so whichever comes first decides how the program ends.
void DesktopWindow::quitNow() {
  if (exiting_) return;
  exiting_ = true;
  base::log::Info("quit requested");
  g_application_quit(G_APPLICATION(app_));
}

void DesktopWindow::PaintInto(cairo_t* cr, int width, int height) {
  // Made anew for each paint, since the cairo context is valid only during the draw signal.
  CairoCanvas canvas(cr, fonts_);
  view_->Paint(canvas, width, height);
}

void DesktopWindow::ClientOrigin(int* x, int* y) const {
  gint ox = 0;
  gint oy = 0;
  // Without a realised surface the origin stays 0, 0; otherwise it is turned into device pixels
  // below.
  if (GdkWindow* w = gtk_widget_get_window(area_)) gdk_window_get_origin(w, &ox, &oy);
  *x = ox * scale_;
  *y = oy * scale_;
}

void DesktopWindow::setHandCursor(bool hand) {
  // Called on each mouse move, so only a change goes on to GDK. A null cursor brings back the
  // parent's.
  if (hand == hand_shown_) return;
  hand_shown_ = hand;
  if (GdkWindow* w = gtk_widget_get_window(area_)) gdk_window_set_cursor(w, hand ? hand_cursor_ : nullptr);
}

void DesktopWindow::onScaleChanged() {
  const int scale = std::max(gtk_widget_get_scale_factor(window_), 1);
  // A notification without a change must not cost a rebuild of the fonts.
  if (scale == scale_) return;
  scale_ = scale;
  dpi_ = UsableDPI(kBaseDPI * scale_);
  fonts_.Build(dpi_);
  view_->SetDPI(dpi_);
  base::log::Info("dpi changed", {{"dpi", dpi_}, {"scale", scale_}});
}

void DesktopWindow::handleRefresh() {
  ++refreshes_handled_;
  // Joins the task whose end asked for this refresh, along with others that are done.
  joinFinishedTasks(false);
  view_->applyView();
}

// Runs on the UI thread from deliverPosted. The parameter is ignored, and unknown messages are
// dropped.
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

// Here, beside the shell it repaints through.
void DesktopWindow::onEntryFocus(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<DesktopWindow*>(self)->shell_->Repaint();
}

}  // namespace gui::gtk
