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

struct IdentityRow {
  const base::ErrorCode* code;
  ErrorClass cls;
};

// Tried first, in this order: an error is, or wraps, one of these.
constexpr IdentityRow kIdentityRows[] = {
    {&client::ErrAssignTAPAddress, ErrorClass::kAdapterAddress},
    {&nat::ErrRoomExists, ErrorClass::kRoomExists},
    {&nat::ErrRoomFull, ErrorClass::kRoomFull},
    {&nat::ErrTooManyRooms, ErrorClass::kServerFull},
    // Whatever language the system wrote its text in.
    {&tap::ErrPermission, ErrorClass::kPermissionDenied},
    {&net::ErrPermission, ErrorClass::kPermissionDenied},
    {&tap::ErrNoTAPAdapter, ErrorClass::kAdapterMissing},
    {&ErrPasswordUnreadable, ErrorClass::kPasswordUnreadable},
};

struct TextRow {
  std::array<std::string_view, 6> pieces;  // lower case; the first one contained wins the row
  ErrorClass cls;
};

// Then the lower-cased text, row by row: the older texts of the same
// refusals, and errors that carry no identity (a system's message in its
// own language among them).
constexpr TextRow kTextRows[] = {
    {{"room already exists"}, ErrorClass::kRoomExists},
    {{"room full"}, ErrorClass::kRoomFull},
    {{"too many rooms"}, ErrorClass::kServerFull},
    {{"no such host", "network is unreachable", "bootstrap resolve", "bootstrap dial", "i/o timeout",
      "connection refused"},
     ErrorClass::kServerUnreachable},
    {{"join timeout"}, ErrorClass::kRoomNotFound},
    {{"access is denied", "отказано в доступе", "permission denied", "operation not permitted"},
     ErrorClass::kPermissionDenied},
    {{"no openvpn tap", "no tap-windows", "tap0901"}, ErrorClass::kAdapterMissing},
    {{"being used by another process", "resource busy", "already in use"}, ErrorClass::kAdapterBusy},
    {{"неверный пароль", "не найдена"}, ErrorClass::kRoomNotFound},
    {{"no route to host", "недоступен"}, ErrorClass::kServerUnreachable},
};

}  // namespace

std::string ServerUnreachableText(std::string_view server) {
  return base::Format(kFormatServerUnreachable, server);
}

Problem MakeProblem(ErrorClass cls, std::string text, std::string_view server) {
  if (cls == ErrorClass::kNone) return {};
  std::string line = cls == ErrorClass::kServerUnreachable ? ServerUnreachableText(server)
                                                           : std::string(ProblemSentence(cls));
  return {cls, std::move(line), std::move(text)};
}

Problem Classify(const base::Error& err, std::string_view server) {
  if (!err) return {};
  for (const IdentityRow& row : kIdentityRows) {
    if (base::Is(err, *row.code)) return MakeProblem(row.cls, err.String(), server);
  }
  const std::string text = base::UnicodeLower(err.Text());
  for (const TextRow& row : kTextRows) {
    const bool found = std::any_of(row.pieces.begin(), row.pieces.end(), [&](std::string_view piece) {
      return !piece.empty() && text.find(piece) != std::string::npos;
    });
    if (found) return MakeProblem(row.cls, err.String(), server);
  }
  return MakeProblem(ErrorClass::kUnknown, err.String(), server);
}

std::string ClassifyError(const base::Error& err, std::string_view server) {
  return Classify(err, server).Line;
}

}  // namespace rooms
