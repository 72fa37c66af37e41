// What a user reads for the error that ended a room's session.
#include "rooms/classify.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "client/constants.h"
#include "nat/constants.h"
#include "rooms/constants.h"

namespace {

TEST(ClassifyErrorTest, Rows) {
  const std::string unreachable = rooms::ServerUnreachableText("play.example.org");
  struct Case {
    const char* what;
    base::Error err;
    std::string want;
  };
  const Case cases[] = {
      {"no error", base::Error(), ""},
      {"wrapped address error",
       base::Errorf("%w (%s): %v", client::ErrAssignTAPAddress, "10.88.0.2/24",
                    base::Error::New("netsh failed")),
       std::string(rooms::kTextAssignAddress)},
      // The session's final refusals by identity, whatever their text says.
      {"room exists by identity", base::Errorf("nat: refused: %w", nat::ErrRoomExists),
       std::string(rooms::kTextRoomExists)},
      {"room full by identity", nat::ErrRoomFull, std::string(rooms::kTextRoomFull)},
      {"too many rooms by identity", nat::ErrTooManyRooms, std::string(rooms::kTextTooManyRooms)},
      // Older texts of the same refusals.
      {"room exists by text", base::Error::New("nat: server rejected join: room already exists"),
       std::string(rooms::kTextRoomExists)},
      {"room full in capitals", base::Error::New("nat: server rejected join: ROOM FULL"),
       std::string(rooms::kTextRoomFull)},
      {"too many rooms by text", base::Error::New("server says Too Many Rooms"),
       std::string(rooms::kTextTooManyRooms)},
      {"no such host", base::Error::New("nat: bootstrap resolve: lookup x: no such host"), unreachable},
      {"network unreachable", base::Error::New("sendto: Network is unreachable"), unreachable},
      {"bootstrap dial", base::Error::New("nat: bootstrap dial: refused"), unreachable},
      {"i/o timeout", base::Error::New("read udp 127.0.0.1:5000: i/o timeout"), unreachable},
      {"connection refused", base::Error::New("recv: connection refused"), unreachable},
      {"join timeout", base::Error::New("rooms: join timeout"), std::string(rooms::kTextNotFound)},
      {"anything else", base::Error::New("client: something odd"), "client: something odd"},
      {"Cyrillic text stays", base::Error::New("Ошибка"), "Ошибка"},
  };
  for (const Case& c : cases) EXPECT_EQ(rooms::ClassifyError(c.err, "play.example.org"), c.want) << c.what;
}

TEST(ClassifyErrorTest, ServerTextNamesTheServerInUse) {
  EXPECT_EQ(rooms::ServerUnreachableText("127.0.0.1:43211"),
            "Сервер 127.0.0.1:43211 недоступен. Проверьте подключение к интернету.");
}

}  // namespace
