// What a user reads for the error that ended a room's session, and the class
// the window gives its sentence.
#include "rooms/classify.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "client/constants.h"
#include "nat/constants.h"
#include "net/constants.h"
#include "rooms/constants.h"
#include "tap/constants.h"

namespace {

using rooms::ErrorClass;

TEST(ClassifyErrorTest, Rows) {
  const std::string unreachable = rooms::ServerUnreachableText("play.example.org");
  struct Case {
    const char* what;
    base::Error err;
    std::string line;  // empty: the error's own text
    ErrorClass cls;
  };
  const base::Error none;
  const Case cases[] = {
      {"wrapped address error",
       base::Errorf("%w (%s): %v", client::ErrAssignTAPAddress, "10.88.0.2/24",
                    base::Error::New("netsh failed")),
       std::string(rooms::kTextAssignAddress), ErrorClass::kAdapterAddress},
      // The session's final refusals by identity, whatever their text says.
      {"room exists by identity", base::Errorf("nat: refused: %w", nat::ErrRoomExists),
       std::string(rooms::kTextRoomExists), ErrorClass::kRoomExists},
      {"room full by identity", nat::ErrRoomFull, std::string(rooms::kTextRoomFull), ErrorClass::kRoomFull},
      {"too many rooms by identity", nat::ErrTooManyRooms, std::string(rooms::kTextTooManyRooms),
       ErrorClass::kServerFull},
      // A refusal for want of rights in whatever language the system speaks.
      {"permission in Russian",
       base::Error::Wrap("tap: open adapter: Отказано в доступе.", tap::ErrPermission),
       {},
       ErrorClass::kPermissionDenied},
      {"permission in German",
       base::Error::Wrap("tap: open adapter: Zugriff verweigert", tap::ErrPermission),
       {},
       ErrorClass::kPermissionDenied},
      {"socket permission",
       base::Errorf("relay: send: %w", net::ErrPermission),
       {},
       ErrorClass::kPermissionDenied},
      {"no adapter by identity",
       base::Errorf("run: %w", tap::ErrNoTAPAdapter),
       {},
       ErrorClass::kAdapterMissing},
      // Older texts of the same refusals.
      {"room exists by text", base::Error::New("nat: server rejected join: room already exists"),
       std::string(rooms::kTextRoomExists), ErrorClass::kRoomExists},
      {"room full in capitals", base::Error::New("nat: server rejected join: ROOM FULL"),
       std::string(rooms::kTextRoomFull), ErrorClass::kRoomFull},
      {"too many rooms by text", base::Error::New("server says Too Many Rooms"),
       std::string(rooms::kTextTooManyRooms), ErrorClass::kServerFull},
      {"no such host", base::Error::New("nat: bootstrap resolve: lookup x: no such host"), unreachable,
       ErrorClass::kServerUnreachable},
      {"network unreachable", base::Error::New("sendto: Network is unreachable"), unreachable,
       ErrorClass::kServerUnreachable},
      {"bootstrap dial", base::Error::New("nat: bootstrap dial: refused"), unreachable,
       ErrorClass::kServerUnreachable},
      {"i/o timeout", base::Error::New("read udp 127.0.0.1:5000: i/o timeout"), unreachable,
       ErrorClass::kServerUnreachable},
      {"connection refused", base::Error::New("recv: connection refused"), unreachable,
       ErrorClass::kServerUnreachable},
      {"join timeout", base::Error::New("rooms: join timeout"), std::string(rooms::kTextNotFound),
       ErrorClass::kRoomNotFound},
      // Texts that name a class while the chat shows the error as it is.
      {"access denied by text",
       base::Error::New("tap: open: Access Is DENIED"),
       {},
       ErrorClass::kPermissionDenied},
      {"adapter missing by text",
       base::Error::New("tap: no TAP-Windows adapter found"),
       {},
       ErrorClass::kAdapterMissing},
      {"adapter busy",
       base::Error::New("tap: device is being used by another process"),
       {},
       ErrorClass::kAdapterBusy},
      {"no route to host", base::Error::New("sendto: no route to host"), {}, ErrorClass::kServerUnreachable},
      {"anything else", base::Error::New("client: something odd"), {}, ErrorClass::kUnknown},
      {"Cyrillic text stays", base::Error::New("Ошибка"), {}, ErrorClass::kUnknown},
  };
  for (const Case& c : cases) {
    const rooms::Problem p = rooms::Classify(c.err, "play.example.org");
    EXPECT_EQ(p.Class, c.cls) << c.what;
    EXPECT_EQ(p.Line, c.line.empty() ? c.err.String() : c.line) << c.what;
    EXPECT_EQ(p.Text, c.err.String()) << c.what;
    EXPECT_EQ(rooms::ClassifyError(c.err, "play.example.org"), p.Line) << c.what;
  }
  const rooms::Problem nothing = rooms::Classify(none, "play.example.org");
  EXPECT_EQ(nothing.Class, ErrorClass::kNone);
  EXPECT_EQ(nothing.Line, "");
}

TEST(ClassifyErrorTest, ServerTextNamesTheServerInUse) {
  EXPECT_EQ(rooms::ServerUnreachableText("127.0.0.1:43211"),
            "Сервер 127.0.0.1:43211 недоступен. Проверьте подключение к интернету.");
}

}  // namespace
