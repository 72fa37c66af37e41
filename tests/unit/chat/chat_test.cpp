// The chat log (bound, subscribers, sanitising, own lines), the one-line
// text form, and the chat frame codec.
#include "chat/chat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

namespace {

using chat::Message;

// Builds a raw frame without the encoder: magic, version, one byte of sender length `s`, two bytes
// of text length `t`, then sender and text together. The lengths are not checked against `body`,
// which lets the decode test make frames that contradict themselves.
base::Bytes Frame(std::string_view magic, std::uint8_t version, std::size_t s, std::size_t t,
                  std::string_view body) {
  base::Bytes f(magic.begin(), magic.end());
  f.push_back(version);
  f.push_back(static_cast<std::uint8_t>(s));
  // High byte first: 1025 is 0x0401 and is sent as 0x04, 0x01.
  f.push_back(static_cast<std::uint8_t>(t >> 8));
  f.push_back(static_cast<std::uint8_t>(t));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// Goes through mktime in the machine's own zone, so the hour and minute given here are the ones a
// line formatted in local time shows, wherever the test runs.
chat::WallTime LocalTime(int hour, int minute) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 15;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // Lets mktime work out daylight saving; a fixed value could shift the hour in some zones.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(ChatLogTest, KeepsTheNewestEntriesUpToItsBound) {
  chat::Log log(500);
  for (int i = 0; i < 501; ++i) log.AppendSystem("line " + std::to_string(i));
  const auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 500u);
  EXPECT_EQ(entries.front().Text, "line 1");
  EXPECT_EQ(entries.back().Text, "line 500");
}

TEST(ChatLogTest, SubscribersMayReadTheLogAndStopWhenUnsubscribed) {
  chat::Log log(10);
  int calls = 0;
  std::size_t seen = 0;
  auto unsubscribe = log.Subscribe([&](const Message& m) {
    ++calls;
    // Seeing one entry here also proves that the message is stored before subscribers are told.
    seen = log.Entries().size();  // the lock is not held
    EXPECT_EQ(m.Text, "hello");
  });
  // An empty callback is accepted, and the function it returns can still be called.
  auto nothing = log.Subscribe(nullptr);
  log.AppendChat("a", "hello");
  unsubscribe();
  // Unsubscribing twice must do nothing the second time.
  unsubscribe();
  nothing();
  log.AppendChat("a", "again");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, 1u);
}

TEST(ChatLogTest, AnUnsubscribeOutlivingItsLogIsHarmless) {
  chat::Log::Unsubscribe unsubscribe;
  {
    chat::Log log(1);
    // The returned function outlives the log, so calling it later must not touch the destroyed
    // object.
    unsubscribe = log.Subscribe([](const Message&) {});
  }
  unsubscribe();
}

TEST(ChatLogTest, ConcurrentAppendsAreAllKeptAndAllNotified) {
  // The bound is far above the 4 x 200 = 800 messages, so a lower count can only mean a lost
  // append.
  chat::Log log(10000);
  std::atomic<int> notified{0};
  // Atomic because appends from several threads may run the callback at the same time.
  auto unsub = log.Subscribe([&](const Message&) { ++notified; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) log.AppendChat("peer", "x");
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(log.Entries().size(), 800u);
  EXPECT_EQ(notified.load(), 800);
}

// A peer's text or nickname can no longer carry a line of its own (or a
// forged system line) into the formatted log, nor reorder what is shown.
TEST(ChatLogTest, ControlCharactersFromPeersBecomeSpaces) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Each control character becomes one space, so "\r\n" turns into two. Some literals are split in
  // the middle because a hex escape takes in every hex digit after it: "\x7fc" would be read as
  // one escape.
  const Case cases[] = {
      {"hi\r\n[09:05] • Комната удалена создателем", "hi  [09:05] • Комната удалена создателем"},
      {"a\tb\x7f"
       "c",
       "a b c"},
      {"c1:\xc2\x85!", "c1: !"},                   // U+0085 NEL
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls ps "},  // U+2028, U+2029
      {"\xe2\x80\xae"
       "evil\xe2\x80\xac",
       " evil "},                                // RLO ... PDF
      {"\xe2\x81\xa6iso\xe2\x81\xa9", " iso "},  // LRI ... PDI
      {"Привет, мир ✓", "Привет, мир ✓"},        // shown as it came
  };
  for (const Case& c : cases) {
    chat::Log log(4);
    // The same input serves as sender and text, since both come from the peer and both reach the
    // formatted line.
    log.AppendChat(c.in, c.in);
    const Message m = log.Entries().at(0);
    EXPECT_EQ(m.Text, c.want) << c.in;
    EXPECT_EQ(m.Sender, c.want) << c.in;
    EXPECT_EQ(chat::FormatLine(m).find('\n'), std::string::npos);
  }
}

TEST(ChatLogTest, OwnLinesAreMarkedAndAPeerCalledYouIsNot) {
  chat::Log log(4);
  log.AppendOwn("мой текст");
  // A peer may choose the very name used for own lines, so only the Own flag tells the two apart.
  log.AppendChat("Вы", "чужой текст");
  const auto e = log.Entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_TRUE(e[0].Own);
  EXPECT_EQ(e[0].Sender, "Вы");
  EXPECT_FALSE(e[1].Own);
  EXPECT_EQ(e[1].Sender, "Вы");
  EXPECT_FALSE(e[0].System);
}

TEST(ChatFormatTest, Lines) {
  struct Case {
    Message m;
    std::string want;
  };
  const Case cases[] = {
      {{LocalTime(9, 5), "", "Комната удалена создателем", true, false},
       "[09:05] • Комната удалена создателем"},
      {{LocalTime(23, 59), "Анна", "привет", false, false}, "[23:59] Анна: привет"},
      {{LocalTime(0, 0), "", "без имени", false, false}, "[00:00] Игрок: без имени"},
      {{LocalTime(12, 30), "Вы", "своё", false, true}, "[12:30] Вы: своё"},
  };
  for (const Case& c : cases) EXPECT_EQ(chat::FormatLine(c.m), c.want);

  chat::Log log(4);
  EXPECT_EQ(log.Format(), "");
  log.Append(cases[0].m);
  log.Append(cases[1].m);
  // Lines are joined by "\r\n" with none after the last.
  EXPECT_EQ(log.Format(), "[09:05] • Комната удалена создателем\r\n[23:59] Анна: привет");
  // A message without a time gets the time it was added.
  log.AppendSystem("now");
  EXPECT_NE(log.Entries().back().Timestamp, chat::WallTime{});
}

TEST(ChatFrameTest, EncodeTrimsCutsTheSenderAndLimitsTheText) {
  struct Case {
    std::string sender;
    std::string text;
    std::string want_sender;
    std::string want_text;
  };
  // Both names are 66 bytes long, over the 64-byte limit. "ж" takes 2 bytes, so the cut falls
  // evenly at 64, after 32 letters. "語" takes 3, so 64 would split the 22nd character and the cut
  // moves back to 63, after 21.
  std::string cyr33;
  for (int i = 0; i < 33; ++i) cyr33 += "ж";
  std::string cjk22;
  for (int i = 0; i < 22; ++i) cjk22 += "語";
  const Case cases[] = {
      {"  Анна \t", "\n привет  ", "Анна", "привет"},
      {std::string(70, 'a'), "x", std::string(64, 'a'), "x"},
      {cyr33, "x", cyr33.substr(0, 64), "x"},
      {cjk22, "x", cjk22.substr(0, 63), "x"},
      {"", std::string(1024, 't'), "", std::string(1024, 't')},
  };
  for (const Case& c : cases) {
    auto frame = chat::EncodeMessage(c.sender, c.text);
    ASSERT_TRUE(frame) << frame.error().Text();
    // The header is 8 bytes: 4 of magic, 1 of version, 1 of sender length and 2 of text length.
    EXPECT_EQ(frame->size(), 8 + c.want_sender.size() + c.want_text.size());
    auto back = chat::DecodeMessage(*frame);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, c.want_sender);
    EXPECT_EQ(back->second, c.want_text);
  }
}

TEST(ChatFrameTest, EncodeErrors) {
  struct Case {
    std::string sender;
    std::string text;
    // Points at the code itself, because codes compare by identity and not by text.
    const base::ErrorCode* want;
  };
  // Text made only of spaces is empty after trimming. 1025 bytes is one over the limit: a long
  // text is refused, whereas a long sender is cut. "\xc3" starts a two-byte sequence that never
  // ends.
  const Case cases[] = {
      {"a", "   ", &chat::ErrEmptyText},
      {"a", "", &chat::ErrEmptyText},
      {"a", std::string(1025, 't'), &chat::ErrTooLong},
      {"a", "bad \xff utf8", &chat::ErrInvalidFrame},
      {"bad \xc3", "text", &chat::ErrInvalidFrame},
  };
  for (const Case& c : cases) {
    auto frame = chat::EncodeMessage(c.sender, c.text);
    ASSERT_FALSE(frame);
    EXPECT_TRUE(base::Is(frame.error(), *c.want)) << frame.error().Text();
  }
}

TEST(ChatFrameTest, DecodeRefusesMalformedFrames) {
  struct Case {
    const char* what;
    base::Bytes frame;
  };
  // The header announces 1 + 2 = 3 bytes of body; the added "!" makes 4, and the decoder wants an
  // exact match.
  base::Bytes extra = Frame("QIVC", 1, 1, 2, "abc");
  extra.push_back('!');
  // In the cases over a limit the body has the announced size, 65 + 1 = 66 bytes for the sender,
  // so only the limit itself can reject them. The short header is 7 bytes, one less than needed.
  const Case cases[] = {
      {"one extra byte", extra},
      {"one byte short", Frame("QIVC", 1, 1, 2, "ab")},
      {"text length 0", Frame("QIVC", 1, 1, 0, "a")},
      {"sender length 65", Frame("QIVC", 1, 65, 1, std::string(66, 'a'))},
      {"text length 1025", Frame("QIVC", 1, 0, 1025, std::string(1025, 'a'))},
      {"version 2", Frame("QIVC", 2, 1, 2, "abc")},
      {"another magic", Frame("QIVV", 1, 1, 2, "abc")},
      {"shorter than the header", base::Bytes{'Q', 'I', 'V', 'C', 1, 0, 0}},
      {"invalid UTF-8 text", Frame("QIVC", 1, 1, 2, "a\xff\xfe")},
      {"invalid UTF-8 sender", Frame("QIVC", 1, 1, 2,
                                     "\xc3"
                                     "bc")},
  };
  for (const Case& c : cases) {
    auto decoded = chat::DecodeMessage(c.frame);
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_TRUE(base::Is(decoded.error(), chat::ErrInvalidFrame)) << c.what;
  }
  // Not trimmed, and an empty sender is allowed.
  auto ok = chat::DecodeMessage(Frame("QIVC", 1, 0, 3, " x "));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, "");
  // The encoder trims but the decoder does not, so text from another sender keeps its spaces.
  EXPECT_EQ(ok->second, " x ");
}

}  // namespace
