// The saved-rooms file (layout, leniency, passwords never in plain text,
// replacement and permissions) and the node key file.
#include "rooms/saved.h"

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/file.h"
#include "support/rooms/fake_protector.h"
#include "support/temp_dir.h"

namespace {

using testsupport::TempDir;

// Saves and loads room lists and the node key in temporary folders and checks both the returned
// values and the exact bytes on disk. A fake protector seals passwords in a readable way, so a
// test can predict the stored text and undo it by loading with the same protector. Several tests
// pass what was loaded straight back to a save, because that is where a password could leak or be
// lost. The node key tests hand over the path of the rooms file and look for node.key in the same
// folder.
[[maybe_unused]] std::filesystem::perms Perms(const std::filesystem::path& p) {
  // The mask drops the set-id and sticky bits, so comparisons see just the nine read, write and
  // execute bits.
  return std::filesystem::status(p).permissions() & std::filesystem::perms::all;
}

TEST(SavedRoomsTest, WritesTheLayoutWithPasswordsProtected) {
  TempDir dir;
  roomstest::FakeProtector protector;
  // Neither folder exists yet, so the save has to create both levels.
  const auto path = dir.path() / "QivVivuro" / "sub" / "rooms.json";
  // A returned error tests true when something failed, so ASSERT_FALSE here means the save
  // succeeded.
  ASSERT_FALSE(rooms::SaveSavedRooms(
      path, {roomstest::Saved("alpha", "secret-1", true), roomstest::Saved("12345678", "", false)},
      &protector));
  // The whole text is compared, so indentation, key order and the missing final line break are
  // part of the format. The fake's sealed form is "t:" and the password reversed: secret-1 becomes
  // t:1-terces. The second room gets no "password" key at all.
  EXPECT_EQ(dir.Read(path),
            "[\n"
            "  {\n"
            "    \"name\": \"alpha\",\n"
            "    \"password\": \"t:1-terces\",\n"
            "    \"is_creator\": true\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"12345678\",\n"
            "    \"is_creator\": false\n"
            "  }\n"
            "]");
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
#if !defined(_WIN32)
  // Equality, not a bit test: one extra group or other bit fails it. The file must be 0600 and
  // both created folders 0700.
  EXPECT_EQ(Perms(path), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(Perms(path.parent_path()), std::filesystem::perms::owner_all);
  EXPECT_EQ(Perms(path.parent_path().parent_path()), std::filesystem::perms::owner_all);
#endif

  // Loading with the same protector must undo the sealing. WasPlain stays false because the stored
  // password was sealed.
  auto back = rooms::LoadSavedRooms(path, &protector);
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].Name, "alpha");
  EXPECT_EQ((*back)[0].Password, "secret-1");
  EXPECT_TRUE((*back)[0].IsCreator);
  EXPECT_FALSE((*back)[0].WasPlain);
  EXPECT_EQ((*back)[1].Password, "");
  EXPECT_FALSE((*back)[1].IsCreator);

  // An empty list still replaces the file, so the earlier rooms do not come back on the next load.
  ASSERT_FALSE(rooms::SaveSavedRooms(path, {}, &protector));
  EXPECT_EQ(dir.Read(path), "[]");
  // With no path there is nowhere to write, and that counts as success even when there are rooms
  // to save.
  EXPECT_TRUE(rooms::SaveSavedRooms({}, {roomstest::Saved("x", "", false)}, &protector).ok());
}

TEST(SavedRoomsTest, LoadsLenientlyAndRefusesWrongTypes) {
  // The tuples in want hold name, password and creator flag; they are compared just for rows with
  // ok set.
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    std::vector<std::tuple<std::string, std::string, bool>> want;
  };
  // Missing or null fields become blank values, and a null entry becomes a blank room instead of
  // being dropped, so that row expects two rooms. A present value of the wrong type fails the
  // whole load, not just its entry. "t:wp" opens to "pw", while "hunter22" has no prefix and is
  // taken as it stands.
  const Case cases[] = {
      {"JSON null", "null", true, {}},
      {"empty array", "[]", true, {}},
      {"keys in any case, unknown keys",
       R"([{"NAME":"a","Is_Creator":true,"colour":"red","password":"t:wp"}])",
       true,
       {{"a", "pw", true}}},
      {"null values and a null entry",
       R"([{"name":null,"password":null,"is_creator":null}, null])",
       true,
       {{"", "", false}, {"", "", false}}},
      {"plain password of an older file",
       R"([{"name":"b","password":"hunter22"}])",
       true,
       {{"b", "hunter22", false}}},
      {"not JSON", "[{", false, {}},
      {"not an array", R"({"name":"a"})", false, {}},
      {"entry not an object", R"([1])", false, {}},
      {"name of the wrong type", R"([{"name":5}])", false, {}},
      {"creator flag of the wrong type", R"([{"name":"a","is_creator":"yes"}])", false, {}},
  };
  roomstest::FakeProtector protector;
  for (const Case& c : cases) {
    TempDir dir;
    auto loaded = rooms::LoadSavedRooms(dir.Write("rooms.json", c.text), &protector);
    ASSERT_EQ(loaded.has_value(), c.ok) << c.what;
    if (!c.ok) continue;
    // Must stop the test on a mismatch, since the loop below indexes the loaded list by the size
    // of want.
    ASSERT_EQ(loaded->size(), c.want.size()) << c.what;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*loaded)[i].Name, std::get<0>(c.want[i])) << c.what;
      EXPECT_EQ((*loaded)[i].Password, std::get<1>(c.want[i])) << c.what;
      EXPECT_EQ((*loaded)[i].IsCreator, std::get<2>(c.want[i])) << c.what;
    }
  }
  TempDir dir;
  // A missing file is the normal state before the first save, so it loads as an empty list without
  // an error.
  auto missing = rooms::LoadSavedRooms(dir.path() / "none.json", &protector);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  EXPECT_TRUE(rooms::LoadSavedRooms({}, &protector).has_value());
  // A folder where the file should be is an error, not an empty list.
  std::filesystem::create_directories(dir.path() / "dir.json");
  EXPECT_FALSE(rooms::LoadSavedRooms(dir.path() / "dir.json", &protector).has_value());
}

TEST(SavedRoomsTest, PlainPasswordsAreMarkedAndSavedProtected) {
  TempDir dir;
  roomstest::FakeProtector protector;
  const auto path = dir.Write("rooms.json", R"([{"name":"b","password":"hunter22"}])");
  auto loaded = rooms::LoadSavedRooms(path, &protector);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->at(0).WasPlain);
  ASSERT_FALSE(rooms::SaveSavedRooms(path, *loaded, &protector));
  // The whole file is searched, so the clear text may not survive under another key either. The
  // sealed form is reversed and cannot match by accident.
  EXPECT_EQ(dir.Read(path).find("hunter22"), std::string::npos);
  EXPECT_NE(dir.Read(path).find("t:22retnuh"), std::string::npos);
}

// A protected value that cannot be opened here is never taken for the
// password, and a save writes it back as it was.
TEST(SavedRoomsTest, AnUnopenablePasswordIsReportedAndKept) {
  TempDir dir;
  roomstest::FakeProtector protector;
  // The value has the sealed prefix, but the fake protector refuses to open it.
  const auto path = dir.Write("rooms.json", R"([{"name":"c","password":"t:!locked","is_creator":true}])");
  auto loaded = rooms::LoadSavedRooms(path, &protector);
  ASSERT_TRUE(loaded);
  const rooms::SavedRoom& room = loaded->at(0);
  // The load succeeds as a whole; the trouble is recorded in the room. Password stays blank,
  // SealedPassword holds the stored text and PasswordError tells why.
  EXPECT_EQ(room.Password, "");
  EXPECT_EQ(room.SealedPassword, "t:!locked");
  EXPECT_TRUE(base::Is(room.PasswordError, rooms::ErrPasswordUnreadable));
  ASSERT_FALSE(rooms::SaveSavedRooms(path, *loaded, &protector));
  // The save must write SealedPassword back unchanged; going by the blank Password would lose the
  // stored one for good.
  EXPECT_NE(dir.Read(path).find("\"password\": \"t:!locked\""), std::string::npos);
}

TEST(NodeKeyTest, CreatedOnceThenKept) {
  TempDir dir;
  const auto store = dir.path() / "QivVivuro" / "rooms.json";
  const std::string key = rooms::loadOrCreateNodeKey(store);
  // 64 hex digits encode a 32-byte key.
  ASSERT_EQ(key.size(), 64u);
  ASSERT_TRUE(base::HexDecode(key).has_value());
  const auto file = store.parent_path() / "node.key";
  EXPECT_EQ(dir.Read(file), key);
#if !defined(_WIN32)
  EXPECT_EQ(Perms(file), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  // The second call must read the file; a freshly made key would differ.
  EXPECT_EQ(rooms::loadOrCreateNodeKey(store), key);
}

TEST(NodeKeyTest, AcceptsSurroundingSpaceAndReplacesMalformedContent) {
  // Upper case shows that a kept key is returned as written, not changed to lower case.
  const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
  struct Case {
    const char* what;
    std::string content;
    bool kept;
  };
  // The 62-character row is valid hex for 31 bytes, so decoding alone is not enough and the length
  // has to be checked too.
  const Case cases[] = {
      {"line break at the end", upper + "\n", true},
      {"62 characters", upper.substr(0, 62), false},
      {"not hex", std::string(64, 'z'), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto file = dir.Write("node.key", c.content);
    const std::string key = rooms::loadOrCreateNodeKey(dir.path() / "rooms.json");
    if (c.kept) {
      EXPECT_EQ(key, upper) << c.what;
      // Trimming applies to the returned key; the file keeps its line break.
      EXPECT_EQ(dir.Read(file), c.content) << c.what;
    } else {
      EXPECT_EQ(key.size(), 64u) << c.what;
      EXPECT_NE(key, c.content) << c.what;
      // The replacement must reach the file, or the next run would make yet another key.
      EXPECT_EQ(dir.Read(file), key) << c.what;
    }
  }
}

// Any read error but a missing file leaves the node's identity alone: this
// run gets no key (the mesh makes one for itself) and the file stays.
TEST(NodeKeyTest, AnUnreadableKeyFileIsLeftAlone) {
  TempDir dir;
  // A folder in place of the file makes the read fail with something other than "not found".
  std::filesystem::create_directories(dir.path() / "node.key");
  EXPECT_EQ(rooms::loadOrCreateNodeKey(dir.path() / "rooms.json"), "");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "node.key"));
}

}  // namespace
