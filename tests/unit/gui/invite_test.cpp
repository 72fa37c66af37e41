// The invite line: what it looks like, that any name and password come back
// exactly, where it is found in a pasted text, and what is not an invite.
#include "gui/invite.h"

#include <gtest/gtest.h>

#include <string>

#include "base/format.h"
#include "gui/texts.h"
#include "view_fixture.h"

namespace gui {
namespace {

using testing::ViewTest;

TEST(InviteTest, ReadsAsAShortLink) {
  EXPECT_EQ(EncodeInvite("tq-squad", "correct horse"), "qiv-roveru:tq-squad?p=correct%20horse");
  // A room code without a password: the code alone.
  EXPECT_EQ(EncodeInvite("12345678", ""), "qiv-roveru:12345678");
  EXPECT_EQ(EncodeInvite("Generals_ZH", "a/b?c=d&e"), "qiv-roveru:Generals_ZH?p=a%2Fb%3Fc%3Dd%26e");
}

TEST(InviteTest, AnyNameAndPasswordComeBackExactly) {
  const Invite cases[] = {
      {"tq-squad", "correct horse battery"},
      {"12345678", ""},
      {"12345678", "пароль"},
      {"комната друзей", "пароль с пробелами"},
      {"a/b\\c", "../../etc/passwd"},
      {"x", "%41%zz%"},              // escapes in the text itself
      {"q", "p=1&p=2?x"},            // the link's own separators
      {"эмодзи", "🎮🎮 ключ 🔑"},       // four-byte characters
      {"tab", "  spaces around  "},  // kept as typed
      {"quotes", "\"'<>«»"},
      {std::string(48, 'n'), std::string(64, 'p')},
  };
  for (const Invite& c : cases) {
    const std::string line = EncodeInvite(c.room, c.password);
    // Nothing a chat ends a link at or rewrites.
    EXPECT_EQ(line.find_first_of(" \t\"'<>()[]{}|\\^`"), std::string::npos) << line;
    auto back = FindInvite(line);
    ASSERT_TRUE(back) << line;
    EXPECT_EQ(*back, c) << line;
  }
  // The longest room: a 48-byte name and 64 four-byte characters of
  // password fit the bound.
  std::string widest;
  for (int i = 0; i < 64; ++i) widest += "🔑";
  const std::string line = EncodeInvite(std::string(48, 'n'), widest);
  EXPECT_LE(line.size(), kMaxInviteBytes);
  EXPECT_TRUE(FindInvite(line));
}

TEST(InviteTest, FoundInWhatAChatMadeOfIt) {
  struct Case {
    std::string text;
    Invite want;
  };
  const Case cases[] = {
      {"  qiv-roveru:tq-squad?p=abc%20d  ", {"tq-squad", "abc d"}},
      {"Заходи: qiv-roveru:tq-squad?p=abcd.", {"tq-squad", "abcd"}},
      {"«qiv-roveru:tq-squad?p=abcd»", {"tq-squad", "abcd"}},
      {"(QIV-ROVERU:tq-squad?p=abcd)", {"tq-squad", "abcd"}},
      {"qiv-roveru:12345678\r\n", {"12345678", ""}},
      // A later version's keys (encoded the same way) are skipped.
      {"qiv-roveru:tq?s=play%2Eexample%2Eorg&p=abcd", {"tq", "abcd"}},
      {"qiv-roveru:tq?p=abcd&&", {"tq", "abcd"}},
  };
  for (const Case& c : cases) {
    auto got = FindInvite(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(InviteTest, WhatIsNotAnInvite) {
  const std::string over_long = "qiv-roveru:" + std::string(kMaxInviteBytes, 'a');
  const std::string cases[] = {
      "",
      "tq-squad",
      "12345678",
      "qiv-roveru:",           // only the prefix
      "qiv-roveru:?p=abcd",    // no room
      "qiv-roveru: tq-squad",  // nothing right after the prefix
      "myqiv-roveru:tq",       // inside a word
      over_long,
      "qiv-roveru:tq?p=%4",        // an escape cut short
      "qiv-roveru:tq?p=%G1",       // not hex
      "qiv-roveru:%FF%FE?p=abcd",  // not UTF-8
      "qiv-roveru:tq?p=a%00b",     // a NUL inside
      "qiv-roveru:tq?p=a%0Ab",     // a line break inside
      "qiv-roveru:tq?p=%C2%85",    // a C1 control
      "qiv-roveru:tq?p=a&p=b",     // the password twice
      "qiv-roveru:tq?p",           // a key without a value
      "qiv-roveru:tq?p=a=b",       // a value with a bare "="
  };
  for (const std::string& c : cases) EXPECT_FALSE(FindInvite(c)) << c;
}

TEST(InviteTest, Utf16LengthCountsWhatAnEditCounts) {
  EXPECT_EQ(Utf16Length(""), 0u);
  EXPECT_EQ(Utf16Length("abc"), 3u);
  EXPECT_EQ(Utf16Length("ключ"), 4u);
  EXPECT_EQ(Utf16Length("🔑a"), 3u);
}

// The room view's button and the room's menu copy the invite; the password
// is on the clipboard only, never drawn.
TEST_F(ViewTest, InviteIsCopiedAndItsPasswordNeverDrawn) {
  Load("room", true);
  ASSERT_NE(canvas.Find(kTextInvite), nullptr);
  Click(HitKind::hitInvite);
  EXPECT_EQ(shell.clipboard, "qiv-roveru:tq-squad?p=tq-squad-2024");
  EXPECT_EQ(shell.timers.at(kTimerInviteCopied), kCopiedMs);
  const auto* copied = canvas.Find(kTextCopied);
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(copied->colour, colGreen);
  for (const auto& t : canvas.texts) {
    EXPECT_EQ(t.text.find("tq-squad-2024"), std::string::npos) << t.text;
    EXPECT_EQ(t.text.find("qiv-roveru:"), std::string::npos) << t.text;
  }
  view.OnTimer(kTimerInviteCopied);
  Paint();
  EXPECT_NE(canvas.Find(kTextInvite), nullptr);

  // From the sidebar's menu, for a room code without a password too.
  rooms.AddRoom([] {
    RoomSnapshot r;
    r.ID = r.DisplayName = "12345678";
    return r;
  }());
  rooms.SetPassword("12345678", "");
  Paint();
  shell.menu_answer = 5;
  const Rect row = Zone(HitKind::hitRoomRow, "12345678")->rc;
  view.OnRButtonUp(row.Left + 1, row.Top + 1);
  EXPECT_EQ(shell.menu[2].text, kTextMenuInvite);
  EXPECT_EQ(shell.clipboard, "qiv-roveru:12345678");
}

TEST_F(ViewTest, InviteWithoutItsPasswordSaysSoAndCopiesNothing) {
  Load("room", true);
  for (const bool readable : {false, true}) {
    // Unreadable here, or saved without one (a named room needs one).
    rooms.SetPassword("tq-squad", readable ? "" : "tq-squad-2024", readable);
    shell.clipboard.clear();
    view.state().roomNotice.clear();
    Click(HitKind::hitInvite);
    EXPECT_EQ(shell.clipboard, "") << readable;
    EXPECT_EQ(view.state().roomNotice, kTextInviteNoPassword) << readable;
    EXPECT_FALSE(view.state().inviteCopied);
  }
}

// A paste into the room-name field: an invite fills both fields, anything
// else stays as the name; typing never turns into an invite.
TEST_F(ViewTest, PastedInviteFillsBothFields) {
  Load("empty", false);
  struct Case {
    const char* before;  // the field before the change
    std::string after;   // after it
    std::string name;    // the fields then
    std::string password;
    bool hint;
  };
  const std::string invite = "Заходи: qiv-roveru:tq-squad?p=correct%20horse";
  const Case cases[] = {
      {"", invite, "tq-squad", "correct horse", true},
      {"old-name", invite, "tq-squad", "correct horse", true},  // pasted over a selection
      {"", "qiv-roveru:12345678", "12345678", "", true},
      {"", "just-a-room", "just-a-room", "typed", false},
      {"", "qiv-roveru:tq?p=%G1", "qiv-roveru:tq?p=%G1", "typed", false},
      // Typed one character at a time: the last one completes nothing.
      {"qiv-roveru:tq-squad?p=ab", "qiv-roveru:tq-squad?p=abc", "qiv-roveru:tq-squad?p=abc", "typed", false},
      {"qiv-roveru:tq-squad?p=abcd", "qiv-roveru:tq-squad?p=abc", "qiv-roveru:tq-squad?p=abc", "typed",
       false},
  };
  // Each character typed on its own, as the field reports it.
  const auto type = [&](std::string_view text) {
    shell.edits[EditId::RoomName] = "";
    view.onEditChanged(EditId::RoomName);
    for (std::size_t i = 1; i <= text.size(); ++i) {
      shell.edits[EditId::RoomName] = std::string(text.substr(0, i));
      view.onEditChanged(EditId::RoomName);
    }
  };
  for (const Case& c : cases) {
    type(c.before);
    view.state().formHint.clear();
    shell.edits[EditId::Password] = "typed";
    shell.edits[EditId::RoomName] = c.after;
    view.onEditChanged(EditId::RoomName);
    EXPECT_EQ(shell.edits[EditId::RoomName], c.name) << c.after;
    EXPECT_EQ(shell.edits[EditId::Password], c.password) << c.after;
    EXPECT_EQ(!view.state().formHint.empty(), c.hint) << c.after;
  }

  // The filled form joins with what the invite carried, and the hint says
  // what happened without the password.
  shell.edits[EditId::RoomName] = "";
  view.onEditChanged(EditId::RoomName);
  shell.edits[EditId::RoomName] = invite;
  view.onEditChanged(EditId::RoomName);
  Paint();
  const auto* hint = canvas.Find(base::Format(kFormatInviteFilled, "tq-squad"));
  ASSERT_NE(hint, nullptr);
  EXPECT_EQ(hint->colour, colTextDim);
  Click(HitKind::hitJoinRoom);
  EXPECT_EQ(rooms.Calls().back(), "join tq-squad");
  std::string password;
  ASSERT_TRUE(rooms.RoomPassword("tq-squad", &password));
  EXPECT_EQ(password, "correct horse");
  EXPECT_TRUE(view.state().formHint.empty());

  // A field the control filled to its limit may hold a cut invite: taken
  // as typed, never as an invite with another password.
  Load("empty", false);
  const std::string tail = " qiv-roveru:tq?p=ab";  // "abcd" cut to "ab"
  const std::string cut = std::string(kRoomFieldLimit - tail.size(), 'x') + tail;
  ASSERT_TRUE(FindInvite(cut));
  shell.edits[EditId::RoomName] = cut;
  view.onEditChanged(EditId::RoomName);
  EXPECT_EQ(shell.edits[EditId::RoomName], cut);
}

}  // namespace
}  // namespace gui
