// The view model of the desktop window and everything it does without a
// window: which screen shows, overlays, hover and drag, the texts of errors
// and notices, the hit zones recorded while painting, the screens
// themselves (drawn through a Canvas), the mouse and keyboard handling and
// the room actions. The platform shell owns the real window and passes
// what happens to it in; what the view needs of the platform goes through
// Shell.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
  hitMicTest,
  hitMasterVolume,
  // An open device list over the panel: its body and its entries (idx).
  hitDeviceList,
  hitDeviceItem,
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
inline constexpr int kCopiedMs = 1500;
inline constexpr int kVoiceMeterMs = 40;

// Virtual keys of the keyboard table.
inline constexpr int kKeyTab = 9;
inline constexpr int kKeyReturn = 13;
inline constexpr int kKeyEscape = 27;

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
  virtual void Focus(EditId id) = 0;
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
};

// The view state; public so the shell and tests can read it.
struct ViewState {
  bool addRoomMode = true;
  Screen currentView = Screen::viewRoomForm;
  bool nickDialogOpen = false;
  bool audioPanelOpen = false;
  std::string formError;
  std::string roomNotice;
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
  bool OnKeyDown(int key, EditId focus);
  void OnTimer(int id);
  // Hiding to the tray closes both overlays.
  void CloseOverlays();

  // The audio panel (audio_panel.cpp).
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
  // Leaves the room off the UI thread (the tray menu's disconnect too).
  void leaveInBackground(const std::string& id);
  void showRoomContextMenu(const std::string& id, std::int32_t x, std::int32_t y);
  void openNickModal();
  void closeNickModal();
  void saveNickModal();
  void handleClick(const HitZone& zone);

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
    };
    std::vector<Entry> heights;  // by Seq, ascending
    std::vector<Entry> next;
  };

  bool addHit(const Rect& rc, HitKind kind, std::string_view id = {}, int idx = 0);
  bool bannerShown(const RoomSnapshot* selected) const;
  void submitRoomForm(bool create);
  void applySlider(std::int32_t x);
  // A system line as drawn, its time appended, into scratch_.
  void systemLineText(const ChatLine& line);

  void drawLeftSidebar(Canvas& c, const Layout& l, std::int32_t H);
  void drawLoginView(Canvas& c, const Layout& l);
  void drawRoomView(Canvas& c, const Layout& l, std::int32_t W, std::int32_t H, const RoomSnapshot& room);
  void drawTopHeader(Canvas& c, const Layout& l, const RoomSnapshot& room);
  void drawBanner(Canvas& c, const Layout& l, const RoomSnapshot& room);
  void drawChatArea(Canvas& c, const Layout& l, const RoomSnapshot& room);
  void drawPlayersPanel(Canvas& c, const Layout& l, std::int32_t W, std::int32_t H, const RoomSnapshot& room);
  void drawNickModal(Canvas& c, std::int32_t W, std::int32_t H);
  // The audio panel draws here when it exists; nothing while closed.
  void drawAudioPanel(Canvas& c, std::int32_t W, std::int32_t H);
  bool handleAudioClick(const HitZone& zone);
  void drawDeviceDropdown(Canvas& c, const Rect& rc, std::string_view label, HitKind kind);
  void drawDeviceList(Canvas& c, const Rect& field, std::int32_t H);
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
  ViewState state_;

  std::vector<HitZone> zones_;
  std::size_t zone_count_ = 0;
  // Scratch of one paint, kept so that paints stop allocating once grown.
  std::vector<RoomSnapshot> snapshots_;
  RoomSnapshot selected_;
  std::vector<ChatLine> chat_;
  std::vector<ChatBlock> blocks_;
  WrapCache wrap_;
  std::string scratch_;
};

}  // namespace gui
