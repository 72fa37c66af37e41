// The portable half of the TAP-Windows6 adapter and its set-up: the order in
// which found adapters are tried, the command lines of the set-up steps, the
// quoting of a Windows command line and the reading of netsh's address
// listing. None of it calls the system, so it is tested on every platform;
// tap_windows.cpp and netsh_windows.cpp use it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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
// The firewall commands in the order they run. The inbound rule allows only
// what a LAN game needs from the tunnel subnet (UDP and ICMPv4), as two rules
// of the same name, so that the one delete by name removes both (and the
// all-protocol rule of an earlier install). The program rule is left out
// when `program` is empty.
std::vector<std::vector<std::string>> firewallCommands(std::string_view program);
// Whether a firewall command deletes (its failure is expected and ignored).
bool isFirewallDelete(const std::vector<std::string>& command);
// The whole "name=..." argument of a firewall command, for its log record.
std::string firewallRuleName(const std::vector<std::string>& command);

// Whether netsh's listing holds `address`: the output is cut into words at
// every character that is neither an ASCII digit nor '.', and any word that
// is an IPv4 address equal to it counts, whatever the output's language.
bool netshOutputShowsIPv4(std::string_view output, std::string_view address);

}  // namespace tap::internal
