// The portable half of the TAP-Windows6 adapter and its set-up: the order in
// which found adapters are tried, the command lines of the set-up steps, the
// quoting of a Windows command line and the reading of netsh's address
// listing. None of it calls the system, so it is tested on every platform;
// tap_windows.cpp and netsh_windows.cpp use it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tap::internal {

// One adapter found in the registry.
struct tapAdapter {
  std::string guid;          // instance identifier, braces included
  std::string friendlyName;  // connection name; empty when it could not be read
  friend bool operator==(const tapAdapter&, const tapAdapter&) = default;
};

// Whether a "ComponentId" names the TAP-Windows6 driver: "tap0901" or
// "root\tap0901" in any case, surrounding white space allowed.
bool isTAPComponentId(std::string_view component_id);

// Adapters whose friendly name equals `name` (ignoring case) first, then the
// others, each group in list order. An empty name keeps the order.
std::vector<tapAdapter> orderAdapters(const std::vector<tapAdapter>& adapters, std::string_view name);

// One argument as the Windows command-line rules read it back
// (CommandLineToArgvW and the C runtime): quoted when it is empty or holds a
// blank, tab, newline, vertical tab or double quote; inside quotes every run
// of backslashes before a quote, or before the closing quote, is doubled and
// each quote escaped.
std::string quoteWindowsArg(std::string_view arg);
// The program (quoted whole; a program path cannot contain a quote) and the
// arguments, joined by blanks.
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args);

// The netsh arguments of each set-up step (without the program).
std::vector<std::string> netshSetAddressArgs(std::string_view adapter, std::string_view ip,
                                             std::string_view mask);
std::vector<std::string> netshShowAddressesArgs(std::string_view adapter);
std::vector<std::string> netshSetMTUArgs(std::string_view adapter, long long mtu);
std::vector<std::string> netshSetMetricArgs(std::string_view adapter);
// The firewall commands in the order they run. The inbound rule admits UDP,
// TCP and ICMPv4 from the tunnel subnet, minus the Windows service ports,
// which block rules close (a block wins over an allow); all of them carry
// the same name, so that the one delete by name removes them all (and the
// rules of an earlier install). The blocks are added before the allows. The
// program rule is left out when `program` is empty.
std::vector<std::vector<std::string>> firewallCommands(std::string_view program);
// Whether a firewall command deletes (its failure is expected and ignored).
bool isFirewallDelete(const std::vector<std::string>& command);
// The whole "name=..." argument of a firewall command, for its log record.
std::string firewallRuleName(const std::vector<std::string>& command);

// What running one firewall command gave.
struct FirewallRun {
  bool ran = false;  // netsh started and ended (whatever its status)
  base::Error err;   // the start failure or the non-zero exit status
  std::string output;
};
// Runs firewallCommands(program) in order through `run`. A delete that
// fails after netsh ran is expected (the rule may not exist); every other
// failure is logged. TCP from the subnet is admitted only when the TCP
// block rule was added: otherwise file sharing and remote desktop would be
// open to the room.
void applyFirewallCommands(std::string_view program,
                           const std::function<FirewallRun(const std::vector<std::string>&)>& run);

// Whether netsh's listing holds `address`: the output is cut into words at
// every character that is neither an ASCII digit nor '.', and any word that
// is an IPv4 address equal to it counts, whatever the output's language.
bool netshOutputShowsIPv4(std::string_view output, std::string_view address);

}  // namespace tap::internal
