// Rooms managers in one process, each with in-memory devices and a store
// folder of its own, against our rendezvous service on 127.0.0.1: chat
// between two and three members, a chat-only room beside the game room,
// the limit of eight rooms (new or saved), join time-outs, leave, remove and delete, the
// connection-lost line, restoring saved rooms, and starts racing stops of
// one room. Every wait is bounded; nothing here measures time.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "chat/chat.h"
#include "client/constants.h"
#include "config/config.h"
#include "config/server.h"
#include "net/udp.h"
#include "rendezvous/constants.h"
#include "rendezvous/service.h"
#include "rooms/classify.h"
#include "rooms/constants.h"
#include "rooms/history.h"
#include "rooms/manager.h"
#include "rooms/problem_texts.h"
#include "rooms/saved.h"
#include "support/bootstrap_cut.h"
#include "support/fake_udp_server.h"
#include "support/rooms/fake_protector.h"
#include "support/temp_dir.h"
#include "support/threads.h"
#include "tap/constants.h"
#include "tap/memory_device.h"
#include "wire/envelope.h"
#include "wire/messages.h"
#include "wire/room.h"

namespace {

using namespace std::chrono_literals;
using rooms::RoomPtr;

// Limits a wait that would otherwise never end. A condition that becomes true is noticed at the
// next poll, so a wide bound does not slow a passing test.
constexpr base::Duration kBound = 30s;

// Calls pred on the test's own thread, about every 20 ms, until it holds or the bound runs out. It
// may run many times, so pred should only read state and not change it.
bool WaitUntil(const std::function<bool()>& pred, base::Duration bound = kBound) {
  const base::TimePoint end = base::Now() + bound;
  while (base::Now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // The condition may come true during the last sleep, so it is checked once more after the
  // deadline. With a bound of zero the loop is skipped and this is the only check.
  return pred();
}

// Port 0 lets the system pick a free port, so the address in use must be read back from whatever
// was bound, as Add does with BootstrapAddr and RelayAddr.
net::UDPAddr Loopback(std::uint16_t port = 0) { return net::UDPAddr{net::IP::V4(127, 0, 0, 1), port}; }

// Counts voice sessions; the game room is the only one that gets it.
class FakeVoice final : public client::VoiceEngine {
 public:
  // Reports state 1 before it returns, then hands back a stop function that holds a bare pointer
  // to this object. The engine must therefore outlive that function; Member keeps a reference of
  // its own in voice.
  StopFunc Start(const base::Token&, SendFunc, StateFunc on_state) override {
    ++starts;
    if (on_state) on_state(1);
    return [this] { ++stops; };
  }
  void DeliverFrom(std::string_view, base::ByteView) override {}
  void SetLocalPlayer(int slot) override { local = slot; }
  bool IsPeerSpeaking(std::string_view) override { return false; }
  // Atomic because sessions run tasks of their own and may call in while a test reads the counts.
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<int> local{0};
};

// An in-memory device that counts how many are open at once.
class CountedDevice final : public tap::Device, public tap::CIDRSetter {
 public:
  // Does not raise the count: GameDeviceFactory has already done so before building the device.
  // Code that creates one elsewhere must add 1 itself, or the destructor takes the count below
  // zero.
  CountedDevice(std::string name, int mtu, std::atomic<int>* live)
      : dev_(std::move(name), mtu), live_(live) {}
  // The count falls here and not in Close, so a device that is closed but still held counts as
  // live. A count of 0 thus means the device objects themselves are gone.
  ~CountedDevice() override { --*live_; }
  // A copy would run a second destructor for a single increment in the factory and spoil the
  // count.
  CountedDevice(const CountedDevice&) = delete;
  CountedDevice& operator=(const CountedDevice&) = delete;
  base::Error Close() override { return dev_.Close(); }
  int MTU() const override { return dev_.MTU(); }
  std::string Name() const override { return dev_.Name(); }
  base::Result<base::Bytes> ReadFrame(const base::Token& token) override { return dev_.ReadFrame(token); }
  base::Error WriteFrame(const base::Token& token, base::ByteView frame) override {
    return dev_.WriteFrame(token, frame);
  }
  base::Error SetCIDR(std::string_view cidr) override { return dev_.SetCIDR(cidr); }

 private:
  tap::MemoryDevice dev_;
  // Not owned. It points at the Member's live_devices, which must outlast the device.
  std::atomic<int>* live_;
};

// One user's desktop program: a manager with its own folder.
struct Member {
  testsupport::TempDir dir;
  std::shared_ptr<FakeVoice> voice = std::make_shared<FakeVoice>();
  std::atomic<int> changes{0};
  std::atomic<int> live_devices{0};  // game devices open right now
  std::atomic<int> game_opens{0};
  // The clock of the manager's chat limits: it moves only when a test moves it.
  std::atomic<std::int64_t> clock{std::chrono::duration_cast<base::Duration>(std::chrono::hours(1)).count()};
  std::unique_ptr<rooms::Manager> manager;
  std::string bootstrap;
  std::string relay;
  // Opens the game room's device instead of the counted in-memory one.
  client::DeviceFactoryFunc game_device;

  // Depends on dir alone, so a second Open on the same Member finds what the first manager saved.
  // The node.key file is read from the same folder.
  std::string StorePath() const { return base::PathText(dir.path() / "QivVivuro" / "rooms.json"); }

  void Open(base::Duration join_timeout = 0s) {
    rooms::ManagerConfig mc;
    mc.BaseConfig = [this]() -> base::Result<config::Config> {
      config::Config cfg = config::Default();
      cfg.Bootstrap.Address = bootstrap;
      cfg.Relay.Address = relay;
      return cfg;
    };
    mc.Voice = voice;
    mc.StorePath = StorePath();
    mc.JoinTimeout = join_timeout;
    mc.OnChange = [this] { ++changes; };
    mc.Protector = std::make_shared<roomstest::FakeProtector>();
    mc.Clock = [this] { return base::TimePoint(base::Duration(clock.load())); };
    mc.HistoryWriteDelay = 50ms;
    mc.GameDeviceFactory = [this](const tap::Config& c) -> base::Result<std::unique_ptr<tap::Device>> {
      if (game_device) return game_device(c);
      ++game_opens;
      ++live_devices;
      return std::unique_ptr<tap::Device>(
          std::make_unique<CountedDevice>(c.Name, static_cast<int>(c.MTU), &live_devices));
    };
    manager = rooms::NewManager(std::move(mc));
  }

  rooms::RoomSnapshot Snap(const std::string& id) const {
    for (const auto& s : manager->Snapshots()) {
      if (s.ID == id) return s;
    }
    return {};
  }
  // Tunnels up with every one of `n` peers.
  bool TunnelsWith(const std::string& id, std::size_t n) const {
    const auto s = Snap(id);
    return s.Peers.size() == n &&
           std::all_of(s.Peers.begin(), s.Peers.end(), [](const client::PeerSnapshot& p) {
             return p.State == client::PeerState::kRelay || p.State == client::PeerState::kP2P;
           });
  }
  bool Connected(const std::string& id) const {
    const auto s = Snap(id);
    return s.Phase == rooms::RoomPhase::kConnected;
  }
  std::vector<chat::Message> Lines(const std::string& id) const {
    RoomPtr r = manager->Room(id);
    return r ? r->Chat()->Entries() : std::vector<chat::Message>{};
  }
  bool HasLine(const std::string& id, std::string_view text, std::string_view sender = {}) const {
    for (const auto& m : Lines(id)) {
      if (m.Text == text && (sender.empty() || m.Sender == sender)) return true;
    }
    return false;
  }
  int CountLines(const std::string& id, std::string_view text) const {
    int n = 0;
    for (const auto& m : Lines(id)) n += m.Text == text ? 1 : 0;
    return n;
  }
  // The line with this text (the last one), or an empty message.
  chat::Message Line(const std::string& id, std::string_view text) const {
    chat::Message found;
    for (const auto& m : Lines(id)) {
      if (m.Text == text) found = m;
    }
    return found;
  }
  // The nickname the room shows for the peer with `label`.
  std::string NameOf(const std::string& id, const std::string& label) const {
    for (const auto& p : Snap(id).Peers) {
      if (p.ID == label) return p.Nickname;
    }
    return "(not listed)";
  }
  // The label of the peer in `slot` of the room, empty when not listed.
  std::string PeerIn(const std::string& id, int slot) const {
    for (const auto& p : Snap(id).Peers) {
      if (p.Slot == slot) return p.ID;
    }
    return {};
  }
  // What the rooms show, for failure messages.
  std::string Describe() const {
    std::string out;
    for (const auto& r : manager->Snapshots()) {
      out += base::Format("\n  %s phase=%s role=%d peers=", r.ID, rooms::PhaseName(r.Phase), r.Role);
      for (const auto& p : r.Peers)
        out += base::Format("%s/%d/%s ", p.ID, p.Slot, client::PeerStateText(p.State));
      if (r.Error != rooms::ErrorClass::kNone) {
        out += base::Format(" err=%s (%s)", rooms::ErrorClassName(r.Error), r.ErrorText);
      }
    }
    return out;
  }
  std::string File() const {
    auto text = base::ReadFile(rooms::PathFromUtf8(StorePath()));
    return text ? *text : std::string();
  }
  std::filesystem::path HistoryFile(const std::string& id) const {
    return rooms::HistoryDir(rooms::PathFromUtf8(StorePath())) / rooms::HistoryFileName(id);
  }
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { StartService(); }
  // A restart keeps the ports, so that the members see the same server.
  void StartService(std::size_t max_members = rendezvous::kDefaultMaxMembers,
                    std::size_t max_rooms = rendezvous::kDefaultMaxRooms,
                    base::Duration member_timeout = rendezvous::kDefaultMemberTimeout) {
    rendezvous::Settings s = rendezvous::Settings::Defaults();
    s.bootstrap_listen = service_ ? service_->BootstrapAddr() : Loopback();
    s.relay_listen = service_ ? service_->RelayAddr() : Loopback();
    s.relay_threads = 1;
    s.max_members = max_members;
    s.max_rooms = max_rooms;
    s.member_timeout = member_timeout;
    service_.reset();
    service_ = std::make_unique<rendezvous::Service>(s);
    ASSERT_FALSE(service_->Start());
  }
  void TearDown() override {
    for (auto& m : members_) m->manager.reset();
    members_.clear();
    service_.reset();
  }

  // The reference stays valid when more members are added: the vector holds pointers, so its
  // growth moves those and not the Members. The service must be running already, since its real
  // ports are read here.
  Member& Add(base::Duration join_timeout = 0s) {
    members_.push_back(std::make_unique<Member>());
    Member& m = *members_.back();
    m.bootstrap = service_->BootstrapAddr().ToString();
    m.relay = service_->RelayAddr().ToString();
    m.Open(join_timeout);
    return m;
  }

  // Declared before the service and the members, so it is destroyed after them.
  base::log::ScopedCapture logs_;
  std::unique_ptr<rendezvous::Service> service_;
  std::vector<std::unique_ptr<Member>> members_;
};

std::string Role(int slot) {
  return base::Format(rooms::kLinePlayerConnectedRole, slot, base::Format("10.88.0.%d/24", slot));
}

TEST_F(ManagerTest, TwoMembersChatInOneRoom) {
  Member& a = Add();
  Member& b = Add();
  a.manager->SetNickname("  Анна ");
  auto ra = a.manager->CreateRoom(" alpha ", "pass1234");
  ASSERT_TRUE(ra) << ra.error().Text();
  EXPECT_EQ((*ra)->ID(), "alpha");
  ASSERT_TRUE(WaitUntil([&] { return a.Snap("alpha").Phase == rooms::RoomPhase::kWaiting; }));
  auto rb = b.manager->JoinRoom("alpha", "pass1234");
  ASSERT_TRUE(rb) << rb.error().Text();
  ASSERT_TRUE(WaitUntil([&] { return a.Connected("alpha") && b.Connected("alpha"); }));

  EXPECT_TRUE(a.HasLine("alpha", "Вы создали комнату «alpha»"));
  EXPECT_TRUE(b.HasLine("alpha", "Вы вошли в комнату «alpha»"));
  EXPECT_TRUE(a.HasLine("alpha", Role(1)));
  EXPECT_TRUE(b.HasLine("alpha", Role(2)));
  const auto sa = a.Snap("alpha");
  EXPECT_TRUE(sa.ActiveGame);
  EXPECT_TRUE(sa.IsCreator);
  EXPECT_TRUE(sa.HasPassword);
  EXPECT_EQ(sa.Role, 1);
  EXPECT_EQ(sa.CIDR, "10.88.0.1/24");
  EXPECT_EQ(a.manager->SelectedID(), "alpha");
  EXPECT_EQ(a.voice->starts.load(), 1);
  EXPECT_EQ(a.game_opens.load(), 1);
  ASSERT_TRUE(WaitUntil([&] { return a.Snap("alpha").Peers.size() == 1; }));

  ASSERT_FALSE(a.manager->SendChat("alpha", "  привет, b  "));
  ASSERT_TRUE(WaitUntil([&] { return b.HasLine("alpha", "привет, b", "Анна"); }));
  // The receiver's log says who wrote and how much, never what.
  const auto received = logs_->Find(rooms::kLogChatReceived);
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received[0].Get("room"), "alpha");
  EXPECT_EQ(received[0].Get("sender"), "Анна");
  EXPECT_EQ(received[0].Get("bytes"), std::to_string(std::string("привет, b").size()));
  for (const auto& attr : received[0].attrs)
    EXPECT_EQ(attr.value.find("привет"), std::string::npos) << attr.key;
  const auto own = a.Lines("alpha").back();
  EXPECT_EQ(own.Sender, "Вы");
  EXPECT_EQ(own.Text, "привет, b");
  EXPECT_TRUE(own.Own);
  EXPECT_FALSE(own.System);

  // No nickname: the others see the player number.
  ASSERT_FALSE(b.manager->SendChat("alpha", "ответ"));
  ASSERT_TRUE(WaitUntil([&] { return a.HasLine("alpha", "ответ", "Игрок 2"); }));
  EXPECT_FALSE(a.Lines("alpha").back().Own);

  EXPECT_TRUE(base::Is(a.manager->SendChat("alpha", "   "), chat::ErrEmptyText));
  EXPECT_TRUE(base::Is(a.manager->SendChat("nowhere", "x"), rooms::ErrRoomNotFound));
  // The password is saved, never in plain text.
  EXPECT_NE(a.File().find("\"name\": \"alpha\""), std::string::npos);
  EXPECT_EQ(a.File().find("pass1234"), std::string::npos);
}

TEST_F(ManagerTest, ThreeMembersAndAChatOnlyRoomBesideTheGameRoom) {
  Member& a = Add();
  Member& b = Add();
  Member& c = Add();
  ASSERT_TRUE(a.manager->CreateRoom("game", "pass1234"));
  ASSERT_TRUE(WaitUntil([&] { return a.Snap("game").Phase == rooms::RoomPhase::kWaiting; }));
  ASSERT_TRUE(a.manager->CreateRoom("talk", "pass5678"));
  ASSERT_TRUE(WaitUntil([&] { return a.Snap("talk").Phase == rooms::RoomPhase::kWaiting; }));
  for (Member* m : {&b, &c}) {
    ASSERT_TRUE(m->manager->JoinRoom("game", "pass1234"));
    ASSERT_TRUE(m->manager->JoinRoom("talk", "pass5678"));
  }
  ASSERT_TRUE(WaitUntil([&] {
    for (Member* m : {&a, &b, &c}) {
      if (!m->Connected("game") || !m->Connected("talk")) return false;
      if (!m->TunnelsWith("game", 2) || !m->TunnelsWith("talk", 2)) return false;
    }
    return true;
  })) << a.Describe()
      << b.Describe() << c.Describe();
  // The first room started owns the adapter and voice; the second is chat only.
  EXPECT_TRUE(a.Snap("game").ActiveGame);
  EXPECT_FALSE(a.Snap("talk").ActiveGame);
  EXPECT_EQ(a.voice->starts.load(), 1);
  EXPECT_EQ(a.game_opens.load(), 1);
  const auto chat_devices = logs_->Find(client::kLogTapReady);
  EXPECT_TRUE(std::any_of(chat_devices.begin(), chat_devices.end(),
                          [](const base::log::Record& r) { return r.Get("name") == "qiv-chat-talk"; }));

  ASSERT_FALSE(c.manager->SendChat("talk", "в болталке"));
  ASSERT_FALSE(b.manager->SendChat("game", "в игре"));
  ASSERT_TRUE(WaitUntil([&] {
    return a.HasLine("talk", "в болталке", "Игрок 3") && b.HasLine("talk", "в болталке", "Игрок 3") &&
           a.HasLine("game", "в игре", "Игрок 2") && c.HasLine("game", "в игре", "Игрок 2");
  }));
  EXPECT_FALSE(a.HasLine("game", "в болталке"));
  EXPECT_FALSE(a.HasLine("talk", "в игре"));
}

TEST_F(ManagerTest, EightRoomsAtMostNewOrSavedAndAnActiveRoomIsNotRestarted) {
  Member& a = Add();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(a.manager->CreateRoom("room" + std::to_string(i), "pass1234"));
  auto ninth = a.manager->CreateRoom("room8", "pass1234");
  ASSERT_FALSE(ninth);
  EXPECT_TRUE(base::Is(ninth.error(), rooms::ErrTooManyActive));
  EXPECT_EQ(a.manager->Snapshots().size(), 8u);
  EXPECT_FALSE(a.manager->Room("room8"));

  // Creating or joining an active room selects and returns it as it runs.
  RoomPtr first = a.manager->Room("room0");
  a.manager->SelectRoom("room7");
  auto again = a.manager->JoinRoom("room0", "pass1234");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first.get());
  EXPECT_EQ(a.manager->SelectedID(), "room0");
  EXPECT_EQ(a.CountLines("room0", "Вы создали комнату «room0»"), 1);
  EXPECT_FALSE(a.HasLine("room0", "Вы вошли в комнату «room0»"));
  EXPECT_EQ(a.game_opens.load(), 1);

  // A room that stopped makes room for another.
  ASSERT_FALSE(a.manager->LeaveRoom("room3"));
  EXPECT_TRUE(a.manager->CreateRoom("room8", "pass1234"));

  // The saved room that stopped is no ninth either, however it is started.
  const auto active = [&] {
    const auto list = a.manager->Snapshots();
    return std::count_if(list.begin(), list.end(), [](const rooms::RoomSnapshot& s) { return s.Active(); });
  };
  const std::size_t lines = a.Lines("room3").size();
  EXPECT_TRUE(base::Is(a.manager->ConnectSavedRoom("room3").error(), rooms::ErrTooManyActive));
  EXPECT_TRUE(base::Is(a.manager->JoinRoom("room3", "pass1234").error(), rooms::ErrTooManyActive));
  EXPECT_TRUE(base::Is(a.manager->CreateRoom("room3", "pass1234").error(), rooms::ErrTooManyActive));
  EXPECT_EQ(a.Snap("room3").Phase, rooms::RoomPhase::kIdle);
  EXPECT_EQ(a.Lines("room3").size(), lines);
  EXPECT_EQ(active(), 8);

  // Two saved rooms started at once for the last place: one gets it.
  ASSERT_FALSE(a.manager->LeaveRoom("room4"));
  for (int round = 0; round < 6; ++round) {
    std::atomic<bool> go{false};
    base::Error by_connect;
    base::Error by_join;
    std::thread connecting([&] {
      while (!go) std::this_thread::yield();
      auto r = a.manager->ConnectSavedRoom("room3");
      if (!r) by_connect = r.error();
    });
    std::thread joining([&] {
      while (!go) std::this_thread::yield();
      auto r = a.manager->JoinRoom("room4", "pass1234");
      if (!r) by_join = r.error();
    });
    go = true;
    connecting.join();
    joining.join();
    ASSERT_NE(by_connect.ok(), by_join.ok())
        << "round " << round << ": " << by_connect.Text() << " / " << by_join.Text();
    EXPECT_TRUE(base::Is(by_connect.ok() ? by_join : by_connect, rooms::ErrTooManyActive));
    EXPECT_EQ(active(), 8) << "round " << round;
    ASSERT_FALSE(a.manager->LeaveRoom(by_connect.ok() ? "room3" : "room4"));
  }
  a.manager->CloseAll();
  for (const auto& s : a.manager->Snapshots()) EXPECT_FALSE(s.Active()) << s.ID;
}

TEST_F(ManagerTest, JoinTimeoutSaysWhetherTheServerAnswered) {
  Member& a = Add(1500ms);
  ASSERT_TRUE(a.manager->JoinRoom("ghost", "pass1234"));
  ASSERT_TRUE(WaitUntil([&] { return !a.Snap("ghost").Active(); }));
  EXPECT_EQ(a.Snap("ghost").Error, rooms::ErrorClass::kRoomNotFound);
  EXPECT_TRUE(a.HasLine("ghost", rooms::kTextNotFound));

  // Nobody listens on that port.
  auto closed = net::UDPConn::Listen(Loopback());
  ASSERT_TRUE(closed);
  const std::string dead = (*closed)->LocalAddr().ToString();
  closed->reset();
  Member& b = Add(1500ms);
  b.bootstrap = dead;
  ASSERT_TRUE(b.manager->JoinRoom("ghost", "pass1234"));
  ASSERT_TRUE(b.manager->CreateRoom("other", "pass1234"));
  ASSERT_TRUE(WaitUntil([&] { return !b.Snap("ghost").Active() && !b.Snap("other").Active(); }));
  for (const char* id : {"ghost", "other"}) {
    EXPECT_EQ(b.Snap(id).Phase, rooms::RoomPhase::kFailed) << id;
    EXPECT_EQ(b.Snap(id).Error, rooms::ErrorClass::kServerUnreachable) << id;
    // The line names the server this room start used.
    EXPECT_TRUE(b.HasLine(id, rooms::ServerUnreachableText(config::ServerLabel(dead)))) << id;
  }
}

TEST_F(ManagerTest, LeaveKeepsTheRoomAndRemoveMovesTheSelection) {
  Member& a = Add();
  ASSERT_TRUE(a.manager->CreateRoom("first", "pass1234"));
  ASSERT_TRUE(a.manager->CreateRoom("second", "pass1234"));
  ASSERT_TRUE(WaitUntil([&] { return a.Snap("second").Phase == rooms::RoomPhase::kWaiting; }));

  ASSERT_FALSE(a.manager->LeaveRoom("second"));
  const auto left = a.Snap("second");
  EXPECT_FALSE(left.Active());
  EXPECT_EQ(left.Role, 0);
  EXPECT_EQ(left.CIDR, "");
  EXPECT_EQ(a.Lines("second").back().Text, "Вы вышли из комнаты");
  EXPECT_NE(a.File().find("\"second\""), std::string::npos);

  EXPECT_EQ(a.manager->SelectedID(), "second");
  ASSERT_FALSE(a.manager->RemoveRoom("second"));
  EXPECT_EQ(a.manager->SelectedID(), "first");
  EXPECT_EQ(a.File().find("\"second\""), std::string::npos);
  ASSERT_FALSE(a.manager->RemoveRoom("first"));
  EXPECT_EQ(a.manager->SelectedID(), "");
  EXPECT_EQ(a.live_devices.load(), 0);
  EXPECT_EQ(a.File(), "[]");
  for (auto op : {&rooms::Manager::LeaveRoom, &rooms::Manager::RemoveRoom, &rooms::Manager::DeleteRoom}) {
    EXPECT_TRUE(base::Is((a.manager.get()->*op)("first"), rooms::ErrRoomNotFound));
  }
  EXPECT_TRUE(base::Is(a.manager->ConnectSavedRoom("first").error(), rooms::ErrRoomNotFound));
}

TEST_F(ManagerTest, DeleteByTheCreatorReachesTheOthersAndIsRefusedToOthers) {
  Member& a = Add();
  Member& b = Add();
  Member& c = Add();
  ASSERT_TRUE(a.manager->CreateRoom("doomed", "pass1234"));
  ASSERT_TRUE(WaitUntil([&] { return a.Snap("doomed").Phase == rooms::RoomPhase::kWaiting; }));
  ASSERT_TRUE(b.manager->JoinRoom("doomed", "pass1234"));
  ASSERT_TRUE(c.manager->JoinRoom("doomed", "pass1234"));
  ASSERT_TRUE(WaitUntil([&] {
    return a.TunnelsWith("doomed", 2) && b.TunnelsWith("doomed", 2) && c.TunnelsWith("doomed", 2);
  })) << a.Describe()
      << b.Describe() << c.Describe();

  EXPECT_TRUE(base::Is(b.manager->DeleteRoom("doomed"), rooms::ErrNotCreator));
  EXPECT_TRUE(b.Snap("doomed").Active());
  // Each keeps the room's chat until the delete.
  for (Member* m : {&a, &b, &c}) {
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(m->HistoryFile("doomed")); }));
  }

  ASSERT_FALSE(a.manager->DeleteRoom("doomed"));
  EXPECT_FALSE(a.manager->Room("doomed"));
  EXPECT_EQ(a.File(), "[]");
  for (Member* m : {&b, &c}) {
    // The room shows deleted as the delete arrives; its lines and the saved
    // rooms follow.
    ASSERT_TRUE(WaitUntil([&] {
      return m->Snap("doomed").Phase == rooms::RoomPhase::kDeleted &&
             m->HasLine("doomed", rooms::kLineDeleted) && m->File().find("doomed") == std::string::npos;
    })) << m->Describe();
    EXPECT_EQ(m->CountLines("doomed", rooms::kLineDeleted), 1);
    EXPECT_EQ(m->Snap("doomed").Error, rooms::ErrorClass::kDeletedByCreator);
    // Listed until removed, but no longer saved, and its chat not kept.
    EXPECT_EQ(m->File().find("doomed"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(m->HistoryFile("doomed")));
  }
  EXPECT_FALSE(std::filesystem::exists(a.HistoryFile("doomed")));
  // Not even by the lines that came after it, once the program ends.
  b.manager.reset();
  EXPECT_FALSE(std::filesystem::exists(b.HistoryFile("doomed")));
}

TEST_F(ManagerTest, ChatIsKeptAcrossARestartAndGoesWithItsRoom) {
  Member& a = Add();
  Member& b = Add();
  ASSERT_TRUE(a.manager->CreateRoom("alpha", "pass1234"));
  ASSERT_TRUE(WaitUntil([&] { return a.Snap("alpha").Phase == rooms::RoomPhase::kWaiting; }));
  ASSERT_TRUE(b.manager->JoinRoom("alpha", "pass1234"));
  ASSERT_TRUE(WaitUntil([&] { return a.Connected("alpha") && b.Connected("alpha"); }));
  ASSERT_FALSE(a.manager->SendChat("alpha", "до завтра"));
  ASSERT_FALSE(b.manager->SendChat("alpha", "пока"));
  ASSERT_TRUE(WaitUntil([&] { return a.HasLine("alpha", "пока", "Игрок 2"); }));
  ASSERT_FALSE(a.manager->LeaveRoom("alpha"));
  const std::vector<chat::Message> before = a.Lines("alpha");

  a.manager.reset();  // the program exits: what is pending is written
  const std::filesystem::path file = a.HistoryFile("alpha");
  ASSERT_TRUE(std::filesystem::exists(file));
#ifndef _WIN32
  const auto perms = [](const std::filesystem::path& p) {
    return std::filesystem::status(p).permissions() & std::filesystem::perms::all;
  };
  EXPECT_EQ(perms(file), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(perms(file.parent_path()), std::filesystem::perms::owner_all);
#endif
  // Not a word of the room's password.
  EXPECT_EQ(base::ReadFile(file)->find("pass1234"), std::string::npos);

  a.Open();
  const std::vector<chat::Message> after = a.Lines("alpha");
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_TRUE(after[i].History) << i;
    EXPECT_EQ(after[i].Text, before[i].Text) << i;
    EXPECT_EQ(after[i].Sender, before[i].Sender) << i;
    EXPECT_EQ(after[i].Own, before[i].Own) << i;
    EXPECT_EQ(after[i].System, before[i].System) << i;
    EXPECT_EQ(after[i].Peer, before[i].Peer) << i;
    EXPECT_EQ(std::chrono::floor<std::chrono::milliseconds>(after[i].Timestamp),
              std::chrono::floor<std::chrono::milliseconds>(before[i].Timestamp))
        << i;
  }
  // Today's lines come after yesterday's, and are not history.
  ASSERT_TRUE(a.manager->ConnectSavedRoom("alpha"));
  EXPECT_FALSE(a.Lines("alpha").back().History);
  EXPECT_EQ(a.Lines("alpha").back().Text, "Подключение к комнате «alpha»");

  // Cleared: gone here and on disk; what comes later is kept anew.
  ASSERT_FALSE(a.manager->ClearHistory("alpha"));
  EXPECT_TRUE(a.Lines("alpha").empty());
  EXPECT_FALSE(std::filesystem::exists(file));
  ASSERT_FALSE(a.manager->LeaveRoom("alpha"));
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(file); }));
  auto kept = rooms::LoadHistory(file.parent_path(), "alpha");
  ASSERT_TRUE(kept);
  ASSERT_FALSE(kept->empty());
  EXPECT_EQ(kept->back().Text, rooms::kLineLeft);
  for (const auto& line : *kept) EXPECT_NE(line.Text, "до завтра");

  // Removed: its chat goes with it, and no pending write brings it back.
  ASSERT_FALSE(a.manager->RemoveRoom("alpha"));
  EXPECT_FALSE(std::filesystem::exists(file));
  a.manager.reset();
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Stands between one member and the bootstrap server and passes every
// roster on with nothing after its peer entries, as a service that names no
// creator sends it.
class PlainRosters {
 public:
  PlainRosters(net::UDPAddr server, std::string label)
      : server_(server),
        label_(std::move(label)),
        proxy_([this](testing_support::FakeUDPServer& self, base::ByteView d, const net::UDPAddr& from) {
          Forward(self, d, from);
        }) {}
  std::string Addr() const { return proxy_.AddrText(); }

 private:
  void Forward(testing_support::FakeUDPServer& self, base::ByteView d, const net::UDPAddr& from) {
    std::lock_guard lock(mu_);
    if (from != server_) {
      client_ = from;
      self.Send(d, server_);
      return;
    }
    if (!client_.valid()) return;
    auto opened = wire::Open(wire::kServiceBootstrap, d, base::AsBytes(label_));
    if (!opened || opened->type == wire::kMsgReject) {
      self.Send(d, client_);
      return;
    }
    auto roster = wire::ParseRoster(opened->payload);
    if (!roster) return;
    roster->Creator.reset();
    auto body = wire::BuildRoster(*roster);
    if (!body) return;
    auto sealed = wire::Seal(wire::kServiceBootstrap, opened->type, *body, base::AsBytes(label_));
    if (sealed) self.Send(*sealed, client_);
  }

  const net::UDPAddr server_;
  const std::string label_;
  std::mutex mu_;  // guards client_
  net::UDPAddr client_;
  testing_support::FakeUDPServer proxy_;
};

// The attack: M, who joined the room, marks it as its own in its saved
// rooms (one word of rooms.json) and deletes it "for everyone".
TEST_F(ManagerTest, ForgedDeleteCostsTheOthersNothingAndAtMostAClick) {
  for (const bool creator_named : {true, false}) {
    SCOPED_TRACE(creator_named ? "the service names the creator" : "a service that names nobody");
    for (auto& m : members_) m->manager.reset();
    members_.clear();
    Member& a = Add();
    Member& b = Add();
    Member& c = Add();
    Member& m = Add();
    std::vector<std::unique_ptr<PlainRosters>> plain;
    if (!creator_named) {
      const std::string label = wire::ServerRoom(wire::DeriveWireRoomKey("shared", "pass1234"));
      for (Member* victim : {&b, &c}) {
        plain.push_back(std::make_unique<PlainRosters>(service_->BootstrapAddr(), label));
        victim->bootstrap = plain.back()->Addr();
      }
    }
    ASSERT_TRUE(a.manager->CreateRoom("shared", "pass1234"));
    ASSERT_TRUE(WaitUntil([&] { return a.Snap("shared").Phase == rooms::RoomPhase::kWaiting; }));
    for (Member* joiner : {&b, &c, &m}) ASSERT_TRUE(joiner->manager->JoinRoom("shared", "pass1234"));
    ASSERT_TRUE(WaitUntil([&] {
      return a.TunnelsWith("shared", 3) && b.TunnelsWith("shared", 3) && c.TunnelsWith("shared", 3) &&
             m.TunnelsWith("shared", 3);
    })) << a.Describe()
        << b.Describe() << c.Describe() << m.Describe();

    m.manager.reset();
    std::string file = m.File();
    const auto at = file.find("\"is_creator\": false");
    ASSERT_NE(at, std::string::npos) << file;
    file.replace(at, std::string("\"is_creator\": false").size(), "\"is_creator\": true");
    ASSERT_FALSE(base::WriteFileAtomic(rooms::PathFromUtf8(m.StorePath()), file));
    m.Open();
    ASSERT_TRUE(m.manager->ConnectSavedRoom("shared"));
    ASSERT_TRUE(WaitUntil([&] { return m.TunnelsWith("shared", 3); })) << m.Describe();
    ASSERT_FALSE(m.manager->DeleteRoom("shared"));

    if (creator_named) {
      // Nothing happens to anyone: the next chat line still reaches all.
      ASSERT_FALSE(a.manager->SendChat("shared", "ещё здесь"));
      for (Member* victim : {&b, &c}) {
        ASSERT_TRUE(WaitUntil([&] { return victim->HasLine("shared", "ещё здесь"); })) << victim->Describe();
        EXPECT_TRUE(victim->Connected("shared")) << victim->Describe();
        EXPECT_NE(victim->Snap("shared").Phase, rooms::RoomPhase::kDeleted);
        EXPECT_EQ(victim->CountLines("shared", rooms::kLineDeleted), 0);
      }
      EXPECT_TRUE(a.Connected("shared"));
    } else {
      // Nobody can tell the creator: the session ends, the room stays saved
      // with its password, and connecting again works.
      for (Member* victim : {&b, &c}) {
        ASSERT_TRUE(WaitUntil([&] {
          return !victim->Snap("shared").Active() && victim->HasLine("shared", rooms::kLineDeleteUnconfirmed);
        })) << victim->Describe();
        EXPECT_EQ(victim->Snap("shared").Phase, rooms::RoomPhase::kDeleted);
        EXPECT_EQ(victim->Snap("shared").Error, rooms::ErrorClass::kDeleteUnconfirmed);
        EXPECT_EQ(victim->CountLines("shared", rooms::kLineDeleteUnconfirmed), 1);
        EXPECT_NE(victim->File().find("\"name\": \"shared\""), std::string::npos) << victim->File();
        EXPECT_TRUE(victim->Snap("shared").HasPassword);
      }
      ASSERT_TRUE(b.manager->ConnectSavedRoom("shared"));
      ASSERT_TRUE(WaitUntil([&] { return b.Connected("shared"); })) << b.Describe();
      EXPECT_NE(b.Snap("shared").Phase, rooms::RoomPhase::kDeleted);
    }
  }
}

// A console member configured with the creator's address, twice: the
// creator keeps it, and its room says once that two players hold it.
TEST_F(ManagerTest, AnAddressHeldTwiceIsToldOnceInTheRoom) {
  Member& a = Add();
  ASSERT_TRUE(a.manager->CreateRoom("arena", "pass1234"));
  ASSERT_TRUE(WaitUntil([&] { return a.Snap("arena").Phase == rooms::RoomPhase::kWaiting; }));
  config::Config cfg = config::Default();
  cfg.Bootstrap.Address = a.bootstrap;
  cfg.Relay.Address = a.relay;
  cfg.Identity.Room = wire::DeriveWireRoomKey("arena", "pass1234");
  cfg.TAP.CIDR = "10.88.0.1/24";
  client::RunOptions opts;
  opts.DeviceFactory = [](const tap::Config& c) -> base::Result<std::unique_ptr<tap::Device>> {
    return std::unique_ptr<tap::Device>(std::make_unique<tap::MemoryDevice>(c.Name, static_cast<int>(c.MTU)));
  };
  const std::string line = base::Format(rooms::kLineAddressClash, "10.88.0.1");
  for (int visit = 0; visit < 2; ++visit) {
    const base::Token token = base::Token::Root();
    std::thread console([&] { (void)client::RunWithOptions(token, cfg, opts); });
    // The console member is told in each visit: by then the creator has
    // judged that visit's claim.
    const bool told = WaitUntil([&] {
      return a.HasLine("arena", line) &&
             logs_->Count(client::kLogConfiguredClash) >= static_cast<std::size_t>(visit + 1);
    });
    token.Cancel();
    console.join();
    ASSERT_TRUE(told) << a.Describe();
  }
  EXPECT_EQ(a.CountLines("arena", line), 1);
  EXPECT_EQ(a.Snap("arena").Role, 1);
  EXPECT_EQ(a.Snap("arena").CIDR, "10.88.0.1/24");
}

// A member flooding the room with chat (a loop of frames, as a hostile
// program sends them) gets a burst of 20 lines through and 5 a second after
// that; one line says who was muted; the flood writes no log record per
// frame and asks the window for no redraw per frame. The receiver's clock
// only moves when the test moves it, so the limits hold exactly however
// late the flood arrives.
TEST_F(ManagerTest, AChatFloodIsHeldToABurstAndFiveLinesASecond) {
  Member& a = Add();
  Member& b = Add();
  b.manager->SetNickname("Спамер");
  ASSERT_TRUE(a.manager->CreateRoom("crowd", "pass1234"));
  ASSERT_TRUE(WaitUntil([&] { return a.Snap("crowd").Phase == rooms::RoomPhase::kWaiting; }));
  ASSERT_TRUE(b.manager->JoinRoom("crowd", "pass1234"));
  ASSERT_TRUE(WaitUntil([&] { return a.TunnelsWith("crowd", 1) && b.Connected("crowd"); })) << a.Describe();
  const std::string flooder = a.Snap("crowd").Peers[0].ID;
  const std::string muted = base::Format(rooms::kLineFloodMuted, "Спамер #" + flooder.substr(0, 4));
  const auto flood_lines = [&] {
    int n = 0;
    for (const auto& m : a.Lines("crowd")) n += m.Text.starts_with("флуд ") ? 1 : 0;
    return n;
  };
  const auto flood = [&](int from, int count) {
    int sent = 0;
    for (int i = from; i < from + count; ++i) {
      sent += b.manager->SendChat("crowd", "флуд " + std::to_string(i)) ? 0 : 1;
    }
    return sent;
  };

  const std::size_t records_before = logs_->Records().size();
  const int changes_before = a.changes.load();
  constexpr int kFrames = 4000;
  const base::TimePoint started = base::Now();
  ASSERT_GT(flood(0, kFrames), kFrames / 2);
  const double send_seconds = std::chrono::duration<double>(base::Now() - started).count();
  EXPECT_TRUE(WaitUntil([&] { return a.HasLine("crowd", muted); }));
  RecordProperty("flood_frames", kFrames);
  RecordProperty("flood_send_ms", static_cast<int>(send_seconds * 1000));
  RecordProperty("flood_lines_kept", flood_lines());
  EXPECT_EQ(flood_lines(), 20) << "lines of " << kFrames << " sent in " << send_seconds << " s";

  // A second later five more get through, and the episode goes on: no
  // second line about it.
  a.clock += std::chrono::duration_cast<base::Duration>(1s).count();
  ASSERT_GT(flood(kFrames, 200), 100);
  EXPECT_TRUE(WaitUntil([&] { return flood_lines() >= 25; }));
  EXPECT_EQ(flood_lines(), 25);
  EXPECT_EQ(a.CountLines("crowd", muted), 1);

  const auto records = logs_->Records();
  const std::size_t written = records.size() - records_before;
  const int changes = a.changes.load() - changes_before;
  RecordProperty("flood_log_records", static_cast<int>(written));
  RecordProperty("flood_change_notifications", changes);
  std::size_t received = 0;
  for (std::size_t i = records_before; i < records.size(); ++i) {
    received += records[i].message == rooms::kLogChatReceived ? 1 : 0;
  }
  EXPECT_LE(received, 1u) << written << " records in all";
  // Every kept line, the muted line, and the room's own pings and peer list.
  EXPECT_LT(changes, 100) << "change notifications for " << kFrames << " frames";
}

// Members under one name (after letter case and invisible characters) both
// show a tag from their key, and so does a peer using the user's own name;
// invisible characters in what peers write are dropped.
TEST_F(ManagerTest, MembersSharingANicknameShowTagsFromTheirKeys) {
  Member& a = Add();
  Member& b = Add();
  Member& c = Add();
  a.manager->SetNickname("Анна");
  b.manager->SetNickname("\u200eАН\u200bНА");  // looks like a's name
  c.manager->SetNickname("Борис");
  ASSERT_TRUE(a.manager->CreateRoom("names", "pass1234"));
  ASSERT_TRUE(WaitUntil([&] { return a.Snap("names").Phase == rooms::RoomPhase::kWaiting; }));
  ASSERT_TRUE(b.manager->JoinRoom("names", "pass1234"));
  ASSERT_TRUE(WaitUntil([&] { return b.Snap("names").Role > 0; }));
  ASSERT_TRUE(c.manager->JoinRoom("names", "pass1234"));
  ASSERT_TRUE(WaitUntil([&] {
    return a.TunnelsWith("names", 2) && b.TunnelsWith("names", 2) && c.TunnelsWith("names", 2) &&
           c.Connected("names");
  })) << a.Describe()
      << b.Describe() << c.Describe();
  const int slot_a = a.Snap("names").Role;
  const int slot_b = b.Snap("names").Role;

  const std::string from_a = "я настоящая Анна";
  const std::string from_b = "и я \u200b\u2060Анна\ufeff\u200f";
  const std::string from_c = "при\u200dвет\U000e0041\u061c";
  ASSERT_FALSE(a.manager->SendChat("names", from_a));
  ASSERT_TRUE(WaitUntil([&] { return b.HasLine("names", from_a) && c.HasLine("names", from_a); }));
  ASSERT_FALSE(b.manager->SendChat("names", from_b));
  ASSERT_TRUE(WaitUntil([&] { return a.HasLine("names", "и я Анна") && c.HasLine("names", "и я Анна"); }))
      << a.Lines("names").back().Text;
  ASSERT_FALSE(c.manager->SendChat("names", from_c));
  ASSERT_TRUE(WaitUntil([&] { return a.HasLine("names", "привет") && b.HasLine("names", "привет"); }))
      << a.Lines("names").back().Text;

  // The tag is the start of the member's label, four characters or more.
  const auto tagged = [](const chat::Message& m, std::string_view name, const std::string& label) {
    const std::string prefix = std::string(name) + " #";
    if (!m.Sender.starts_with(prefix)) return ::testing::AssertionFailure() << "sender " << m.Sender;
    const std::string tag = m.Sender.substr(prefix.size());
    if (tag.size() < 4 || !label.starts_with(tag)) {
      return ::testing::AssertionFailure() << "tag " << tag << " of label " << label;
    }
    return ::testing::AssertionSuccess();
  };
  // c sees two members called Анна, the first one tagged since the second
  // spoke.
  EXPECT_TRUE(tagged(c.Line("names", from_a), "Анна", c.PeerIn("names", slot_a)));
  EXPECT_TRUE(tagged(c.Line("names", "и я Анна"), "АННА", c.PeerIn("names", slot_b)));
  // a sees a peer using its own name; its own lines stay its own.
  EXPECT_TRUE(tagged(a.Line("names", "и я Анна"), "АННА", a.PeerIn("names", slot_b)));
  EXPECT_TRUE(a.Line("names", from_a).Own);
  EXPECT_EQ(a.Line("names", "привет").Sender, "Борис");
  // b (whose own name is a's to the eye) sees a tagged, and c plainly.
  EXPECT_TRUE(tagged(b.Line("names", from_a), "Анна", b.PeerIn("names", slot_a)));
  EXPECT_EQ(b.Line("names", "привет").Sender, "Борис");
  EXPECT_EQ(c.Line("names", "привет").Sender, "Вы");

  // The player lists tell them apart the same way, from the names they
  // announced.
  const auto listed = [&](Member& m, int slot) {
    const std::string label = m.PeerIn("names", slot);
    return std::make_pair(m.NameOf("names", label), label);
  };
  ASSERT_TRUE(WaitUntil([&] { return listed(c, slot_b).first.starts_with("АННА #"); }))
      << listed(c, slot_b).first;
  const auto [c_sees_a, label_a] = listed(c, slot_a);
  EXPECT_TRUE(c_sees_a.starts_with("Анна #") && label_a.starts_with(c_sees_a.substr(c_sees_a.find('#') + 1)))
      << c_sees_a;
  EXPECT_TRUE(listed(a, slot_b).first.starts_with("АННА #")) << listed(a, slot_b).first;
  const int slot_c = c.Snap("names").Role;
  EXPECT_EQ(listed(a, slot_c).first, "Борис");
}

// Who is who: each member announces its nickname; the list shows it, the
// member that was there first reads the other's arrival by name, a rename
// shows at once, and a member that leaves normally is told as a leave,
// never as the user's own connection lost.
TEST_F(ManagerTest, MembersAreNamedInTheListAndALeaveReadsAsALeave) {
  Member& a = Add();
  Member& b = Add();
  a.manager->SetNickname("Анна");
  b.manager->SetNickname("Вася");
  ASSERT_TRUE(a.manager->CreateRoom("club", "pass1234"));
  ASSERT_TRUE(WaitUntil([&] { return a.Snap("club").Phase == rooms::RoomPhase::kWaiting; }));
  ASSERT_TRUE(b.manager->JoinRoom("club", "pass1234"));
  ASSERT_TRUE(WaitUntil([&] { return a.TunnelsWith("club", 1) && b.TunnelsWith("club", 1); }))
      << a.Describe();
  const std::string vasya = a.Snap("club").Peers[0].ID;
  const std::string anna = b.Snap("club").Peers[0].ID;
  ASSERT_TRUE(WaitUntil([&] { return a.HasLine("club", "Вася вошёл в комнату"); })) << a.Describe();
  ASSERT_TRUE(
      WaitUntil([&] { return a.NameOf("club", vasya) == "Вася" && b.NameOf("club", anna) == "Анна"; }));
  // The newcomer found Анна there: no arrival of hers.
  EXPECT_EQ(b.CountLines("club", "Анна вошёл в комнату"), 0);
  EXPECT_EQ(a.CountLines("club", "Вася вошёл в комнату"), 1);

  const int changes = a.changes.load();
  b.manager->SetNickname("Петя");
  ASSERT_TRUE(WaitUntil([&] { return a.NameOf("club", vasya) == "Петя"; }));
  EXPECT_GT(a.changes.load(), changes);

  ASSERT_FALSE(b.manager->LeaveRoom("club"));
  ASSERT_TRUE(WaitUntil([&] { return a.HasLine("club", "Петя вышел из комнаты"); })) << a.Describe();
  ASSERT_TRUE(WaitUntil([&] { return a.Snap("club").Phase == rooms::RoomPhase::kWaiting; }));
  EXPECT_EQ(a.CountLines("club", rooms::kLineConnectionLost), 0);
  EXPECT_EQ(a.Snap("club").Error, rooms::ErrorClass::kNone);
  EXPECT_TRUE(a.Snap("club").Peers.empty());

  // Back under the first name: an arrival again, and the list has it.
  b.manager->SetNickname("Вася");
  ASSERT_TRUE(b.manager->ConnectSavedRoom("club"));
  ASSERT_TRUE(WaitUntil([&] { return a.CountLines("club", "Вася вошёл в комнату") == 2; })) << a.Describe();
  ASSERT_TRUE(WaitUntil([&] { return a.NameOf("club", vasya) == "Вася"; }));
}

// The user's own connection lost still reads as such: cut off from the
// bootstrap server long enough to be forgotten there, the member hears so
// at its first heartbeat after, and the room heals.
TEST_F(ManagerTest, ALostConnectionIsStillTold) {
  StartService(rendezvous::kDefaultMaxMembers, rendezvous::kDefaultMaxRooms, /*member_timeout=*/2s);
  testing_support::BootstrapCut cut(service_->BootstrapAddr());
  Member& a = Add();
  Member& b = Add();
  a.bootstrap = cut.Addr();
  ASSERT_TRUE(a.manager->CreateRoom("flaky", "pass1234"));
  ASSERT_TRUE(WaitUntil([&] { return a.Snap("flaky").Phase == rooms::RoomPhase::kWaiting; }));
  ASSERT_TRUE(b.manager->JoinRoom("flaky", "pass1234"));
  ASSERT_TRUE(WaitUntil([&] { return a.TunnelsWith("flaky", 1) && b.TunnelsWith("flaky", 1); }));
  cut.Cut(true);
  std::this_thread::sleep_for(3s);  // the service forgets a meanwhile
  cut.Cut(false);
  ASSERT_TRUE(WaitUntil([&] { return a.CountLines("flaky", rooms::kLineConnectionLost) == 1; }))
      << a.Describe();
  EXPECT_TRUE(WaitUntil([&] { return a.TunnelsWith("flaky", 1) && a.Connected("flaky"); })) << a.Describe();
  EXPECT_EQ(a.CountLines("flaky", rooms::kLineConnectionLost), 1);
}

// Every problem that stops a room reads in its chat as its class's
// sentence; the error's own text goes to the log alone.
TEST_F(ManagerTest, EveryProblemThatStopsARoomReadsAsItsSentence) {
  // The adapter's address cannot be set: the run wraps the device's error.
  class NoAddressDevice final : public tap::Device, public tap::CIDRSetter {
   public:
    base::Error Close() override { return dev_.Close(); }
    int MTU() const override { return dev_.MTU(); }
    std::string Name() const override { return dev_.Name(); }
    base::Result<base::Bytes> ReadFrame(const base::Token& t) override { return dev_.ReadFrame(t); }
    base::Error WriteFrame(const base::Token& t, base::ByteView f) override { return dev_.WriteFrame(t, f); }
    base::Error SetCIDR(std::string_view) override {
      return base::Error::New("netsh: exit status 1: элемент не найден");
    }

   private:
    tap::MemoryDevice dev_{"qiv-game", 1400};
  };
  struct Case {
    const char* what;
    base::Error open;  // what opening the adapter returns; none: the address fails
    rooms::ErrorClass cls;
  };
  const Case cases[] = {
      {"no adapter", base::Errorf("tap: unable to open TAP-Windows6 adapter: %w", tap::ErrNoTAPAdapter),
       rooms::ErrorClass::kAdapterMissing},
      {"adapter held by another program",
       base::Error::New(
           "tap: open adapter: The process cannot access the file because it is being used by another "
           "process."),
       rooms::ErrorClass::kAdapterBusy},
      {"no rights, in the system's words",
       base::Error::Wrap("tap: open adapter: Zugriff verweigert", tap::ErrPermission),
       rooms::ErrorClass::kPermissionDenied},
      {"no address", base::Error(), rooms::ErrorClass::kAdapterAddress},
      {"anything else", base::Error::New("tap: open adapter class registry key: File not found."),
       rooms::ErrorClass::kUnknown},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Member& m = Add();
    m.game_device = [open = c.open](const tap::Config&) -> base::Result<std::unique_ptr<tap::Device>> {
      if (open) return open;
      return std::unique_ptr<tap::Device>(std::make_unique<NoAddressDevice>());
    };
    const std::string id = "stop" + std::to_string(n++);
    ASSERT_TRUE(m.manager->CreateRoom(id, "pass1234"));
    ASSERT_TRUE(WaitUntil([&] { return m.Snap(id).Phase == rooms::RoomPhase::kFailed; })) << m.Describe();
    EXPECT_EQ(m.Snap(id).Error, c.cls) << m.Describe();
    EXPECT_EQ(m.Lines(id).back().Text, rooms::ProblemSentence(c.cls));
    const std::string raw(c.open ? c.open.Text() : std::string_view("элемент не найден"));
    for (const auto& line : m.Lines(id)) EXPECT_EQ(line.Text.find(raw), std::string::npos) << line.Text;
    const auto stopped = logs_->Find(rooms::kLogRoomStopped);
    ASSERT_FALSE(stopped.empty());
    EXPECT_EQ(stopped.back().Get("class"), rooms::ErrorClassName(c.cls));
    const std::string err = stopped.back().Get("err").value_or("");
    EXPECT_NE(err.find(raw), std::string::npos) << err;
  }
}

// The service's refusals: a room that exists already, a full room, a full
// server; each reads as its sentence.
TEST_F(ManagerTest, TheServicesRefusalsReadAsTheirSentences) {
  StartService(/*max_members=*/1, /*max_rooms=*/1);
  Member& a = Add();
  Member& b = Add();
  ASSERT_TRUE(a.manager->CreateRoom("solo", "pass1234"));
  ASSERT_TRUE(WaitUntil([&] { return a.Snap("solo").Phase == rooms::RoomPhase::kWaiting; }));
  struct Case {
    std::function<base::Result<RoomPtr>()> start;
    std::string room;
    rooms::ErrorClass cls;
  };
  const Case cases[] = {
      {[&] { return b.manager->CreateRoom("solo", "pass1234"); }, "solo", rooms::ErrorClass::kRoomExists},
      {[&] { return b.manager->JoinRoom("solo", "pass1234"); }, "solo", rooms::ErrorClass::kRoomFull},
      {[&] { return b.manager->CreateRoom("second", "pass1234"); }, "second", rooms::ErrorClass::kServerFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(rooms::ErrorClassName(c.cls));
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(WaitUntil([&] { return b.Snap(c.room).Phase == rooms::RoomPhase::kFailed; })) << b.Describe();
    EXPECT_EQ(b.Snap(c.room).Error, c.cls);
    EXPECT_EQ(b.Lines(c.room).back().Text, rooms::ProblemSentence(c.cls));
  }
}

// A saved password this user's protection cannot open: the room is listed
// as failed with its class, and connecting it is refused without a
// session.
TEST_F(ManagerTest, AnUnreadableSavedPasswordIsItsOwnClass) {
  Member m;
  m.dir.Write("QivVivuro/rooms.json", R"([{"name":"locked","password":"t:!gone","is_creator":false}])");
  m.bootstrap = service_->BootstrapAddr().ToString();
  m.relay = service_->RelayAddr().ToString();
  m.Open();
  EXPECT_EQ(m.Snap("locked").Phase, rooms::RoomPhase::kFailed);
  EXPECT_EQ(m.Snap("locked").Error, rooms::ErrorClass::kPasswordUnreadable);
  auto connected = m.manager->ConnectSavedRoom("locked");
  ASSERT_FALSE(connected);
  EXPECT_TRUE(base::Is(connected.error(), rooms::ErrPasswordUnreadable));
  EXPECT_EQ(m.live_devices.load(), 0);
  EXPECT_TRUE(m.Lines("locked").empty());
}

// A member that sends what it likes as its announcement: none at all (an
// earlier release) shows its player number and reads as arrived once the
// wait for a name is over; a name full of control characters is cleaned;
// a body past the limit changes nothing; a rename in a loop costs no line,
// a bounded number of redraws and log records, and its last name still
// shows.
TEST_F(ManagerTest, AHostileMembersAnnouncementsAreCleanedAndHeldToARate) {
  Member& a = Add();
  ASSERT_TRUE(a.manager->CreateRoom("arena2", "pass1234"));
  ASSERT_TRUE(WaitUntil([&] { return a.Snap("arena2").Phase == rooms::RoomPhase::kWaiting; }));
  config::Config cfg = config::Default();
  cfg.Bootstrap.Address = a.bootstrap;
  cfg.Relay.Address = a.relay;
  cfg.Identity.Room = wire::DeriveWireRoomKey("arena2", "pass1234");
  cfg.TAP.CIDR = "10.88.0.9/24";
  client::RunOptions opts;
  opts.Control = client::LiveControl::New();
  opts.DeviceFactory = [](const tap::Config& c) -> base::Result<std::unique_ptr<tap::Device>> {
    return std::unique_ptr<tap::Device>(std::make_unique<tap::MemoryDevice>(c.Name, static_cast<int>(c.MTU)));
  };
  const base::Token token = base::Token::Root();
  std::thread hostile([&] { (void)client::RunWithOptions(token, cfg, opts); });
  struct Stop {
    const base::Token& token;
    std::thread& thread;
    ~Stop() {
      token.Cancel();
      thread.join();
    }
  } stop{token, hostile};

  ASSERT_TRUE(WaitUntil([&] { return a.TunnelsWith("arena2", 1); })) << a.Describe();
  const std::string label = a.Snap("arena2").Peers[0].ID;
  EXPECT_EQ(a.NameOf("arena2", label), "");
  EXPECT_FALSE(a.HasLine("arena2", "Игрок 9 вошёл в комнату"));
  // The arrival is told once the roster lists the member too; the wait for
  // its name runs on the test's clock.
  ASSERT_TRUE(WaitUntil([&] {
    a.clock += std::chrono::duration_cast<base::Duration>(rooms::kArrivalNameWait).count();
    return a.HasLine("arena2", "Игрок 9 вошёл в комнату");
  })) << a.Describe();

  const auto announce = [&](std::string_view name) {
    opts.Control.SetAnnouncement(*chat::EncodeNickname(name));
  };
  announce("Ва\aся\u202e\n\u200bX");
  ASSERT_TRUE(WaitUntil([&] { return a.NameOf("arena2", label) == "Ва ся  X"; }))
      << a.NameOf("arena2", label);

  base::Bytes oversized = *chat::EncodeNickname("");
  oversized[5] = 200;
  oversized.resize(oversized.size() + 200, 'x');
  opts.Control.SetAnnouncement(oversized);

  const std::size_t lines = a.Lines("arena2").size();
  const int changes = a.changes.load();
  const std::size_t records = logs_->Count(rooms::kLogNickname);
  constexpr int kRenames = 2000;
  for (int i = 0; i < kRenames; ++i) announce("имя " + std::to_string(i));
  // The last one arrives after the loop whatever the loop lost.
  ASSERT_TRUE(WaitUntil([&] {
    announce("последнее");
    return a.NameOf("arena2", label) == "последнее";
  })) << a.NameOf("arena2", label);
  EXPECT_EQ(a.Lines("arena2").size(), lines);
  RecordProperty("rename_change_notifications", a.changes.load() - changes);
  EXPECT_LT(a.changes.load() - changes, 100) << "change notifications for " << kRenames << " renames";
  EXPECT_LE(logs_->Count(rooms::kLogNickname) - records, 1u);
}

TEST_F(ManagerTest, ANewManagerRestoresSavedRoomsWithTheSameNodeKey) {
  Member& a = Add();
  Member& b = Add();
  ASSERT_TRUE(b.manager->CreateRoom("keep", "pass1234"));
  ASSERT_TRUE(WaitUntil([&] { return b.Snap("keep").Phase == rooms::RoomPhase::kWaiting; }));
  ASSERT_TRUE(a.manager->CreateRoom("mine", "pass4321"));
  ASSERT_TRUE(a.manager->JoinRoom("keep", "pass1234"));
  ASSERT_TRUE(WaitUntil([&] { return b.Snap("keep").Peers.size() == 1; }));
  const std::string label = b.Snap("keep").Peers[0].ID;
  const std::string key = *base::ReadFile(rooms::PathFromUtf8(a.StorePath()).parent_path() / "node.key");

  a.manager.reset();  // the program exits
  ASSERT_TRUE(WaitUntil([&] { return b.Snap("keep").Peers.empty(); }));
  a.Open();
  const auto list = a.manager->Snapshots();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "mine");
  EXPECT_TRUE(list[0].IsCreator);
  EXPECT_TRUE(list[0].HasPassword);
  EXPECT_EQ(list[1].ID, "keep");
  EXPECT_FALSE(list[1].IsCreator);
  EXPECT_FALSE(list[0].Active() || list[1].Active());
  EXPECT_EQ(a.manager->SelectedID(), "mine");

  auto again = a.manager->ConnectSavedRoom("keep");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(a.HasLine("keep", "Подключение к комнате «keep»"));
  ASSERT_TRUE(WaitUntil([&] { return a.Connected("keep") && b.Snap("keep").Peers.size() == 1; }));
  EXPECT_EQ(b.Snap("keep").Peers[0].ID, label);
  EXPECT_EQ(*base::ReadFile(rooms::PathFromUtf8(a.StorePath()).parent_path() / "node.key"), key);
}

// A saved-rooms file past the size limit is neither read nor rewritten: the
// manager starts without saved rooms, and only a change of the user's
// writes the file again. (Read, its plain password would have been written
// back protected at once.)
TEST_F(ManagerTest, ASavedRoomsFileOverTheLimitStaysUntilTheUserChangesSomething) {
  Member m;
  const std::string text =
      R"([{"name":"big","password":"plain words"}])" + std::string(base::kMaxSettingsFileBytes, ' ');
  m.dir.Write("QivVivuro/rooms.json", text);
  m.bootstrap = service_->BootstrapAddr().ToString();
  m.relay = service_->RelayAddr().ToString();
  m.Open();
  EXPECT_TRUE(m.manager->Snapshots().empty());
  EXPECT_EQ(logs_->Count(base::kLogSettingsFileTooLarge), 1u);
  m.manager.reset();
  EXPECT_EQ(m.File(), text);

  m.Open();
  ASSERT_TRUE(m.manager->CreateRoom("fresh", "pass1234"));
  m.manager.reset();
  EXPECT_NE(m.File().find("fresh"), std::string::npos);
}

// A manager that goes while a room's session is still trying to register
// ends that session: its device is closed, no callback comes afterwards,
// the room (still held here) is referenced by nobody else, and every thread
// the room started has been joined.
TEST_F(ManagerTest, GoingWhileARoomConnectsEndsItsSessionAndItsThreads) {
  // A bootstrap server that never answers keeps the room connecting.
  auto silent = net::UDPConn::Listen(Loopback());
  ASSERT_TRUE(silent);
  (void)base::Token().WithTimeout(1h);  // the process's deadline timer, started once and kept
  const int threads_before = testsupport::ThreadCount();
  Member& a = Add();
  a.bootstrap = (*silent)->LocalAddr().ToString();
  auto r = a.manager->JoinRoom("ghost", "pass1234");
  ASSERT_TRUE(r) << r.error().Text();
  RoomPtr room = std::move(*r);
  ASSERT_TRUE(WaitUntil([&] { return a.live_devices.load() == 1; }));
  EXPECT_TRUE(room->Snapshot().Active());

  testsupport::MustReturnWithin(30s, "the rooms manager's destructor", [&] { a.manager.reset(); });
  const int changes = a.changes.load();
  EXPECT_EQ(a.live_devices.load(), 0);
  EXPECT_EQ(room.use_count(), 1);
  EXPECT_FALSE(room->Snapshot().Active());
#ifndef _WIN32
  EXPECT_EQ(testsupport::ThreadCountSettledAt(threads_before), threads_before);
#else
  (void)threads_before;
#endif
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(a.changes.load(), changes) << "a callback came after the manager went";
  room.reset();
}

// A start of a room racing a remove (or a leave) of the same room ends with
// the room either gone and no session, or listed with exactly one.
TEST_F(ManagerTest, StartsRacingStopsOfOneRoomLeaveNoOrphanedSession) {
  Member& a = Add();
  for (int round = 0; round < 12; ++round) {
    ASSERT_TRUE(a.manager->CreateRoom("race", "pass1234"));
    std::atomic<bool> go{false};
    std::thread stopper([&] {
      while (!go) std::this_thread::yield();
      if (round % 2 == 0) {
        (void)a.manager->RemoveRoom("race");
      } else {
        (void)a.manager->LeaveRoom("race");
      }
    });
    std::thread starter([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 3; ++i) {
        (void)a.manager->ConnectSavedRoom("race");
        (void)a.manager->JoinRoom("race", "pass1234");
      }
    });
    go = true;
    stopper.join();
    starter.join();
    RoomPtr room = a.manager->Room("race");
    if (!room) {
      EXPECT_EQ(a.live_devices.load(), 0) << "round " << round << ": a session runs for a removed room";
    } else if (room->Snapshot().Active()) {
      // The session opens its device on its own task, soon after the start.
      EXPECT_TRUE(WaitUntil([&] { return a.live_devices.load() == 1; })) << "round " << round;
      ASSERT_FALSE(a.manager->RemoveRoom("race"));
    } else {
      EXPECT_EQ(a.live_devices.load(), 0) << "round " << round;
      ASSERT_FALSE(a.manager->RemoveRoom("race"));
    }
    EXPECT_EQ(a.live_devices.load(), 0) << "round " << round;
  }
}

}  // namespace
