// The test device over loopback UDP (see udp_test_device.h).
#include "support/tap/udp_test_device.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/format.h"
#include "base/log.h"
#include "net/udp.h"
#include "tap/cidr.h"
#include "tap/constants.h"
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

class UDPTestDevice final : public Device, public CIDRSetter {
 public:
  UDPTestDevice(std::unique_ptr<net::UDPConn> conn, std::string name, int mtu, std::string cidr)
      : conn_(std::move(conn)),
        name_(std::move(name)),
        mtu_(mtu),
        cidr_(std::move(cidr)),
        read_buf_(std::make_unique<std::uint8_t[]>(kReadBufferSize)) {}
  ~UDPTestDevice() override { (void)Close(); }
  UDPTestDevice(const UDPTestDevice&) = delete;
  UDPTestDevice& operator=(const UDPTestDevice&) = delete;

  base::Error Close() override {
    if (!closed_.exchange(true)) {
      (void)conn_->Close();
      RestoreZeroHourOptionsINI();
    }
    return {};
  }
  int MTU() const override { return mtu_; }
  std::string Name() const override { return name_; }

  base::Result<base::Bytes> ReadFrame(const base::Token& token) override {
    if (base::Error err = token.Err()) return err;
    std::lock_guard lock(read_mu_);
    for (;;) {
      if (closed_.load()) return ErrClosed;
      auto n = conn_->Read({read_buf_.get(), kReadBufferSize}, token);
      if (!n) {
        if (closed_.load() || base::Is(n.error(), net::ErrClosed)) return ErrClosed;
        if (base::Error cancelled = token.Err()) return cancelled;
        return base::Errorf(kMsgRead, n.error());
      }
      // Anything shorter than an Ethernet header is the helper's control.
      if (*n >= kEthHeaderSize) return base::Bytes(read_buf_.get(), read_buf_.get() + *n);
    }
  }

  base::Error WriteFrame(const base::Token& token, base::ByteView frame) override {
    if (base::Error err = token.Err()) return err;
    if (frame.empty()) return ErrEmptyFrame;
    if (closed_.load()) return ErrClosed;
    std::lock_guard lock(write_mu_);
    if (base::Error err = conn_->Write(frame)) {
      if (closed_.load() || base::Is(err, net::ErrClosed)) return ErrClosed;
      return base::Errorf(kMsgWrite, err);
    }
    return {};
  }

  base::Error SetCIDR(std::string_view text) override {
    if (closed_.load()) return ErrClosed;
    TRY_ASSIGN(const IPv4CIDR cidr, ParseIPv4CIDR(text));
    {
      std::lock_guard lock(cidr_mu_);
      cidr_ = cidr.ToString();
    }
    // The helper moves its device's address with ours.
    if (base::Error err = Announce(*conn_, cidr)) {
      if (closed_.load()) return ErrClosed;
      return base::Errorf(kMsgWrite, err);
    }
    base::log::Info(kLogAddressMoved, {{"name", name_}, {"to", cidr.ToString()}});
    SyncZeroHourOptionsINI(cidr.ToString());
    return {};
  }

 private:
  const std::unique_ptr<net::UDPConn> conn_;
  const std::string name_;
  const int mtu_;
  std::mutex cidr_mu_;  // guards cidr_
  std::string cidr_;
  std::mutex read_mu_;  // serialises reads; guards read_buf_
  std::unique_ptr<std::uint8_t[]> read_buf_;
  std::mutex write_mu_;  // serialises writes
  std::atomic<bool> closed_{false};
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
  return std::unique_ptr<Device>(
      std::make_unique<UDPTestDevice>(std::move(conn), cfg.Name, static_cast<int>(cfg.MTU), cidr.ToString()));
}

TestDeviceFactory TestDeviceFromEnvironment() {
  // Read once at start-up, before any thread of the program runs.
  const char* value = std::getenv(kTestDeviceVariable);  // NOLINT(concurrency-mt-unsafe)
  if (value == nullptr || *value == '\0') return nullptr;
  return [target = std::string(value)](const Config& config) { return OpenUDPTestDevice(target, config); };
}

}  // namespace tap
