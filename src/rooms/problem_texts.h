// What a player reads for each class of problem: one sentence that says
// what happened and what to do next. The rooms manager writes it into the
// room's chat when the problem stops a room, and the window shows the same
// sentence in its banner, so both come from this one table. The error's own
// text never reaches either; it goes to the log. Header only, in
// tq::rooms_state with state.h.
#pragma once

#include <string_view>

#include "rooms/state.h"

namespace rooms {

inline constexpr std::string_view kTextAdapterMissing =
    "Не найден сетевой адаптер TAP-Windows6. Установите драйвер TAP-Windows6 от OpenVPN (программа "
    "«tap-windows» с сайта openvpn.net) и подключитесь снова.";
inline constexpr std::string_view kTextAdapterBusy =
    "Адаптер игры занят другой программой. Закройте другие копии Qiv Roveru и VPN-программы, "
    "использующие TAP-адаптер, и нажмите «Подключиться».";
inline constexpr std::string_view kTextPermissionDenied =
    "Windows не дала программе прав на настройку сети. Закройте Qiv Roveru и запустите её снова через "
    "«Запуск от имени администратора».";
inline constexpr std::string_view kTextAssignAddress =
    "Не удалось назначить IP-адрес TAP-адаптера (запустите Qiv Roveru от имени администратора).";
inline constexpr std::string_view kTextNotFound =
    "Комната не найдена или указан неверный пароль. Проверьте название и пароль у создателя комнаты и "
    "войдите снова.";
inline constexpr std::string_view kTextRoomExists =
    "Комната с таким именем уже существует. Выберите другое название или нажмите «Войти в комнату».";
inline constexpr std::string_view kTextRoomFull =
    "Комната переполнена — достигнут лимит участников. Подождите, пока кто-нибудь выйдет, или создайте "
    "другую комнату.";
inline constexpr std::string_view kTextTooManyRooms = "На сервере достигнут лимит комнат. Попробуйте позже.";
inline constexpr std::string_view kTextDeletedByCreator =
    "Комната удалена создателем. Уберите её из списка кнопкой «×» или создайте новую.";
inline constexpr std::string_view kTextDeleteUnconfirmed =
    "Комнату удалил один из участников, но сервер не сообщает, создатель ли это. Нажмите «Подключиться», "
    "чтобы вернуться.";
inline constexpr std::string_view kTextPasswordUnreadable =
    "Сохранённый пароль комнаты не читается на этом компьютере. Войдите в неё заново, указав пароль: "
    "«+», название, пароль и «Войти в комнату».";
inline constexpr std::string_view kTextUnknownProblem =
    "Не удалось подключиться из-за непредвиденной ошибки. Нажмите «Подключиться» ещё раз; если не "
    "поможет, перезапустите программу (подробности — в файле qiv-vivuro.log).";

// The server-unreachable sentence, with the server in use: one constant for
// the chat line and the banner, which must match character for character.
inline constexpr std::string_view kFormatServerUnreachable =
    "Сервер %s недоступен. Проверьте подключение к интернету.";

// The sentence of a class. Empty for None and for an unreachable server,
// whose sentence names the server in use and is built where that is known.
constexpr std::string_view ProblemSentence(ErrorClass cls) {
  switch (cls) {
    case ErrorClass::kAdapterMissing:
      return kTextAdapterMissing;
    case ErrorClass::kAdapterBusy:
      return kTextAdapterBusy;
    case ErrorClass::kPermissionDenied:
      return kTextPermissionDenied;
    case ErrorClass::kAdapterAddress:
      return kTextAssignAddress;
    case ErrorClass::kRoomNotFound:
      return kTextNotFound;
    case ErrorClass::kRoomExists:
      return kTextRoomExists;
    case ErrorClass::kRoomFull:
      return kTextRoomFull;
    case ErrorClass::kServerFull:
      return kTextTooManyRooms;
    case ErrorClass::kDeletedByCreator:
      return kTextDeletedByCreator;
    case ErrorClass::kDeleteUnconfirmed:
      return kTextDeleteUnconfirmed;
    case ErrorClass::kPasswordUnreadable:
      return kTextPasswordUnreadable;
    case ErrorClass::kUnknown:
      return kTextUnknownProblem;
    case ErrorClass::kNone:
    case ErrorClass::kServerUnreachable:
      break;
  }
  return {};
}

}  // namespace rooms
