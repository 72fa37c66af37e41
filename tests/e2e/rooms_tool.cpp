// A rooms manager driven by commands on standard input, for the end-to-end
// test of rooms in network namespaces (scripts/rooms-e2e.sh): what the
// desktop program does with its manager, without a window. Every chat line
// a room's log receives is printed at once, with the wall-clock time in
// milliseconds, so that the script can follow the logs and time delivery.
//
//   tq-rooms-e2e STORE_DIR [configuration flags of tq-vivuro...]
//
// The game room gets the real voice engine; its state reports are printed.
// Commands, one per line: nick NAME | create ROOM PASSWORD | join ROOM
// PASSWORD | connect ROOM | say ROOM TEXT... | leave ROOM | remove ROOM |
// delete ROOM | snap | log ROOM | rss | quit. End of input is quit.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "config/resolve.h"
#include "rooms/classify.h"
#include "rooms/manager.h"
#include "rooms/saved.h"
#include "voice/engine.h"

namespace {

std::mutex out_mu;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Print(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::cout << line << std::endl;
}

std::string ResidentKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      std::istringstream ss(line.substr(6));
      std::string kb;
      ss >> kb;
      return kb;
    }
  }
  return "0";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]).starts_with("-")) {
    std::cerr << "usage: tq-rooms-e2e STORE_DIR [configuration flags of tq-vivuro...]\n";
    return 2;
  }
  const std::string store = argv[1];
  const std::vector<std::string> flags(argv + 2, argv + argc);
  if (auto probe = config::Resolve(flags); !probe) {
    std::cerr << "tq-rooms-e2e: " << probe.error().Text() << "\n";
    return 2;
  }

  rooms::ManagerConfig mc;
  mc.BaseConfig = [flags] { return config::Resolve(flags); };
  mc.StorePath = base::PathText(rooms::PathFromUtf8(store) / "QivVivuro" / "rooms.json");
  // The desktop program's voice engine, given to the game room; without a
  // sound device it reports itself unavailable and the room runs on.
  voice::EngineOptions vo;
  vo.SettingsPath = rooms::PathFromUtf8(store) / "QivVivuro" / "voice.json";
  mc.Voice = voice::NewEngine(std::move(vo));
  mc.OnVoiceState = [](int state) { Print(base::Format("VOICE state=%d", state)); };
  auto manager = rooms::NewManager(std::move(mc));

  std::set<std::string> followed;
  std::vector<chat::Log::Unsubscribe> subscriptions;
  auto follow = [&](const rooms::RoomPtr& room) {
    if (!room || !followed.insert(room->ID()).second) return;
    const std::string id = room->ID();
    subscriptions.push_back(room->Chat()->Subscribe([id](const chat::Message& m) {
      Print(base::Format("CHAT room=%s t=%d own=%d %s", id, NowMs(), m.Own ? 1 : 0, chat::FormatLine(m)));
    }));
  };
  auto report = [](std::string_view what, const base::Error& err) {
    Print(base::Format("%s %s", what, err ? err.String() : std::string("ok")));
  };

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    std::string room;
    in >> cmd >> room;
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    if (cmd.empty()) continue;
    if (cmd == "quit") break;
    if (cmd == "nick") {
      manager->SetNickname(room + (rest.empty() ? "" : " " + rest));
      report("NICK", {});
    } else if (cmd == "create" || cmd == "join" || cmd == "connect") {
      // Follow the log before the first line is written.
      follow(manager->Room(room));
      auto r = cmd == "create" ? manager->CreateRoom(room, rest)
               : cmd == "join" ? manager->JoinRoom(room, rest)
                               : manager->ConnectSavedRoom(room);
      if (r) follow(*r);
      report(base::Format("%s room=%s", cmd, room), r ? base::Error() : r.error());
    } else if (cmd == "say") {
      const std::int64_t t = NowMs();
      const base::Error err = manager->SendChat(room, rest);
      report(base::Format("SENT room=%s t=%d", room, t), err);
    } else if (cmd == "leave") {
      report(base::Format("leave room=%s", room), manager->LeaveRoom(room));
    } else if (cmd == "remove") {
      report(base::Format("remove room=%s", room), manager->RemoveRoom(room));
    } else if (cmd == "delete") {
      report(base::Format("delete room=%s", room), manager->DeleteRoom(room));
    } else if (cmd == "snap") {
      Print("SNAP begin");
      for (const auto& s : manager->Snapshots()) {
        // The players' announced names in the list's order, "-" for one
        // that announced none; spaces would split the field.
        std::string names;
        for (const auto& p : s.Peers) {
          if (!names.empty()) names += ",";
          std::string name = p.Nickname.empty() ? std::string("-") : p.Nickname;
          std::replace(name.begin(), name.end(), ' ', '_');
          names += name;
        }
        Print(base::Format(
            "SNAP room=%s phase=%s active=%d game=%d role=%d cidr=%s peers=%d names=%s err=%s text=%q", s.ID,
            rooms::PhaseName(s.Phase), s.Active() ? 1 : 0, s.ActiveGame ? 1 : 0, s.Role,
            s.CIDR.empty() ? "-" : s.CIDR, static_cast<int>(s.Peers.size()), names.empty() ? "-" : names,
            rooms::ErrorClassName(s.Error), s.ErrorText));
      }
      Print("SNAP end");
    } else if (cmd == "log") {
      if (auto r = manager->Room(room)) {
        for (const auto& m : r->Chat()->Entries()) Print("LOG room=" + room + " " + chat::FormatLine(m));
      }
      Print("LOG end room=" + room);
    } else if (cmd == "rss") {
      Print("RSS kb=" + ResidentKB());
    } else {
      Print("ERR unknown command " + cmd);
    }
  }
  manager->CloseAll();
  for (auto& unsubscribe : subscriptions) unsubscribe();
  Print("BYE");
  return 0;
}
