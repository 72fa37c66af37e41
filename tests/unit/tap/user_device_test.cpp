// The device helper's arguments: the helper runs with cap_net_admin for
// any user, so everything but an interface name of our prefix and an
// address inside the virtual LAN must be refused before it does anything.
// The table goes through the parser; a few hostile lines go through the
// real program too, which must refuse them without touching the system.
#include "tap/user_device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#endif

namespace {

// Checks the argument rules of the device helper twice: in process through the parser, and through
// the built program on Linux when its path is compiled in. Cases() supplies a table of argument
// lists, and the parser test compares either the whole parsed request or the start of the refusal
// text. The program test goes through a shell, so Quote must deliver each argument unchanged.
// RunHelper then gathers the exit status and both output streams from files in a temporary folder
// that the test creates and removes.
struct Case {
  const char* what;
  // Owned strings rather than C strings, because one row carries a NUL in the middle of the name,
  // which a C string would cut off at "tq0".
  std::vector<std::string> args;
  // Empty: accepted; otherwise the start of the refusal.
  std::string refusal;
  // Compared only for accepted rows; rows with a refusal leave it at its default.
  tap::HelperRequest want = {};
};

// Rows hold only the start of the expected text, so a refusal may go on to quote the offending
// value without every row spelling it out. Accepted hosts run from 1 to 254, and the rows for 0,
// 255 and 256 pin both edges.
std::vector<Case> Cases() {
  // 302 characters in all: the right prefix and only digits after it, so nothing but the length
  // makes it wrong.
  const std::string long_name = "tq" + std::string(300, '1');
  // The rows also fix the order of the checks. "--name=eth0" comes with two more arguments, three
  // in all, yet the expected refusal is about options and not about the count, so options have to
  // be looked for first.
  return {
      {"the ordinary request", {"tq0", "10.88.0.2/24"}, "", {"tq0", "10.88.0.2/24"}},
      {"two digits, the edges of the range", {"tq99", "10.88.0.254/24"}, "", {"tq99", "10.88.0.254/24"}},
      {"first host", {"tq1", "10.88.0.1/24"}, "", {"tq1", "10.88.0.1/24"}},
      {"no arguments", {}, "tq-tap-helper: expected NAME and ADDRESS, got 0 arguments"},
      {"one argument", {"tq0"}, "tq-tap-helper: expected NAME and ADDRESS, got 1 arguments"},
      {"a third argument", {"tq0", "10.88.0.2/24", "up"}, "tq-tap-helper: expected NAME and ADDRESS, got 3"},
      {"an option first",
       {"--name=eth0", "tq0", "10.88.0.2/24"},
       "tq-tap-helper: options are not accepted: \"--name=eth0\""},
      {"the end of options",
       {"--", "tq0", "10.88.0.2/24"},
       "tq-tap-helper: options are not accepted: \"--\""},
      {"an option as the address", {"tq0", "-10.88.0.2/24"}, "tq-tap-helper: options are not accepted"},
      {"help among other arguments", {"tq0", "--help"}, "tq-tap-helper: options are not accepted"},
      {"another prefix", {"eth0", "10.88.0.2/24"}, "tq-tap-helper: the interface name must be tq"},
      {"loopback", {"lo", "10.88.0.2/24"}, "tq-tap-helper: the interface name must be tq"},
      {"the prefix alone", {"tq", "10.88.0.2/24"}, "tq-tap-helper: the interface name must be tq"},
      {"three digits", {"tq100", "10.88.0.2/24"}, "tq-tap-helper: the interface name must be tq"},
      {"a leading zero", {"tq01", "10.88.0.2/24"}, "tq-tap-helper: the interface name must be tq"},
      {"letters after the prefix", {"tqa", "10.88.0.2/24"}, "tq-tap-helper: the interface name must be tq"},
      {"upper case", {"TQ0", "10.88.0.2/24"}, "tq-tap-helper: the interface name must be tq"},
      {"a dash", {"tq-0", "10.88.0.2/24"}, "tq-tap-helper: the interface name must be tq"},
      {"a long name", {long_name, "10.88.0.2/24"}, "tq-tap-helper: the interface name must be tq"},
      {"a path", {"tq0/../../eth0", "10.88.0.2/24"}, "tq-tap-helper: the interface name must be tq"},
      {"a parent folder", {"../tq0", "10.88.0.2/24"}, "tq-tap-helper: the interface name must be tq"},
      {"a line break",
       {"tq0\n", "10.88.0.2/24"},
       "tq-tap-helper: the interface name must be tq followed by one or two digits, like tq0: \"tq0\\n\""},
      {"a NUL inside",
       {std::string("tq0\0x", 5), "10.88.0.2/24"},
       "tq-tap-helper: the interface name must be tq"},
      {"a space", {"tq0 ", "10.88.0.2/24"}, "tq-tap-helper: the interface name must be tq"},
      {"empty name", {"", "10.88.0.2/24"}, "tq-tap-helper: the interface name must be tq"},
      {"another subnet", {"tq0", "10.88.1.2/24"}, "tq-tap-helper: the address must be 10.88.0.N/24"},
      {"the machine's network", {"tq0", "192.168.1.5/24"}, "tq-tap-helper: the address must be 10.88.0.N/24"},
      {"a wider prefix", {"tq0", "10.88.0.2/16"}, "tq-tap-helper: the address must be 10.88.0.N/24"},
      {"a narrower prefix", {"tq0", "10.88.0.2/32"}, "tq-tap-helper: the address must be 10.88.0.N/24"},
      {"no prefix", {"tq0", "10.88.0.2"}, "tq-tap-helper: the address must be 10.88.0.N/24"},
      {"the network address", {"tq0", "10.88.0.0/24"}, "tq-tap-helper: the address must be 10.88.0.N/24"},
      {"the broadcast address", {"tq0", "10.88.0.255/24"}, "tq-tap-helper: the address must be 10.88.0.N/24"},
      {"past 255", {"tq0", "10.88.0.256/24"}, "tq-tap-helper: the address must be 10.88.0.N/24"},
      {"a leading zero in the host",
       {"tq0", "10.88.0.02/24"},
       "tq-tap-helper: the address must be 10.88.0.N/24"},
      {"octal-looking network", {"tq0", "010.88.0.2/24"}, "tq-tap-helper: the address must be 10.88.0.N/24"},
      {"hexadecimal host", {"tq0", "10.88.0.0x2/24"}, "tq-tap-helper: the address must be 10.88.0.N/24"},
      {"a sign", {"tq0", "10.88.0.+2/24"}, "tq-tap-helper: the address must be 10.88.0.N/24"},
      {"trailing text", {"tq0", "10.88.0.2/24x"}, "tq-tap-helper: the address must be 10.88.0.N/24"},
      {"IPv6", {"tq0", "fd00::2/64"}, "tq-tap-helper: the address must be 10.88.0.N/24"},
      {"a second address",
       {"tq0", "10.88.0.2/24,10.0.0.1/8"},
       "tq-tap-helper: the address must be 10.88.0.N/24"},
  };
}

// An accepted row must match in both fields, and a refused one must carry the usage error kind as
// well as the right text.
TEST(HelperArgs, OnlyOurNameAndAnAddressOfTheLANPass) {
  for (const Case& c : Cases()) {
    // The views borrow from c.args, which outlives the parse and the checks below.
    std::vector<std::string_view> views(c.args.begin(), c.args.end());
    auto got = tap::ParseHelperArgs(views);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.err().Text();
      EXPECT_EQ(*got, c.want) << c.what;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_TRUE(base::Is(got.err(), tap::ErrHelperUsage)) << c.what;
    // rfind with position 0 can match only at the start, so this is a "starts with" test; npos,
    // the result for no match, differs from 0.
    EXPECT_EQ(got.err().Text().rfind(c.refusal, 0), 0u) << c.what << ": " << got.err().Text();
  }
}

#if defined(__linux__) && defined(TQ_TAP_HELPER)
// Runs the helper with `args`; its exit status, standard output and error.
struct HelperRun {
  // Stays -1 unless the command exited normally, so it cannot be mistaken for an exit code.
  int status = -1;
  std::string out;
  std::string err;
};

// Wraps a string in single quotes for the POSIX shell, where everything between them is literal. A
// single quote cannot appear inside, so it closes the string, adds an escaped quote and opens it
// again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

// Builds one shell line, runs it to its end and reads back both streams. `dir` goes into the
// redirections unquoted, so it must hold no spaces or shell characters; the caller passes a
// mkdtemp path.
HelperRun RunHelper(const std::vector<std::string>& args, const std::string& dir) {
  std::string cmd = Quote(TQ_TAP_HELPER);
  for (const auto& a : args) cmd += " " + Quote(a);
  // Each redirection truncates its file, so one folder serves run after run without old output
  // showing up in the next result.
  cmd += " >" + dir + "/out 2>" + dir + "/err";
  HelperRun run;
  const int rc =
      std::system(cmd.c_str());  // NOLINT(concurrency-mt-unsafe, cert-env33-c): the test's own command
  // std::system returns a wait status here, not the exit code: an exit with 2 has to be unpacked
  // before it compares equal to 2.
  run.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  // A file that cannot be opened reads as empty text.
  auto slurp = [](const std::string& path) {
    std::string text;
    if (std::FILE* f = std::fopen(path.c_str(), "r")) {
      char buf[4096];
      std::size_t n = 0;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      std::fclose(f);
    }
    return text;
  };
  run.out = slurp(dir + "/out");
  run.err = slurp(dir + "/err");
  return run;
}

TEST(HelperProgram, RefusesHostileArgumentsBeforeDoingAnything) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/tq-helper-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::vector<std::vector<std::string>> hostile = {
      {"--name", "eth0", "10.88.0.2/24"},
      {"tq0;reboot", "10.88.0.2/24"},
      {"$(id)", "10.88.0.2/24"},
      {"tq0", "10.0.0.1/8"},
      {"tq0", "10.88.0.2/24", "10.88.0.3/24"},
      {"tq" + std::string(5000, '9'), "10.88.0.2/24"},
  };
  // The shell would act on ";reboot" or "$(id)" if they were not quoted, so these rows show that
  // the helper itself gets the raw text and refuses it. A refusal means exit code 2, nothing on
  // standard output, and the reason plus the usage line on standard error.
  for (const auto& args : hostile) {
    const HelperRun run = RunHelper(args, dir);
    EXPECT_EQ(run.status, 2) << args[0];
    EXPECT_EQ(run.out, "") << args[0];
    EXPECT_EQ(run.err.rfind("tq-tap-helper: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("usage: tq-tap-helper NAME ADDRESS"), std::string::npos) << run.err;
  }
  // Help is granted only as the sole argument: here it exits with 0 and prints to standard output,
  // while the table above has "tq0 --help" refused.
  const HelperRun help = RunHelper({"--help"}, dir);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, tap::kHelperUsage);
  std::filesystem::remove_all(dir);
}
#endif

}  // namespace
