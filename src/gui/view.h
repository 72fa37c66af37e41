// The view model of the desktop window and everything it does without a
// window: which screen shows, overlays, hover and drag, the texts of errors
// and notices, the hit zones recorded while painting, the screens
// themselves (drawn through a Canvas), the mouse and keyboard handling and
// the room actions. The platform shell owns the real window and passes
// what happens to it in; what the view needs of the platform goes through
// Shell.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/build_settings.h"
#include "gui/backend.h"
#include "gui/canvas.h"
#include "gui/layout.h"

namespace gui {

enum class HitKind : int {
  none = 0,
  hitPower,
  hitCopySelfIP,
  hitAddRoom,
  hitRoomRow,
  hitRoomRemove,
  hitMic,
  hitSound,
  hitAudioSettings,
  hitSendChat,
  hitCopyPeerIP,
  hitPeerMute,
  hitPeerVolume,
  // The voice note under the user's own name: its detail on hover, the
  // audio panel on a click.
  hitSelfVoice,
  hitGenerateCode,
  hitTogglePassword,
  hitCreateRoom,
  hitJoinRoom,
  hitBack,
  hitNickname,
  hitDialogBackdrop,
  hitDialogBody,
  hitDialogCancel,
  hitDialogSave,
  // The audio panel's zones; the panel draws and handles them.
  hitPanelBackdrop,
  hitPanelBody,
  hitPanelClose,
  hitInputDevice,
  hitOutputDevice,
  hitThreshold,
  hitPushToTalk,
  hitPushToTalkKey,
  hitMicTest,
  hitMasterVolume,
  // An open device list over the panel: its body and its entries (idx).
  hitDeviceList,
  hitDeviceItem,
  // The settings panel's page buttons (id "audio" or "server") and the
  // server page's check button.
  hitSettingsTab,
  hitServerCheck,
  // A chat line (id: its Seq); its menu copies it. The menu is drawn by
  // the view: its body and its one entry.
  hitChatLine,
  hitChatMenu,
  hitChatMenuCopy,
  // "Пригласить" under the players: copies the room's invite.
  hitInvite,
  // A switch of the settings panel's general page (id: kSwitchAutostart,
  // kSwitchLastRoom or kSwitchTelemetry).
  hitSettingsSwitch,
};

struct HitZone {
  Rect rc;
  HitKind kind = HitKind::none;
  std::string id;
  int idx = 0;
};

// Timers of the main window.
inline constexpr int kTimerSelfIPCopied = 1;
inline constexpr int kTimerPeerIPCopied = 2;
inline constexpr int kTimerVoiceMeter = 3;
inline constexpr int kTimerInviteCopied = 4;
inline constexpr int kCopiedMs = 1500;
inline constexpr int kVoiceMeterMs = 40;

// Virtual keys of the keyboard table.
inline constexpr int kKeyTab = 9;
inline constexpr int kKeyReturn = 13;
inline constexpr int kKeyEscape = 27;
inline constexpr int kKeySpace = 32;
inline constexpr int kKeyLeft = 37;
inline constexpr int kKeyRight = 39;
// A focused slider moves this far per arrow key.
inline constexpr int kSliderKeyStep = 5;

// The settings panel's pages.
enum class SettingsTab { audio, server, general };
inline constexpr std::string_view kTabAudio = "audio";
inline constexpr std::string_view kTabServer = "server";
inline constexpr std::string_view kTabGeneral = "general";
// The general page's switches.
inline constexpr std::string_view kSwitchAutostart = "autostart";
inline constexpr std::string_view kSwitchLastRoom = "lastroom";
inline constexpr std::string_view kSwitchTelemetry = "telemetry";

// The server page's check: nothing asked yet, asked and waiting, the
// service answered, it did not, or the text names no server.
enum class ServerCheck { idle, checking, answered, silent, invalid };

// A chat line's menu: its width and the height of its entry at 96 dpi.
inline constexpr std::int32_t kChatMenuWidth96 = 170;
inline constexpr std::int32_t kChatMenuRow96 = 32;

struct MenuItem {
  int command = 0;  // 0: a separator
  std::string text;
  bool checked = false;
  bool grayed = false;
  bool isDefault = false;  // shown in bold
  bool operator==(const MenuItem&) const = default;
};

class Shell {
 public:
  virtual ~Shell() = default;
  virtual std::string EditText(EditId id) = 0;
  virtual void SetEditText(EditId id, std::string_view text) = 0;
  // EditId::None gives the keyboard to the window itself (a drawn control
  // has the focus then, which the view marks).
  virtual void Focus(EditId id) = 0;
  // The edit control that has the keyboard, None when none of them has.
  virtual EditId FocusedEdit() = 0;
  virtual void PlaceEdits(const EditPlacement& placement) = 0;
  virtual void SetChatInput(bool enabled, std::string_view cue) = 0;
  virtual void SetPasswordMasked(bool masked) = 0;
  virtual void Repaint() = 0;
  // Starting a running timer again restarts its period.
  virtual void StartTimer(int id, int period_ms) = 0;
  virtual void StopTimer(int id) = 0;
  virtual void CopyToClipboard(std::string_view text) = 0;
  // A yes/no warning box with "no" as the default; true for yes.
  virtual bool Confirm(std::string_view text) = 0;
  // The chosen command, 0 when dismissed; (x, y) in client coordinates.
  virtual int PopupMenu(const std::vector<MenuItem>& items, std::int32_t x, std::int32_t y) = 0;
  // Runs `task` off the UI thread and asks for a refresh when it ends.
  virtual void RunInBackground(std::function<void()> task) = 0;
  virtual void CaptureMouse(bool capture) = 0;
  virtual void TrackMouseLeave() = 0;
  // A notice from the tray icon (a balloon), when the program has one.
  virtual void ShowTrayNotice(std::string_view title, std::string_view text) = 0;
};

// The view state; public so the shell and tests can read it.
struct ViewState {
  bool addRoomMode = true;
  Screen currentView = Screen::viewRoomForm;
  bool nickDialogOpen = false;
  bool audioPanelOpen = false;
  std::string formError;
  // What a pasted invite filled in (not an error).
  std::string formHint;
  std::string roomNotice;
  // The invite was copied (for 1.5 s).
  bool inviteCopied = false;
  bool passwordVisible = false;
  bool selfIPCopied = false;
  std::string copiedPeerID;
  std::int32_t chatScroll = 0;
  HitKind hoverKind = HitKind::none;
  std::string hoverID;
  HitKind dragKind = HitKind::none;
  std::string dragID;
  Rect dragRect;
  bool mouseTracked = false;
  std::int32_t clientWidth = 0;
  std::int32_t clientHeight = 0;
  // The audio panel's meter and device lists.
  double smoothedMicLevel = 0;
  std::int32_t meterSignature = 0;
  bool meterSpeaking = false;
  // The field whose device list is open (hitInputDevice or
  // hitOutputDevice), none while both are closed.
  HitKind deviceListFor = HitKind::none;
  std::vector<voice::DeviceInfo> inputDevices;
  std::vector<voice::DeviceInfo> outputDevices;
  // The settings panel's page and the server page's state.
  SettingsTab settingsTab = SettingsTab::audio;
  ServerCheck serverCheck = ServerCheck::idle;
  std::string serverCheckLabel;  // the server the check asked
  std::string serverError;       // why the typed server was not saved
  // The general page, as the settings said when it was last read (asking
  // the system is not for every paint), and why a switch did not change.
  AutostartChoice autostart;
  bool reconnectLastRoom = false;
  TelemetryChoice telemetry;
  std::string settingsError;
  // The drawn control that has the keyboard focus (none while an edit has
  // it or nothing has).
  HitKind focusKind = HitKind::none;
  std::string focusID;
  // The chat line whose menu is open (its Seq; empty while closed) and the
  // point it opened at.
  std::string chatMenuSeq;
  std::int32_t chatMenuX = 0;
  std::int32_t chatMenuY = 0;
  // The push-to-talk key field waits for the key to take ("Нажмите
  // клавишу…").
  bool talkKeyCapture = false;
};

// One stop of Tab: a drawn control (its zone) or an edit control.
struct FocusStop {
  HitKind kind = HitKind::none;
  std::string id;
  EditId edit = EditId::None;
  Rect rc;
  bool operator==(const FocusStop& o) const { return kind == o.kind && id == o.id && edit == o.edit; }
};

class View {
 public:
  View(RoomsBackend& rooms, voice::Controls& voice, Shell& shell, int dpi);

  int dpi() const { return dpi_; }
  // A new DPI (the window moved to another monitor); fonts and edits are
  // the shell's to rebuild, the view re-lays out at once.
  void SetDPI(int dpi);
  std::int32_t scale(std::int64_t n) const { return Scale(n, dpi_); }

  const std::string& nickname() const { return nickname_; }
  void SetNickname(std::string nickname) { nickname_ = std::move(nickname); }
  void SetProfilePath(std::filesystem::path path) { profile_path_ = std::move(path); }
  // The settings of the server and the tray notice; without them the
  // server page shows nothing and the notice is never given.
  void SetSettings(SettingsBackend* settings);
  // The server room starts use, for the texts that name it: as the settings
  // said at the last applyView (a paint reads no file).
  const std::string& serverLabel() const { return server_label_; }
  void refreshServerStatus();

  ViewState& state() { return state_; }
  const ViewState& state() const { return state_; }
  std::span<const HitZone> hitZones() const { return {zones_.data(), zone_count_}; }
  const HitZone* hitTest(std::int32_t x, std::int32_t y) const;
  bool hoverOnZone() const { return state_.hoverKind != HitKind::none; }

  void applyView();
  void layoutNativeControls(std::int32_t width, std::int32_t height);
  void layoutNativeControls() { layoutNativeControls(state_.clientWidth, state_.clientHeight); }
  bool selectedRoomSnapshot(RoomSnapshot* out) const;

  // One whole paint (drawAll): every pixel of the client area, and the hit
  // zones rebuilt.
  void Paint(Canvas& canvas, std::int32_t width, std::int32_t height);

  // Input, in client coordinates.
  void OnMouseMove(std::int32_t x, std::int32_t y);
  void OnLButtonDown(std::int32_t x, std::int32_t y);
  void OnLButtonUp();
  void OnRButtonUp(std::int32_t x, std::int32_t y);
  void OnMouseWheel(int delta);
  void OnMouseLeave();
  // The keyboard table of the message loop: true when the key was used.
  // While the push-to-talk key field waits (talkKeyCapture), Escape here
  // cancels it; every other key and extra mouse button goes to
  // OnTalkKeyPressed instead.
  // `shift`: Shift is held.
  bool OnKeyDown(int key, EditId focus, bool shift = false);
  // Where the keyboard starts: the room-name field of the form.
  void focusInitial();
  // The controls Tab visits, in visual order, as the last paint laid them
  // out: the open overlay's alone, else the sidebar's, the centre's and the
  // players'; each column top to bottom, a row left to right.
  std::vector<FocusStop> focusOrder() const;
  // Tab (+1) or Shift+Tab (-1) from the current focus (`edit` when an edit
  // has it).
  void moveFocus(int step);
  void moveFocus(int step, EditId edit);
  // A key or extra mouse button pressed while the push-to-talk key field
  // waits: a key that can be chosen becomes the push-to-talk key and ends
  // the wait (true); none (a key the shell could not name, or one that
  // cannot be chosen) is not taken and the field keeps waiting (true, the
  // press is still the field's). Outside the wait nothing happens (false).
  bool OnTalkKeyPressed(voice::Key key);
  void OnTimer(int id);
  // Hiding to the tray closes both overlays.
  void CloseOverlays();
  // The window went to the tray: overlays close, and the first time the
  // tray icon says that the program keeps running there.
  void onHiddenToTray();
  // Once the window exists (shown, or in the tray for a start at logon):
  // connects the last game room when the settings ask for it and its
  // password is saved.
  void onStartup();
  // The text of an edit changed (typed, pasted, or set). A paste into the
  // room-name field that holds an invite fills both fields with it.
  void onEditChanged(EditId id);

  // The audio panel (audio_panel.cpp; its drawing in audio_panel_draw.cpp,
  // the server and general pages in settings_pages.cpp).
  void openAudioPanel();
  void closeAudioPanel();
  void syncMicPreview();
  void onVoiceMeterTick();
  double smoothMeter();
  void refreshAudioDevices();
  // A device field's list: opens under the field (closing the other), or
  // closes when it is already open; an empty list never opens.
  void toggleDeviceList(HitKind kind);
  void closeDeviceList();
  // The settings panel's pages; the server page's check (off the UI
  // thread) and its saving, which answers whether the text was taken.
  void selectSettingsTab(SettingsTab tab);
  void checkServer();
  bool saveServerSetting();
  // The push-to-talk key field's wait for a key; clicks do not end in a
  // key: a click on the field again, or anywhere else, ends the wait.
  void startTalkKeyCapture();
  void cancelTalkKeyCapture();
  // The general page: reads its switches again; flips one.
  void refreshGeneralSettings();
  void toggleSetting(std::string_view id);

  // Room actions.
  void onPowerToggle();
  void onToggleAddRoom();
  void onCreateRoom() { submitRoomForm(true); }
  void onJoinRoom() { submitRoomForm(false); }
  void onSelectRoom(const std::string& id);
  void onCopySelfIP();
  void onCopyPeerIP(const std::string& id);
  void onRemoveRoomPrompt(const std::string& id);
  void onDeleteRoomPrompt(const std::string& id);
  void onToggleMute();
  void onToggleDeafen();
  void onSendChat();
  // Copies the room's invite (never shown on screen).
  void onInvite(const std::string& id);
  void onClearHistoryPrompt(const std::string& id);
  // Leaves the room off the UI thread (the tray menu's disconnect too).
  void leaveInBackground(const std::string& id);
  void showRoomContextMenu(const std::string& id, std::int32_t x, std::int32_t y);
  // The chat line's menu, drawn over the chat at (x, y): "Копировать" puts
  // the line's text on the clipboard; any other click, Escape or the wheel
  // closes it. Drawn rather than a system menu for the same reasons as the
  // device lists (the palette; Wine leaves system menus opened by a click
  // unpainted).
  void showChatLineMenu(std::string_view seq, std::int32_t x, std::int32_t y);
  void closeChatLineMenu();
  void copyChatLine(std::string_view seq);
  void openNickModal();
  void closeNickModal();
  void saveNickModal();
  void handleClick(const HitZone& zone);
  bool handleRoomFormClick(const HitZone& zone);

 private:
  struct ChatBlock {
    const ChatLine* msg = nullptr;
    std::int32_t height = 0;
    std::int32_t bodyH = 0;
  };
  // Wrapped heights by message, valid for one room, width and DPI, so a
  // paint does not measure every line of a long chat again.
  struct WrapCache {
    std::string room;
    int width = -1;
    int dpi = 0;
    struct Entry {
      std::uint64_t seq = 0;
      std::size_t bytes = 0;  // of the text: a cheap check that Seq still names it
      std::int32_t height = 0;
      // The text as drawn when over-long words had to be broken; empty
      // when it is drawn as it is.
      std::string broken;
    };
    std::vector<Entry> heights;  // by Seq, ascending
    std::vector<Entry> next;
  };

  // A tooltip for the zone under the mouse, drawn over everything else at
  // the end of the paint that recorded it.
  struct Tooltip {
    bool shown = false;
    Rect anchor;
    std::vector<std::string> lines;
  };

  bool addHit(const Rect& rc, HitKind kind, std::string_view id = {}, int idx = 0);
  // Whether Tab may stop at a zone of this kind now (the open overlay's
  // alone while one is open).
  bool focusableNow(HitKind kind) const;
  // A focused drawn control or a focused edit's frame gets the mark.
  void drawFocusMark(Canvas& c);
  void markEditFrame(EditId edit, const Rect& frame);
  // Presses the focused drawn control (Enter, Space); false when none.
  bool activateFocus();
  bool nudgeFocusedSlider(int step);
  // After the visible controls changed: an edit that no longer shows, or a
  // drawn control no longer there, loses the keyboard.
  void keepFocusVisible();
  // Takes a finished server check's answer.
  void takeServerAnswer();
  // Remembers the game room the user is in, for the next start; forgets it
  // once it is left, removed or deleted.
  void trackLastRoom();
  void setLastRoom(std::string_view id);
  // Over-long words of `text` broken with line breaks so that no piece is
  // wider than `width`; the text itself when none is.
  // The result is `text` itself or lives in broken_ until the next call.
  std::string_view breakLongWords(std::string_view text, std::int32_t width, FontId font, Canvas& c);
  bool bannerShown(const RoomSnapshot* selected) const;
  void submitRoomForm(bool create);
  void applySlider(std::int32_t x);
  // A system line as drawn, its time appended, into scratch_.
  void systemLineText(const ChatLine& line);

  void drawLeftSidebar(Canvas& c, const Layout& l, std::int32_t H);
  void drawRoomList(Canvas& c, const Layout& l, std::int32_t y0, const std::string& selected_id);
  void drawSidebarFooter(Canvas& c, const Layout& l, std::int32_t H);
  void drawLoginView(Canvas& c, const Layout& l);
  void drawRoomView(Canvas& c, const Layout& l, std::int32_t W, std::int32_t H, const RoomSnapshot& room);
  void drawTopHeader(Canvas& c, const Layout& l, const RoomSnapshot& room);
  void drawBanner(Canvas& c, const Layout& l, const RoomSnapshot& room);
  void drawChatArea(Canvas& c, const Layout& l, const RoomSnapshot& room);
  // Fills blocks_ with the chat's lines and their wrapped heights (through
  // wrap_); returns their total height.
  std::int64_t measureChatBlocks(Canvas& c, const std::string& room_id, std::int32_t width);
  // The lines of blocks_ that show, scrolled by state_.chatScroll.
  void drawChatLines(Canvas& c, const Layout& l, std::int32_t left, std::int32_t right, std::int64_t total);
  void drawComposer(Canvas& c, const Layout& l, const RoomSnapshot& room);
  void drawPlayersPanel(Canvas& c, const Layout& l, std::int32_t W, std::int32_t H, const RoomSnapshot& room);
  void drawNickModal(Canvas& c, std::int32_t W, std::int32_t H);
  void drawChatLineMenu(Canvas& c, std::int32_t W, std::int32_t H);
  void drawTooltip(Canvas& c, std::int32_t W, std::int32_t H);
  // The room that carries voice, when it is another active one than `room`.
  std::string_view gameRoomBesides(const RoomSnapshot& room) const;
  // The audio panel draws here when it exists; nothing while closed.
  void drawAudioPanel(Canvas& c, std::int32_t W, std::int32_t H);
  // The audio page's rows; each returns the y below it.
  std::int32_t drawDeviceFields(Canvas& c, std::int32_t l, std::int32_t r, std::int32_t y, Rect* input_field,
                                Rect* output_field);
  std::int32_t drawThresholdRows(Canvas& c, std::int32_t l, std::int32_t r, std::int32_t y, bool mic,
                                 bool loopback);
  std::int32_t drawTalkKeyRow(Canvas& c, std::int32_t l, std::int32_t r, std::int32_t y);
  void drawMasterVolumeRow(Canvas& c, std::int32_t l, std::int32_t r, std::int32_t y);
  // "Готово" and the microphone test at the card's foot (`yb`).
  void drawAudioPanelButtons(Canvas& c, std::int32_t l, std::int32_t r, std::int32_t yb, bool mic,
                             bool loopback);
  void drawSettingsTabs(Canvas& c, const Rect& card, std::int32_t l, std::int32_t r);
  void drawServerPage(Canvas& c, const Rect& card, std::int32_t W, std::int32_t H);
  void drawGeneralPage(Canvas& c, const Rect& card);
  // One switch of the general page at `y`; returns the y below it.
  std::int32_t drawSwitch(Canvas& c, std::int32_t l, std::int32_t r, std::int32_t y, std::string_view id,
                          std::string_view label, std::string_view hint, bool on, bool enabled);
  bool handleAudioClick(const HitZone& zone);
  void drawDeviceDropdown(Canvas& c, const Rect& rc, std::string_view label, HitKind kind);
  void drawDeviceList(Canvas& c, const Rect& field, std::int32_t H);
  void drawTalkKeyField(Canvas& c, const Rect& rc);
  void drawSensitivityBar(Canvas& c, const Rect& rc, bool muted, bool hot, double level, double threshold);
  void clearHover();

  // Primitives built on the canvas.
  void drawButton(Canvas& c, const Rect& rc, std::string_view text, FontId font, Colour fill,
                  Colour hover_fill, Colour border, Colour text_colour, int radius, bool hovered);
  void drawPrimaryBtn(Canvas& c, const Rect& rc, std::string_view text, FontId font, bool hovered);
  void drawSecondaryBtn(Canvas& c, const Rect& rc, std::string_view text, FontId font, Colour text_colour,
                        bool hovered);
  void drawDarkSlider(Canvas& c, const Rect& rc, int percent, bool muted, bool hot);
  void statusDot(Canvas& c, int cx, int cy, Colour colour, bool glowing);

  RoomsBackend& rooms_;
  voice::Controls& voice_;
  Shell& shell_;
  int dpi_;
  std::string nickname_;
  std::filesystem::path profile_path_;
  SettingsBackend* settings_ = nullptr;
  ServerStatus server_status_;
  std::string server_label_ = std::string(config::kDefaultServerHost);
  // The chat input takes text (the room is connected).
  bool chat_enabled_ = false;
  ViewState state_;
  // Where the edits were last placed, for the focus order and marks.
  EditPlacement placement_;
  // The edit frames drawn in the last paint.
  std::vector<std::pair<EditId, Rect>> edit_frames_;
  // A server check running off the UI thread: -1 until it answers, then 1
  // (the service answered) or 0. A newer check replaces it.
  std::shared_ptr<std::atomic<int>> server_answer_;
  // The room-name field's text as last seen, to tell a paste from typing.
  std::string room_name_seen_;
  // The last game room as the settings keep it, and whether it is kept.
  std::string last_room_;
  bool track_last_room_ = false;

  std::vector<HitZone> zones_;
  std::size_t zone_count_ = 0;
  // Scratch of one paint, kept so that paints stop allocating once grown.
  std::vector<RoomSnapshot> snapshots_;
  RoomSnapshot selected_;
  std::vector<ChatLine> chat_;
  std::vector<ChatBlock> blocks_;
  WrapCache wrap_;
  std::string scratch_;
  std::string broken_;
  std::vector<std::size_t> cuts_;
  Tooltip tooltip_;
};

}  // namespace gui
