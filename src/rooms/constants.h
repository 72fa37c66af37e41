// Limits, file names, user-facing texts and error values of the rooms
// manager, the saved-rooms file and the error classification.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/rate.h"

namespace rooms {

using std::chrono::milliseconds;

inline constexpr std::size_t kMaxActiveRooms = 8;
inline constexpr milliseconds kDefaultJoinTimeout{12000};
// The bootstrap probe after a join timed out: its own bound and its token's.
inline constexpr milliseconds kProbeTimeout{1500};
// After the delete signal went out, time for it to reach the others before
// the session closes.
inline constexpr milliseconds kDeleteGrace{150};

// The chat-only rooms' in-memory device is this followed by the room name.
inline constexpr std::string_view kChatDevicePrefix = "qiv-chat-";
inline constexpr std::string_view kModeCreate = "create";
inline constexpr std::string_view kModeJoin = "join";
inline constexpr std::string_view kModeAuto = "auto";
inline constexpr std::string_view kLocalIDSuffix = "-a";
inline constexpr std::string_view kPeerIDSuffix = "-b";

// Nickname announcements a room shows at once from one member: a few, then
// one every five seconds; faster ones are kept and show with the room's
// next change.
inline constexpr base::Rate kNicknameRate{std::chrono::seconds(5), 3};
// How long an arrival's line waits for the member's nickname; a member of
// an earlier release announces none.
inline constexpr milliseconds kArrivalNameWait{2000};
// Members whose names a room keeps at once.
inline constexpr std::size_t kNameMembers = 256;

// --- Files ------------------------------------------------------------------------

inline constexpr std::string_view kRoomsFile = "rooms.json";
inline constexpr std::string_view kNodeKeyFile = "node.key";
inline constexpr std::string_view kTempSuffix = ".tmp";
inline constexpr std::size_t kNodeKeyBytes = 32;
inline constexpr int kJSONIndent = 2;

// A room's chat across restarts: one file per saved room in this folder
// beside the saved-rooms file, holding its last lines.
inline constexpr std::string_view kHistoryFolder = "history";
inline constexpr std::string_view kHistorySuffix = ".json";
inline constexpr int kHistoryVersion = 1;
inline constexpr std::size_t kHistoryLines = 200;
// A file is never written larger (its oldest lines go first); far above
// what 200 lines take, and below what the settings reader reads.
inline constexpr std::size_t kMaxHistoryBytes = 512 * 1024;
// What a line may hold once read back: a hand-edited file gives no more.
inline constexpr std::size_t kMaxHistoryTextBytes = 4096;
inline constexpr std::size_t kMaxHistoryNameBytes = 128;
// A room's changes within this time after the first are written together:
// a busy chat costs one write a room every two seconds, not one a line.
inline constexpr milliseconds kHistoryWriteDelay{2000};

// --- Chat lines -------------------------------------------------------------------

inline constexpr std::string_view kLineCreated = "Вы создали комнату «%s»";
inline constexpr std::string_view kLineJoined = "Вы вошли в комнату «%s»";
inline constexpr std::string_view kLineConnecting = "Подключение к комнате «%s»";
inline constexpr std::string_view kLinePlayerConnectedRole = "Игрок подключился (ваша роль: Игрок %d, %s)";
inline constexpr std::string_view kLinePlayerConnected = "Игрок подключился";
inline constexpr std::string_view kLineConnectionLost = "Соединение потеряно. Пробуем переподключиться…";
inline constexpr std::string_view kLineDeleted = "Комната удалена создателем";
// After kLineDeleted when the server does not say who created the room.
inline constexpr std::string_view kLineDeleteUnconfirmed =
    "Сервер не сообщает, кто создал комнату, поэтому удаление мог прислать любой участник. Комната "
    "осталась в списке: нажмите «Подключиться», чтобы вернуться.";
// Two members hold the address (without prefix), and this one keeps it.
inline constexpr std::string_view kLineAddressClash =
    "Адрес %s занят двумя игроками — в игре они могут не видеть друг друга";
inline constexpr std::string_view kLineLeft = "Вы вышли из комнаты";
// Another member arrived after the user (a tunnel to it came up), or left
// the room; the name is the one it announced, with the tag of its key when
// shared, else its player number.
inline constexpr std::string_view kLinePlayerJoined = "%s вошёл в комнату";
inline constexpr std::string_view kLinePlayerLeft = "%s вышел из комнаты";
// A member that sent chat lines faster than the room takes them (what keeps
// within the rate still shows); the name is the one it used, with the tag
// of its key.
inline constexpr std::string_view kLineFloodMuted = "Игрок «%s» заглушён за флуд: лишние сообщения скрыты";
// The sender of the user's lines towards the others when no nickname is set.
inline constexpr std::string_view kSenderSlot = "Игрок %d";
inline constexpr std::string_view kSenderAnonymous = "Игрок";

// --- Problem texts ----------------------------------------------------------------

// The sentence of each class is in rooms/problem_texts.h.

// --- Errors -----------------------------------------------------------------------

inline constexpr base::ErrorCode ErrRoomNotFound{"rooms: room not found"};
inline constexpr base::ErrorCode ErrTooManyActive{"rooms: maximum simultaneous rooms reached"};
inline constexpr base::ErrorCode ErrNotCreator{"rooms: only the room creator can delete this room"};
inline constexpr base::ErrorCode ErrPasswordUnreadable{"rooms: saved password cannot be opened"};
inline constexpr base::ErrorCode ErrNoProtection{"rooms: no password protection available"};

// --- Log records ------------------------------------------------------------------

inline constexpr std::string_view kLogLoadFailed = "rooms: cannot load saved rooms (starting empty)";
inline constexpr std::string_view kLogSaveFailed = "rooms: cannot save rooms (continuing)";
inline constexpr std::string_view kLogNodeKeyUnreadable =
    "rooms: node key unreadable; using a key for this run only (continuing)";
inline constexpr std::string_view kLogNodeKeyCreated = "rooms: new node key created";
inline constexpr std::string_view kLogPasswordUnreadable = "rooms: saved password cannot be opened";
inline constexpr std::string_view kLogHistoryUnreadable =
    "rooms: chat history unreadable (starting without it)";
inline constexpr std::string_view kLogHistoryNotSaved = "rooms: chat history not saved (continuing)";
inline constexpr std::string_view kLogHistoryNotRemoved = "rooms: chat history not removed (continuing)";
inline constexpr std::string_view kLogSecretService = "rooms: secret service unavailable; using the key file";
// Which member's line arrived, and how long it was; the text stays in the
// room's chat. At most one record per member and room a minute, with the
// number of lines that came since the last one and got none.
inline constexpr std::string_view kLogChatReceived = "rooms: chat line received";
inline constexpr milliseconds kChatLogInterval{60000};
// A member sent chat lines faster than the room takes them, and when it
// stopped, how many were dropped.
inline constexpr std::string_view kLogFloodMuted = "rooms: member muted for chat flood";
inline constexpr std::string_view kLogFloodEnded = "rooms: chat flood over";
// A member announced a nickname other than before; at most one record per
// member and room a minute.
inline constexpr std::string_view kLogNickname = "rooms: member nickname";
// A room's session stopped by itself with a problem: its class and the
// error's own text, which the room's chat and the window may not show.
inline constexpr std::string_view kLogRoomStopped = "rooms: room stopped";
// The error's text of a join timeout, by whether the server answered the
// probe after it.
inline constexpr std::string_view kTextJoinTimeoutAnswered = "rooms: join timeout (the server answers)";
inline constexpr std::string_view kTextJoinTimeoutSilent = "rooms: join timeout (no answer from the server)";

}  // namespace rooms
