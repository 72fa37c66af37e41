/*
 * Turns the state of rooms, peers, voice and errors into the Russian texts and the colours that
 * the window shows. deriveUIState reduces a snapshot to one state, from which stateDot and
 * headerStatus choose. Errors arrive as a class through bannerInfo or as an error value through
 * friendlyReason; both use reasonText for the sentences of a class. Other functions trim and check
 * what the user types, or format chat names and times. Nothing is kept between calls.
 */
#include "gui/texts.h"

#include <array>
#include <cstdio>
#include <ctime>

#include "base/format.h"
#include "base/text.h"
#include "base/time.h"
#include "client/api.h"
#include "config/server.h"
#include "wire/constants.h"
#include "wire/room.h"

namespace gui {
namespace {

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Slots that a group does not fill are empty, and friendlyReason has to skip them, because an
// empty needle is found in every text. Needles must be in lower case, as the text they are
// compared with is.
struct SubstringGroup {
  std::array<std::string_view, 8> needles;
  rooms::ErrorClass cls;
};

// Searched in this order on the lower-cased text of an operation's error;
// the first group with a match names the class.
constexpr SubstringGroup kSubstringGroups[] = {
    {{"access is denied", "отказано в доступе", "permission denied", "operation not permitted"},
     rooms::ErrorClass::kPermissionDenied},
    {{"no openvpn tap", "no tap-windows", "tap0901"}, rooms::ErrorClass::kAdapterMissing},
    {{"being used by another process", "resource busy", "already in use"}, rooms::ErrorClass::kAdapterBusy},
    {{"room already exists"}, rooms::ErrorClass::kRoomExists},
    {{"room full"}, rooms::ErrorClass::kRoomFull},
    {{"too many rooms"}, rooms::ErrorClass::kServerFull},
    {{"join timeout"}, rooms::ErrorClass::kRoomNotFound},
    {{"no such host", "network is unreachable", "no route to host", "bootstrap resolve", "bootstrap dial",
      "connection refused", "i/o timeout"},
     rooms::ErrorClass::kServerUnreachable},
};

}  // namespace

std::string serverUnreachableText(std::string_view server) {
  return base::Format(rooms::kFormatServerUnreachable, server);
}

RoomState deriveUIState(const RoomSnapshot& s) {
  switch (s.Phase) {
    case rooms::RoomPhase::kConnecting:
      return RoomState::stateConnecting;
    case rooms::RoomPhase::kWaiting:
      return RoomState::stateWaiting;
    case rooms::RoomPhase::kConnected:
      // One direct peer makes the whole room count as direct. A connected room with no peers, or
      // with relayed ones only, is stateOnline.
      for (const auto& peer : s.Peers) {
        if (peer.State == client::PeerState::kP2P) return RoomState::stateOnlineP2P;
      }
      return RoomState::stateOnline;
    case rooms::RoomPhase::kReconnecting:
      return RoomState::stateReconnecting;
    case rooms::RoomPhase::kFailed:
    case rooms::RoomPhase::kDeleted:
      return RoomState::stateError;
    case rooms::RoomPhase::kIdle:
      break;
  }
  return RoomState::stateIdle;
}

Colour stateDot(RoomState state) {
  switch (state) {
    case RoomState::stateConnecting:
    case RoomState::stateWaiting:
    case RoomState::stateReconnecting:
    // Connected without a direct peer is amber here, while headerStatus shows both online states
    // in green.
    case RoomState::stateOnline:
      return colAmber;
    case RoomState::stateOnlineP2P:
      return colGreen;
    case RoomState::stateError:
      return colRed;
    case RoomState::stateIdle:
      break;
  }
  return colTextMuted;
}

Colour peerStateDot(client::PeerState state, bool muted) {
  // Muting outranks the state of the connection, so a muted peer is red even on a direct route.
  if (muted) return colRed;
  switch (state) {
    case client::PeerState::kP2P:
      return colGreen;
    case client::PeerState::kRelay:
    case client::PeerState::kConnecting:
    case client::PeerState::kHandshaking:
      return colAmber;
  }
  return colTextMuted;
}

HeaderStatus headerStatus(const RoomSnapshot& s, bool self_ip_copied) {
  const std::string address = extractIP(s.CIDR);
  auto with_address = [&](std::string_view base, Colour colour) {
    // The flag at the end is true only when the text has an address part.
    if (address.empty()) return HeaderStatus{std::string(base), colour, false};
    std::string text(base);
    text += " · ";
    // The confirmation takes the place of the address, and the flag stays true meanwhile.
    text += self_ip_copied ? std::string_view("Скопировано ✓") : std::string_view(address);
    return HeaderStatus{std::move(text), colour, true};
  };
  switch (deriveUIState(s)) {
    case RoomState::stateConnecting:
      // The address is left out here, as it is while reconnecting and after an error.
      return {"Подключение…", colAmber, false};
    case RoomState::stateWaiting:
      return with_address("Ожидание игроков", colAmber);
    case RoomState::stateOnline:
    case RoomState::stateOnlineP2P:
      return with_address("Онлайн", colGreen);
    case RoomState::stateReconnecting:
      return {"Переподключение…", colAmber, false};
    case RoomState::stateError:
      return {"Ошибка", colRed, false};
    case RoomState::stateIdle:
      break;
  }
  return {"Отключено", colTextMuted, false};
}

PeerNames peerNames(const client::PeerSnapshot& peer) {
  // The label stands in for a missing address, and the id for a missing label.
  const std::string& fallback = !peer.Label.empty() ? peer.Label : peer.ID;
  // The first text is the main name, the second the detail beside it. The nickname comes first,
  // then the address; with neither, the fallback stands alone and is not repeated as the detail.
  if (!Blank(peer.Nickname)) return {peer.Nickname, !peer.IP.empty() ? peer.IP : fallback};
  if (!peer.IP.empty()) return {peer.IP, peer.Label};
  return {fallback, {}};
}

std::string_view routeText(client::PeerState state) {
  switch (state) {
    case client::PeerState::kP2P:
      return "напрямую";
    case client::PeerState::kRelay:
      return "через сервер";
    case client::PeerState::kConnecting:
    case client::PeerState::kHandshaking:
      break;
  }
  return "подключается…";
}

std::vector<std::string> peerTooltip(const client::PeerSnapshot& peer) {
  std::vector<std::string> lines;
  if (!Blank(peer.Nickname)) lines.push_back(peer.Nickname);
  std::string where = !peer.IP.empty() ? peer.IP : std::string("адрес ещё не назначен");
  where += " · ";
  where += routeText(peer.State);
  if (peer.RTTMs > 0) {
    // Large enough for any positive 64-bit number: 4 bytes before it, at most 19 digits, 5 bytes
    // after it and the closing zero make 29. The Cyrillic letters and the dot take two bytes each.
    std::array<char, 32> rtt{};
    std::snprintf(rtt.data(), rtt.size(), " · %lld мс", static_cast<long long>(peer.RTTMs));
    where += rtt.data();
  }
  lines.push_back(std::move(where));
  // The hint to copy appears only when there is an address to copy.
  if (!peer.IP.empty()) lines.emplace_back("Нажмите, чтобы скопировать адрес");
  return lines;
}

VoiceNote voiceNote(const RoomSnapshot& room, std::string_view game_room, voice::State state, bool muted,
                    bool deafened) {
  // The first case that applies gives the note, so the order below is the order of importance. An
  // empty note means there is nothing to tell.
  if (!room.Active()) return {};
  if (!room.ActiveGame) {
    // A known game room is named as the place where voice runs. Without one the user is told, in
    // amber, how to bring voice here.
    if (!game_room.empty()) {
      return {"Только чат",
              "Голосовой чат идёт в комнате «" + std::string(game_room) + "»; здесь — только текст.",
              colTextMuted};
    }
    return {"Только чат",
            "Голос работает в одной комнате — подключённой первой. Отключитесь и подключитесь снова, чтобы "
            "голос был здесь.",
            colAmber};
  }
  // Comes before the mute cases, since switching the microphone or sound back on does not help
  // without a device.
  if (state == voice::StateUnavailable) {
    return {"Голос недоступен",
            "Не найдено звуковое устройство. Подключите наушники или колонки и микрофон, затем "
            "переподключитесь к комнате.",
            colAmber};
  }
  // Both at once must be tested before either alone, or the note on the sound would hide that the
  // microphone is off too.
  if (muted && deafened) {
    return {"Микрофон и звук выключены",
            "Вас не слышно, и вы никого не слышите. Включите их кнопками «Микр. выкл.» и «Звук выкл.» "
            "слева внизу.",
            colRed};
  }
  if (deafened) {
    return {"Звук выключен", "Вы никого не слышите. Включите звук кнопкой «Звук выкл.» слева внизу.", colRed};
  }
  if (muted) {
    return {"Микрофон выключен", "Вас не слышно. Включите микрофон кнопкой «Микр. выкл.» слева внизу.",
            colRed};
  }
  // Reached only with microphone and sound on, so a muted user without a microphone reads about
  // the mute first.
  if (state == voice::StateNoMic) {
    return {"Нет микрофона",
            "Вы слышите остальных, но вас не слышно. Подключите микрофон и выберите его в «Настройках».",
            colAmber};
  }
  return {};
}

int participantCount(const RoomSnapshot& s) {
  if (!s.Active()) return 0;
  // The peers do not include this user, hence the one added: three peers make four. The cap keeps
  // the badge from showing more people than its own maximum.
  const auto n = static_cast<int>(s.Peers.size()) + 1;
  return n > kMaxParticipants ? kMaxParticipants : n;
}

std::string participantCounterBadge(const RoomSnapshot& s) {
  std::array<char, 16> buf{};
  std::snprintf(buf.data(), buf.size(), "%d/%d", participantCount(s), kMaxParticipants);
  return buf.data();
}

std::string displayNickname(std::string_view nickname) {
  return Blank(nickname) ? std::string("Игрок") : std::string(nickname);
}

BannerInfo bannerInfo(std::string_view notice, const RoomSnapshot& s, std::string_view server) {
  // A notice hides whatever the phase would say. The second flag is true for notices and failures
  // and false for reconnecting, which is still in progress.
  if (!Blank(notice)) return {true, true, std::string(base::TrimSpace(notice))};
  switch (s.Phase) {
    case rooms::RoomPhase::kReconnecting:
      return {true, false, std::string(kTextReconnecting)};
    case rooms::RoomPhase::kFailed:
    case rooms::RoomPhase::kDeleted:
      return {true, true, reasonText(s.Error, server)};
    case rooms::RoomPhase::kIdle:
    case rooms::RoomPhase::kConnecting:
    case rooms::RoomPhase::kWaiting:
    case rooms::RoomPhase::kConnected:
      break;
  }
  return {};
}

std::string reasonText(rooms::ErrorClass cls, std::string_view server) {
  // This is the one class whose sentence contains the server, so it does not come from the fixed
  // sentences.
  if (cls == rooms::ErrorClass::kServerUnreachable) return serverUnreachableText(server);
  const std::string_view sentence = rooms::ProblemSentence(cls);
  // A class that has no sentence of its own gets the one for an unknown error, so the banner is
  // not left blank.
  return std::string(sentence.empty() ? rooms::ProblemSentence(rooms::ErrorClass::kUnknown) : sentence);
}

std::string friendlyReason(const base::Error& error, std::string_view server) {
  // Called without an error, it still returns a sentence, the one for an unknown cause.
  if (!error) return reasonText(rooms::ErrorClass::kUnknown, server);
  if (base::Is(error, config::ErrNoServer)) return std::string(kTextNoServer);
  if (base::Is(error, wire::ErrRoomName)) return std::string(kTextRoomNameRule);
  // These password errors are shown in their own words; the other known codes are replaced by
  // texts of the window.
  for (const base::ErrorCode* code :
       {&wire::ErrPasswordMissing, &wire::ErrPasswordTooShort, &wire::ErrPasswordTooLong,
        &wire::ErrPasswordSpaces, &wire::ErrPasswordControl}) {
    if (base::Is(error, *code)) return error.String();
  }
  if (base::Is(error, ErrMaxRooms)) return std::string(kTextMaxRooms);
  if (base::Is(error, ErrNotCreator)) return std::string(kTextOnlyCreator);
  if (base::Is(error, ErrRoomNotFound)) return std::string(kTextRoomGone);
  if (base::Is(error, ErrPasswordUnreadable))
    return reasonText(rooms::ErrorClass::kPasswordUnreadable, server);
  if (base::Is(error, ErrMessageTooLong)) return std::string(kTextMessageTooLong);
  if (base::Is(error, client::ErrVivuroNotConnected)) return std::string(kTextNotConnected);
  if (base::Is(error, client::ErrAssignTAPAddress)) {
    return reasonText(rooms::ErrorClass::kAdapterAddress, server);
  }

  // Only errors without a known code get here, to be judged by their wording. "Open: Access is
  // denied" is lowered and falls in the first group, kPermissionDenied. Unicode lowering is needed
  // because one of the needles is Russian.
  const std::string lower = base::UnicodeLower(base::TrimSpace(error.Text()));
  for (const auto& group : kSubstringGroups) {
    for (std::string_view needle : group.needles) {
      if (!needle.empty() && Contains(lower, needle)) return reasonText(group.cls, server);
    }
  }
  return reasonText(rooms::ErrorClass::kUnknown, server);
}

std::string extractIP(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  const auto slash = trimmed.find('/');
  if (slash != std::string_view::npos && slash >= 1) return std::string(trimmed.substr(0, slash));
  return std::string(trimmed);
}

std::string sanitizeNickname(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  std::string out;
  std::size_t kept = 0;
  // The limit counts characters, not bytes, so a Cyrillic letter of two bytes uses up one place.
  // Cutting by bytes could split a letter.
  for (std::size_t i = 0; i < trimmed.size() && kept < kNicknameMax;) {
    std::size_t size = 0;
    const char32_t c = base::DecodeRune(trimmed, i, &size);
    i += size;
    // Control characters are dropped without using up a place.
    if (c < 0x20 || c == 0x7F) continue;
    base::AppendUtf8(&out, c);
    ++kept;
  }
  // Trimmed a second time, because the cut may fall right after a space between two words.
  return std::string(base::TrimSpace(out));
}

base::Error validateRoomForm(std::string_view name, std::string_view password) {
  const std::string_view trimmed = base::TrimSpace(name);
  // The name is judged first, so with both fields wrong the user reads about the name. It also
  // decides whether a password is required. The password is passed on untrimmed.
  if (auto err = wire::ValidateRoomName(trimmed)) return err;
  return wire::ValidatePassword(password, wire::PasswordRequired(trimmed));
}

std::string chatSenderText(const ChatLine& line) {
  static constexpr std::string_view kYou = "Вы";
  if (line.Own) return std::string(kYou);
  if (Blank(line.Sender)) return "Игрок";
  // Another player may have taken "Вы" as a nickname. The quotes keep such lines apart from the
  // user's own.
  if (base::TrimSpace(line.Sender) == kYou) return "«" + line.Sender + "»";
  return line.Sender;
}

std::string ClockText(std::chrono::system_clock::time_point time) {
  const std::tm tm = base::LocalTime(time);
  std::array<char, 8> buf{};
  std::snprintf(buf.data(), buf.size(), "%02d:%02d", tm.tm_hour, tm.tm_min);
  return buf.data();
}

std::string chatTimeText(const ChatLine& line, std::chrono::system_clock::time_point now) {
  // A live line shows the time alone; one from the history gets its date as well, unless it is
  // from today.
  if (!line.History) return ClockText(line.Timestamp);
  const std::tm tm = base::LocalTime(line.Timestamp);
  const std::tm today = base::LocalTime(now);
  // The day of the year repeats every year, so the year has to match too.
  if (tm.tm_year == today.tm_year && tm.tm_yday == today.tm_yday) return ClockText(line.Timestamp);
  std::array<char, 64> buf{};
  // tm_mon counts from zero, so March is 2 and needs the one added: "05.03 21:07".
  std::snprintf(buf.data(), buf.size(), "%02d.%02d %02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_hour,
                tm.tm_min);
  return buf.data();
}

}  // namespace gui
