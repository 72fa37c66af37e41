// Portable half of the TAP-Windows6 adapter: adapter order, command lines
// and the reading of netsh's listing (see internal/windows_setup.h).
#include "tap/internal/windows_setup.h"

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "net/address.h"
#include "tap/constants.h"

namespace tap::internal {

// Surrounding blanks and letter case are ignored, and either of the two identifiers is enough. The
// rest of the text must match in full, so an identifier with an extra suffix is refused.
bool isTAPComponentId(std::string_view component_id) {
  const std::string_view id = base::TrimSpace(component_id);
  return base::EqualFoldAscii(id, kTAPComponentId) || base::EqualFoldAscii(id, kTAPRootComponentId);
}

// Two passes make a stable partition: adapters whose friendly name matches come first, the others
// follow, and both groups keep their incoming order. With names A, B, C and a wanted "b" the
// result is B, A, C. Nothing is dropped, so a name that matches no adapter leaves the list as it
// was.
std::vector<tapAdapter> orderAdapters(const std::vector<tapAdapter>& adapters, std::string_view name) {
  if (name.empty()) return adapters;
  std::vector<tapAdapter> out;
  out.reserve(adapters.size());
  for (const auto& a : adapters) {
    if (base::EqualFoldAscii(a.friendlyName, name)) out.push_back(a);
  }
  for (const auto& a : adapters) {
    if (!base::EqualFoldAscii(a.friendlyName, name)) out.push_back(a);
  }
  return out;
}

// Quotes one argument so that the usual Windows argument parsing gives back the same text. There a
// backslash is literal unless a run of them ends at a double quote, so runs are counted and
// written once the next character is known. An empty argument becomes "" because it would
// otherwise vanish from the command line.
std::string quoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Doubling keeps the run literal and the one extra backslash escapes the quote: one
      // backslash before a quote becomes three.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // The closing quote must not be escaped by the argument's own backslashes.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  // The program name is parsed by simpler rules than the arguments, without backslash escapes, so
  // it gets plain quotes instead of quoteWindowsArg.
  std::string out = "\"" + std::string(program) + "\"";
  for (const auto& a : args) {
    out.push_back(' ');
    out += quoteWindowsArg(a);
  }
  return out;
}

std::vector<std::string> netshSetAddressArgs(std::string_view adapter, std::string_view ip,
                                             std::string_view mask) {
  return {"interface",     "ipv4",           "set", "address", "name=" + std::string(adapter), "static",
          std::string(ip), std::string(mask)};
}

std::vector<std::string> netshShowAddressesArgs(std::string_view adapter) {
  return {"interface", "ipv4", "show", "addresses", "name=" + std::string(adapter)};
}

std::vector<std::string> netshSetMTUArgs(std::string_view adapter, long long mtu) {
  // The active store holds the value until the next restart, so it has to be set again after that.
  return {"interface",   "ipv4", "set", "subinterface", std::string(adapter), base::Format("mtu=%d", mtu),
          "store=active"};
}

std::vector<std::string> netshSetMetricArgs(std::string_view adapter) {
  return {"interface",
          "ipv4",
          "set",
          "interface",
          std::string(adapter),
          base::Format("metric=%d", kInterfaceMetric),
          "store=active"};
}

namespace {

constexpr std::string_view kProtocolTCP = "protocol=TCP";

bool has(const std::vector<std::string>& command, std::string_view arg) {
  return std::find(command.begin(), command.end(), arg) != command.end();
}
bool isBlockOfTCP(const std::vector<std::string>& command) {
  return has(command, "action=block") && has(command, kProtocolTCP);
}
bool isAllowOfTCP(const std::vector<std::string>& command) {
  return has(command, "action=allow") && has(command, kProtocolTCP);
}

}  // namespace

std::vector<std::vector<std::string>> firewallCommands(std::string_view program) {
  const std::string remote = "remoteip=" + std::string(kTunnelSubnet);
  const std::string in = "name=" + std::string(kFirewallRuleIn);
  const std::string out = "name=" + std::string(kFirewallRuleOut);
  const std::string app = "name=" + std::string(kFirewallRuleApp);
  std::vector<std::vector<std::string>> cmds = {
      {"advfirewall", "firewall", "delete", "rule", in},
      // Games that host over TCP need it from every member; the machine's
      // own services (file sharing, remote desktop) must stay out of the
      // room's reach. Ping helps to find out why a game does not show up.
      {"advfirewall", "firewall", "add", "rule", in, "dir=in", "action=block", std::string(kProtocolTCP),
       "localport=" + std::string(kBlockedServicePortsTCP), remote, "profile=any"},
      {"advfirewall", "firewall", "add", "rule", in, "dir=in", "action=block", "protocol=UDP",
       "localport=" + std::string(kBlockedServicePortsUDP), remote, "profile=any"},
      {"advfirewall", "firewall", "add", "rule", in, "dir=in", "action=allow", "protocol=UDP", remote,
       "profile=any"},
      {"advfirewall", "firewall", "add", "rule", in, "dir=in", "action=allow", std::string(kProtocolTCP),
       remote, "profile=any"},
      {"advfirewall", "firewall", "add", "rule", in, "dir=in", "action=allow", "protocol=icmpv4", remote,
       "profile=any"},
      {"advfirewall", "firewall", "delete", "rule", out},
      {"advfirewall", "firewall", "add", "rule", out, "dir=out", "action=allow", remote, "profile=any"},
  };
  if (!program.empty()) {
    cmds.push_back({"advfirewall", "firewall", "delete", "rule", app});
    cmds.push_back({"advfirewall", "firewall", "add", "rule", app, "dir=in", "action=allow",
                    "program=" + std::string(program), "profile=any"});
  }
  return cmds;
}

// The verb is the third word, after "advfirewall" and "firewall". Deleting a rule that does not
// exist makes netsh report failure, so a caller may need to tell these commands apart.
bool isFirewallDelete(const std::vector<std::string>& command) {
  return command.size() > 2 && command[2] == "delete";
}

// The result keeps its "name=" prefix; a command without such an argument gives an empty string.
std::string firewallRuleName(const std::vector<std::string>& command) {
  for (const auto& a : command) {
    if (a.starts_with("name=")) return a;
  }
  return {};
}

void applyFirewallCommands(std::string_view program,
                           const std::function<FirewallRun(const std::vector<std::string>&)>& run) {
  bool tcp_blocked = false;
  for (const auto& cmd : firewallCommands(program)) {
    if (isAllowOfTCP(cmd) && !tcp_blocked) {
      base::log::Warn(kLogFirewallFailed,
                      {{"rule", firewallRuleName(cmd)}, {"err", ErrFirewallTCPNotAdmitted}, {"output", ""}});
      continue;
    }
    const FirewallRun r = run(cmd);
    if (isBlockOfTCP(cmd)) tcp_blocked = !r.err;
    // A delete fails whenever the rule is not there yet; a netsh that could
    // not run at all is worth a word even then.
    if (r.err && (!isFirewallDelete(cmd) || !r.ran)) {
      base::log::Warn(kLogFirewallFailed, {{"rule", firewallRuleName(cmd)},
                                           {"err", r.err},
                                           {"output", std::string(base::TrimSpace(r.output))}});
    }
  }
}

bool netshOutputShowsIPv4(std::string_view output, std::string_view address) {
  auto want = net::ParseIP(address);
  if (!want || !want->Is4In6OrV4()) return false;
  const net::IP want4 = want->Unmap();
  std::size_t i = 0;
  while (i < output.size()) {
    auto word_char = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
    while (i < output.size() && !word_char(output[i])) ++i;
    const std::size_t start = i;
    while (i < output.size() && word_char(output[i])) ++i;
    // An empty run means that the end was reached while skipping other characters; the outer
    // condition then ends the loop.
    if (i == start) continue;
    auto ip = net::ParseIP(output.substr(start, i - start));
    if (ip && ip->Is4In6OrV4() && ip->Unmap() == want4) return true;
  }
  return false;
}

}  // namespace tap::internal
