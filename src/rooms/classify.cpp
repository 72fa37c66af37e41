/*
 * Picks a user text through an ordered chain in which the first match wins: error codes are tried
 * before words, and the word search then catches errors that carry the same meaning only in their
 * text.
 */
#include "rooms/classify.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "client/constants.h"
#include "config/build_settings.h"
#include "nat/constants.h"
#include "rooms/constants.h"

namespace rooms {

std::string ServerUnreachableText() {
  return base::Format(kFormatServerUnreachable, config::kDefaultServerHost);
}

std::string ClassifyError(const base::Error& err) {
  if (!err) return {};
  if (base::Is(err, client::ErrAssignTAPAddress)) return std::string(kTextAssignAddress);
  if (base::Is(err, nat::ErrRoomExists)) return std::string(kTextRoomExists);
  if (base::Is(err, nat::ErrRoomFull)) return std::string(kTextRoomFull);
  if (base::Is(err, nat::ErrTooManyRooms)) return std::string(kTextTooManyRooms);

  // The kMatch pieces are lower-case, so the text must be too before find can match them.
  const std::string text = base::UnicodeLower(err.Text());
  const auto has = [&](std::string_view piece) { return text.find(piece) != std::string::npos; };
  if (has(kMatchRoomExists)) return std::string(kTextRoomExists);
  if (has(kMatchRoomFull)) return std::string(kTextRoomFull);
  if (has(kMatchTooManyRooms)) return std::string(kTextTooManyRooms);
  if (std::any_of(std::begin(kMatchUnreachable), std::end(kMatchUnreachable), has))
    return ServerUnreachableText();
  // Tried after the unreachable pieces, so a text holding both "i/o timeout" and "join timeout"
  // blames the server.
  if (has(kMatchJoinTimeout)) return std::string(kTextNotFound);
  return err.String();
}

}  // namespace rooms
