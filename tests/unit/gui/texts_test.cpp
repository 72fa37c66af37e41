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

TEST(ReasonTextTest, EveryReason) {
  const std::string unreachable = serverUnreachableText("play.example.org");
  struct Case {
    base::Error error;
    std::string want;
  };
  const Case cases[] = {
      {base::Error(), "Не удалось подключиться. Попробуйте ещё раз."},
      {wire::ErrRoomName, "Название комнаты: 1–48 английских букв, цифр, - или _."},
      {wire::ErrPasswordMissing, "Введите пароль (минимум 4 символа)."},
      {wire::ErrPasswordTooShort, "Пароль слишком короткий — минимум 4 символа."},
      {wire::ErrPasswordTooLong, "Пароль слишком длинный — максимум 64 символа."},
      {wire::ErrPasswordSpaces, "Пароль не должен начинаться или заканчиваться пробелом."},
      {wire::ErrPasswordControl, "Пароль содержит недопустимые управляющие символы."},
      {base::Error::Wrap("start: rooms: maximum simultaneous rooms reached", ErrMaxRooms),
       "Достигнут лимит открытых комнат (8). Выйдите из одной из комнат."},
      {ErrNotCreator, "Удалить комнату может только её создатель."},
      {base::Error::Wrap("run: client: failed to assign TAP adapter address: exit 1",
                         client::ErrAssignTAPAddress),
       "Не удалось назначить IP-адрес TAP-адаптера (запустите Qiv Roveru от имени администратора)."},
      {base::Error::New("open: Access Is DENIED"), "Запустите программу от имени администратора."},
      {base::Error::New("ОТКАЗАНО В ДОСТУПЕ"), "Запустите программу от имени администратора."},
      {base::Error::New("tap: no TAP-Windows adapter found"), std::string(kTextNoAdapter)},
      {base::Error::New("tap: device is being used by another process"),
       "Адаптер игры занят. Закройте другие копии программы."},
      {base::Error::New("nat: room already exists"), "Комната с таким именем уже существует."},
      {base::Error::New("nat: ROOM FULL"), "Комната переполнена — достигнут лимит участников."},
      {base::Error::New("nat: too many rooms"), "На сервере достигнут лимит комнат. Попробуйте позже."},
      {base::Error::New("rooms: join timeout"), "Комната не найдена или указан неверный пароль."},
      {base::Error::New("bootstrap dial: lookup x: no such host"), unreachable},
      {base::Error::New("read udp: i/o timeout"), unreachable},
      {base::Error::Wrap("rooms: start: config: no server set", config::ErrNoServer),
       std::string(kTextNoServer)},
      {base::Error::New("crypto: something else entirely"), "Не удалось подключиться. Попробуйте ещё раз."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(friendlyReason(c.error, "play.example.org"), c.want) << c.error.Text();
}

// The rooms manager writes the sentence into a room's chat, the window
// into its banner: one sentence, naming the server in use.
TEST(ReasonTextTest, TheUnreachableSentenceIsTheRoomsManagers) {
  EXPECT_EQ(kFormatServerUnreachable, rooms::kFormatServerUnreachable);
  EXPECT_EQ(serverUnreachableText("[::1]:9"),
            "Сервер [::1]:9 недоступен. Проверьте подключение к интернету.");
}

// What stopped a room reaches the window as its class, and the window's
// one table gives the sentence.
TEST(ReasonTextTest, EveryClassHasItsSentence) {
  const std::string generic = "Не удалось подключиться. Попробуйте ещё раз.";
  const std::pair<ErrorClass, std::string> cases[] = {
      {ErrorClass::kAdapterMissing, std::string(kTextNoAdapter)},
      {ErrorClass::kAdapterBusy, "Адаптер игры занят. Закройте другие копии программы."},
      {ErrorClass::kPermissionDenied, "Запустите программу от имени администратора."},
      {ErrorClass::kAdapterAddress,
       "Не удалось назначить IP-адрес TAP-адаптера (запустите Qiv Roveru от имени администратора)."},
      {ErrorClass::kServerUnreachable, serverUnreachableText("play.example.org")},
      {ErrorClass::kRoomNotFound, "Комната не найдена или указан неверный пароль."},
      {ErrorClass::kRoomExists, "Комната с таким именем уже существует."},
      {ErrorClass::kRoomFull, "Комната переполнена — достигнут лимит участников."},
      {ErrorClass::kServerFull, "На сервере достигнут лимит комнат. Попробуйте позже."},
      {ErrorClass::kDeletedByCreator, "Комната удалена создателем"},
      {ErrorClass::kDeleteUnconfirmed, "Комната удалена создателем"},
      {ErrorClass::kPasswordUnreadable, generic},
      {ErrorClass::kUnknown, generic},
  };
  for (const auto& [cls, want] : cases) {
    EXPECT_EQ(reasonText(cls, "play.example.org"), want) << rooms::ErrorClassName(cls);
    EXPECT_EQ(bannerInfo("", Snap(RoomPhase::kFailed, {}, cls), "play.example.org").text, want)
        << rooms::ErrorClassName(cls);
  }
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
  b = bannerInfo("", Snap(RoomPhase::kFailed, {}, ErrorClass::kServerUnreachable), "play.example.org");
  EXPECT_TRUE(b.isError);
  EXPECT_EQ(b.text, serverUnreachableText("play.example.org"));
  b = bannerInfo("", Snap(RoomPhase::kDeleted, {}, ErrorClass::kDeleteUnconfirmed), "play.example.org");
  EXPECT_TRUE(b.isError);
  EXPECT_EQ(b.text, "Комната удалена создателем");
  EXPECT_FALSE(bannerInfo("", Snap(RoomPhase::kIdle), "play.example.org").show);
}

TEST(TextHelpersTest, ExtractIPAndNicknames) {
  EXPECT_EQ(extractIP(" 10.88.0.2/24 "), "10.88.0.2");
  EXPECT_EQ(extractIP("/24"), "/24");
  EXPECT_EQ(extractIP("10.88.0.2"), "10.88.0.2");
  EXPECT_EQ(extractIP("   "), "");

  EXPECT_EQ(sanitizeNickname("abcdefghijklmnopqrstuvwxyz0123"), "abcdefghijklmnopqrstuvwx");
  EXPECT_EQ(sanitizeNickname("Вася\tПупкин"), "ВасяПупкин");
  EXPECT_EQ(sanitizeNickname(" \u00a0Лена\x7f "), "Лена");
  EXPECT_EQ(sanitizeNickname("   "), "");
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
