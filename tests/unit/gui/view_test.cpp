#include "gui/view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"

#include "gui/profile.h"
#include "gui/texts.h"
#include "recording_canvas.h"
#include "view_fixture.h"
#include "wire/constants.h"

namespace gui {
namespace {

using testing::RecordingCanvas;
using testing::ViewTest;

TEST_F(ViewTest, StartsOnTheFormEvenWithASelectedRoom) {
  // The scene has a selected room, and the form must still come first; the back button later leads
  // to that room.
  Load("room", false);
  EXPECT_EQ(view.state().currentView, Screen::viewRoomForm);
  EXPECT_NE(canvas.Find("Новая комната"), nullptr);
  EXPECT_NE(canvas.Find("← Назад"), nullptr);
  EXPECT_NE(canvas.Find("←"), nullptr);  // the add button turns into a back arrow
  EXPECT_TRUE(shell.placement.Shown(EditId::RoomName));
  EXPECT_FALSE(shell.placement.Shown(EditId::ChatInput));
  Click(HitKind::hitBack);
  EXPECT_EQ(view.state().currentView, Screen::viewRoom);
  EXPECT_TRUE(shell.placement.Shown(EditId::ChatInput));
}

TEST_F(ViewTest, HitTestsTakeTheLastZoneThatContainsThePoint) {
  Load("rooms8", true);
  // Hovering a row shows its "×" on top of the row.
  Hover(HitKind::hitRoomRow, "friday");
  const HitZone* remove = Zone(HitKind::hitRoomRemove, "friday");
  ASSERT_NE(remove, nullptr);
  EXPECT_EQ(view.hitTest(remove->rc.Left + 2, remove->rc.Top + 2)->kind, HitKind::hitRoomRemove);
  EXPECT_EQ(Zone(HitKind::hitRoomRemove, "lan-party"), nullptr);
  const HitZone* row = Zone(HitKind::hitRoomRow, "friday");
  EXPECT_EQ(view.hitTest(row->rc.Left + 2, row->rc.Top + 2)->kind, HitKind::hitRoomRow);
  // Leaving the window removes every highlight.
  view.OnMouseLeave();
  Paint();
  EXPECT_EQ(Zone(HitKind::hitRoomRemove, "friday"), nullptr);
  // Empty space (below the players, above the invite) is no zone.
  EXPECT_EQ(view.hitTest(W - 40, computeLayout(W, H, 96, false).composerTop - 20), nullptr);

  // The dialog's zones cover everything while it is open.
  Click(HitKind::hitNickname);
  ASSERT_TRUE(view.state().nickDialogOpen);
  const Rect card = nickModalRect(W, H, 96);
  EXPECT_EQ(view.hitTest(card.Left + 3, card.Top + 3)->kind, HitKind::hitDialogBody);
  view.OnLButtonDown(card.Left + 3, card.Top + 3);
  EXPECT_TRUE(view.state().nickDialogOpen);
  EXPECT_EQ(view.hitTest(5, 5)->kind, HitKind::hitDialogBackdrop);
  view.OnLButtonDown(5, 5);
  EXPECT_FALSE(view.state().nickDialogOpen);
}

TEST_F(ViewTest, SidebarListsOnlyTheRowsThatFit) {
  Load("rooms8", true);
  int rows = 0;
  for (const auto& z : view.hitZones()) rows += z.kind == HitKind::hitRoomRow;
  EXPECT_EQ(rows, 8);
  H = 460;  // rows of 38 pixels from y 100; the last must end above 388
  Paint();
  rows = 0;
  for (const auto& z : view.hitZones()) rows += z.kind == HitKind::hitRoomRow;
  // Seven rows end at 100 + 7 * 38 = 366; an eighth would end at 404, past the limit of 388.
  EXPECT_EQ(rows, 7);
}

TEST_F(ViewTest, RoomViewShowsHeaderPlayersAndChat) {
  Load("room", true);
  EXPECT_NE(canvas.Find("tq-squad"), nullptr);
  EXPECT_NE(canvas.Find("Онлайн · 10.88.0.1"), nullptr);
  EXPECT_NE(canvas.Find("4/8"), nullptr);
  EXPECT_NE(canvas.Find("Игрок (вы)"), nullptr);
  EXPECT_NE(canvas.Find("18 мс"), nullptr);
  EXPECT_NE(canvas.Find("100%"), nullptr);
  EXPECT_NE(canvas.Find("Вася"), nullptr);
  EXPECT_NE(Zone(HitKind::hitSendChat), nullptr);
  EXPECT_TRUE(shell.chat_enabled);
  EXPECT_EQ(shell.chat_cue, "Написать сообщение…");
  EXPECT_EQ(canvas.clip_depth, 0);
}

TEST_F(ViewTest, CopyingAddressesAndTheirTimers) {
  Load("room", true);
  Click(HitKind::hitCopySelfIP);
  EXPECT_EQ(shell.clipboard, "10.88.0.1");
  EXPECT_EQ(shell.timers[kTimerSelfIPCopied], 1500);
  EXPECT_NE(canvas.Find("Онлайн · Скопировано ✓"), nullptr);
  EXPECT_EQ(canvas.Find("Онлайн · Скопировано ✓")->colour, colGreen);
  view.OnTimer(kTimerSelfIPCopied);
  Paint();
  // `count` is used because reading through the brackets would create the entry being tested for.
  EXPECT_EQ(shell.timers.count(kTimerSelfIPCopied), 0u);
  EXPECT_NE(canvas.Find("Онлайн · 10.88.0.1"), nullptr);

  Click(HitKind::hitCopyPeerIP, "0f1e2d3c4b5a6978");
  EXPECT_EQ(shell.clipboard, "10.88.0.3");
  EXPECT_EQ(shell.timers[kTimerPeerIPCopied], 1500);
  // `Find` compares whole texts, so the header's longer line with the same ending cannot satisfy
  // this check.
  EXPECT_NE(canvas.Find("Скопировано ✓"), nullptr);
  view.OnTimer(kTimerPeerIPCopied);
  Paint();
  EXPECT_EQ(canvas.Find("Скопировано ✓"), nullptr);
}

TEST_F(ViewTest, FormErrorsNeverReachTheManager) {
  Load("empty", false);
  // The spaces around the name are no error, so the check goes on to the three-character password.
  shell.edits[EditId::RoomName] = " tq-squad ";
  shell.edits[EditId::Password] = "abc";
  Click(HitKind::hitCreateRoom);
  EXPECT_EQ(view.state().formError, "Пароль слишком короткий — минимум 4 символа.");
  EXPECT_NE(canvas.Find("Пароль слишком короткий — минимум 4 символа."), nullptr);
  EXPECT_TRUE(rooms.Calls().empty());

  // "Код" fills a fresh room code and clears the error.
  Click(HitKind::hitGenerateCode);
  EXPECT_TRUE(view.state().formError.empty());
  // The generated code takes the place of the typed name.
  EXPECT_EQ(shell.edits[EditId::RoomName].size(), 8u);

  shell.edits[EditId::RoomName] = "tq-squad";
  shell.edits[EditId::Password] = "secret";
  Click(HitKind::hitCreateRoom);
  EXPECT_EQ(rooms.Calls(), std::vector<std::string>{"create tq-squad"});
  EXPECT_EQ(view.state().currentView, Screen::viewRoom);
  // After success the password is wiped from its field, while the room name may stay.
  EXPECT_EQ(shell.edits[EditId::Password], "");
  EXPECT_EQ(shell.edits[EditId::RoomName], "tq-squad");

  // A manager error shows as its reason text.
  view.state().addRoomMode = true;
  view.applyView();
  // From here the fake backend refuses calls, so the form passes its own checks and the failure
  // comes from behind it.
  rooms.SetError(ErrMaxRooms);
  // The password was wiped by the earlier success and must be typed again, or the form check would
  // stop the call.
  shell.edits[EditId::Password] = "secret";
  // The last paint showed the room, so without this one there would be no join button to click.
  Paint();
  Click(HitKind::hitJoinRoom);
  EXPECT_EQ(view.state().formError, "Достигнут лимит открытых комнат (8). Выйдите из одной из комнат.");
}

TEST_F(ViewTest, KeyboardTable) {
  Load("empty", false);
  // Enter in the name field of a named room without a password moves on.
  shell.edits[EditId::RoomName] = "tq-squad";
  EXPECT_TRUE(view.OnKeyDown(kKeyReturn, EditId::RoomName));
  EXPECT_EQ(shell.focus, EditId::Password);
  EXPECT_TRUE(rooms.Calls().empty());
  // With a password typed, Enter joins; it never creates.
  shell.edits[EditId::Password] = "secret";
  EXPECT_TRUE(view.OnKeyDown(kKeyReturn, EditId::RoomName));
  EXPECT_EQ(rooms.Calls(), std::vector<std::string>{"join tq-squad"});
  // Escape leaves the form for the selected room.
  view.state().addRoomMode = true;
  view.applyView();
  EXPECT_TRUE(view.OnKeyDown(kKeyEscape, EditId::None));
  EXPECT_EQ(view.state().currentView, Screen::viewRoom);
  EXPECT_FALSE(view.OnKeyDown(kKeyEscape, EditId::None));
  // Enter in the chat sends; other keys pass through.
  shell.edits[EditId::ChatInput] = "  привет  ";
  EXPECT_TRUE(view.OnKeyDown(kKeyReturn, EditId::ChatInput));
  EXPECT_EQ(rooms.Calls().back(), "chat привет");
  EXPECT_EQ(shell.edits[EditId::ChatInput], "");
  EXPECT_FALSE(view.OnKeyDown('A', EditId::ChatInput));
  EXPECT_FALSE(view.OnKeyDown(kKeyReturn, EditId::None));
  // The dialog: Escape closes it, Enter saves it.
  view.openNickModal();
  EXPECT_EQ(shell.focus, EditId::Nick);
  EXPECT_TRUE(view.OnKeyDown(kKeyEscape, EditId::Nick));
  EXPECT_FALSE(view.state().nickDialogOpen);
  view.openNickModal();
  shell.edits[EditId::Nick] = "Лена";
  EXPECT_TRUE(view.OnKeyDown(kKeyReturn, EditId::Nick));
  EXPECT_EQ(view.nickname(), "Лена");
  EXPECT_EQ(rooms.LastNickname(), "Лена");
}

TEST_F(ViewTest, EscapeInTheFormWithoutSelectionDoesNothing) {
  Load("empty", false);
  // Unlike in the test above, no room is selected, so there is no screen to return to and the key
  // is not used up.
  EXPECT_FALSE(view.OnKeyDown(kKeyEscape, EditId::RoomName));
  EXPECT_EQ(view.state().currentView, Screen::viewRoomForm);
}

TEST_F(ViewTest, SendFailureBecomesABannerNotice) {
  Load("room", true);
  rooms.SetError(client::ErrVivuroNotConnected);
  shell.edits[EditId::ChatInput] = "hi";
  view.onSendChat();
  Paint();
  EXPECT_EQ(view.state().roomNotice,
            "Не удалось отправить сообщение: Нет связи с игроками. Дождитесь подключения и отправьте снова.");
  EXPECT_NE(canvas.Find(view.state().roomNotice), nullptr);
  EXPECT_EQ(shell.edits[EditId::ChatInput], "hi");
  EXPECT_TRUE(shell.placement.Shown(EditId::ChatInput));
  EXPECT_GT(shell.placement.At(EditId::ChatInput).Top, 0);
}

TEST_F(ViewTest, SelectingRoomsConnectsOnlyInactiveOnes) {
  Load("rooms8", true);
  Click(HitKind::hitRoomRow, "lan-party");  // active
  EXPECT_EQ(rooms.Calls().back(), "select lan-party");
  Click(HitKind::hitRoomRow, "12345678");  // inactive: connects
  // Clicking an inactive room connects it and also selects it, but the chat stays closed and its
  // hint says why.
  EXPECT_EQ(rooms.Calls().back(), "connect 12345678");
  EXPECT_EQ(rooms.SelectedID(), "12345678");
  EXPECT_FALSE(shell.chat_enabled);
  EXPECT_EQ(shell.chat_cue, "Чат доступен после подключения…");
}

TEST_F(ViewTest, RemoveAndDeleteAskFirst) {
  Load("rooms8", true);
  shell.confirm_answer = false;
  view.onDeleteRoomPrompt("friday");  // not ours: the remove question
  EXPECT_EQ(shell.confirmed_text, "Убрать комнату «friday» из списка?");
  EXPECT_EQ(rooms.Calls().size(), 0u);
  shell.confirm_answer = true;
  view.onDeleteRoomPrompt("tq-squad");
  EXPECT_EQ(shell.confirmed_text, "Удалить комнату «tq-squad»?\nВсе участники будут отключены.");
  EXPECT_EQ(rooms.Calls().back(), "remove tq-squad");

  // The context menu offers deleting to the creator only.
  shell.menu_answer = 0;
  Paint();
  view.OnRButtonUp(Zone(HitKind::hitRoomRow, "friday")->rc.Left + 1,
                   Zone(HitKind::hitRoomRow, "friday")->rc.Top + 1);
  ASSERT_EQ(shell.menu.size(), 6u);
  EXPECT_EQ(shell.menu[0].text, "Подключиться");
  for (const MenuItem& item : shell.menu) EXPECT_NE(item.text, "Удалить комнату для всех");
  shell.menu_answer = 2;
  view.OnRButtonUp(Zone(HitKind::hitRoomRow, "lan-party")->rc.Left + 1,
                   Zone(HitKind::hitRoomRow, "lan-party")->rc.Top + 1);
  EXPECT_EQ(shell.menu[0].text, "Отключиться");
  EXPECT_EQ(shell.clipboard, "lan-party");
}

TEST_F(ViewTest, WheelScrollsByScaledSteps) {
  Load("room", true);
  view.OnMouseWheel(120);
  EXPECT_EQ(view.state().chatScroll, 60);
  view.OnMouseWheel(-480);
  // 60 - 240 would be -180; scrolling stops at 0.
  EXPECT_EQ(view.state().chatScroll, 0);
  // A second view at 144 DPI shares the fakes; 60 * 144 / 96 gives the step of 90.
  View big(rooms, voice, shell, 144);
  big.state().addRoomMode = false;
  big.applyView();
  big.OnMouseWheel(120);
  EXPECT_EQ(big.state().chatScroll, 90);
  // A short chat cuts any scroll back on the next paint.
  big.OnMouseWheel(1200);
  // The scroll stands at 90 + 600 = 690 by now, since its upper end is known only after the lines
  // are measured. The canvas needs the view's DPI so that its text sizes fit, and 1410 by 930 is
  // the normal size times 1.5.
  RecordingCanvas c144(144);
  big.Paint(c144, 1410, 930);
  EXPECT_EQ(big.state().chatScroll, 0);
}

TEST_F(ViewTest, PeerVolumeDragAndMute) {
  Load("room", true);
  const HitZone* slider = Zone(HitKind::hitPeerVolume, "a1b2c3d4e5f60718");
  ASSERT_NE(slider, nullptr);
  // Copied, because the rectangle is needed again after the moves.
  const Rect rc = slider->rc;
  // The track is inset by 7 pixels at each end, so this point is its middle.
  view.OnLButtonDown(rc.Left + 7 + (rc.Width() - 14) / 2, rc.Top + 2);
  EXPECT_TRUE(shell.captured);
  view.OnMouseMove(-3000, 5000);  // far outside: still dragging, 0
  // -1 is no valid volume, so a call that wrote nothing would fail the check below.
  int volume = -1;
  bool muted = true;
  voice.PeerVolume("a1b2c3d4e5f60718", &volume, &muted);
  EXPECT_EQ(volume, 0);
  // Past the right end the value stops at 100, and the height of the pointer does not matter
  // during a drag.
  view.OnMouseMove(rc.Right + 500, 0);
  voice.PeerVolume("a1b2c3d4e5f60718", &volume, &muted);
  EXPECT_EQ(volume, 100);
  view.OnLButtonUp();
  EXPECT_FALSE(shell.captured);
  Paint();
  Click(HitKind::hitPeerMute, "a1b2c3d4e5f60718");
  voice.PeerVolume("a1b2c3d4e5f60718", &volume, &muted);
  EXPECT_TRUE(muted);
  // The muted label is drawn for the player in place of a volume.
  EXPECT_NE(canvas.Find("выкл."), nullptr);
}

TEST_F(ViewTest, ChatHeightsAreMeasuredOncePerWidthAndDPI) {
  Load("load", true);
  // The first paint measures 500 chat lines once each, and the counter goes on from here.
  EXPECT_EQ(canvas.wrap_measures, 500);
  Paint();
  EXPECT_EQ(canvas.wrap_measures, 500);  // nothing measured again
  rooms.AddChat("load-room-0", "Вася", "ещё одно", false);
  Paint();
  EXPECT_EQ(canvas.wrap_measures, 501);  // only the new line
  W += 10;
  Paint();
  // 501 + 500 = 1001: the added line did not raise the number of lines to 501, which would have
  // given 1002.
  EXPECT_EQ(canvas.wrap_measures, 1001);  // another width: all of them
  // A new DPI changes the text sizes, so heights kept from before may not be reused; the new
  // canvas starts counting at 0.
  view.SetDPI(144);
  RecordingCanvas c144(144);
  view.Paint(c144, W, H);
  EXPECT_EQ(c144.wrap_measures, 500);
  // 32 players do not fit: the list stops above the bottom edge.
  int rows = 0;
  for (const auto& z : view.hitZones()) rows += z.kind == HitKind::hitPeerVolume;
  EXPECT_GT(rows, 0);
  EXPECT_LT(rows, 32);
}

TEST_F(ViewTest, SystemLinesAreMeasuredWithTheirTime) {
  Load("unreachable", true);
  // The height of a system line comes from the text as drawn, with its time.
  const std::string drawn =
      serverUnreachableText(kSceneServer) + "  ·  " + ClockText(std::chrono::system_clock::now());
  EXPECT_NE(std::find(canvas.measured.begin(), canvas.measured.end(), drawn), canvas.measured.end());
  EXPECT_NE(canvas.Find(drawn), nullptr);
}

TEST_F(ViewTest, UnreachableServerShowsTheBanner) {
  settings.SetStored(std::string(kSceneServer));  // the banner names the server in use
  Load("unreachable", true);
  const auto* banner = canvas.Find(serverUnreachableText(kSceneServer));
  ASSERT_NE(banner, nullptr);
  EXPECT_EQ(banner->colour, colRed);
  EXPECT_NE(canvas.Find("Ошибка"), nullptr);
  EXPECT_NE(canvas.Find("Подключиться"), nullptr);
  EXPECT_NE(canvas.Find("Вы не подключены"), nullptr);
}

TEST_F(ViewTest, NicknameDialogSavesTheProfile) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("gui-view-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::remove_all(dir);
  // Set before the dialog is used, because saving writes to this path; the other tests leave it
  // unset.
  view.SetProfilePath(defaultProfilePath(dir));
  Load("room", true);
  Click(HitKind::hitNickname);
  // The dialog has been painted once so far, and the paint before it drew no overlay.
  EXPECT_EQ(canvas.overlays, 1);
  EXPECT_NE(canvas.Find("Профиль игрока"), nullptr);
  EXPECT_TRUE(shell.placement.Shown(EditId::Nick));
  EXPECT_FALSE(shell.placement.Shown(EditId::ChatInput));
  shell.edits[EditId::Nick] = "  Очень-длинный-никнейм-для-чата ";
  Click(HitKind::hitDialogSave);
  EXPECT_FALSE(view.state().nickDialogOpen);
  // After trimming, the name is cut at 24 characters, not bytes, which leaves the two letters "дл"
  // of the fifth word; view, file and player list must agree on it.
  EXPECT_EQ(view.nickname(), "Очень-длинный-никнейм-дл");
  EXPECT_EQ(loadProfileNickname(defaultProfilePath(dir)), "Очень-длинный-никнейм-дл");
  EXPECT_NE(canvas.Find("Очень-длинный-никнейм-дл (вы)"), nullptr);
  // Saving an empty field clears the nickname.
  view.openNickModal();
  shell.edits[EditId::Nick] = "";
  view.saveNickModal();
  Paint();
  // With no name stored, the player list falls back to the default one.
  EXPECT_NE(canvas.Find("Игрок (вы)"), nullptr);
  std::filesystem::remove_all(dir);
}

// At 144 dpi a long nickname takes the header's room first: its pill
// shrinks and cuts the name, and the room name and the status line stay
// whole.
TEST_F(ViewTest, TheNicknameGivesWayInTheHeader) {
  W = 1410;
  H = 930;
  view.SetDPI(144);
  view.SetNickname("Константин-Длинноимённый");
  RecordingCanvas c144(144);
  RoomSnapshot room;
  room.ID = room.DisplayName = "Generals_ZH_clan_wars_night";
  room.Phase = rooms::RoomPhase::kWaiting;
  room.CIDR = "10.88.0.3/24";
  rooms.AddRoom(room);
  rooms.SelectRoom(room.ID);
  view.SetSettings(&settings);
  view.state().addRoomMode = false;
  view.layoutNativeControls(W, H);
  view.applyView();
  view.Paint(c144, W, H);
  // In the header, not in the sidebar's list.
  const auto in_header = [&](std::string_view text) -> const RecordingCanvas::DrawnText* {
    for (const auto& t : c144.texts) {
      if (t.text == text && t.rect.Left > Scale(220, 144) && t.rect.Top < Scale(52, 144)) return &t;
    }
    return nullptr;
  };
  const auto whole = [&](std::string_view text, FontId font) {
    const auto* t = in_header(text);
    ASSERT_NE(t, nullptr) << text;
    EXPECT_GE(t->rect.Width(), c144.MeasureWidth(text, font)) << text;
  };
  whole(room.DisplayName, FontId::RoomTitle);
  whole("Ожидание игроков · 10.88.0.3", FontId::Small);
  const auto* nick = in_header("Константин-Длинноимённый");
  ASSERT_NE(nick, nullptr);
  EXPECT_LT(nick->rect.Width(), c144.MeasureWidth(nick->text, FontId::Small));  // cut with an ellipsis
  const HitZone* pill = Zone(HitKind::hitNickname);
  ASSERT_NE(pill, nullptr);
  EXPECT_GE(pill->rc.Width(), Scale(60, 144));  // still there to click
}

// Words wider than the chat column are broken into pieces that fit; the
// text itself is unchanged (a copy gives it whole).
TEST_F(ViewTest, LongWordsAreBrokenAtTheColumnEdge) {
  Load("words", true);
  const Layout l = computeLayout(W, H, 96, false);
  const int column = (l.centerRight - Scale(24, 96)) - (l.centerLeft + Scale(24, 96));
  for (std::string_view prefix : {"Карта:", "Папка с записями:"}) {
    const auto* drawn = FindPrefix(prefix);
    ASSERT_NE(drawn, nullptr) << prefix;
    EXPECT_NE(drawn->text.find('\n'), std::string::npos) << drawn->text;
    for (const std::string& piece : base::Split(drawn->text, '\n')) {
      for (const std::string& word : base::Split(piece, ' ')) {
        EXPECT_LE(canvas.MeasureWidth(word, FontId::Body), column) << word;
      }
    }
    // Only line breaks came in (one in place of the space before the word).
    const auto squeeze = [](std::string t) {
      std::erase_if(t, [](char ch) { return ch == '\n' || ch == ' '; });
      return t;
    };
    std::vector<ChatLine> chat;
    rooms.ChatEntries("tq-squad", &chat);
    EXPECT_TRUE(std::any_of(chat.begin(), chat.end(),
                            [&](const ChatLine& c) { return squeeze(c.Text) == squeeze(drawn->text); }));
  }
  // A line that fits is drawn as it is.
  EXPECT_NE(canvas.Find("Да, запускаю сервер, заходите через минуту."), nullptr);
}

TEST_F(ViewTest, AChatLinesMenuCopiesIt) {
  Load("words", true);
  std::vector<ChatLine> chat;
  rooms.ChatEntries("tq-squad", &chat);
  const ChatLine& link = chat[chat.size() - 2];
  const HitZone* zone = Zone(HitKind::hitChatLine, std::to_string(link.Seq));
  ASSERT_NE(zone, nullptr);
  const Rect rc = zone->rc;
  // Under the mouse it is no control: no hover, no hand.
  view.OnMouseMove(rc.Left + 2, rc.Top + 2);
  EXPECT_FALSE(view.hoverOnZone());
  const auto open_menu = [&] {
    view.OnRButtonUp(rc.Left + 2, rc.Top + 2);
    Paint();
    ASSERT_NE(canvas.Find("Копировать"), nullptr);
  };
  open_menu();
  EXPECT_EQ(shell.popups, 0);  // drawn by the view, never a system menu
  Click(HitKind::hitChatMenuCopy, std::to_string(link.Seq));
  EXPECT_EQ(shell.clipboard, link.Text);
  EXPECT_EQ(canvas.Find("Копировать"), nullptr);

  // A click beside it, Escape or the wheel close it and copy nothing.
  shell.clipboard.clear();
  open_menu();
  const HitZone* composer = Zone(HitKind::hitSendChat);
  ASSERT_NE(composer, nullptr);
  const Rect send = composer->rc;
  view.OnLButtonDown(send.Left + 1, send.Top + 1);
  Paint();
  EXPECT_EQ(canvas.Find("Копировать"), nullptr);
  EXPECT_EQ(rooms.Calls(), std::vector<std::string>{});  // the click only closed the menu
  open_menu();
  EXPECT_TRUE(view.OnKeyDown(kKeyEscape, EditId::None));
  Paint();
  EXPECT_EQ(canvas.Find("Копировать"), nullptr);
  open_menu();
  view.OnMouseWheel(120);
  Paint();
  EXPECT_EQ(canvas.Find("Копировать"), nullptr);
  EXPECT_EQ(shell.clipboard, "");

  // The keyboard reaches the entry while the menu is open.
  open_menu();
  view.moveFocus(1, EditId::None);
  EXPECT_EQ(view.state().focusKind, HitKind::hitChatMenuCopy);
  EXPECT_TRUE(view.OnKeyDown(kKeyReturn, EditId::None));
  EXPECT_EQ(shell.clipboard, link.Text);
}

TEST_F(ViewTest, TheFirstHideToTheTraySaysSoOnce) {
  Load("room", true);
  view.openNickModal();
  view.onHiddenToTray();
  EXPECT_FALSE(view.state().nickDialogOpen);
  ASSERT_EQ(shell.notices.size(), 1u);
  EXPECT_EQ(shell.notices[0], std::string(kTextTrayNoticeTitle) + "|" + std::string(kTextTrayNotice));
  EXPECT_TRUE(settings.TrayNoticeShown());
  view.onHiddenToTray();
  EXPECT_EQ(shell.notices.size(), 1u);
}

// Lines kept from before a restart are drawn dimmed, with their day when
// it is not today; the room's menu clears them after asking.
TEST_F(ViewTest, HistoryIsDimmedAndClearedFromTheRoomsMenu) {
  Load("history", true);
  const auto* old_line = canvas.Find("gg, завтра реванш");
  const auto* new_line = canvas.Find("Привет! Реванш?");
  ASSERT_NE(old_line, nullptr);
  ASSERT_NE(new_line, nullptr);
  EXPECT_EQ(old_line->colour, colTextMuted);
  EXPECT_EQ(new_line->colour, colChatText);
  ChatLine yesterday;
  yesterday.History = true;
  yesterday.Timestamp = std::chrono::system_clock::now() - std::chrono::hours(24);
  const std::string day = chatTimeText(yesterday, std::chrono::system_clock::now());
  ASSERT_EQ(day.size(), std::string("DD.MM HH:MM").size()) << day;
  const auto* old_time = FindPrefix(day.substr(0, 6));
  ASSERT_NE(old_time, nullptr);
  EXPECT_EQ(old_time->colour, colHistoryFaint);
  const auto* old_system = FindPrefix("Вы вышли из комнаты  ·  ");
  ASSERT_NE(old_system, nullptr);
  EXPECT_EQ(old_system->colour, colHistoryFaint);
  // Today's lines keep the clock alone, history or not.
  yesterday.Timestamp = std::chrono::system_clock::now();
  EXPECT_EQ(chatTimeText(yesterday, yesterday.Timestamp), ClockText(yesterday.Timestamp));

  const Rect row = Zone(HitKind::hitRoomRow, "tq-squad")->rc;
  shell.menu_answer = 6;
  shell.confirm_answer = false;
  view.OnRButtonUp(row.Left + 1, row.Top + 1);
  EXPECT_EQ(shell.menu[4].text, kTextMenuClearHistory);
  EXPECT_EQ(shell.confirmed_text, base::Format(kFormatClearHistory, "tq-squad"));
  Paint();
  EXPECT_NE(canvas.Find("gg, завтра реванш"), nullptr);

  shell.confirm_answer = true;
  view.OnRButtonUp(row.Left + 1, row.Top + 1);
  EXPECT_EQ(rooms.Calls().back(), "clear-history tq-squad");
  Paint();
  EXPECT_EQ(canvas.Find("gg, завтра реванш"), nullptr);
  EXPECT_NE(canvas.Find("Сообщений пока нет."), nullptr);
}

// Who is who: a named player shows its nickname with its address beneath,
// one of an earlier release its address with its player number; the mouse
// over either shows the route in words, and the tooltip lies over
// everything else.
TEST_F(ViewTest, PlayersShowTheirNamesAndTheRouteOnHover) {
  Load("room", true);
  // In the players column (the chat names Вася too).
  const std::int32_t column = computeLayout(W, H, 96, false).playersLeft;
  const RecordingCanvas::DrawnText* vasya = nullptr;
  for (const auto& t : canvas.texts) {
    if (t.text == "Вася" && t.rect.Left >= column) vasya = &t;
  }
  ASSERT_NE(vasya, nullptr);
  const auto* vasya_ip = canvas.Find("10.88.0.2");
  ASSERT_NE(vasya_ip, nullptr);
  EXPECT_GT(vasya_ip->rect.Top, vasya->rect.Top);
  EXPECT_EQ(vasya_ip->colour, colTextMuted);
  ASSERT_NE(canvas.Find("10.88.0.4"), nullptr);
  EXPECT_NE(canvas.Find("Игрок 4"), nullptr);
  EXPECT_EQ(canvas.Find("Нажмите, чтобы скопировать адрес"), nullptr);

  const std::size_t before = canvas.texts.size();
  Hover(HitKind::hitCopyPeerIP, "a1b2c3d4e5f60718");
  ASSERT_GE(canvas.texts.size(), 3u);
  const auto& texts = canvas.texts;
  EXPECT_EQ(texts.size(), before + 3);
  // The last texts of the paint, after the players and the chat.
  EXPECT_EQ(texts[texts.size() - 3].text, "Вася");
  EXPECT_EQ(texts[texts.size() - 2].text, "10.88.0.2 · напрямую · 18 мс");
  EXPECT_EQ(texts[texts.size() - 1].text, "Нажмите, чтобы скопировать адрес");
  const Rect zone = Zone(HitKind::hitCopyPeerIP, "a1b2c3d4e5f60718")->rc;
  EXPECT_GE(texts.back().rect.Top, zone.Bottom);
  EXPECT_LE(texts.back().rect.Right, W);

  Hover(HitKind::hitCopyPeerIP, "77aa88bb99cc00dd");
  EXPECT_EQ(canvas.texts[canvas.texts.size() - 2].text, "10.88.0.4 · через сервер · 71 мс");
  view.OnMouseLeave();
  Paint();
  EXPECT_EQ(canvas.Find("Нажмите, чтобы скопировать адрес"), nullptr);
}

// What is off for voice shows under the user's own name in the room view,
// its next step on hover, and a click there opens the audio settings.
TEST_F(ViewTest, TheRoomViewSaysWhatIsOffForVoice) {
  Load("room", true);
  EXPECT_EQ(Zone(HitKind::hitSelfVoice), nullptr) << "nothing to say while voice works";

  voice.SetSessionState(voice::StateUnavailable);
  Paint();
  const auto* note = canvas.Find("Голос недоступен");
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->colour, colAmber);
  Hover(HitKind::hitSelfVoice);
  EXPECT_NE(canvas.texts.back().text.find("Не найдено звуковое устройство"), std::string::npos);
  Click(HitKind::hitSelfVoice);
  EXPECT_TRUE(view.state().audioPanelOpen);
  view.closeAudioPanel();

  voice.SetSessionState(voice::StateActive);
  voice.SetMuted(true);
  Paint();
  ASSERT_NE(canvas.Find("Микрофон выключен"), nullptr);
  EXPECT_EQ(canvas.Find("Микрофон выключен")->colour, colRed);
}

// A problem's sentence with its next step is longer than one line: the
// banner grows to hold it and the chat starts below it.
TEST_F(ViewTest, TheBannerGrowsToHoldItsSentence) {
  Load("problem", true);
  const std::string sentence(rooms::ProblemSentence(rooms::ErrorClass::kUnknown));
  const RecordingCanvas::DrawnText* banner = nullptr;
  for (const auto& t : canvas.texts) {
    if (t.text == sentence && t.colour == colRed) banner = &t;
  }
  ASSERT_NE(banner, nullptr);
  EXPECT_GE(banner->rect.Height(), 2 * 16) << "two lines or more";
  const Layout one_line = computeLayout(W, H, 96, true);
  EXPECT_GT(banner->rect.Bottom, one_line.banner.Bottom);
  // The chat's own copy of the sentence is drawn below the banner.
  const RecordingCanvas::DrawnText* line = nullptr;
  for (const auto& t : canvas.texts) {
    if (t.text.starts_with(sentence + "  ·  ")) line = &t;
  }
  ASSERT_NE(line, nullptr);
  EXPECT_GT(line->rect.Top, banner->rect.Bottom);
}

}  // namespace
}  // namespace gui
