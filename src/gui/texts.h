// The window's words and the decisions behind them, without any window:
// room display states (a switch over the room's phase), the header's
// status line, the banner, the sentence for each class of problem and the
// reason texts of actions' errors, nickname cleaning and the address shown
// for a CIDR.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "gui/backend.h"
#include "gui/canvas.h"

namespace gui {

inline constexpr std::string_view kAppTitle = "Qiv Roveru";
inline constexpr std::string_view kAppVersion = "2.4.1";
inline constexpr int kMaxParticipants = 8;
inline constexpr std::size_t kNicknameMax = 24;

// Errors of the rooms manager the reason texts single out.
inline constexpr base::ErrorCode ErrRoomNotFound{"rooms: room not found"};
inline constexpr base::ErrorCode ErrMaxRooms{"rooms: maximum simultaneous rooms reached"};
inline constexpr base::ErrorCode ErrNotCreator{"rooms: only the room creator can delete this room"};

// Fixed sentences.
inline constexpr std::string_view kTextGenericFailure = "Не удалось подключиться. Попробуйте ещё раз.";
inline constexpr std::string_view kTextRoomNameRule =
    "Название комнаты: 1–48 английских букв, цифр, - или _.";
inline constexpr std::string_view kTextMaxRooms =
    "Достигнут лимит открытых комнат (8). Выйдите из одной из комнат.";
inline constexpr std::string_view kTextOnlyCreator = "Удалить комнату может только её создатель.";
inline constexpr std::string_view kTextAssignTAP =
    "Не удалось назначить IP-адрес TAP-адаптера (запустите Qiv Roveru от имени администратора).";
inline constexpr std::string_view kTextRunAsAdmin = "Запустите программу от имени администратора.";
inline constexpr std::string_view kTextNoAdapter =
    "Не найден сетевой адаптер игры. Переустановите программу.";
inline constexpr std::string_view kTextAdapterBusy = "Адаптер игры занят. Закройте другие копии программы.";
inline constexpr std::string_view kTextRoomExists = "Комната с таким именем уже существует.";
inline constexpr std::string_view kTextRoomFull = "Комната переполнена — достигнут лимит участников.";
inline constexpr std::string_view kTextTooManyRooms = "На сервере достигнут лимит комнат. Попробуйте позже.";
inline constexpr std::string_view kTextRoomNotFound = "Комната не найдена или указан неверный пароль.";
inline constexpr std::string_view kTextReconnecting = "Соединение потеряно. Пробуем переподключиться…";
inline constexpr std::string_view kTextRoomDeleted = "Комната удалена создателем";
inline constexpr std::string_view kTextSendFailedPrefix = "Не удалось отправить сообщение: ";
inline constexpr std::string_view kTextAlreadyRunning = "Программа уже запущена.";

// "Сервер <default host> недоступен. Проверьте подключение к интернету."
const std::string& serverUnreachableText();

enum class RoomState {
  stateIdle,
  stateConnecting,
  stateWaiting,
  stateOnline,
  stateOnlineP2P,
  stateReconnecting,
  stateError
};

RoomState deriveUIState(const RoomSnapshot& snapshot);
Colour stateDot(RoomState state);
// A player's dot by its state text; red when muted locally.
Colour peerStateDot(client::PeerState state, bool muted);

struct HeaderStatus {
  std::string text;
  Colour colour = colTextMuted;
  bool copyable = false;
};
HeaderStatus headerStatus(const RoomSnapshot& snapshot, bool self_ip_copied);

// Oneself plus the players, at most 8; 0 for an inactive or deleted room.
int participantCount(const RoomSnapshot& snapshot);
std::string participantCounterBadge(const RoomSnapshot& snapshot);

// The nickname, or "Игрок" when it is blank.
std::string displayNickname(std::string_view nickname);

struct BannerInfo {
  bool show = false;
  bool isError = false;
  std::string text;
};
// The notice the user's last action left; else the reconnection, or what
// stopped the room.
BannerInfo bannerInfo(std::string_view notice, const RoomSnapshot& snapshot);

// The window's sentence for each class of problem: the one table, for what
// stopped a room and for what an action met.
std::string reasonText(rooms::ErrorClass cls);
// The sentence for an action's error: the room form's and the manager's own
// refusals by identity, else the class its text names (reasonText).
std::string friendlyReason(const base::Error& error);
// The address of a CIDR ("10.88.0.2/24" gives "10.88.0.2").
std::string extractIP(std::string_view text);
std::string sanitizeNickname(std::string_view text);

// The room form's check: the room name, then the password (required for a
// named room, optional for a room code).
base::Error validateRoomForm(std::string_view name, std::string_view password);

// The name drawn above a chat message: "Вы" for the user's own lines, taken
// from the line's flag; "Игрок" for a nameless peer; and a peer who calls
// itself "Вы" in quotes, so it cannot pass for the user.
std::string chatSenderText(const ChatLine& line);

// "HH:MM" of a time in the local clock.
std::string ClockText(std::chrono::system_clock::time_point time);

}  // namespace gui
