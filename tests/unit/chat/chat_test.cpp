// The chat log (bound, subscribers, sanitising, own lines, tags for shared
// names), the one-line text form, the chat frame codec, and the flood guard.
#include "chat/chat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

#include "chat/flood.h"
#include "chat/nicknames.h"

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

// Numbers stay with their lines while the oldest are dropped, so a reader
// knows which lines it has seen without comparing texts.
TEST(ChatLogTest, KeepsTheNewestEntriesUpToItsBoundWithTheirNumbers) {
  chat::Log log(500);
  std::uint64_t notified_seq = 0;
  auto unsub = log.Subscribe([&](const Message& m) { notified_seq = m.Seq; });
  for (int i = 0; i < 501; ++i) log.AppendSystem("line " + std::to_string(i));
  const auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 500u);
  EXPECT_EQ(entries.front().Text, "line 1");
  EXPECT_EQ(entries.front().Seq, 2u);
  EXPECT_EQ(entries.back().Text, "line 500");
  EXPECT_EQ(entries.back().Seq, 501u);
  EXPECT_EQ(notified_seq, 501u);
  // A number given by the caller is not taken.
  Message m;
  m.Text = "mine";
  m.Seq = 7;
  log.Append(m);
  EXPECT_EQ(log.Entries().back().Seq, 502u);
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

TEST(ChatLogTest, ConcurrentAppendsAreAllKeptAndAllNotifiedInNumberOrder) {
  chat::Log log(10000);
  std::atomic<int> notified{0};
  std::mutex mu;
  std::set<std::uint64_t> seen;  // guarded by mu
  auto unsub = log.Subscribe([&](const Message& m) {
    ++notified;
    std::lock_guard lock(mu);
    seen.insert(m.Seq);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) log.AppendChat("peer", "x");
    });
  }
  for (auto& th : threads) th.join();
  const auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 800u);
  for (std::size_t i = 0; i < entries.size(); ++i) ASSERT_EQ(entries[i].Seq, i + 1) << i;
  EXPECT_EQ(notified.load(), 800);
  EXPECT_EQ(seen.size(), 800u);  // each subscriber call had a number of its own
}

// A peer's text or nickname can no longer carry a line of its own (or a
// forged system line) into the formatted log, nor reorder what is shown,
// nor hide anything in characters that draw nothing.
TEST(ChatLogTest, ControlCharactersFromPeersBecomeSpacesAndInvisibleOnesGo) {
  struct Case {
    std::string in;
    std::string want;
  };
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
      {"Ан\u200bн\u200cа\u200d!", "Анна!"},      // zero-width space, non-joiner, joiner
      {"a\u2060b\u2063c", "abc"},                // word joiner, invisible separator
      {"\u200eleft\u200f\u061c", "left"},        // LRM, RLM, ALM
      {"\ufeffbom", "bom"},                      // byte order mark
      {"tag\U000e0041\U000e007f", "tag"},        // tag characters
      {"soft\u00adhyphen\u2764\ufe0f", "softhyphen\u2764"},
  };
  for (const Case& c : cases) {
    chat::Log log(4);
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

TEST(ChatNicknameTest, KeysMeetWhereTheNamesLookAlike) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Анна", "АННА", true},
      {"Анна", "анна", true},
      {"Анна", " Ан\u200bна\u200e ", true},    // invisible characters, spaces around
      {"Анна", "\u202eАнна\u202c", true},      // an override around it
      {"Анна", "Aннa", true},                  // Latin "A" and "a"
      {"Max", "Мах", true},                    // Cyrillic М, а, х
      {"Ivan", "lvan", true},                  // I and l
      {"ΚΟΣ", "KOΣ", true},                    // Greek Κ, Ο
      {"Анна", "А\u0301нна", true},            // a combining accent
      {"Vasya", "Ｖａｓｙａ", true},           // full-width forms
      {"Иван Петров", "Иван   Петров", true},  // a run of spaces
      {"Анна", "Аня", false},
      {"Борис", "Boris", false},
      {"Иван Петров", "ИванПетров", false},
      {"Игрок 2", "Игрок 3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chat::NicknameKey(c.a) == chat::NicknameKey(c.b), c.same) << c.a << " / " << c.b;
  }
}

// Two members under one name both show a tag from their key, earlier lines
// included; so does a member using the user's name; the user's own lines
// stay as they were.
TEST(ChatLogTest, MembersSharingANameShowTagsFromTheirKeys) {
  chat::Log log(20);
  log.SetOwnName("Борис");
  const std::string anna = "3f2a000011112222";
  const std::string impostor = "77aa000011112222";
  const std::string near = "3f2a9bcd11112222";  // shares four characters with anna
  const std::string boris = "0123456789abcdef";
  std::vector<std::string> notified;
  auto unsubscribe = log.Subscribe([&](const Message& m) { notified.push_back(m.Sender); });
  log.AppendFrom(anna, "Анна", "первая");
  EXPECT_EQ(log.Entries().back().Sender, "Анна") << "one member under the name: no tag";
  log.AppendFrom(impostor, " АННА\u200b ", "вторая");
  EXPECT_EQ(notified, (std::vector<std::string>{"Анна", "АННА #77aa"}));
  unsubscribe();
  log.AppendOwn("моя");
  log.AppendFrom(boris, "борис", "третья");
  log.AppendFrom(anna, "Аня", "четвёртая");  // another name; its older one stays known
  auto shown = [&] {
    std::vector<std::string> out;
    for (const auto& m : log.Entries()) out.push_back(m.Sender);
    return out;
  };
  EXPECT_EQ(shown(), (std::vector<std::string>{"Анна #3f2a", "АННА #77aa", "Вы", "борис #0123", "Аня"}));
  EXPECT_TRUE(log.Entries()[2].Own);
  EXPECT_EQ(log.Entries()[1].Peer, impostor);

  // A third under the name with a key made to match four characters: the
  // tags grow until they differ.
  log.AppendFrom(near, "Анна", "пятая");
  EXPECT_EQ(shown()[0], "Анна #3f2a0");
  EXPECT_EQ(shown()[5], "Анна #3f2a9");
  EXPECT_EQ(shown()[1], "АННА #77aa");
  EXPECT_NE(log.Format().find("Анна #3f2a0: первая"), std::string::npos);

  // The user takes another name: the member called Борис is no longer
  // tagged. A member whose name cleans to nothing is "Игрок".
  log.SetOwnName("Вика");
  log.AppendFrom("aaaa000000000000", "\u200b", "шестая");
  EXPECT_EQ(shown()[3], "борис");
  EXPECT_EQ(shown().back(), "Игрок");
}

TEST(ChatFloodTest, ABurstThenFiveLinesASecondAndOneNoticePerEpisode) {
  chat::FloodGuard guard;
  base::TimePoint t{std::chrono::hours(1)};
  const auto send = [&](std::string_view peer, int n, int* delivered, int* notices = nullptr) {
    for (int i = 0; i < n; ++i) {
      const auto v = guard.Admit(peer, t);
      *delivered += v.deliver ? 1 : 0;
      if (notices != nullptr) *notices += v.muted ? 1 : 0;
    }
  };
  int delivered = 0;
  int notices = 0;
  send("flooder", 1000, &delivered, &notices);
  EXPECT_EQ(delivered, 20);
  EXPECT_EQ(notices, 1);
  int other = 0;
  send("neighbour", 20, &other);
  EXPECT_EQ(other, 20) << "each member has a bucket of its own";

  // The flood goes on for ten seconds: five lines a second, no new notice.
  for (int s = 0; s < 10; ++s) {
    t += std::chrono::seconds(1);
    send("flooder", 100, &delivered, &notices);
  }
  EXPECT_EQ(delivered, 20 + 50);
  EXPECT_EQ(notices, 1);

  // Quiet until the whole burst is back (20 lines at 5 a second): the next
  // line ends the episode and says how many were dropped in it.
  t += std::chrono::seconds(4);
  const auto back = guard.Admit("flooder", t);
  EXPECT_TRUE(back.deliver);
  EXPECT_EQ(back.heldInEpisode, 1000u - 20 + 10 * (100 - 5));
  EXPECT_EQ(guard.Admit("flooder", t).heldInEpisode, 0u);
  // A new flood is a new episode with a notice of its own.
  delivered = notices = 0;
  send("flooder", 100, &delivered, &notices);
  EXPECT_EQ(delivered, 18);
  EXPECT_EQ(notices, 1);
  // Less than the whole burst back does not end it.
  t += std::chrono::milliseconds(3999);
  EXPECT_EQ(guard.Admit("flooder", t).heldInEpisode, 0u);
}

TEST(ChatFormatTest, Lines) {
  struct Case {
    Message m;
    std::string want;
  };
  const Case cases[] = {
      {{LocalTime(9, 5), "", "Комната удалена создателем", true, false, {}},
       "[09:05] • Комната удалена создателем"},
      {{LocalTime(23, 59), "Анна", "привет", false, false, {}}, "[23:59] Анна: привет"},
      {{LocalTime(0, 0), "", "без имени", false, false, {}}, "[00:00] Игрок: без имени"},
      {{LocalTime(12, 30), "Вы", "своё", false, true, {}}, "[12:30] Вы: своё"},
  };
  for (const Case& c : cases) EXPECT_EQ(chat::FormatLine(c.m), c.want);

  chat::Log log(4);
  EXPECT_EQ(log.Format(), "");
  log.Append(cases[0].m);
  log.Append(cases[1].m);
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

base::Bytes Announcement(std::string_view magic, std::uint8_t version, std::size_t n, std::string_view body) {
  base::Bytes a(magic.begin(), magic.end());
  a.push_back(version);
  a.push_back(static_cast<std::uint8_t>(n));
  a.insert(a.end(), body.begin(), body.end());
  return a;
}

// A member's announcement of its nickname: limited as a sender is, and
// refused unless exactly well formed.
TEST(ChatNicknameTest, AnnouncementsRoundTripAndMalformedOnesAreRefused) {
  const std::string cyrillic33 = [] {
    std::string s;
    for (int i = 0; i < 33; ++i) s += "ж";
    return s;
  }();
  const std::pair<std::string, std::string> round_trips[] = {
      {"  Вася  ", "Вася"},
      {"", ""},  // goes by no nickname
      {std::string(70, 'a'), std::string(64, 'a')},
      {cyrillic33, cyrillic33.substr(0, 64)},  // 32 letters, not half of the 33rd
  };
  for (const auto& [sent, got] : round_trips) {
    auto body = chat::EncodeNickname(sent);
    ASSERT_TRUE(body) << sent;
    EXPECT_EQ(body->size(), chat::kNicknameHeaderSize + got.size());
    auto decoded = chat::DecodeNickname(*body);
    ASSERT_TRUE(decoded) << sent;
    EXPECT_EQ(*decoded, got);
  }
  EXPECT_TRUE(base::Is(chat::EncodeNickname("a\xff").error(), chat::ErrInvalidFrame));

  base::Bytes extra = Announcement("QIVN", 1, 3, "abc");
  extra.push_back('!');
  const std::pair<const char*, base::Bytes> malformed[] = {
      {"one extra byte", extra},
      {"one byte short", Announcement("QIVN", 1, 3, "ab")},
      {"length past the limit", Announcement("QIVN", 1, 65, std::string(65, 'a'))},
      {"version 2", Announcement("QIVN", 2, 3, "abc")},
      {"a chat frame's magic", Announcement("QIVC", 1, 3, "abc")},
      {"shorter than the header", base::Bytes{'Q', 'I', 'V', 'N', 1}},
      {"invalid UTF-8", Announcement("QIVN", 1, 2, "\xc3(")},
  };
  for (const auto& [what, body] : malformed) {
    auto decoded = chat::DecodeNickname(body);
    ASSERT_FALSE(decoded) << what;
    EXPECT_TRUE(base::Is(decoded.error(), chat::ErrInvalidFrame)) << what;
  }
  // Shown as senders are: controls become spaces, invisible characters go.
  EXPECT_EQ(chat::CleanName(" \x1b[31mВа\u200bся\u202e\n"), "[31mВася");
  EXPECT_EQ(chat::CleanName("\u200b \t"), "");
}

// A name a member announced counts where names are compared: a member
// writing under it is tagged, and the list's name is tagged the same way.
TEST(ChatNicknameTest, AnnouncedNamesCountForTags) {
  chat::Log log(10);
  log.SetOwnName("Лена");
  log.NoteName("aaaa111122223333", "Вася");
  EXPECT_EQ(log.ShownName("aaaa111122223333", " Вася "), "Вася");
  log.AppendFrom("bbbb111122223333", "вася", "я тоже");
  EXPECT_EQ(log.Entries().back().Sender, "вася #bbbb");
  EXPECT_EQ(log.ShownName("aaaa111122223333", "Вася"), "Вася #aaaa");
  EXPECT_EQ(log.ShownName("cccc111122223333", "Лена"), "Лена #cccc");
}

}  // namespace
