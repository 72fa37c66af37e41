// The window's words and the decisions behind them, without any window:
// room display states (a switch over the room's phase), the header's
// status line, the banner, the sentence for each class of problem and the
// reason texts of actions' errors, nickname cleaning and the address shown
// for a CIDR.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "gui/backend.h"
#include "gui/canvas.h"
#include "rooms/problem_texts.h"

namespace gui {

inline constexpr std::string_view kAppTitle = "Qiv Roveru";
inline constexpr std::string_view kAppVersion = "2.4.1";
inline constexpr int kMaxParticipants = 8;
inline constexpr std::size_t kNicknameMax = 24;

// Errors of the rooms manager the reason texts single out.
inline constexpr base::ErrorCode ErrRoomNotFound{"rooms: room not found"};
inline constexpr base::ErrorCode ErrMaxRooms{"rooms: maximum simultaneous rooms reached"};
inline constexpr base::ErrorCode ErrNotCreator{"rooms: only the room creator can delete this room"};
inline constexpr base::ErrorCode ErrPasswordUnreadable{"rooms: saved password cannot be opened"};
// A chat line longer than a chat frame takes.
inline constexpr base::ErrorCode ErrMessageTooLong{"chat: message exceeds 1024 bytes"};

// Fixed sentences; the sentence of each class of problem is the rooms
// manager's (rooms/problem_texts.h), which its chat lines use too.
inline constexpr std::string_view kTextRoomNameRule =
    "Название комнаты: 1–48 английских букв, цифр, - или _.";
inline constexpr std::string_view kTextMaxRooms =
    "Достигнут лимит открытых комнат (8). Выйдите из одной из комнат.";
inline constexpr std::string_view kTextOnlyCreator = "Удалить комнату может только её создатель.";
inline constexpr std::string_view kTextRoomGone =
    "Этой комнаты больше нет в списке. Выберите другую или создайте новую.";
inline constexpr std::string_view kTextNotConnected =
    "Нет связи с игроками. Дождитесь подключения и отправьте снова.";
inline constexpr std::string_view kTextMessageTooLong =
    "Сообщение слишком длинное. Сократите его и отправьте снова.";
// No server to dial: none in the settings and none the build could use.
inline constexpr std::string_view kTextNoServer =
    "Сервер не указан. Введите адрес сервера вашего сообщества: «Настройки» → «Сервер».";
inline constexpr std::string_view kTextReconnecting = "Соединение потеряно. Пробуем переподключиться…";
inline constexpr std::string_view kTextSendFailedPrefix = "Не удалось отправить сообщение: ";
inline constexpr std::string_view kTextAlreadyRunning = "Программа уже запущена.";

// The tray's one notice, at the first hide.
inline constexpr std::string_view kTextTrayNoticeTitle = "Qiv Roveru работает в фоне";
inline constexpr std::string_view kTextTrayNotice =
    "Программа свёрнута в область уведомлений: комнаты и голосовой чат продолжают работать. Откройте её "
    "значком, а завершите — «Выход» в его меню.";

// A chat line's menu.
inline constexpr std::string_view kTextCopy = "Копировать";
inline constexpr std::string_view kTextCopied = "Скопировано ✓";

// The invite, the room's menu and its history.
inline constexpr std::string_view kTextInvite = "Пригласить";
inline constexpr std::string_view kTextMenuInvite = "Копировать приглашение";
inline constexpr std::string_view kTextMenuClearHistory = "Очистить историю";
inline constexpr std::string_view kTextInviteNoPassword =
    "Пароль этой комнаты не сохранён на этом компьютере, а без него приглашение не сработает. Войдите в "
    "комнату с паролем ещё раз.";
inline constexpr std::string_view kFormatInviteFilled =
    "Приглашение в комнату «%s»: пароль вставлен, нажмите «Войти в комнату».";
inline constexpr std::string_view kFormatClearHistory =
    "Очистить историю чата комнаты «%s»?\nСообщения удалятся и с этого компьютера.";

// The settings panel and its server page.
inline constexpr std::string_view kTextSettingsTitle = "Настройки";
inline constexpr std::string_view kTextTabAudio = "Звук";
inline constexpr std::string_view kTextTabServer = "Сервер";
inline constexpr std::string_view kTextTabGeneral = "Общие";

// The general page. On Linux the start at logon is the desktop session's,
// not Windows'.
#if defined(__linux__)
inline constexpr std::string_view kTextAutostart = "Запускать при входе в систему";
inline constexpr std::string_view kTextAutostartHint =
    "При входе в систему, свёрнутой в область уведомлений.";
inline constexpr std::string_view kTextAutostartUnknown =
    "Не удалось прочитать файл автозапуска в ~/.config/autostart.";
#else
inline constexpr std::string_view kTextAutostart = "Запускать вместе с Windows";
inline constexpr std::string_view kTextAutostartHint =
    "При входе в Windows, свёрнутой в область уведомлений.";
inline constexpr std::string_view kTextAutostartUnknown =
    "Не удалось узнать у Windows, включён ли запуск при входе.";
#endif
inline constexpr std::string_view kTextAutostartMissing = "На этой системе запуск при входе недоступен.";
inline constexpr std::string_view kTextReconnect = "Подключаться к последней комнате при запуске";
inline constexpr std::string_view kTextReconnectHint =
    "К игровой комнате, из которой вы не вышли, если её пароль сохранён.";
inline constexpr std::string_view kTextTelemetry = "Отправлять анонимную статистику";
// What the reports carry, field by field (see telemetry/telemetry.h).
inline constexpr std::string_view kFormatTelemetryWhat =
    "При запуске, раз в две минуты, при входе в комнату и выходе из неё и при закрытии программа "
    "отправляет на сервер %s: версию программы, случайный номер установки, время работы, число комнат "
    "и игроков, тип связи (напрямую или через сервер), задержку и включён ли голосовой чат; при запуске "
    "ещё версию Windows, процессор, число ядер, объём памяти, видеокарту, разрешение экрана, язык и "
    "часовой пояс. Названия комнат, пароли, ники, ключи и адреса не отправляются. Выключение действует "
    "сразу, включение — без перезапуска программы.";
inline constexpr std::string_view kTextTelemetryNotBuilt = "Эта сборка программы статистику не отправляет.";
inline constexpr std::string_view kTextTelemetryEnvOff =
    "Отправка выключена переменной окружения TQ_TELEMETRY=0 и не включится, пока она задана.";
inline constexpr std::string_view kTextSettingNotSaved =
    "Не удалось изменить настройку. Подробности — в журнале qiv-vivuro.log.";
inline constexpr std::string_view kTextServerLabel = "СЕРВЕР КОМНАТ";
inline constexpr std::string_view kTextServerCue = "Например: play.example.org";
inline constexpr std::string_view kTextServerCheck = "Проверить";
inline constexpr std::string_view kFormatServerChecking = "Проверка сервера %s…";
inline constexpr std::string_view kFormatServerAnswered = "Сервер %s отвечает.";
inline constexpr std::string_view kFormatServerSilent =
    "Сервер %s не отвечает. Проверьте адрес и подключение к интернету.";
inline constexpr std::string_view kTextServerInvalid =
    "Введите имя или IP-адрес сервера, можно с портом: play.example.org или 203.0.113.5:27015.";
inline constexpr std::string_view kTextServerNotSaved =
    "Не удалось сохранить настройку: файл настроек недоступен для записи.";
inline constexpr std::string_view kTextServerHint =
    "Адрес сервера комнат даёт ваше сообщество. Программа подключается к его портам 27015 и 27016; "
    "порт, указанный после двоеточия, не используется.";
inline constexpr std::string_view kFormatServerInUse = "Комнаты подключаются к серверу %s.";
inline constexpr std::string_view kFormatServerFromFile =
    "Сервер задан в файле config.toml рядом с программой (%s) и действует вместо этой настройки.";
inline constexpr std::string_view kTextServerNone =
    "Сервер не указан: пока его нет, комнаты не подключаются.";

// The server-unreachable sentence (rooms::kFormatServerUnreachable) with
// the server a room start uses (config::ServerLabel); the rooms manager
// writes the same sentence.
std::string serverUnreachableText(std::string_view server);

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

// How a player is shown in the list: the nickname it announced, with its
// address beneath; a player that announced none (an earlier release) by
// its address with its player label beneath, or by its label, or its id.
struct PeerNames {
  std::string name;
  std::string beneath;
};
PeerNames peerNames(const client::PeerSnapshot& peer);
// The route to a player in words: "напрямую", "через сервер", or
// "подключается…" while no tunnel is up.
std::string_view routeText(client::PeerState state);
// The lines of a player's tooltip: its full nickname, its address with
// the route and the round trip, and how to copy the address.
std::vector<std::string> peerTooltip(const client::PeerSnapshot& peer);

// What the room view says of voice in `room` under the user's own name
// (empty text when there is nothing to say): why there is none here
// (another room carries it, no sound device), or what the user turned off;
// the detail, shown on hover, says what to do. `game_room` names the room
// that carries voice when it is another active one.
struct VoiceNote {
  std::string text;
  std::string detail;
  Colour colour = colTextMuted;
};
VoiceNote voiceNote(const RoomSnapshot& room, std::string_view game_room, voice::State state, bool muted,
                    bool deafened);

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
// stopped the room. `server` as for reasonText.
BannerInfo bannerInfo(std::string_view notice, const RoomSnapshot& snapshot, std::string_view server);

// The sentence for each class of problem, for what stopped a room and for
// what an action met: the rooms manager's table (rooms::ProblemSentence),
// with `server`, the server room starts use, named in the unreachable one;
// Unknown's for None.
std::string reasonText(rooms::ErrorClass cls, std::string_view server);
// The sentence for an action's error: the room form's, the chat's and the
// manager's own refusals by identity (a missing server among them), else
// the class its text names (reasonText).
std::string friendlyReason(const base::Error& error, std::string_view server);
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
// The time drawn by a chat line: "HH:MM", and for a line kept from an
// earlier run that is not from the day of `now`, "DD.MM HH:MM".
std::string chatTimeText(const ChatLine& line, std::chrono::system_clock::time_point now);

}  // namespace gui
