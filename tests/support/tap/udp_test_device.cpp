// The test device over loopback UDP (see udp_test_device.h).
#include "support/tap/udp_test_device.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/format.h"
#include "base/log.h"
#include "net/udp.h"
#include "tap/cidr.h"
#include "tap/constants.h"
#include "tap/frame_device.h"
#include "tap/options_ini.h"

namespace tap {

namespace {

// Tells the helper where to send the frames for this device, and which
// address its device should hold.
base::Error Announce(net::UDPConn& conn, const IPv4CIDR& cidr) {
  std::array<std::uint8_t, kTestDeviceAnnounceSize> msg{};
  std::copy(cidr.address.begin(), cidr.address.end(), msg.begin());
  msg[4] = static_cast<std::uint8_t>(cidr.bits);
  return conn.Write(msg);
}

// The raw calls: one datagram per frame on a connected loopback socket.
class UDPTestTap final : public RawDevice {
 public:
  UDPTestTap(std::unique_ptr<net::UDPConn> conn, std::string name, std::string cidr)
      : conn_(std::move(conn)),
        name_(std::move(name)),
        cidr_(std::move(cidr)),
        read_buf_(std::make_unique<std::uint8_t[]>(kReadBufferSize)) {}

  base::Result<std::size_t> Read(const base::Token& token, std::vector<base::Bytes>& frames) override {
    for (;;) {
      auto n = conn_->Read({read_buf_.get(), kReadBufferSize}, token);
      if (!n) return base::Errorf(kMsgRead, n.error());
      // Anything shorter than an Ethernet header is the helper's control.
      if (*n < kEthHeaderSize) continue;
      if (frames.empty()) frames.emplace_back();
      frames[0].assign(read_buf_.get(), read_buf_.get() + *n);
      return 1;
    }
  }

  base::Error Write(const base::Token& /*token*/, base::ByteView frame) override {
    if (base::Error err = conn_->Write(frame)) return base::Errorf(kMsgWrite, err);
    return {};
  }

  // A closed socket ends the calls inside it and refuses every later one.
  void Wake() override { (void)conn_->Close(); }

  base::Error Release() override {
    RestoreZeroHourOptionsINI();
    return {};
  }

  base::Error SetCIDR(std::string_view text) override {
    TRY_ASSIGN(const IPv4CIDR cidr, ParseIPv4CIDR(text));
    {
      std::lock_guard lock(cidr_mu_);
      cidr_ = cidr.ToString();
    }
    // The helper moves its device's address with ours.
    if (base::Error err = Announce(*conn_, cidr)) return base::Errorf(kMsgWrite, err);
    base::log::Info(kLogAddressMoved, {{"name", name_}, {"to", cidr.ToString()}});
    SyncZeroHourOptionsINI(cidr.ToString());
    return {};
  }

 private:
  const std::unique_ptr<net::UDPConn> conn_;
  const std::string name_;
  std::mutex cidr_mu_;  // guards cidr_
  std::string cidr_;
  std::unique_ptr<std::uint8_t[]> read_buf_;  // used by reads only
};

}  // namespace

base::Result<std::unique_ptr<Device>> OpenUDPTestDevice(std::string_view target, const Config& config) {
  Config cfg = config;
  cfg.MTU = cfg.EffectiveMTU();
  TRY(cfg.Validate());
  if (!target.starts_with(kTestDeviceScheme)) return base::Errorf(kMsgTestDeviceTarget, target);
  auto peer = net::ParseUDPAddr(target.substr(kTestDeviceScheme.size()));
  if (!peer || !peer->ip.is_v4() || !peer->ip.IsLoopback() || peer->port == 0) {
    return base::Errorf(kMsgTestDeviceTarget, target);
  }
  TRY_ASSIGN(const IPv4CIDR cidr, ParseIPv4CIDR(cfg.CIDR));
  TRY_ASSIGN(std::unique_ptr<net::UDPConn> conn, net::UDPConn::Dial(*peer));
  (void)conn->SetBuffers(kTestDeviceSocketBuffer, kTestDeviceSocketBuffer);
  TRY(Announce(*conn, cidr));
  base::log::Info(kLogTestDevice,
                  {{"name", cfg.Name}, {"peer", peer->ToString()}, {"cidr", cidr.ToString()}});
  SyncZeroHourOptionsINI(cidr.ToString());
  auto raw = std::make_unique<UDPTestTap>(std::move(conn), cfg.Name, cidr.ToString());
  return std::unique_ptr<Device>(
      std::make_unique<FrameDevice>(std::move(raw), cfg.Name, static_cast<int>(cfg.MTU)));
}

TestDeviceFactory TestDeviceFromEnvironment() {
  // Read once at start-up, before any thread of the program runs.
  const char* value = std::getenv(kTestDeviceVariable);  // NOLINT(concurrency-mt-unsafe)
  if (value == nullptr || *value == '\0') return nullptr;
  return [target = std::string(value)](const Config& config) { return OpenUDPTestDevice(target, config); };
}

}  // namespace tap
