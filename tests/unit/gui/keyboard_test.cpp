// The keyboard: where it starts, the order Tab goes through the controls,
// the focus mark, and the keys that press, move and close.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/texts.h"
#include "view_fixture.h"

namespace gui {
namespace {

using testing::ViewTest;

// A stop by what it is: an edit's name, or the zone's kind and id.
std::string Name(const FocusStop& f) {
  switch (f.edit) {
    case EditId::RoomName:
      return "room-name";
    case EditId::Password:
      return "password";
    case EditId::ChatInput:
      return "chat";
    case EditId::Nick:
      return "nick";
    case EditId::Server:
      return "server";
    case EditId::None:
      break;
  }
  return std::to_string(static_cast<int>(f.kind)) + (f.id.empty() ? "" : ":" + f.id);
}
std::string Name(HitKind kind, std::string_view id = {}) {
  FocusStop f;
  f.kind = kind;
  f.id = std::string(id);
  return Name(f);
}

class KeyboardTest : public ViewTest {
 protected:
  std::vector<std::string> Order() {
    std::vector<std::string> names;
    for (const FocusStop& f : view.focusOrder()) names.push_back(Name(f));
    return names;
  }
  // Where the focus is now, by the same names.
  std::string Current() {
    if (shell.focus != EditId::None) {
      FocusStop f;
      f.edit = shell.focus;
      return Name(f);
    }
    return view.state().focusKind == HitKind::none ? "" : Name(view.state().focusKind, view.state().focusID);
  }
  void Tab(bool shift = false) {
    EXPECT_TRUE(view.OnKeyDown(kKeyTab, shell.focus, shift));
    Paint();
  }
};

TEST_F(KeyboardTest, StartsInTheRoomNameAndTabsThroughTheFormInVisualOrder) {
  Load("empty", false);
  view.focusInitial();
  Paint();
  EXPECT_EQ(shell.focus, EditId::RoomName);
  // Sidebar top to bottom, then the form: each field before its button.
  const std::vector<std::string> want = {Name(HitKind::hitAddRoom),
                                         Name(HitKind::hitMic),
                                         Name(HitKind::hitSound),
                                         Name(HitKind::hitAudioSettings),
                                         "room-name",
                                         Name(HitKind::hitGenerateCode),
                                         "password",
                                         Name(HitKind::hitTogglePassword),
                                         Name(HitKind::hitCreateRoom),
                                         Name(HitKind::hitJoinRoom)};
  ASSERT_EQ(Order(), want);

  // Tab walks on from the room name and comes round again; Shift+Tab back.
  std::vector<std::string> visited;
  for (std::size_t i = 0; i < want.size(); ++i) {
    Tab();
    visited.push_back(Current());
  }
  const std::vector<std::string> forward = {want[5], want[6], want[7], want[8], want[9],
                                            want[0], want[1], want[2], want[3], want[4]};
  EXPECT_EQ(visited, forward);
  Tab(true);
  EXPECT_EQ(Current(), want[3]);
  Tab(true);
  Tab(true);
  EXPECT_EQ(Current(), want[1]);
}

TEST_F(KeyboardTest, TheFocusedControlIsMarked) {
  Load("empty", false);
  view.focusInitial();
  Paint();
  // The field with the keyboard: a ring around its frame.
  ASSERT_EQ(canvas.rings.size(), 1u);
  const Rect field_ring = canvas.rings[0].rect;
  EXPECT_TRUE(field_ring.Contains(shell.placement.At(EditId::RoomName).Left,
                                  shell.placement.At(EditId::RoomName).Top));
  Tab();  // "Код"
  ASSERT_EQ(canvas.rings.size(), 1u);
  const HitZone* code = Zone(HitKind::hitGenerateCode);
  ASSERT_NE(code, nullptr);
  const Rect ring = canvas.rings[0].rect;
  EXPECT_TRUE(ring.Left < code->rc.Left && ring.Top < code->rc.Top && ring.Right > code->rc.Right &&
              ring.Bottom > code->rc.Bottom);
  EXPECT_GE(canvas.rings[0].width, 2);
  // The keyboard left the edit for the window itself.
  EXPECT_EQ(shell.focus, EditId::None);
  // A screen change that removes the control drops the mark.
  view.openNickModal();
  Paint();
  EXPECT_EQ(view.state().focusKind, HitKind::none);
}

TEST_F(KeyboardTest, EnterAndSpacePressTheFocusedButton) {
  Load("empty", false);
  view.focusInitial();
  shell.edits[EditId::RoomName] = "tq-squad";
  shell.edits[EditId::Password] = "secret";
  Tab();
  Tab();
  Tab();  // "Показать"
  ASSERT_EQ(view.state().focusKind, HitKind::hitTogglePassword);
  EXPECT_TRUE(view.OnKeyDown(kKeySpace, EditId::None));
  EXPECT_TRUE(view.state().passwordVisible);
  EXPECT_TRUE(view.OnKeyDown(kKeyReturn, EditId::None));
  EXPECT_FALSE(view.state().passwordVisible);
  Paint();
  Tab();  // "Создать комнату"
  ASSERT_EQ(view.state().focusKind, HitKind::hitCreateRoom);
  EXPECT_TRUE(view.OnKeyDown(kKeyReturn, EditId::None));
  EXPECT_EQ(rooms.Calls(), std::vector<std::string>{"create tq-squad"});
  // Space in an edit is typed, not taken.
  EXPECT_FALSE(view.OnKeyDown(kKeySpace, EditId::ChatInput));
}

TEST_F(KeyboardTest, RoomViewColumnsAndSliders) {
  Load("room", true);
  const std::vector<std::string> order = Order();
  const auto at = [&](const std::string& name) {
    return std::find(order.begin(), order.end(), name) - order.begin();
  };
  // The header reads left to right: status line, nickname, connect button;
  // then the chat field and its button; then the players' column.
  EXPECT_LT(at(Name(HitKind::hitAudioSettings)), at(Name(HitKind::hitCopySelfIP)));
  EXPECT_LT(at(Name(HitKind::hitCopySelfIP)), at(Name(HitKind::hitNickname)));
  EXPECT_LT(at(Name(HitKind::hitNickname)), at(Name(HitKind::hitPower)));
  EXPECT_LT(at(Name(HitKind::hitPower)), at("chat"));
  EXPECT_LT(at("chat"), at(Name(HitKind::hitSendChat)));
  const std::string peer = "a1b2c3d4e5f60718";
  EXPECT_LT(at(Name(HitKind::hitSendChat)), at(Name(HitKind::hitCopyPeerIP, peer)));
  EXPECT_LT(at(Name(HitKind::hitCopyPeerIP, peer)), at(Name(HitKind::hitPeerVolume, peer)));
  EXPECT_LT(at(Name(HitKind::hitPeerVolume, peer)), at(Name(HitKind::hitPeerMute, peer)));
  EXPECT_EQ(std::count(order.begin(), order.end(), Name(HitKind::hitRoomRemove, "tq-squad")), 0);

  // A focused slider moves by the arrows.
  view.state().focusKind = HitKind::hitPeerVolume;
  view.state().focusID = peer;
  EXPECT_TRUE(view.OnKeyDown(kKeyLeft, EditId::None));
  int volume = 0;
  bool muted = false;
  voice.PeerVolume(peer, &volume, &muted);
  EXPECT_EQ(volume, 100 - kSliderKeyStep);
  EXPECT_TRUE(view.OnKeyDown(kKeyRight, EditId::None));
  EXPECT_TRUE(view.OnKeyDown(kKeyRight, EditId::None));
  voice.PeerVolume(peer, &volume, &muted);
  EXPECT_EQ(volume, 100);
  // Enter on a slider does nothing else.
  EXPECT_TRUE(view.OnKeyDown(kKeyReturn, EditId::None));
  EXPECT_EQ(rooms.Calls(), std::vector<std::string>{});
}

TEST_F(KeyboardTest, AnOpenOverlayHoldsTheKeysAndEscapeClosesIt) {
  Load("room", false);
  view.focusInitial();
  view.openNickModal();
  Paint();
  EXPECT_EQ(Order(),
            (std::vector<std::string>{"nick", Name(HitKind::hitDialogCancel), Name(HitKind::hitDialogSave)}));
  EXPECT_TRUE(view.OnKeyDown(kKeyEscape, EditId::Nick));
  EXPECT_FALSE(view.state().nickDialogOpen);

  // The panel hides the form's fields: the keyboard leaves them, and comes
  // back to the room name when the panel closes.
  shell.focus = EditId::RoomName;
  view.openAudioPanel();
  Paint();
  EXPECT_EQ(shell.focus, EditId::None);
  const std::vector<std::string> panel = Order();
  ASSERT_FALSE(panel.empty());
  EXPECT_EQ(panel.front(), Name(HitKind::hitSettingsTab, kTabAudio));
  for (const std::string& name : panel) EXPECT_NE(name, "room-name");
  // An open device list keeps the keys to its entries; Escape closes the
  // list first, then the panel.
  view.toggleDeviceList(HitKind::hitInputDevice);
  Paint();
  for (const std::string& name : Order()) EXPECT_EQ(name.rfind(Name(HitKind::hitDeviceItem, ""), 0), 0u);
  EXPECT_TRUE(view.OnKeyDown(kKeyEscape, EditId::None));
  EXPECT_EQ(view.state().deviceListFor, HitKind::none);
  EXPECT_TRUE(view.state().audioPanelOpen);
  EXPECT_TRUE(view.OnKeyDown(kKeyEscape, EditId::None));
  EXPECT_FALSE(view.state().audioPanelOpen);
  EXPECT_EQ(shell.focus, EditId::RoomName);
}

}  // namespace
}  // namespace gui
