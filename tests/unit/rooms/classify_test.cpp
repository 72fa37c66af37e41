// What a user reads for the error that ended a room's session, and the class
// the window gives its sentence.
#include "rooms/classify.h"

#include <gtest/gtest.h>

#include <set>

#include "base/format.h"
#include "client/constants.h"
#include "nat/constants.h"
#include "net/constants.h"
#include "rooms/constants.h"
#include "tap/constants.h"

namespace {

using rooms::ErrorClass;

// Runs errors through rooms::Classify and checks the class, the line for the chat and the text
// kept for the log. An error can be recognised by an identity wrapped inside it or, failing that,
// by words in its text. SentenceOf works out the expected line from the class, and only the
// unreachable-server sentence takes in this server name. Further tests walk through the classes to
// check that their sentences are filled in and distinct.
constexpr std::string_view kServer = "play.example.org";

// The chat line a class gets: its sentence, the unreachable server's naming
// the server.
std::string SentenceOf(ErrorClass cls) {
  // ProblemSentence has no server to name, so this class goes through ServerUnreachableText
  // instead.
  return cls == ErrorClass::kServerUnreachable ? rooms::ServerUnreachableText(kServer)
                                               : std::string(rooms::ProblemSentence(cls));
}

// Rows by identity put foreign or misleading words around a known error, so matching on text alone
// would fail them. Rows by text have plain errors, some in odd capitals such as "ROOM FULL" and
// "Access Is DENIED", so the match must ignore case. In the first row the cause is added with %v
// and the class with %w, so only the address error is there as an identity. The registry row holds
// "not found" wording but must stay unknown and not become a missing adapter.
TEST(ClassifyErrorTest, Rows) {
  struct Case {
    const char* what;
    base::Error err;
    ErrorClass cls;
  };
  const Case cases[] = {
      {"wrapped address error",
       base::Errorf("%w (%s): %v", client::ErrAssignTAPAddress, "10.88.0.2/24",
                    base::Error::New("netsh failed")),
       ErrorClass::kAdapterAddress},
      // The session's final refusals by identity, whatever their text says.
      {"room exists by identity", base::Errorf("nat: refused: %w", nat::ErrRoomExists),
       ErrorClass::kRoomExists},
      {"room full by identity", nat::ErrRoomFull, ErrorClass::kRoomFull},
      {"too many rooms by identity", nat::ErrTooManyRooms, ErrorClass::kServerFull},
      // A refusal for want of rights in whatever language the system speaks.
      {"permission in Russian",
       base::Error::Wrap("tap: open adapter: Отказано в доступе.", tap::ErrPermission),
       ErrorClass::kPermissionDenied},
      {"permission in German", base::Error::Wrap("tap: open adapter: Zugriff verweigert", tap::ErrPermission),
       ErrorClass::kPermissionDenied},
      {"socket permission", base::Errorf("relay: send: %w", net::ErrPermission),
       ErrorClass::kPermissionDenied},
      {"no adapter by identity", base::Errorf("run: %w", tap::ErrNoTAPAdapter), ErrorClass::kAdapterMissing},
      {"saved password by identity", base::Errorf("%w: authentication failed", rooms::ErrPasswordUnreadable),
       ErrorClass::kPasswordUnreadable},
      // Older texts of the same refusals.
      {"room exists by text", base::Error::New("nat: server rejected join: room already exists"),
       ErrorClass::kRoomExists},
      {"room full in capitals", base::Error::New("nat: server rejected join: ROOM FULL"),
       ErrorClass::kRoomFull},
      {"too many rooms by text", base::Error::New("server says Too Many Rooms"), ErrorClass::kServerFull},
      {"no such host", base::Error::New("nat: bootstrap resolve: lookup x: no such host"),
       ErrorClass::kServerUnreachable},
      {"network unreachable", base::Error::New("sendto: Network is unreachable"),
       ErrorClass::kServerUnreachable},
      {"bootstrap dial", base::Error::New("nat: bootstrap dial: refused"), ErrorClass::kServerUnreachable},
      {"i/o timeout", base::Error::New("read udp 127.0.0.1:5000: i/o timeout"),
       ErrorClass::kServerUnreachable},
      {"connection refused", base::Error::New("recv: connection refused"), ErrorClass::kServerUnreachable},
      {"join timeout", base::Error::New("rooms: join timeout"), ErrorClass::kRoomNotFound},
      // Texts that name a class without an identity.
      {"access denied by text", base::Error::New("tap: open: Access Is DENIED"),
       ErrorClass::kPermissionDenied},
      {"adapter missing by text", base::Error::New("tap: no TAP-Windows adapter found"),
       ErrorClass::kAdapterMissing},
      {"adapter busy", base::Error::New("tap: device is being used by another process"),
       ErrorClass::kAdapterBusy},
      {"no route to host", base::Error::New("sendto: no route to host"), ErrorClass::kServerUnreachable},
      {"the registry key of a machine without adapters",
       base::Error::New("tap: open adapter class registry key: File not found."), ErrorClass::kUnknown},
      {"anything else", base::Error::New("client: something odd"), ErrorClass::kUnknown},
      {"Cyrillic text", base::Error::New("Ошибка"), ErrorClass::kUnknown},
  };
  for (const Case& c : cases) {
    // Adds the row's name to any failure in this pass, since the checks below don't print it
    // themselves.
    SCOPED_TRACE(c.what);
    const rooms::Problem p = rooms::Classify(c.err, kServer);
    EXPECT_EQ(p.Class, c.cls);
    // The chat gets the class's sentence, never the error's text, which
    // goes to the log.
    EXPECT_EQ(p.Line, SentenceOf(c.cls));
    // Also binds the wording of the sentences: the row whose whole text is "Ошибка" fails if the
    // sentence for unknown errors contains that word.
    EXPECT_EQ(p.Line.find(c.err.Text()), std::string::npos);
    // The full text stays in the Problem, so detail left out of the chat line is not lost.
    EXPECT_EQ(p.Text, c.err.String());
    // ClassifyError must agree with Classify: it gives just the line.
    EXPECT_EQ(rooms::ClassifyError(c.err, kServer), p.Line);
  }
  // A default-constructed Error means success, and has to give class kNone and an empty line
  // rather than kUnknown.
  const rooms::Problem nothing = rooms::Classify(base::Error(), kServer);
  EXPECT_EQ(nothing.Class, ErrorClass::kNone);
  EXPECT_EQ(nothing.Line, "");
}

// Every class a player can meet has a sentence of its own.
TEST(ClassifyErrorTest, EveryClassHasItsOwnSentence) {
  std::set<std::string> seen;
  // Walks the enum by number, which needs kNone directly before the first real class, no gaps, and
  // kUnknown last. A class added after kUnknown would not be visited.
  for (int i = static_cast<int>(ErrorClass::kNone) + 1; i <= static_cast<int>(ErrorClass::kUnknown); ++i) {
    const auto cls = static_cast<ErrorClass>(i);
    SCOPED_TRACE(rooms::ErrorClassName(cls));
    const std::string sentence = SentenceOf(cls);
    EXPECT_FALSE(sentence.empty());
    // insert reports false when the set already holds the sentence, so two classes with the same
    // wording fail at the second one.
    EXPECT_TRUE(seen.insert(sentence).second) << "shared with another class";
    // MakeProblem starts from a class and not from an error, yet must choose the same line. The
    // word "raw" stands in for the error's text and must not appear in it.
    EXPECT_EQ(rooms::MakeProblem(cls, "raw", kServer).Line, sentence);
  }
  EXPECT_EQ(rooms::ProblemSentence(ErrorClass::kNone), "");
  EXPECT_EQ(rooms::MakeProblem(ErrorClass::kNone, "raw", kServer).Class, ErrorClass::kNone);
}

// The server is named exactly as given, port included.
TEST(ClassifyErrorTest, ServerTextNamesTheServerInUse) {
  EXPECT_EQ(rooms::ServerUnreachableText("127.0.0.1:43211"),
            "Сервер 127.0.0.1:43211 недоступен. Проверьте подключение к интернету.");
}

}  // namespace
