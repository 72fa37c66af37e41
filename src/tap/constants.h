// Every size, limit, port list and fixed text of the virtual adapter: the
// tunnel subnet, the traffic the game-port filter knows about, the adapter
// settings' limits, the in-memory device's bounds and the error texts shared
// by every device of this subsystem. Devices on each platform take their
// texts from here, so the layers above never see a platform's own wording
// where a shared value exists.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace tap {

// --- Tunnel subnet ---------------------------------------------------------

// 10.88.0.0/24. Membership is decided on these three octets; the fourth is
// free.
inline constexpr std::array<std::uint8_t, 3> kTunnelSubnetPrefix = {10, 88, 0};
inline constexpr std::string_view kTunnelSubnet = "10.88.0.0/24";
inline constexpr std::array<std::uint8_t, 4> kTunnelBroadcast = {10, 88, 0, 255};
inline constexpr std::array<std::uint8_t, 4> kLimitedBroadcast = {255, 255, 255, 255};

// --- Adapter settings -----------------------------------------------------

inline constexpr std::int64_t kDefaultMTU = 1400;
inline constexpr std::int64_t kMinMTU = 576;
inline constexpr std::int64_t kMaxMTU = 65535;
// The kernel's interface name limit (IFNAMSIZ less the terminator), which
// Windows connection names are held to as well.
inline constexpr std::size_t kMaxNameBytes = 15;

// --- Ethernet, ARP and IPv4 layout (Ethernet II, no VLAN tag) ---------------

inline constexpr std::size_t kEthHeaderSize = 14;
inline constexpr std::size_t kEthTypeOffset = 12;
inline constexpr std::uint16_t kEthTypeIPv4 = 0x0800;
inline constexpr std::uint16_t kEthTypeARP = 0x0806;

inline constexpr std::size_t kARPFrameMin = 42;
inline constexpr std::uint16_t kARPHardwareEthernet = 1;
inline constexpr std::uint8_t kARPHardwareLength = 6;
inline constexpr std::uint8_t kARPProtocolLength = 4;
inline constexpr std::uint16_t kARPRequest = 1;
inline constexpr std::uint16_t kARPReply = 2;
inline constexpr std::size_t kARPSenderIPOffset = 28;
inline constexpr std::size_t kARPTargetIPOffset = 38;

inline constexpr std::size_t kIPv4FrameMin = 34;
inline constexpr std::size_t kIPv4HeaderMin = 20;
inline constexpr std::uint8_t kIPv4Version = 4;
inline constexpr std::uint16_t kIPv4FragmentOffsetMask = 0x1FFF;
inline constexpr std::uint8_t kProtoICMP = 1;
inline constexpr std::uint8_t kProtoTCP = 6;
inline constexpr std::uint8_t kProtoUDP = 17;
inline constexpr std::size_t kUDPHeaderSize = 8;
// Source and destination port, the part of a TCP header the filter reads.
inline constexpr std::size_t kTCPPortsSize = 4;

// DNS, DHCP server and client, NetBIOS name, datagram and session, SMB, SSDP,
// multicast DNS, LLMNR: Windows chatter that would otherwise flood every
// member's link.
inline constexpr std::array<std::uint16_t, 10> kWindowsNoisePorts = {53,  67,  68,   137,  138,
                                                                     139, 445, 1900, 5353, 5355};

// --- In-memory device -----------------------------------------------------

inline constexpr std::size_t kMemoryDeviceInputCapacity = 32;
// Nothing in the system drains a chat-only room's written frames, so the
// device keeps only the newest ones; older frames are dropped and counted.
inline constexpr std::size_t kMemoryDeviceMaxWritten = 4096;

// --- Linux kernel device ------------------------------------------------------

inline constexpr std::string_view kTunPath = "/dev/net/tun";
// One receive buffer per device, the most one read can deliver (a 64 KB
// segment, its Ethernet header and the offload header in front), reused by
// every read; each frame is copied out of it at its own size.
inline constexpr std::size_t kReadBufferSize = 65536 + 128;
// Frames one ReadFrames gathers from what the kernel already has waiting
// (one read brings up to 48 of them when it hands over a whole segment).
inline constexpr std::size_t kReadBatchFrames = 64;
// Route netlink replies come from the kernel at once; the limit only keeps a
// misbehaving kernel from hanging an address change.
inline constexpr std::chrono::milliseconds kNetlinkTimeout{2000};
inline constexpr std::size_t kNetlinkReceiveBuffer = 32768;
// Upper bound on reply datagrams read for one netlink request.
inline constexpr int kNetlinkMaxReplies = 4096;

// --- Game options files ---------------------------------------------------

inline constexpr std::string_view kDocumentsFolder = "Documents";
inline constexpr std::string_view kZeroHourDataFolder = "Command and Conquer Generals Zero Hour Data";
inline constexpr std::string_view kGeneralsDataFolder = "Command and Conquer Generals Data";
inline constexpr std::string_view kOptionsFileName = "Options.ini";
inline constexpr std::string_view kOptionsTempSuffix = ".qiv.tmp";
inline constexpr std::string_view kOptionsKeyIP = "IPAddress";
inline constexpr std::string_view kOptionsKeyGameSpyIP = "GameSpyIPAddress";
inline constexpr std::string_view kOptionsLineIP = "IPAddress = ";
inline constexpr std::string_view kOptionsLineGameSpyIP = "GameSpyIPAddress = ";
// Inside a Wine prefix: drive_c/users/<user>/Documents.
inline constexpr std::string_view kWineDefaultPrefix = ".wine";
inline constexpr std::string_view kWineUsersFolder = "drive_c/users";
// The game bought on Steam runs under Proton, in a prefix per app id:
// <library>/steamapps/compatdata/<id>/pfx, whose profile is "steamuser".
// A prefix is the game's when its Documents folder holds one of the game's
// data folders, whatever the id.
inline constexpr std::string_view kSteamCompatDataFolder = "steamapps/compatdata";
// Where Steam keeps itself: the usual folder, the one ~/.steam/steam links
// to, and the Flatpak's; each may list further libraries.
inline constexpr std::string_view kSteamRoots[] = {".local/share/Steam", ".steam/steam",
                                                   ".var/app/com.valvesoftware.Steam/data/Steam"};
inline constexpr std::string_view kSteamLibraryList = "steamapps/libraryfolders.vdf";
inline constexpr std::string_view kProtonPrefixFolder = "pfx";
inline constexpr std::string_view kProtonUsersFolder = "drive_c/users/steamuser";

// --- TAP-Windows6 adapter ------------------------------------------------------

inline constexpr std::string_view kTAPComponentId = "tap0901";
inline constexpr std::string_view kTAPRootComponentId = "root\\tap0901";
inline constexpr std::string_view kAdapterClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
inline constexpr std::string_view kNetworkConnectionsKey =
    "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
inline constexpr std::string_view kConnectionKeyFormat = "%s\\%s\\Connection";
inline constexpr std::string_view kValueComponentId = "ComponentId";
inline constexpr std::string_view kValueInstanceId = "NetCfgInstanceId";
inline constexpr std::string_view kValueConnectionName = "Name";
inline constexpr std::string_view kTAPDevicePathFormat = "\\\\.\\Global\\%s.tap";
// The driver's media-status control: device type 0x22, function 6,
// buffered, any access.
inline constexpr unsigned long kTAPIoctlSetMediaStatus = 0x220018;
inline constexpr unsigned long kTAPDesiredAccess = 0xC0000000;   // read and write
inline constexpr unsigned long kTAPFileAttributes = 0x40000004;  // system file, overlapped

inline constexpr base::ErrorCode ErrNoTAPAdapter{
    "tap: no OpenVPN TAP-Windows6 (tap0901) adapter found; please install or reinstall OpenVPN TAP-Windows6"};
inline constexpr std::string_view kMsgOpenAdapter = "open %s (%q): %w";
inline constexpr std::string_view kMsgUnableToOpen = "tap: unable to open TAP-Windows6 adapter: %w";
inline constexpr std::string_view kMsgMediaStatus = "tap: set media status up on %q (%s): %w";
inline constexpr std::string_view kMsgCreateReadEvent = "tap: create read event: %w";
inline constexpr std::string_view kMsgCreateWriteEvent = "tap: create write event: %w";
inline constexpr std::string_view kMsgCreateCloseEvent = "tap: create close event: %w";
inline constexpr std::string_view kMsgOpenClassKey = "tap: open adapter class registry key: %w";
inline constexpr std::string_view kMsgEnumerateClassKey = "tap: enumerate adapter class subkeys: %w";
inline constexpr std::string_view kMsgResetReadEvent = "tap: reset read event: %w";
inline constexpr std::string_view kMsgResetWriteEvent = "tap: reset write event: %w";
inline constexpr std::string_view kLogNoFriendlyName =
    "tap: adapter has no friendly name in registry; skipping netsh IP/MTU configuration";

// --- Adapter set-up through netsh ------------------------------------------------

inline constexpr std::string_view kNetshExe = "netsh.exe";
inline constexpr int kSetAddressAttempts = 2;
inline constexpr std::chrono::milliseconds kSetAddressRetryDelay{250};
inline constexpr int kInterfaceMetric = 15;
inline constexpr std::string_view kFirewallRuleIn = "Qiv Roveru Virtual LAN In";
inline constexpr std::string_view kFirewallRuleOut = "Qiv Roveru Virtual LAN Out";
inline constexpr std::string_view kFirewallRuleApp = "Qiv Roveru App";
// What a member of the room may not reach on the player's machine although
// TCP and UDP from the room are admitted: RPC, NetBIOS session, SMB, remote
// desktop and remote management over TCP, NetBIOS names and datagrams over
// UDP. netsh's port list syntax.
inline constexpr std::string_view kBlockedServicePortsTCP = "135,139,445,3389,5985-5986";
inline constexpr std::string_view kBlockedServicePortsUDP = "137-138";

inline constexpr std::string_view kLogConfigureAddressFailed =
    "tap: configuring IPv4 address failed (continuing)";
inline constexpr std::string_view kLogSetMTUFailed = "tap: netsh set MTU failed (continuing)";
inline constexpr std::string_view kLogSetMetricFailed = "tap: netsh set metric failed (continuing)";
inline constexpr std::string_view kLogSetAddressFailed = "tap: netsh set IPv4 address failed";
inline constexpr std::string_view kLogAlreadyHoldsAddress =
    "tap: adapter already holds requested IPv4 address";
inline constexpr std::string_view kLogFirewallFailed = "tap: firewall rule setup failed (continuing)";
inline constexpr base::ErrorCode ErrFirewallTCPNotAdmitted{
    "tap: TCP from the room stays closed: the block rule for the Windows service ports could not be added"};

inline constexpr std::string_view kMsgNetshSetAddress = "tap: netsh set address %s on %q: %w: %s";
inline constexpr std::string_view kMsgAdapterNotHeld =
    "tap: adapter %q does not hold IPv4 address %s after netsh";
inline constexpr std::string_view kMsgNetshShow = "netsh show addresses: %w: %s";
inline constexpr base::ErrorCode ErrNoFriendlyName{"tap: adapter has no friendly name"};
inline constexpr std::string_view kMsgExitStatus = "exit status %d";

// --- Errors -----------------------------------------------------------------

// Reading or writing a closed device; returned as is by every device.
inline constexpr base::ErrorCode ErrClosed{"tap: closed"};
inline constexpr base::ErrorCode ErrEmptyFrame{"tap: empty frame"};

inline constexpr base::ErrorCode ErrNameLength{"tap: name must be 1 to 15 characters"};
inline constexpr base::ErrorCode ErrNameStart{"tap: name must start with a letter"};
inline constexpr std::string_view kMsgNameChar = "tap: name has an invalid character %q";
inline constexpr std::string_view kMsgCIDR = "tap: cidr: %w";
inline constexpr base::ErrorCode ErrCIDRNotIPv4{"tap: cidr must be IPv4"};
inline constexpr base::ErrorCode ErrCIDROutsideSubnet{"tap: cidr must be inside 10.88.0.0/24"};
inline constexpr base::ErrorCode ErrMTU{"tap: mtu must be between 576 and 65535"};

// Address texts handed to a running device.
inline constexpr std::string_view kMsgInvalidCIDR = "tap: invalid cidr %q: %w";
inline constexpr std::string_view kMsgNonIPv4CIDR = "tap: non-IPv4 cidr %q";

inline constexpr base::ErrorCode ErrMemoryDeviceInputFull{"tap: memory device input queue full"};

// The cause of every refusal by the system for want of privilege (EPERM or
// EACCES from the Linux kernel, an access-denied code from Windows), so
// that callers can tell it by identity; the texts around it name the step
// (on Windows: the system's own text).
inline constexpr base::ErrorCode ErrPermission{"tap: permission denied (run as root or grant CAP_NET_ADMIN)"};
inline constexpr std::string_view kMsgPermission =
    "tap: %s: permission denied (run as root or grant CAP_NET_ADMIN)";
inline constexpr std::string_view kMsgSystem = "tap: %s: %s";
inline constexpr std::string_view kHintNoTun = " (load the tun kernel module: modprobe tun)";
inline constexpr std::string_view kHintNameTaken = " (an interface of another kind has this name)";
inline constexpr std::string_view kHintDeviceBusy = " (another program holds this device)";

inline constexpr std::string_view kMsgRead = "tap: read: %w";
inline constexpr std::string_view kMsgWrite = "tap: write: %w";
inline constexpr std::string_view kMsgClose = "tap: close: %w";
inline constexpr std::string_view kMsgNotHeld = "tap: device %q does not hold IPv4 address %s";
inline constexpr std::string_view kMsgVerify = "tap: verify address %s on %q: %w";

// Steps named in system errors ("tap: <step>: <system text>").
inline constexpr std::string_view kStepOpenTun = "open /dev/net/tun";
inline constexpr std::string_view kStepCreate = "create device %q";
inline constexpr std::string_view kStepSetMTU = "set mtu %d on %q";
inline constexpr std::string_view kStepLinkUp = "bring up %q";
inline constexpr std::string_view kStepSetHardwareAddress = "set the Ethernet address of %q";
inline constexpr std::string_view kStepAddAddress = "add address %s on %q";
inline constexpr std::string_view kStepDeleteAddress = "remove address %s from %q";
inline constexpr std::string_view kStepListAddresses = "list addresses of %q";
inline constexpr std::string_view kStepInterfaceIndex = "find interface %q";
inline constexpr std::string_view kStepNetlink = "route netlink";
inline constexpr std::string_view kStepEventfd = "eventfd";
inline constexpr std::string_view kStepPoll = "poll";
inline constexpr std::string_view kStepHelper = "run the device helper";
// The user's own device (user_device.h).
inline constexpr std::string_view kMsgHelperStart = "tap: start the device helper %s: %w";
inline constexpr std::string_view kMsgHelperFailed =
    "tap: the device helper could not prepare %q with %s: %s";
inline constexpr std::string_view kMsgUserDeviceOpen = "tap: open the device %q the helper prepared: %w";
inline constexpr std::size_t kHelperOutputMax = 4096;
inline constexpr std::string_view kLogUserDeviceMTU =
    "tap: the user's device keeps its mtu of 1400 (continuing)";
inline constexpr std::string_view kLogUserDeviceMAC =
    "tap: the user's device keeps its Ethernet address (continuing)";

// Log records.
inline constexpr std::string_view kLogDeviceOpen = "tap: device open";
inline constexpr std::string_view kLogAddressMoved = "tap: device address moved";
inline constexpr std::string_view kLogRestoreFailed = "tap: restoring the previous address failed";

}  // namespace tap
