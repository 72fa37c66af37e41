// Many room members in one process, for the end-to-end test of rooms spread
// over several service nodes (tests/e2e/nodes_checks.sh): each member is a
// real mesh run (the console program's connection attempts, node choice and
// tunnels) on an in-memory device, so hundreds of them cost threads rather
// than processes.
//
//   tq-nodes-e2e CONFIG_FILE      (a configuration naming the nodes)
//
// Commands on standard input, one per line:
//   rooms FIRST COUNT SIZE [PER_SECOND]   start rooms FIRST..FIRST+COUNT-1 of
//                            SIZE members, PER_SECOND rooms a second (default: at once)
//   quit                     stop every member (also at end of input)
// Lines on standard output, with the wall-clock time in milliseconds:
//   first ROOM NODE T        the node the room ranks first (printed at start)
//   up ROOM T                every member of the room has a tunnel to each other one
//   down ROOM T              the room was up and a member lost a tunnel
//   ended ROOM MEMBER T ERR  a member's run ended before quit
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/log.h"
#include "client/client.h"
#include "config/config.h"
#include "nat/nodes.h"
#include "tap/memory_device.h"
#include "wire/room.h"

namespace {

std::mutex out_mu;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Print(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::cout << line << " " << NowMs() << std::endl;
}

// The tunnels of one room's members, and whether the room is up.
class Room {
 public:
  Room(int id, int size) : id_(id), connected_(static_cast<std::size_t>(size), 0) {}
  void SetConnected(std::size_t member, int peers) {
    std::lock_guard lock(mu_);
    connected_[member] = peers;
    const int want = static_cast<int>(connected_.size()) - 1;
    bool all = true;
    for (int c : connected_) all = all && c >= want;
    if (all && !up_) {
      up_ = true;
      Print("up " + std::to_string(id_));
    } else if (!all && up_) {
      up_ = false;
      Print("down " + std::to_string(id_));
    }
  }
  int id() const { return id_; }

 private:
  const int id_;
  std::mutex mu_;
  std::vector<int> connected_;
  bool up_ = false;
};

std::string RoomKey(int id) { return "e2e-nodes-room-" + std::to_string(id); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tq-nodes-e2e CONFIG_FILE\n");
    return 2;
  }
  base::Result<config::Config> base_cfg = config::Load(argv[1]);
  if (!base_cfg) {
    std::fprintf(stderr, "tq-nodes-e2e: %s\n", std::string(base_cfg.error().Text()).c_str());
    return 2;
  }
  // Hundreds of members: only their warnings.
  base::log::SetSink(std::make_shared<base::log::ConsoleSink>(stderr, base::log::Level::kWarn));
  const std::vector<nat::Node> nodes = nat::DiscoverNodes(
      base::Token{}, {base_cfg->Bootstrap.Nodes, base_cfg->Bootstrap.Address, base_cfg->Relay.Address});

  base::ScopedCancel root;
  std::vector<std::unique_ptr<Room>> rooms;
  std::vector<std::thread> runs;
  std::mutex rooms_mu;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "quit") break;
    if (cmd != "rooms") {
      std::fprintf(stderr, "tq-nodes-e2e: unknown command %s\n", cmd.c_str());
      continue;
    }
    int first = 0, count = 0, size = 0, pace = 0;
    in >> first >> count >> size >> pace;
    const auto begun = std::chrono::steady_clock::now();
    for (int r = first; r < first + count; ++r) {
      // Players arrive over time, not all in one instant.
      if (pace > 0)
        std::this_thread::sleep_until(begun + std::chrono::milliseconds(1000LL * (r - first) / pace));
      const wire::Identifier id = wire::RoomID(wire::ServerRoom(RoomKey(r)));
      Print("first " + std::to_string(r) + " " + nat::RankNodes(nodes, id).front().Bootstrap);
      Room* room = nullptr;
      {
        std::lock_guard lock(rooms_mu);
        rooms.push_back(std::make_unique<Room>(r, size));
        room = rooms.back().get();
      }
      for (int m = 0; m < size; ++m) {
        config::Config cfg = *base_cfg;
        cfg.Identity.Room = RoomKey(r);
        client::RunOptions opts;
        opts.DeviceFactory = [r, m](const tap::Config& c) -> base::Result<std::unique_ptr<tap::Device>> {
          return std::unique_ptr<tap::Device>(tap::NewMemoryDevice(
              "nodes-" + std::to_string(r) + "-" + std::to_string(m), static_cast<int>(c.MTU)));
        };
        opts.OnPeers = [room, m](const std::vector<client::PeerSnapshot>& peers) {
          int up = 0;
          for (const client::PeerSnapshot& p : peers)
            up += p.State == client::PeerState::kRelay || p.State == client::PeerState::kP2P;
          room->SetConnected(static_cast<std::size_t>(m), up);
        };
        runs.emplace_back([cfg = std::move(cfg), opts = std::move(opts), token = root.token(), r, m] {
          const base::Error err = client::RunWithOptions(token, cfg, opts);
          if (!token.Cancelled()) {
            Print("ended " + std::to_string(r) + " " + std::to_string(m) + " " +
                  std::string(err ? err.Text() : "no error"));
          }
        });
      }
    }
  }
  root.Cancel();
  for (std::thread& t : runs) t.join();
  return 0;
}
