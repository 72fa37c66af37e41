// A room's chat history file: what comes back, its bounds, what a broken or
// foreign file gives, its name and folder rights, and the writer that
// gathers a room's changes into one write.
#include "rooms/history.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/file.h"
#include "rooms/constants.h"
#include "rooms/internal/history_writer.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

// Saves, loads, encodes and decodes chat histories through rooms' functions and compares messages,
// files and errors. Line builds the messages, and TempDir gives a test its own folder. The codec
// is tested on strings alone where no file is needed, so limits and malformed input can be set out
// exactly. The last test drives HistoryWriter, where Changed only marks a room and the write comes
// with Flush, the delay or the writer's end. Perms is used only where POSIX rights apply, hence
// maybe_unused.
[[maybe_unused]] std::filesystem::perms Perms(const std::filesystem::path& p) {
  return std::filesystem::status(p).permissions() & std::filesystem::perms::all;
}

// Builds a message with a fixed time, so that a loaded copy can be compared with it field by
// field. For an own line the sender argument is ignored and kOwnSender is used.
chat::Message Line(std::int64_t ms, std::string text, bool system = false, bool own = false,
                   std::string sender = {}, std::string peer = {}) {
  chat::Message m;
  m.Timestamp = chat::WallTime(std::chrono::milliseconds(ms));
  m.Text = std::move(text);
  m.System = system;
  m.Own = own;
  m.Sender = own ? std::string(chat::kOwnSender) : std::move(sender);
  m.Peer = std::move(peer);
  return m;
}

TEST(HistoryTest, LinesComeBackAsTheyWereMarkedHistory) {
  TempDir dir;
  // Neither level of this folder exists yet, so SaveHistory has to create both.
  const auto folder = dir.path() / "QivVivuro" / "history";
  // The texts hold quotes, a backslash, markup and Cyrillic letters, which the JSON must bring
  // back unchanged. The last line has a sender's name but no peer.
  const std::vector<chat::Message> lines = {
      Line(1712345678901, "Вы создали комнату «tq-squad»", true),
      Line(1712345679000, "привет \"всем\" \\ / <b>", false, false, "Анна", "a1b2c3d4e5f60718"),
      Line(1712345680000, "gg", false, true),
      Line(1712345681000, "кто-то без имени", false, false, "Игрок", ""),
  };
  ASSERT_FALSE(rooms::SaveHistory(folder, "tq-squad", lines));
  auto back = rooms::LoadHistory(folder, "tq-squad");
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_EQ(back->size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // A loaded line differs from the saved one in a single field: it is marked as history.
    chat::Message want = lines[i];
    want.History = true;
    EXPECT_EQ((*back)[i], want) << i;
  }
#ifndef _WIN32
  // Only the owner may enter the folder (0700) or read and write the file (0600), as it holds
  // private chat.
  EXPECT_EQ(Perms(folder), std::filesystem::perms::owner_all);
  EXPECT_EQ(Perms(folder / rooms::HistoryFileName("tq-squad")),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  // Another room has none; no lines remove the file.
  EXPECT_TRUE(rooms::LoadHistory(folder, "other")->empty());
  // Saving an empty list deletes the file and does not leave an empty history behind.
  ASSERT_FALSE(rooms::SaveHistory(folder, "tq-squad", {}));
  EXPECT_FALSE(std::filesystem::exists(folder / rooms::HistoryFileName("tq-squad")));
  EXPECT_FALSE(rooms::RemoveHistory(folder, "tq-squad"));  // already gone: no error
}

TEST(HistoryTest, TheNewestLinesWithinBothBounds) {
  std::vector<chat::Message> lines;
  // 250 lines meet a limit of 200, so the oldest 50, numbers 0 to 49, are dropped and the first
  // one kept is number 50.
  for (int i = 0; i < 250; ++i) lines.push_back(Line(1000 + i, "строка " + std::to_string(i)));
  auto back = rooms::DecodeHistory(rooms::EncodeHistory("r", lines), "r");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), rooms::kHistoryLines);
  EXPECT_EQ(back->front().Text, "строка 50");
  EXPECT_EQ(back->back().Text, "строка 249");

  // Lines as long as a hand-made file may hold: fewer of them, never past
  // the size bound, the newest kept.
  std::vector<chat::Message> long_lines;
  for (int i = 0; i < 200; ++i) {
    // A prefix of at most three digits and kMaxHistoryTextBytes - 4 letters stay just under the
    // limit for one text. No line is cut, so whatever is missing afterwards was dropped for the
    // size of the file.
    long_lines.push_back(
        Line(1000 + i, std::to_string(i) + std::string(rooms::kMaxHistoryTextBytes - 4, 'x')));
  }
  const std::string text = rooms::EncodeHistory("r", long_lines);
  EXPECT_LE(text.size(), rooms::kMaxHistoryBytes);
  back = rooms::DecodeHistory(text, "r");
  ASSERT_TRUE(back);
  // The exact number depends on the JSON around the texts, so it is only bracketed: fewer than the
  // 200 put in, showing that the size bound took effect, but more than half.
  EXPECT_GT(back->size(), 100u);
  EXPECT_LT(back->size(), 200u);
  EXPECT_TRUE(back->back().Text.starts_with("199x"));
}

// Faults fall into two kinds. A text that isn't a JSON object, another version or another room's
// name fails the whole file, while a missing "lines" is just an empty history. A bad entry costs
// only itself: eight of them stand between two good ones, and exactly 2 lines come back, so
// reading goes on past the faults.
TEST(HistoryTest, WhatABrokenOrForeignFileGives) {
  const std::string good = R"({"time":1712345678901,"kind":"system","text":"ok"})";
  struct Case {
    std::string text;
    bool ok;
    std::size_t lines;
  };
  const Case cases[] = {
      {"", false, 0},
      {"not json", false, 0},
      {"[]", false, 0},
      {R"({"version":2,"room":"r","lines":[)" + good + "]}", false, 0},
      {R"({"version":1,"room":"other","lines":[)" + good + "]}", false, 0},
      {R"({"version":1,"room":"r"})", true, 0},
      {R"({"version":1,"room":"r","lines":[)" + good + "]}", true, 1},
      // Lines that are not what they should be are skipped, the rest kept.
      {R"({"version":1,"room":"r","lines":[)" + good +
           R"(,{"time":-5,"kind":"system","text":"x"},{"time":"1","kind":"system","text":"x"},)"
           R"({"time":1,"kind":"ghost","text":"x"},{"time":1,"kind":"own","text":""},)"
           R"({"time":1,"kind":"own"},7,null,{"time":99999999999999999,"kind":"own","text":"x"},)" +
           good + "]}",
       true, 2},
  };
  for (const Case& c : cases) {
    auto got = rooms::DecodeHistory(c.text, "r");
    EXPECT_EQ(static_cast<bool>(got), c.ok) << c.text;
    if (got) {
      EXPECT_EQ(got->size(), c.lines) << c.text;
    }
  }
  // Texts and names past their bounds are cut at a character boundary.
  const std::string long_text(rooms::kMaxHistoryTextBytes + 10, 'a');
  // "ж" takes two bytes in UTF-8, so the name is one byte too long and the limit falls in the
  // middle of that letter. The cut must drop the whole letter, leaving kMaxHistoryNameBytes - 1
  // bytes.
  const std::string long_name = std::string(rooms::kMaxHistoryNameBytes - 1, 'n') + "ж";
  auto cut = rooms::DecodeHistory(R"({"version":1,"room":"r","lines":[{"time":1,"kind":"member","sender":")" +
                                      long_name + R"(","text":")" + long_text + R"("}]})",
                                  "r");
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->size(), 1u);
  EXPECT_EQ((*cut)[0].Text.size(), rooms::kMaxHistoryTextBytes);
  EXPECT_EQ((*cut)[0].Sender, std::string(rooms::kMaxHistoryNameBytes - 1, 'n'));

  // A file past the reader's bound is not read at all.
  TempDir dir;
  // One byte over the limit. The content is only spaces, so the error checked below tells a
  // refusal for size from a parse error.
  dir.Write(rooms::HistoryFileName("r"), std::string(base::kMaxSettingsFileBytes + 1, ' '));
  auto big = rooms::LoadHistory(dir.path(), "r");
  ASSERT_FALSE(big);
  EXPECT_TRUE(base::Is(big.error(), base::ErrFileTooLarge));
}

TEST(HistoryTest, FileNamesComeFromAHashNeverFromTheName) {
  // IDs that would climb out of the folder, add path separators, match a Windows device name or be
  // empty all have to give an ordinary file name.
  for (std::string_view id : {"tq-squad", "../../etc/passwd", "a/b\\c", "con", "комната", ""}) {
    const std::string name = rooms::HistoryFileName(id);
    ASSERT_EQ(name.size(), 32u + rooms::kHistorySuffix.size()) << id;
    // The first character that isn't a hex digit must stand at position 32, so the name is 32
    // lowercase hex digits followed directly by the suffix.
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 32u) << id;
    EXPECT_TRUE(name.ends_with(rooms::kHistorySuffix)) << id;
  }
  EXPECT_NE(rooms::HistoryFileName("a"), rooms::HistoryFileName("b"));
  // The history folder lies beside the rooms file, whose own name is replaced.
  EXPECT_EQ(rooms::HistoryDir("/x/QivVivuro/rooms.json"), std::filesystem::path("/x/QivVivuro/history"));
}

TEST(HistoryTest, PruneKeepsTheSavedRoomsAndNothingElseOfItsOwn) {
  TempDir dir;
  for (const char* id : {"keep", "gone"}) ASSERT_FALSE(rooms::SaveHistory(dir.path(), id, {Line(1, "x")}));
  // A leftover temporary file goes even when its room is kept, because only the finished file
  // counts.
  dir.Write(rooms::HistoryFileName("keep") + ".tmp", "left by a crash");
  dir.Write("notes.txt", "not ours");
  // Right suffix but too few hex digits, so pruning must not take it for one of its own files.
  dir.Write("0123.json", "not a name we make");
  // A saved room without a history file is no error, and none is created for it.
  rooms::PruneHistory(dir.path(), {"keep", "never-had-one"});
  EXPECT_TRUE(std::filesystem::exists(dir.path() / rooms::HistoryFileName("keep")));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / rooms::HistoryFileName("gone")));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / (rooms::HistoryFileName("keep") + ".tmp")));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "0123.json"));
}

// A flood of lines is one write per delay; a forgotten room's pending write
// never lands; a clear takes what the log held with it.
TEST(HistoryTest, TheWriterGathersChangesIntoOneWrite) {
  TempDir dir;
  auto log = chat::NewLog(chat::kRoomLogSize);
  // The room shares the log with the test, so lines appended below are there when the writer comes
  // to write.
  auto room = std::make_shared<rooms::internal::RoomHistory>("flood", log);
  const auto file = dir.path() / rooms::HistoryFileName("flood");
  {
    // An hour's delay cannot run out during the test, so writes come only from Flush or from the
    // end of the block.
    rooms::internal::HistoryWriter writer(dir.path(), 1h);
    for (int i = 0; i < 300; ++i) {
      log->AppendChat("Анна", "строка " + std::to_string(i));
      writer.Changed(room);
    }
    EXPECT_EQ(writer.writes(), 0);
    EXPECT_FALSE(std::filesystem::exists(file));
    writer.Flush();
    EXPECT_EQ(writer.writes(), 1);
    auto back = rooms::LoadHistory(dir.path(), "flood");
    ASSERT_TRUE(back);
    // The log took 300 lines, but the file holds only the newest kHistoryLines of them.
    ASSERT_EQ(back->size(), rooms::kHistoryLines);
    EXPECT_EQ(back->back().Text, "строка 299");

    // Clear empties the log as well as removing the file. With the file alone gone, the next
    // change would write the old lines back.
    writer.Clear(room);
    EXPECT_TRUE(log->Entries().empty());
    EXPECT_FALSE(std::filesystem::exists(file));

    log->AppendSystem("после очистки");
    writer.Changed(room);
    // Forget comes after Changed on purpose: a write is already pending, and the Flush that
    // follows must not carry it out.
    writer.Forget(room);
    writer.Flush();
    EXPECT_FALSE(std::filesystem::exists(file));
    // Still the single write from the first Flush, so neither the clear nor the forgotten room
    // added one.
    EXPECT_EQ(writer.writes(), 1);

    // Kept again: what is pending is written when the writer ends.
    room->kept = true;
    // Forget left the log alone, so "после очистки" is still in it. The block ends here, and the
    // writer's destructor must write that line.
    writer.Changed(room);
  }
  auto back = rooms::LoadHistory(dir.path(), "flood");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(back->front().Text, "после очистки");

  // With a short delay the thread writes by itself.
  rooms::internal::HistoryWriter writer(dir.path(), 20ms);
  log->AppendSystem("сама");
  writer.Changed(room);
  // Waits up to 500 * 10 ms = 5 s but stops at the first write, so a slow machine doesn't fail the
  // test and a fast one loses little time.
  for (int i = 0; i < 500 && writer.writes() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(writer.writes(), 1);
  EXPECT_EQ(rooms::LoadHistory(dir.path(), "flood")->back().Text, "сама");
}

}  // namespace
