// The portable half of the TAP-Windows6 adapter: which adapters count and in
// which order they are tried, the quoting of the command lines that run
// elevated, and the reading of netsh's listing in any language. Under Wine
// the quoting is also read back by the system's own parser.
#include "tap/internal/windows_setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/log.h"

#if defined(_WIN32)
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>
#endif

namespace {

using tap::internal::tapAdapter;

// Pins down the pure text functions behind the Windows adapter setup, mostly with tables of input
// and expected output. Component ids and adapter names decide which device is used, the quoting
// functions turn argument lists into one command line, and the netsh reader looks for an address
// in its output. The firewall tests first fix the exact command list, then run it through a fake
// runner to see which commands are issued and which warnings are logged when some of them fail.
// Only the read-back of the quoting needs Windows.
TEST(TAPComponentId, Cases) {
  const struct {
    const char* id;
    // True only when the whole id matches after surrounding blanks, letter case and one leading
    // "root\" are set aside. "tap0901x" and "roottap0901" contain the right text but are still
    // refused.
    bool tap;
  } cases[] = {
      {"tap0901", true},     {"TAP0901", true},  {"root\\tap0901", true}, {"ROOT\\Tap0901", true},
      {"  tap0901\t", true}, {"tap0902", false}, {"tap0901x", false},     {"root\\tap0901\\x", false},
      {"", false},           {"wintun", false},  {"roottap0901", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tap::internal::isTAPComponentId(c.id), c.tap) << c.id;
}

// Matches move to the front and both groups keep the order they were found in: A, B, C, D with B
// and D matching becomes B, D, A, C.
TEST(OrderAdapters, PreferredNameFirstIgnoringCase) {
  const std::vector<tapAdapter> found = {
      {"{A}", "Ethernet 2"}, {"{B}", "Qiv LAN"}, {"{C}", ""}, {"{D}", "qiv lan"}};
  EXPECT_EQ(
      tap::internal::orderAdapters(found, "QIV LAN"),
      (std::vector<tapAdapter>{{"{B}", "Qiv LAN"}, {"{D}", "qiv lan"}, {"{A}", "Ethernet 2"}, {"{C}", ""}}));
  // An empty preference means no preference. It must not be compared as a name, or {C}, whose name
  // is empty, would jump to the front.
  EXPECT_EQ(tap::internal::orderAdapters(found, ""), found);
  EXPECT_EQ(tap::internal::orderAdapters(found, "none"), found);
}

// One argument as the program should receive it, and its form on the command line.
struct QuoteCase {
  std::string arg;
  std::string quoted;
};

// Shared by the exact comparison and by the read-back on Windows, so a new row is checked both
// ways. Quotes are added for blanks, for an inner quote and for an empty argument, which would
// otherwise vanish. A backslash before a quote is doubled: a path in quotes that ends in one
// backslash gets two, or the closing quote would be read as a literal character. In a\"b c the one
// backslash becomes two, and a third escapes the quote.
const QuoteCase kQuoteCases[] = {
    {"plain", "plain"},
    {"", "\"\""},
    {"name=Qiv LAN", "\"name=Qiv LAN\""},
    {"tab\there", "\"tab\there\""},
    {"say \"hi\"", "\"say \\\"hi\\\"\""},
    {"a\"b", "\"a\\\"b\""},
    // Backslashes are literal unless a quote follows them.
    {"C:\\dir\\file", "C:\\dir\\file"},
    {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
    {"C:\\Program Files\\\\", "\"C:\\Program Files\\\\\\\\\""},
    {"a\\\"b c", "\"a\\\\\\\"b c\""},
    {"program=C:\\Program Files\\Qiv Roveru\\tq-vivuro.exe",
     "\"program=C:\\Program Files\\Qiv Roveru\\tq-vivuro.exe\""},
    {"name=Сеть 2", "\"name=Сеть 2\""},
};

TEST(WindowsCommandLine, QuotesEachArgument) {
  for (const auto& c : kQuoteCases) EXPECT_EQ(tap::internal::quoteWindowsArg(c.arg), c.quoted) << c.arg;
  // The program path is quoted even without a space in it, while the plain argument c stays bare.
  EXPECT_EQ(tap::internal::windowsCommandLine("C:\\Windows\\system32\\netsh.exe", {"a b", "c"}),
            "\"C:\\Windows\\system32\\netsh.exe\" \"a b\" c");
}

#if defined(_WIN32)
// Converts in two calls, the first only to learn the length. The source length is passed
// explicitly, so no terminator is counted in n; empty input gives n = 0 and an empty result, which
// the row with the empty argument relies on.
std::wstring wide(const std::string& s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

TEST(WindowsCommandLine, TheSystemReadsTheSameArgumentsBack) {
  std::vector<std::string> args;
  for (const auto& c : kQuoteCases) args.push_back(c.arg);
  const std::string line = tap::internal::windowsCommandLine("C:\\Program Files\\x\\netsh.exe", args);
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(wide(line).c_str(), &n);
  ASSERT_NE(argv, nullptr);
  // One more than the arguments, because the program path comes back as argv[0]; the loop below is
  // shifted by one for the same reason.
  ASSERT_EQ(n, static_cast<int>(args.size()) + 1);
  EXPECT_EQ(std::wstring(argv[0]), L"C:\\Program Files\\x\\netsh.exe");
  for (std::size_t i = 0; i < args.size(); ++i)
    EXPECT_EQ(std::wstring(argv[i + 1]), wide(args[i])) << args[i];
  // CommandLineToArgvW returns the pointers and the strings in a single block, so one LocalFree
  // releases them all.
  LocalFree(argv);
}
#endif

// Only the address is searched for, never a label, since labels are translated. The last listing
// is not valid UTF-8 either, so the reader has to work on raw bytes.
TEST(NetshListing, AnyLanguage) {
  const std::string english =
      "\r\nConfiguration for interface \"Qiv LAN\"\r\n"
      "    DHCP enabled:                         No\r\n"
      "    IP Address:                           10.88.0.5\r\n"
      "    Subnet Prefix:                        10.88.0.0/24 (mask 255.255.255.0)\r\n"
      "    InterfaceMetric:                      15\r\n";
  const std::string russian =
      "\r\nКонфигурация интерфейса \"Qiv LAN\"\r\n"
      "    DHCP включен:                         Нет\r\n"
      "    IP-адрес:                           10.88.0.5\r\n"
      "    Префикс подсети:                    10.88.0.0/24 (маска 255.255.255.0)\r\n";
  // The Russian output as netsh writes it to a pipe, in code page 866.
  const std::string russian_cp866 =
      "\x8a\xae\xad\xe4\xa8\xa3\xe3\xe0\xa0\xe6\xa8\xef: IP-\xa0\xa4\xe0\xa5\xe1:10.88.0.5\r\n";
  const struct {
    const std::string* output;
    const char* address;
    bool shows;
  } cases[] = {
      {&english, "10.88.0.5", true},       {&english, "10.88.0.0", true}, {&english, "10.88.0.50", false},
      {&english, "10.88.0.1", false},      {&russian, "10.88.0.5", true}, {&russian, "10.88.0.6", false},
      {&russian_cp866, "10.88.0.5", true}, {&english, "fd00::1", false},  {&english, "junk", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tap::internal::netshOutputShowsIPv4(*c.output, c.address), c.shows) << c.address;
  }
  // The address must stand alone. The first candidate runs on with ".1" and the second has a digit
  // in front, so a plain substring search would wrongly accept both. A following "/24", as in the
  // listing above, does not spoil a match.
  EXPECT_FALSE(tap::internal::netshOutputShowsIPv4("10.88.0.5.1 110.88.0.5", "10.88.0.5"));
}

// Compares the full list in order. Each group starts by deleting its rule name, so repeated setups
// do not pile up duplicates, and because the inbound rules share a name, one delete clears all
// five.
TEST(FirewallCommands, InboundRulesShareOneNameAndBlockTheServicePorts) {
  const auto cmds = tap::internal::firewallCommands("C:\\Program Files\\Qiv\\tq-vivuro.exe");
  using V = std::vector<std::string>;
  const std::string in = "name=Qiv Roveru Virtual LAN In";
  const std::vector<V> want = {
      {"advfirewall", "firewall", "delete", "rule", in},
      // The blocks come first: a member of the room must never find file
      // sharing or remote desktop open, not even for a moment.
      {"advfirewall", "firewall", "add", "rule", in, "dir=in", "action=block", "protocol=TCP",
       "localport=135,139,445,3389,5985-5986", "remoteip=10.88.0.0/24", "profile=any"},
      {"advfirewall", "firewall", "add", "rule", in, "dir=in", "action=block", "protocol=UDP",
       "localport=137-138", "remoteip=10.88.0.0/24", "profile=any"},
      {"advfirewall", "firewall", "add", "rule", in, "dir=in", "action=allow", "protocol=UDP",
       "remoteip=10.88.0.0/24", "profile=any"},
      {"advfirewall", "firewall", "add", "rule", in, "dir=in", "action=allow", "protocol=TCP",
       "remoteip=10.88.0.0/24", "profile=any"},
      {"advfirewall", "firewall", "add", "rule", in, "dir=in", "action=allow", "protocol=icmpv4",
       "remoteip=10.88.0.0/24", "profile=any"},
      {"advfirewall", "firewall", "delete", "rule", "name=Qiv Roveru Virtual LAN Out"},
      {"advfirewall", "firewall", "add", "rule", "name=Qiv Roveru Virtual LAN Out", "dir=out", "action=allow",
       "remoteip=10.88.0.0/24", "profile=any"},
      {"advfirewall", "firewall", "delete", "rule", "name=Qiv Roveru App"},
      {"advfirewall", "firewall", "add", "rule", "name=Qiv Roveru App", "dir=in", "action=allow",
       "program=C:\\Program Files\\Qiv\\tq-vivuro.exe", "profile=any"},
  };
  EXPECT_EQ(cmds, want);
  // Without a program path the last two commands, the delete and add of the application rule, are
  // left out; the rest is the same.
  EXPECT_EQ(tap::internal::firewallCommands(""), std::vector<V>(want.begin(), want.end() - 2));
}

// Which commands run and what is logged, for netsh answers of each kind.
TEST(FirewallCommands, TCPIsAdmittedOnlyBehindTheServiceBlock) {
  // One way for netsh to fail, with the warnings and the TCP outcome it must lead to.
  struct Case {
    const char* name;
    std::string failing;              // the "action=" or "delete" of the commands that fail; empty: none
    bool ran;                         // whether the failing commands ran at all
    std::vector<std::string> logged;  // the rule names of the warnings, in order
    bool tcp_allowed;
  } cases[] = {
      {"all succeed", "", true, {}, true},
      {"deletes of missing rules are quiet", "delete", true, {}, true},
      {"a netsh that cannot start is logged for every rule",
       "delete",
       false,
       {"name=Qiv Roveru Virtual LAN In", "name=Qiv Roveru Virtual LAN Out", "name=Qiv Roveru App"},
       true},
      {"a failed block keeps TCP closed",
       "action=block",
       true,
       {"name=Qiv Roveru Virtual LAN In", "name=Qiv Roveru Virtual LAN In", "name=Qiv Roveru Virtual LAN In"},
       false},
  };
  for (const Case& c : cases) {
    // Created anew for each case, so that warnings of an earlier case are not counted.
    base::log::ScopedCapture logs;
    std::vector<std::vector<std::string>> run;
    // Stands in for running netsh: it records every command, and fails those that contain the word
    // in c.failing.
    tap::internal::applyFirewallCommands("C:\\q.exe", [&](const std::vector<std::string>& cmd) {
      run.push_back(cmd);
      tap::internal::FirewallRun r;
      const bool fails = !c.failing.empty() && std::find(cmd.begin(), cmd.end(), c.failing) != cmd.end();
      const bool is_delete = cmd.size() > 2 && cmd[2] == "delete";
      if (fails || (c.failing == "delete" && is_delete)) {
        // Separates a netsh that ran and reported an error, which is normal when deleting a rule
        // that does not exist, from one that never started, which is worth a warning.
        r.ran = c.ran;
        r.err = base::Error::New("exit status 1");
        r.output = "  No rules match the specified criteria.\r\n";
      } else {
        r.ran = true;
      }
      return r;
    });
    bool tcp_allowed = false;
    for (const auto& cmd : run) {
      // Both words must be in the same command. The outbound and application rules allow traffic
      // too but name no protocol, so they do not count here.
      tcp_allowed |= std::find(cmd.begin(), cmd.end(), "action=allow") != cmd.end() &&
                     std::find(cmd.begin(), cmd.end(), "protocol=TCP") != cmd.end();
    }
    EXPECT_EQ(tcp_allowed, c.tcp_allowed) << c.name;
    // A skipped TCP rule never reaches the runner: 10 commands in full, 9 when a block failed.
    EXPECT_EQ(run.size(), tap::internal::firewallCommands("C:\\q.exe").size() - (c.tcp_allowed ? 0 : 1))
        << c.name;
    std::vector<std::string> logged;
    int kept_closed = 0;
    // With both blocks failing, three warnings are due: one for TCP, one for UDP, and one for the
    // TCP allow rule that was skipped. They all carry the same inbound rule name.
    for (const auto& r : logs->Find("tap: firewall rule setup failed (continuing)")) {
      logged.push_back(r.Get("rule").value_or(""));
      kept_closed += r.Get("err").value_or("").starts_with("tap: TCP from the room stays closed") ? 1 : 0;
      // The fake output has leading spaces and a line end, so this match also requires the logged
      // text to be trimmed.
      if (r.Get("output") == "No rules match the specified criteria.") continue;
      EXPECT_EQ(r.Get("output"), "") << c.name;  // a skipped rule has no output
    }
    EXPECT_EQ(logged, c.logged) << c.name;
    EXPECT_EQ(kept_closed, c.tcp_allowed ? 0 : 1) << c.name;
  }
}

}  // namespace
