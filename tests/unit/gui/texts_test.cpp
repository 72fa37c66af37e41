#include "gui/texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/api.h"
#include "config/server.h"
#include "rooms/constants.h"
#include "wire/constants.h"

namespace gui {
namespace {

using rooms::ErrorClass;
using rooms::RoomPhase;

RoomSnapshot Snap(RoomPhase phase, std::string cidr = {}, ErrorClass error = ErrorClass::kNone) {
  RoomSnapshot s;
  s.ID = s.DisplayName = "r";
  s.Phase = phase;
  s.CIDR = std::move(cidr);
  s.Error = error;
  return s;
}

client::PeerSnapshot Peer(client::PeerState state) {
  client::PeerSnapshot p;
  p.ID = "0011223344556677";
  p.State = state;
  return p;
}

TEST(DisplayStateTest, EveryStateItsStatusAndDot) {
  struct Case {
    const char* name;
    RoomSnapshot snap;
    bool copied;
    RoomState state;
    std::string text;
    Colour colour;
    bool copyable;
  };
  auto p2p = Snap(RoomPhase::kConnected, "10.88.0.3/24");
  p2p.Peers = {Peer(client::PeerState::kRelay), Peer(client::PeerState::kP2P)};
  auto relay = Snap(RoomPhase::kConnected);
  relay.Peers = {Peer(client::PeerState::kRelay)};
  const Case cases[] = {
      {"connecting", Snap(RoomPhase::kConnecting, "10.88.0.3/24"), false, RoomState::stateConnecting,
       "Подключение…", colAmber, false},
      {"waiting, no address", Snap(RoomPhase::kWaiting), false, RoomState::stateWaiting, "Ожидание игроков",
       colAmber, false},
      {"waiting", Snap(RoomPhase::kWaiting, "10.88.0.3/24"), false, RoomState::stateWaiting,
       "Ожидание игроков · 10.88.0.3", colAmber, true},
      {"waiting, copied", Snap(RoomPhase::kWaiting, "10.88.0.3/24"), true, RoomState::stateWaiting,
       "Ожидание игроков · Скопировано ✓", colAmber, true},
      {"online via relay", relay, false, RoomState::stateOnline, "Онлайн", colGreen, false},
      {"online direct", p2p, false, RoomState::stateOnlineP2P, "Онлайн · 10.88.0.3", colGreen, true},
      {"online, copied", p2p, true, RoomState::stateOnlineP2P, "Онлайн · Скопировано ✓", colGreen, true},
      {"reconnecting", Snap(RoomPhase::kReconnecting, "10.88.0.3/24"), false, RoomState::stateReconnecting,
       "Переподключение…", colAmber, false},
      {"failed", Snap(RoomPhase::kFailed, {}, ErrorClass::kUnknown), false, RoomState::stateError, "Ошибка",
       colRed, false},
      {"deleted", Snap(RoomPhase::kDeleted, {}, ErrorClass::kDeletedByCreator), false, RoomState::stateError,
       "Ошибка", colRed, false},
      {"idle", Snap(RoomPhase::kIdle), false, RoomState::stateIdle, "Отключено", colTextMuted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deriveUIState(c.snap), c.state);
    const HeaderStatus h = headerStatus(c.snap, c.copied);
    EXPECT_EQ(h.text, c.text);
    EXPECT_EQ(h.colour, c.colour);
    EXPECT_EQ(h.copyable, c.copyable);
  }
  EXPECT_EQ(stateDot(RoomState::stateOnline), colAmber);
  EXPECT_EQ(stateDot(RoomState::stateOnlineP2P), colGreen);
  EXPECT_EQ(stateDot(RoomState::stateError), colRed);
  EXPECT_EQ(stateDot(RoomState::stateIdle), colTextMuted);
  EXPECT_EQ(peerStateDot(client::PeerState::kP2P, false), colGreen);
  EXPECT_EQ(peerStateDot(client::PeerState::kHandshaking, false), colAmber);
  EXPECT_EQ(peerStateDot(static_cast<client::PeerState>(9), false), colTextMuted);
  EXPECT_EQ(peerStateDot(client::PeerState::kP2P, true), colRed);
}

TEST(DisplayStateTest, ParticipantCounter) {
  auto room = Snap(RoomPhase::kConnected);
  EXPECT_EQ(participantCounterBadge(room), "1/8");
  room.Peers.assign(7, Peer(client::PeerState::kP2P));
  EXPECT_EQ(participantCounterBadge(room), "8/8");
  room.Peers.assign(12, Peer(client::PeerState::kP2P));
  EXPECT_EQ(participantCounterBadge(room), "8/8");
  room.Phase = RoomPhase::kDeleted;
  EXPECT_EQ(participantCounterBadge(room), "0/8");
  EXPECT_EQ(participantCounterBadge(Snap(RoomPhase::kIdle)), "0/8");
}

TEST(PlayerTextsTest, NamesRoutesAndTooltips) {
  client::PeerSnapshot named = Peer(client::PeerState::kP2P);
  named.IP = "10.88.0.2";
  named.Label = "Игрок 2";
  named.Nickname = "Вася";
  named.RTTMs = 18;
  client::PeerSnapshot old = named;  // of an earlier release: no announcement
  old.Nickname.clear();
  client::PeerSnapshot fresh = Peer(client::PeerState::kHandshaking);  // no address yet
  fresh.Label = "Игрок 0011";
  fresh.Nickname = "Lena";
  struct Case {
    const char* what;
    client::PeerSnapshot peer;
    std::string name, beneath;
    std::vector<std::string> tooltip;
  };
  const Case cases[] = {
      {"named",
       named,
       "Вася",
       "10.88.0.2",
       {"Вася", "10.88.0.2 · напрямую · 18 мс", "Нажмите, чтобы скопировать адрес"}},
      {"earlier release",
       old,
       "10.88.0.2",
       "Игрок 2",
       {"10.88.0.2 · напрямую · 18 мс", "Нажмите, чтобы скопировать адрес"}},
      {"named, no address yet",
       fresh,
       "Lena",
       "Игрок 0011",
       {"Lena", "адрес ещё не назначен · подключается…"}},
      {"nothing but an id",
       Peer(client::PeerState::kConnecting),
       "0011223344556677",
       "",
       {"адрес ещё не назначен · подключается…"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PeerNames names = peerNames(c.peer);
    EXPECT_EQ(names.name, c.name);
    EXPECT_EQ(names.beneath, c.beneath);
    EXPECT_EQ(peerTooltip(c.peer), c.tooltip);
  }
  EXPECT_EQ(routeText(client::PeerState::kRelay), "через сервер");
}

TEST(PlayerTextsTest, WhatIsOffForVoice) {
  auto game = Snap(RoomPhase::kConnected);
  game.ActiveGame = true;
  auto chat_only = Snap(RoomPhase::kConnected);
  struct Case {
    const char* what;
    RoomSnapshot room;
    std::string game_room;
    voice::State state;
    bool muted, deafened;
    std::string text;  // empty: nothing to say
    Colour colour;
  };
  const Case cases[] = {
      {"all well", game, "", voice::StateActive, false, false, "", colTextMuted},
      {"not connected", Snap(RoomPhase::kIdle), "", voice::StateUnavailable, true, true, "", colTextMuted},
      {"no sound device", game, "", voice::StateUnavailable, true, false, "Голос недоступен", colAmber},
      {"muted and deafened", game, "", voice::StateMuted, true, true, "Микрофон и звук выключены", colRed},
      {"deafened", game, "", voice::StateActive, false, true, "Звук выключен", colRed},
      {"muted", game, "", voice::StateMuted, true, false, "Микрофон выключен", colRed},
      {"no microphone", game, "", voice::StateNoMic, false, false, "Нет микрофона", colAmber},
      {"voice in another room", chat_only, "game", voice::StateActive, true, false, "Только чат",
       colTextMuted},
      {"chat only, the game room gone", chat_only, "", voice::StateOff, false, false, "Только чат", colAmber},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const VoiceNote note = voiceNote(c.room, c.game_room, c.state, c.muted, c.deafened);
    EXPECT_EQ(note.text, c.text);
    EXPECT_EQ(note.detail.empty(), c.text.empty());
    if (!c.text.empty()) {
      EXPECT_EQ(note.colour, c.colour);
    }
  }
  EXPECT_NE(voiceNote(chat_only, "game", voice::StateActive, false, false).detail.find("«game»"),
            std::string::npos);
}

TEST(ReasonTextTest, EveryReason) {
  const std::string unreachable = serverUnreachableText("play.example.org");
  const auto sentence = [](ErrorClass cls) { return std::string(rooms::ProblemSentence(cls)); };
  struct Case {
    base::Error error;
    std::string want;
  };
  const Case cases[] = {
      {base::Error(), sentence(ErrorClass::kUnknown)},
      {wire::ErrRoomName, "Название комнаты: 1–48 английских букв, цифр, - или _."},
      {wire::ErrPasswordMissing, "Введите пароль (минимум 4 символа)."},
      {wire::ErrPasswordTooShort, "Пароль слишком короткий — минимум 4 символа."},
      {wire::ErrPasswordTooLong, "Пароль слишком длинный — максимум 64 символа."},
      {wire::ErrPasswordSpaces, "Пароль не должен начинаться или заканчиваться пробелом."},
      {wire::ErrPasswordControl, "Пароль содержит недопустимые управляющие символы."},
      {base::Error::Wrap("start: rooms: maximum simultaneous rooms reached", ErrMaxRooms),
       "Достигнут лимит открытых комнат (8). Выйдите из одной из комнат."},
      {ErrNotCreator, "Удалить комнату может только её создатель."},
      {base::Error::Wrap("rooms: room not found", ErrRoomNotFound), std::string(kTextRoomGone)},
      {base::Error::Wrap("rooms: saved password cannot be opened", ErrPasswordUnreadable),
       sentence(ErrorClass::kPasswordUnreadable)},
      {base::Error::Wrap("chat: message exceeds 1024 bytes", ErrMessageTooLong),
       std::string(kTextMessageTooLong)},
      {client::ErrVivuroNotConnected, std::string(kTextNotConnected)},
      {base::Error::Wrap("run: client: failed to assign TAP adapter address: exit 1",
                         client::ErrAssignTAPAddress),
       sentence(ErrorClass::kAdapterAddress)},
      {base::Error::New("open: Access Is DENIED"), sentence(ErrorClass::kPermissionDenied)},
      {base::Error::New("ОТКАЗАНО В ДОСТУПЕ"), sentence(ErrorClass::kPermissionDenied)},
      {base::Error::New("tap: no TAP-Windows adapter found"), sentence(ErrorClass::kAdapterMissing)},
      {base::Error::New("tap: device is being used by another process"), sentence(ErrorClass::kAdapterBusy)},
      {base::Error::New("nat: room already exists"), sentence(ErrorClass::kRoomExists)},
      {base::Error::New("nat: ROOM FULL"), sentence(ErrorClass::kRoomFull)},
      {base::Error::New("nat: too many rooms"), sentence(ErrorClass::kServerFull)},
      {base::Error::New("rooms: join timeout"), sentence(ErrorClass::kRoomNotFound)},
      {base::Error::New("bootstrap dial: lookup x: no such host"), unreachable},
      {base::Error::New("read udp: i/o timeout"), unreachable},
      {base::Error::Wrap("rooms: start: config: no server set", config::ErrNoServer),
       std::string(kTextNoServer)},
      {base::Error::New("crypto: something else entirely"), sentence(ErrorClass::kUnknown)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(friendlyReason(c.error, "play.example.org"), c.want) << c.error.Text();
}

// The banner's sentence names the server in use.
TEST(ReasonTextTest, TheUnreachableSentenceNamesTheServer) {
  EXPECT_EQ(serverUnreachableText("[::1]:9"),
            "Сервер [::1]:9 недоступен. Проверьте подключение к интернету.");
}

// What stopped a room reaches the window as its class; the banner shows the
// sentence the room's chat got from the same table.
TEST(ReasonTextTest, EveryClassHasItsSentence) {
  for (int i = static_cast<int>(ErrorClass::kNone) + 1; i <= static_cast<int>(ErrorClass::kUnknown); ++i) {
    const auto cls = static_cast<ErrorClass>(i);
    SCOPED_TRACE(rooms::ErrorClassName(cls));
    const std::string want = cls == ErrorClass::kServerUnreachable ? serverUnreachableText("play.example.org")
                                                                   : std::string(rooms::ProblemSentence(cls));
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(reasonText(cls, "play.example.org"), want);
    for (RoomPhase phase : {RoomPhase::kFailed, RoomPhase::kDeleted}) {
      const BannerInfo b = bannerInfo("", Snap(phase, {}, cls), "play.example.org");
      EXPECT_TRUE(b.show);
      EXPECT_TRUE(b.isError);
      EXPECT_EQ(b.text, want);
    }
  }
  EXPECT_EQ(reasonText(ErrorClass::kNone, "x"), reasonText(ErrorClass::kUnknown, "x"));
}

TEST(ReasonTextTest, BannerPicksNoticeThenReconnectThenTheProblem) {
  auto room = Snap(RoomPhase::kConnected);
  EXPECT_FALSE(bannerInfo("  ", room, "play.example.org").show);
  room.Phase = RoomPhase::kReconnecting;
  auto b = bannerInfo(" Не удалось отправить сообщение: x ", room, "play.example.org");
  EXPECT_TRUE(b.show);
  EXPECT_TRUE(b.isError);
  EXPECT_EQ(b.text, "Не удалось отправить сообщение: x");
  b = bannerInfo("", room, "play.example.org");
  EXPECT_TRUE(b.show);
  EXPECT_FALSE(b.isError);
  EXPECT_EQ(b.text, "Соединение потеряно. Пробуем переподключиться…");
  EXPECT_FALSE(bannerInfo("", Snap(RoomPhase::kIdle), "play.example.org").show);
  EXPECT_FALSE(bannerInfo("", Snap(RoomPhase::kWaiting), "play.example.org").show);
}

TEST(TextHelpersTest, ExtractIPAndNicknames) {
  EXPECT_EQ(extractIP(" 10.88.0.2/24 "), "10.88.0.2");
  // With nothing in front of the slash the text is kept whole instead of becoming empty.
  EXPECT_EQ(extractIP("/24"), "/24");
  EXPECT_EQ(extractIP("10.88.0.2"), "10.88.0.2");
  EXPECT_EQ(extractIP("   "), "");

  EXPECT_EQ(sanitizeNickname("abcdefghijklmnopqrstuvwxyz0123"), "abcdefghijklmnopqrstuvwx");
  // A tab inside the name is dropped, not turned into a space.
  EXPECT_EQ(sanitizeNickname("Вася\tПупкин"), "ВасяПупкин");
  // The no-break space is trimmed like a plain one, and the delete character is removed before the
  // trailing space can hide behind it.
  EXPECT_EQ(sanitizeNickname(" \u00a0Лена\x7f "), "Лена");
  EXPECT_EQ(sanitizeNickname("   "), "");
  // A byte that is not valid UTF-8 becomes one replacement character, so the result can be drawn
  // and stored as text.
  EXPECT_EQ(sanitizeNickname("ab\xff"), "ab\uFFFD");
  // Cut at 24 characters, then trimmed again.
  EXPECT_EQ(sanitizeNickname("12345678901234567890123 x"), "12345678901234567890123");
  EXPECT_EQ(displayNickname(" "), "Игрок");
  EXPECT_EQ(displayNickname("Лена"), "Лена");
}

// The user's lines are told from a peer who calls itself "Вы" by the
// line's flag alone, never by the name that came over the wire.
TEST(TextHelpersTest, ChatSenderFromOwnFlag) {
  struct Case {
    std::string sender;
    bool own;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Вы", true, "Вы"},    {"", true, "Вы"},     {"Вы", false, "«Вы»"},  {" Вы ", false, "« Вы »"},
      {"Вы2", false, "Вы2"}, {"", false, "Игрок"}, {"  ", false, "Игрок"}, {"Лена", false, "Лена"},
  };
  for (const Case& c : cases) {
    ChatLine line;
    line.Sender = c.sender;
    line.Own = c.own;
    EXPECT_EQ(chatSenderText(line), c.want) << "sender '" << c.sender << "' own " << c.own;
  }
}

// The name is checked before the password, so an empty form reports the name. The name is trimmed
// first, the password is not: " abcd" is long enough but fails for its leading space.
TEST(TextHelpersTest, RoomFormValidation) {
  EXPECT_TRUE(base::Is(validateRoomForm("", ""), wire::ErrRoomName));
  EXPECT_TRUE(base::Is(validateRoomForm("tq squad", "secret"), wire::ErrRoomName));
  EXPECT_TRUE(base::Is(validateRoomForm(" tq-squad ", ""), wire::ErrPasswordMissing));
  EXPECT_TRUE(base::Is(validateRoomForm("tq-squad", "abc"), wire::ErrPasswordTooShort));
  EXPECT_TRUE(base::Is(validateRoomForm("tq-squad", " abcd"), wire::ErrPasswordSpaces));
  EXPECT_TRUE(validateRoomForm("tq-squad", "abcd").ok());
  EXPECT_TRUE(validateRoomForm(" 12345678 ", "").ok());  // a room code needs no password
}

}  // namespace
}  // namespace gui
