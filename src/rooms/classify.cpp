#include "rooms/classify.h"

#include <algorithm>
#include <array>

#include "base/format.h"
#include "base/text.h"
#include "client/constants.h"
#include "nat/constants.h"
#include "net/constants.h"
#include "rooms/constants.h"
#include "tap/constants.h"

namespace rooms {
namespace {

// What the chat line of a class says.
enum class Says : std::uint8_t {
  kOwnText,     // the error's own text
  kFixed,       // the row's sentence
  kServerText,  // the server-unreachable sentence
};

struct IdentityRow {
  const base::ErrorCode* code;
  ErrorClass cls;
  Says says;
  std::string_view fixed;
};

// Tried first, in this order: an error is, or wraps, one of these.
constexpr IdentityRow kIdentityRows[] = {
    {&client::ErrAssignTAPAddress, ErrorClass::kAdapterAddress, Says::kFixed, kTextAssignAddress},
    {&nat::ErrRoomExists, ErrorClass::kRoomExists, Says::kFixed, kTextRoomExists},
    {&nat::ErrRoomFull, ErrorClass::kRoomFull, Says::kFixed, kTextRoomFull},
    {&nat::ErrTooManyRooms, ErrorClass::kServerFull, Says::kFixed, kTextTooManyRooms},
    // Whatever language the system wrote its text in.
    {&tap::ErrPermission, ErrorClass::kPermissionDenied, Says::kOwnText, {}},
    {&net::ErrPermission, ErrorClass::kPermissionDenied, Says::kOwnText, {}},
    {&tap::ErrNoTAPAdapter, ErrorClass::kAdapterMissing, Says::kOwnText, {}},
};

struct TextRow {
  std::array<std::string_view, 6> pieces;  // lower case; the first one contained wins the row
  ErrorClass cls;
  Says says;
  std::string_view fixed;
};

// Then the lower-cased text, row by row. The first five give the chat its
// sentence; the others only name the class of texts from errors that carry
// no identity (a system's message in its own language among them).
constexpr TextRow kTextRows[] = {
    {{"room already exists"}, ErrorClass::kRoomExists, Says::kFixed, kTextRoomExists},
    {{"room full"}, ErrorClass::kRoomFull, Says::kFixed, kTextRoomFull},
    {{"too many rooms"}, ErrorClass::kServerFull, Says::kFixed, kTextTooManyRooms},
    {{"no such host", "network is unreachable", "bootstrap resolve", "bootstrap dial", "i/o timeout",
      "connection refused"},
     ErrorClass::kServerUnreachable,
     Says::kServerText,
     {}},
    {{"join timeout"}, ErrorClass::kRoomNotFound, Says::kFixed, kTextNotFound},
    {{"access is denied", "отказано в доступе", "permission denied", "operation not permitted"},
     ErrorClass::kPermissionDenied,
     Says::kOwnText,
     {}},
    {{"no openvpn tap", "no tap-windows", "tap0901"}, ErrorClass::kAdapterMissing, Says::kOwnText, {}},
    {{"being used by another process", "resource busy", "already in use"},
     ErrorClass::kAdapterBusy,
     Says::kOwnText,
     {}},
    {{"неверный пароль", "не найдена"}, ErrorClass::kRoomNotFound, Says::kOwnText, {}},
    {{"no route to host", "недоступен"}, ErrorClass::kServerUnreachable, Says::kOwnText, {}},
};

Problem Make(ErrorClass cls, Says says, std::string_view fixed, const base::Error& err,
             std::string_view server) {
  Problem p{cls, {}, err.String()};
  switch (says) {
    case Says::kOwnText:
      p.Line = p.Text;
      break;
    case Says::kFixed:
      p.Line = std::string(fixed);
      break;
    case Says::kServerText:
      p.Line = ServerUnreachableText(server);
      break;
  }
  return p;
}

}  // namespace

std::string ServerUnreachableText(std::string_view server) {
  return base::Format(kFormatServerUnreachable, server);
}

Problem Classify(const base::Error& err, std::string_view server) {
  if (!err) return {};
  for (const IdentityRow& row : kIdentityRows) {
    if (base::Is(err, *row.code)) return Make(row.cls, row.says, row.fixed, err, server);
  }
  const std::string text = base::UnicodeLower(err.Text());
  for (const TextRow& row : kTextRows) {
    const bool found = std::any_of(row.pieces.begin(), row.pieces.end(), [&](std::string_view piece) {
      return !piece.empty() && text.find(piece) != std::string::npos;
    });
    if (found) return Make(row.cls, row.says, row.fixed, err, server);
  }
  return Make(ErrorClass::kUnknown, Says::kOwnText, {}, err, server);
}

std::string ClassifyError(const base::Error& err, std::string_view server) {
  return Classify(err, server).Line;
}

}  // namespace rooms
