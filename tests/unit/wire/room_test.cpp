// Room terms and the checks of room names and passwords.
#include "wire/room.h"

#include <gtest/gtest.h>

#include <string>

#include "base/bytes.h"
#include "base/text.h"
#include "vectors.h"

namespace {

// Counts repeats of s, not bytes: Repeat("ж", 64) is 128 bytes long. An n of zero or less gives an
// empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The first field of a row picks the check. A "roomid" row holds a name and the hex of its
// identifier; a "derive" row holds room, password and the expected key.
TEST(Room, KnownAnswers) {
  int roomids = 0, derives = 0;
  for (const auto& row : wiretest::ReadVectors("room_terms.txt")) {
    ASSERT_FALSE(row.empty());
    if (row[0] == "roomid") {
      // ASSERT leaves the test on a mismatch, so a short row is never indexed past its end.
      ASSERT_EQ(row.size(), 3u);
      const wire::Identifier id = wire::RoomID(row[1]);
      EXPECT_EQ(base::HexEncode(id), row[2]) << row[1];
      ++roomids;
    } else if (row[0] == "derive") {
      ASSERT_EQ(row.size(), 4u);
      EXPECT_EQ(wire::DeriveWireRoomKey(row[1], row[2]), row[3]) << base::Quote(row[1]) << " " << row[2];
      ++derives;
    } else {
      ADD_FAILURE() << "unknown vector kind " << row[0];
    }
  }
  // Without these counts, a file lacking one kind of row would pass with that function never
  // checked.
  EXPECT_GT(roomids, 0);
  EXPECT_GT(derives, 0);
}

// A bare eight-digit code with an empty password passes through unchanged; other input becomes
// "qiv-" plus lower-case hex.
TEST(Room, DeriveWireRoomKey) {
  const std::string code = wire::DeriveWireRoomKey("48151623", "");
  EXPECT_EQ(code, "48151623");

  struct Case {
    const char* room;
    const char* password;
  };
  // None of these is a bare room code, so each gives a derived key.
  const Case derived[] = {
      {"48151623", "x"}, {"48151623", " "}, {"lan", ""}, {"4815162", ""}, {"481516234", ""}};
  for (const Case& c : derived) {
    const std::string key = wire::DeriveWireRoomKey(c.room, c.password);
    // 36 is the 4-character prefix plus 32 hex digits, or 16 bytes. This has to hold before the
    // substr(4) below, which throws on a string shorter than 4.
    ASSERT_EQ(key.size(), 36u) << c.room;
    EXPECT_EQ(key.substr(0, 4), "qiv-");
    auto hex = base::HexDecode(key.substr(4));
    ASSERT_TRUE(hex.has_value()) << key;
    // Decoding and encoding again must give back the same text, which exposes hex digits in the
    // wrong case.
    EXPECT_EQ(base::HexEncode(*hex), key.substr(4)) << "not lower case: " << key;
  }

  // The room is trimmed, the password is not.
  EXPECT_EQ(wire::DeriveWireRoomKey(" \tlan\u00a0", "pw12"), wire::DeriveWireRoomKey("lan", "pw12"));
  EXPECT_NE(wire::DeriveWireRoomKey("lan", " pw12"), wire::DeriveWireRoomKey("lan", "pw12"));
  // The zero byte keeps room and password apart.
  EXPECT_NE(wire::DeriveWireRoomKey("lanp", "w12"), wire::DeriveWireRoomKey("lan", "pw12"));
}

TEST(Room, ServerRoom) {
  const std::string k64 = Repeat("0123456789abcdef", 4);
  const std::string qiv = "qiv-0123456789abcdef0123456789abcdef";
  struct Case {
    std::string key;
    std::string want;
  };
  // A short key gets the "tq-room-" prefix unless it is an eight-digit code or a derived key. From
  // 64 bytes on, the first 64 are used without a prefix. The last case has 63 + 4 = 67 bytes, so
  // the cut keeps only the first byte of "ж", 0xd0.
  const Case cases[] = {
      {"", "tq-room-"},
      {"lanroom", "tq-room-lanroom"},
      {" lan ", "tq-room- lan "},  // no trimming here
      {"12345678", "12345678"},
      {qiv, qiv},
      {k64, k64},
      {k64 + "X", k64},
      {k64 + k64, k64},
      // Cut by bytes: a two-byte character straddling byte 64 is split.
      {Repeat("a", 63) + "жж", Repeat("a", 63) + "\xd0"},
  };
  for (const Case& c : cases) EXPECT_EQ(wire::ServerRoom(c.key), c.want) << base::Quote(c.key);
}

TEST(Room, RoomCodes) {
  struct Case {
    const char* text;
    bool code;      // ValidRoomCode
    bool required;  // PasswordRequired
  };
  // The two columns are not plain opposites. The padded code is not a valid room code as it
  // stands, yet it needs no password, so PasswordRequired ignores the surrounding white space and
  // ValidRoomCode does not.
  const Case cases[] = {
      {"12345678", true, false},         {"00000000", true, false},  {" 12345678\t", false, false},
      {"1234567", false, true},          {"123456789", false, true}, {"1234567a", false, true},
      {"1234 678", false, true},         {"", false, true},          {"lan-party", false, true},
      {"１２３４５６７８", false, true},  // full-width digits are not ASCII
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wire::ValidRoomCode(c.text), c.code) << base::Quote(c.text);
    EXPECT_EQ(wire::PasswordRequired(c.text), c.required) << base::Quote(c.text);
  }
}

// A source that yields the little-endian bytes of `value`, as RandomBelow
// reads them.
base::RandomSource Fixed(std::uint64_t value) {
  return [value](base::MutableByteView out) {
    // The i % 8 keeps the shift below 64, as a wider shift is undefined; longer buffers repeat the
    // value. For 12345 (0x3039) the bytes are 0x39, 0x30, then zeros.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * (i % 8)));
    return base::Error();
  };
}

TEST(Room, GenerateRoomCode) {
  struct Case {
    std::uint64_t draw;
    const char* want;
  };
  // The code is 10000000 plus the draw reduced to below 90000000: 12345 gives 10012345, 89999999
  // gives the highest code, and 90000000 wraps to the lowest.
  const Case cases[] = {{0, "10000000"}, {89999999, "99999999"}, {90000000, "10000000"}, {12345, "10012345"}};
  for (const Case& c : cases) {
    auto code = wire::GenerateRoomCode(Fixed(c.draw));
    ASSERT_TRUE(code.has_value()) << c.draw;
    EXPECT_EQ(*code, c.want);
  }

  for (int i = 0; i < 200; ++i) {
    auto code = wire::GenerateRoomCode();
    ASSERT_TRUE(code.has_value()) << code.err().Text();
    EXPECT_TRUE(wire::ValidRoomCode(*code)) << *code;
    // Needs its own check, since ValidRoomCode also accepts a leading zero, as in "00000000".
    EXPECT_NE((*code)[0], '0') << *code;
  }
}

TEST(Room, GenerateRoomCodeSourceFailure) {
  // Static storage lets the lambda below name kBroken without capturing it.
  static constexpr base::ErrorCode kBroken{"entropy pool gone"};
  auto code = wire::GenerateRoomCode([](base::MutableByteView) { return base::Error(kBroken); });
  ASSERT_FALSE(code.has_value());
  // The cause must still be found after GenerateRoomCode has put its own prefix before the text.
  EXPECT_TRUE(base::Is(code.error(), kBroken));
  EXPECT_EQ(code.error().Text(), "wire: generate room code: entropy pool gone");
}

TEST(Room, ValidateRoomName) {
  struct Case {
    std::string name;
    bool ok;
  };
  // Length is counted after trimming: 48 letters between two spaces pass, 49 letters fail. White
  // space inside a name is refused. The name with a zero byte is built with an explicit length, or
  // it would end at "la" and be valid.
  const Case cases[] = {
      {"lan", true},
      {"Zero_Hour-2", true},
      {"  padded\t", true},
      {"\u3000lan\u00a0", true},
      {Repeat("a", 48), true},
      {" " + Repeat("a", 48) + " ", true},
      {Repeat("a", 49), false},
      {"", false},
      {"   ", false},
      {"lan.party", false},
      {"lan party", false},
      {"комната", false},
      {"café", false},
      {"lan/..", false},
      {std::string("la\0n", 4), false},
  };
  for (const Case& c : cases) {
    const base::Error err = wire::ValidateRoomName(c.name);
    if (c.ok) {
      EXPECT_TRUE(err.ok()) << base::Quote(c.name) << ": " << err.Text();
    } else {
      EXPECT_TRUE(base::Is(err, wire::ErrRoomName)) << base::Quote(c.name);
    }
  }
  EXPECT_EQ(wire::ValidateRoomName("a.b").Text(),
            "wire: room name must be 1..48 ASCII letters, digits, '-' or '_'");
}

TEST(Room, ValidatePassword) {
  struct Case {
    std::string password;
    bool required;
    const base::ErrorCode* want;  // nullptr: accepted
  };
  // Some cases break two rules and so fix the order of the checks: control characters, then outer
  // white space, then length. Limits are 4 to 64 characters, not bytes. The literal with \x7f is
  // split because the escape would otherwise take in the hex digits "cd" too.
  const Case cases[] = {
      {"", true, &wire::ErrPasswordMissing},
      {"", false, nullptr},
      {"abc", false, &wire::ErrPasswordTooShort},  // only the empty password is optional
      {"abc", true, &wire::ErrPasswordTooShort},
      {"abcd", true, nullptr},
      {"жжж", true, &wire::ErrPasswordTooShort},  // 6 bytes, 3 characters
      {"пароль", true, nullptr},
      {Repeat("ж", 64), true, nullptr},  // 128 bytes, 64 characters
      {Repeat("ж", 65), true, &wire::ErrPasswordTooLong},
      {Repeat("a", 65), true, &wire::ErrPasswordTooLong},
      {"ab\tcd", true, &wire::ErrPasswordControl},
      {"abcd\n", true, &wire::ErrPasswordControl},  // control before white space
      {"ab\x7f"
       "cd",
       true, &wire::ErrPasswordControl},
      {std::string("ab\0cd", 5), true, &wire::ErrPasswordControl},
      {"\x01", true, &wire::ErrPasswordControl},  // control before length
      {"abcd ", true, &wire::ErrPasswordSpaces},
      {" abcd", true, &wire::ErrPasswordSpaces},
      {"abcd\u00a0", true, &wire::ErrPasswordSpaces},
      {"\u3000abcd", true, &wire::ErrPasswordSpaces},
      {" ab", true, &wire::ErrPasswordSpaces},  // spaces before length
      {"ab cd", true, nullptr},
      {"\xff\xfe\xfd\xfc", true, nullptr},  // invalid bytes count one each
  };
  for (const Case& c : cases) {
    const base::Error err = wire::ValidatePassword(c.password, c.required);
    if (c.want == nullptr) {
      EXPECT_TRUE(err.ok()) << base::Quote(c.password) << ": " << err.Text();
    } else {
      EXPECT_TRUE(base::Is(err, *c.want)) << base::Quote(c.password) << ": got " << base::Quote(err.Text());
    }
  }
}

}  // namespace
