/*
 * Checks the command-line parser: the accepted spellings, the exact error texts, help, the listing
 * of defaults and the integer parser beneath. Most tests register variables with a flag set, parse
 * a list of arguments, then compare the variables, the leftover words and the captured output.
 * Parse returns an error that is empty on success, and values are written straight into the
 * registered variables.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// A flag set like a program's: two text flags, an integer and a boolean.
struct Fixture {
  std::string room;
  std::string psk;
  std::int64_t mtu = 0;
  bool verbose = false;
  std::string out;
  // Declared after the variables it writes to, so it is destroyed before them.
  base::FlagSet fs{"prog"};

  // Registration hands out addresses of this object's members, and the usage callback captures
  // `this`. A Fixture must therefore stay where it was built: a copy would still write into the
  // original.
  Fixture() {
    fs.String(&room, "room", "", "room name");
    fs.String(&psk, "psk", "", "key");
    fs.Int64(&mtu, "tap-mtu", 0, "TAP MTU");
    fs.Bool(&verbose, "v", false, "chatty");
    fs.SetOutput(base::OutputTo(&out));
    // A fixed marker instead of the real listing lets the tests compare the whole output exactly.
    fs.SetUsage([this] { fs.Write("USAGE\n"); });
  }
};

TEST(FlagSet, ParsesForms) {
  struct Case {
    std::vector<std::string> args;
    std::string room;
    std::int64_t mtu;
    bool verbose;
    std::vector<std::string> rest;
  };
  // Parsing stops at the first word that is not a flag, and everything from there on is left over.
  // "--" also stops it but is swallowed, while a lone "-" is kept as a word. Only the first "="
  // splits, so "-room=a=b" gives "a=b". A repeated flag keeps its last value. A boolean never
  // takes the next argument, so "-v word" leaves "word" behind.
  const Case cases[] = {
      {{"-room", "x"}, "x", 0, false, {}},
      {{"-room=x"}, "x", 0, false, {}},
      {{"--room", "x"}, "x", 0, false, {}},
      {{"--room=x"}, "x", 0, false, {}},
      {{"-room", "a", "-room", "b"}, "b", 0, false, {}},
      {{"-room=a=b"}, "a=b", 0, false, {}},
      {{"-room="}, "", 0, false, {}},
      // A value is taken as it is, even when it looks like a flag.
      {{"-room", "-psk"}, "-psk", 0, false, {}},
      {{"-room", "x", "word", "-psk", "k"}, "x", 0, false, {"word", "-psk", "k"}},
      {{"--", "-room", "x"}, "", 0, false, {"-room", "x"}},
      {{"-", "-room", "x"}, "", 0, false, {"-", "-room", "x"}},
      {{"-tap-mtu", "-1400"}, "", -1400, false, {}},
      {{"--tap-mtu=+9000"}, "", 9000, false, {}},
      {{"-v"}, "", 0, true, {}},
      {{"-v", "word"}, "", 0, true, {"word"}},
      {{"-v=true", "-v=false"}, "", 0, false, {}},
      {{"--v=T"}, "", 0, true, {}},
      {{}, "", 0, false, {}},
  };
  for (const Case& c : cases) {
    // A new set for each case, so values and output from the previous one cannot leak in.
    Fixture f;
    ASSERT_FALSE(f.fs.Parse(c.args)) << testing::PrintToString(c.args);
    EXPECT_EQ(f.room, c.room) << testing::PrintToString(c.args);
    EXPECT_EQ(f.mtu, c.mtu) << testing::PrintToString(c.args);
    EXPECT_EQ(f.verbose, c.verbose) << testing::PrintToString(c.args);
    EXPECT_EQ(f.fs.Args(), c.rest) << testing::PrintToString(c.args);
    // A successful parse must print nothing.
    EXPECT_EQ(f.out, "") << testing::PrintToString(c.args);
  }
}

TEST(FlagSet, ErrorsWriteMessageThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages name the flag with one dash however it was typed, so "--nope=1" is reported as -nope
  // without its value. Integers are decimal only, which makes "0x10" a parse error. Twenty nines
  // are well formed but exceed 64 bits, so they get the separate range message.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-room"}, "flag needs an argument: -room"},
      {{"-psk", "k", "--room"}, "flag needs an argument: -room"},
      {{"-tap-mtu", "abc"}, R"(invalid value "abc" for flag -tap-mtu: parse error)"},
      {{"-tap-mtu="}, R"(invalid value "" for flag -tap-mtu: parse error)"},
      {{"-tap-mtu", "0x10"}, R"(invalid value "0x10" for flag -tap-mtu: parse error)"},
      {{"-tap-mtu", "99999999999999999999"},
       R"(invalid value "99999999999999999999" for flag -tap-mtu: value out of range)"},
      {{"-v=maybe"}, R"(invalid boolean value "maybe" for -v: parse error)"},
      {{"---room", "x"}, "bad flag syntax: ---room"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    Fixture f;
    const base::Error err = f.fs.Parse(c.args);
    EXPECT_EQ(err.Text(), c.message) << testing::PrintToString(c.args);
    EXPECT_FALSE(base::Is(err, base::ErrHelp));
    // The returned text is also printed, once, followed by the usage.
    EXPECT_EQ(f.out, c.message + "\nUSAGE\n") << testing::PrintToString(c.args);
  }
}

TEST(FlagSet, HelpRequestIsDistinguishedAndPrintsOnlyUsage) {
  // A value after "=" does not matter for help. In the last case "-h" ends the parse before the
  // undefined "-x" is reached, so the result is help and not an error about "-x".
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"-help"}, {"--help"}, {"--h"}, {"-help=yes"}, {"-room", "x", "-h", "-x"}}) {
    Fixture f;
    const base::Error err = f.fs.Parse(args);
    EXPECT_TRUE(base::Is(err, base::ErrHelp)) << testing::PrintToString(args);
    EXPECT_EQ(f.out, "USAGE\n") << testing::PrintToString(args);
  }
}

TEST(FlagSet, OwnerMayDefineHelpAsAFlag) {
  bool help = false;
  base::FlagSet fs("prog");
  // Once the name is defined it is an ordinary flag, and the built-in help request no longer
  // applies to it.
  fs.Bool(&help, "help", false, "show help");
  ASSERT_FALSE(fs.Parse({"-help"}));
  EXPECT_TRUE(help);
}

TEST(FlagSet, DefaultsListing) {
  std::string name = "x";
  std::string file;
  std::int64_t mtu = 0;
  std::int64_t count = 3;
  bool quiet = false;
  bool color = true;
  base::FlagSet fs("prog");
  fs.String(&name, "name", "tq0", "adapter name");
  fs.String(&file, "config", "", "read the `file`");
  fs.Int64(&mtu, "tap-mtu", 0, "TAP MTU");
  fs.Int64(&count, "count", 3, "how many\nat most");
  fs.Bool(&quiet, "q", false, "quiet");
  fs.Bool(&color, "color", true, "use colour");
  // Registering stores the default at once: the "x" set above is gone before any parse.
  EXPECT_EQ(name, "tq0");
  // Flags are listed by name, not in the order of registration. A word in backquotes replaces the
  // type as the value's name, so "config" shows "file". Zero, empty and false defaults are left
  // out, and text defaults are quoted. A one-letter boolean keeps its help on the same line, and a
  // line break in the help is indented like the first line.
  EXPECT_EQ(fs.Defaults(),
            "  -color\n    \tuse colour (default true)\n"
            "  -config file\n    \tread the file\n"
            "  -count int\n    \thow many\n    \tat most (default 3)\n"
            "  -name string\n    \tadapter name (default \"tq0\")\n"
            "  -q\tquiet\n"
            "  -tap-mtu int\n    \tTAP MTU\n");
}

TEST(FlagSet, DefaultUsageNamesTheSet) {
  std::string room;
  std::string out;
  base::FlagSet fs("tool");
  fs.String(&room, "room", "", "room name");
  fs.SetOutput(base::OutputTo(&out));
  // No usage callback is set here, so the set writes its own heading and listing.
  EXPECT_TRUE(base::Is(fs.Parse({"-h"}), base::ErrHelp));
  EXPECT_EQ(out, "Usage of tool:\n  -room string\n    \troom name\n");
}

TEST(FlagSet, WithoutOutputDiscards) {
  std::string room;
  base::FlagSet fs("tool");
  fs.String(&room, "room", "", "room name");
  // With no output set, nothing is printed, but the caller still gets the full error.
  EXPECT_EQ(fs.Parse({"-x"}).Text(), "flag provided but not defined: -x");
  EXPECT_TRUE(base::Is(fs.Parse({"-h"}), base::ErrHelp));
}

TEST(FlagSet, RedefinitionFailsParse) {
  std::string a, b;
  std::string out;
  base::FlagSet fs("tool");
  // The clash is not reported here; the set remembers it and Parse returns it, even for an empty
  // command line.
  fs.String(&a, "room", "", "first");
  fs.String(&b, "room", "", "second");
  fs.SetOutput(base::OutputTo(&out));
  EXPECT_EQ(fs.Parse({}).Text(), "flag redefined: -room");
  EXPECT_NE(out.find("flag redefined: -room\n"), std::string::npos);
}

TEST(FlagSet, GivenTracksTheCommandLine) {
  Fixture f;
  // "-room=" leaves the same empty text as the default, so only Given can tell that the flag was
  // passed.
  ASSERT_FALSE(f.fs.Parse({"-room=", "-v"}));
  EXPECT_TRUE(f.fs.Given("room"));
  EXPECT_TRUE(f.fs.Given("v"));
  EXPECT_FALSE(f.fs.Given("psk"));
  EXPECT_FALSE(f.fs.Given("undefined"));
}

TEST(ParseInteger, WrapsCause) {
  EXPECT_EQ(*base::ParseInteger("-42"), -42);
  // The largest value that fits, with an explicit plus sign.
  EXPECT_EQ(*base::ParseInteger("+9223372036854775807"), INT64_MAX);
  auto syntax = base::ParseInteger("12a");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().Text(), R"(parsing "12a": invalid syntax)");
  EXPECT_TRUE(base::Is(syntax.error(), base::ErrSyntax));
  // One below the smallest 64-bit value: the digits are valid, so the cause is range and not
  // syntax.
  auto range = base::ParseInteger("-9223372036854775809");
  ASSERT_FALSE(range);
  EXPECT_TRUE(base::Is(range.error(), base::ErrRange));
  EXPECT_TRUE(base::Is(base::ParseInteger("").error(), base::ErrSyntax));
  // A sign with no digits counts as malformed, like empty text.
  EXPECT_TRUE(base::Is(base::ParseInteger("-").error(), base::ErrSyntax));
}

}  // namespace
