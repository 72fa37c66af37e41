#include "rooms/classify.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "client/constants.h"
#include "nat/constants.h"
#include "rooms/constants.h"

namespace rooms {

std::string ServerUnreachableText(std::string_view server) {
  return base::Format(kFormatServerUnreachable, server);
}

std::string ClassifyError(const base::Error& err, std::string_view server) {
  if (!err) return {};
  if (base::Is(err, client::ErrAssignTAPAddress)) return std::string(kTextAssignAddress);
  if (base::Is(err, nat::ErrRoomExists)) return std::string(kTextRoomExists);
  if (base::Is(err, nat::ErrRoomFull)) return std::string(kTextRoomFull);
  if (base::Is(err, nat::ErrTooManyRooms)) return std::string(kTextTooManyRooms);

  const std::string text = base::UnicodeLower(err.Text());
  const auto has = [&](std::string_view piece) { return text.find(piece) != std::string::npos; };
  if (has(kMatchRoomExists)) return std::string(kTextRoomExists);
  if (has(kMatchRoomFull)) return std::string(kTextRoomFull);
  if (has(kMatchTooManyRooms)) return std::string(kTextTooManyRooms);
  if (std::any_of(std::begin(kMatchUnreachable), std::end(kMatchUnreachable), has))
    return ServerUnreachableText(server);
  if (has(kMatchJoinTimeout)) return std::string(kTextNotFound);
  return err.String();
}

}  // namespace rooms
