// The desktop program's owner with recording parts: the order in which it
// builds and ends them, which exit sends the reporter's "exit" record, and
// that the rooms' change notices reach the services only while they run.
#include "program.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/gui/fake_backend.h"

namespace {

using tq_gui::ExitKind;

// What the parts did, in order.
using Journal = std::vector<std::string>;

// Journal and notice slot are held by reference, so both must outlive the rooms, whose destructor
// still writes an entry.
class Rooms : public gui::FakeRooms {
 public:
  Rooms(Journal& j, std::function<void()>& notify) : j_(j), notify_(notify) { j_.push_back("rooms built"); }
  ~Rooms() override { j_.push_back("rooms gone"); }
  void CloseAll() override {
    // Written before the notice goes out: were the services still reachable, "services told of a
    // change" would follow this entry and break the comparison.
    j_.push_back("rooms close all");
    // A closing room reports its last change; the services are gone by now.
    notify_();
    FakeRooms::CloseAll();
  }

 private:
  Journal& j_;
  // A reference, not a copy, so a call runs whatever the test's slot holds at that moment.
  std::function<void()>& notify_;
};

class Voice : public gui::FakeVoice {
 public:
  explicit Voice(Journal& j) : j_(j) { j_.push_back("voice built"); }
  ~Voice() override { j_.push_back("voice gone"); }

 private:
  Journal& j_;
};

class Services : public tq_gui::ProgramServices {
 public:
  explicit Services(Journal& j) : j_(j) { j_.push_back("services built"); }
  ~Services() override { j_.push_back("services gone"); }
  void Start() override { j_.push_back("services start"); }
  void RoomsChanged() override { j_.push_back("services told of a change"); }
  void Close(ExitKind how) override {
    // The exit kind shows only in this text, which is how the test tells an orderly end from the
    // other ways out.
    j_.push_back(how == ExitKind::Orderly ? "services close, exit record" : "services close");
  }

 private:
  Journal& j_;
};

class Window : public tq_gui::ProgramWindow {
 public:
  Window(Journal& j, bool shows, ExitKind exit, std::function<void()>& notify)
      : j_(j), shows_(shows), exit_(exit), notify_(notify) {
    j_.push_back("window built");
  }
  ~Window() override { j_.push_back("window gone"); }
  bool Show() override {
    // A change before the services run reaches nobody.
    notify_();
    j_.push_back(shows_ ? "window shown" : "window cannot be made");
    return shows_;
  }
  ExitKind Run() override {
    // The expected journals have the services started before the loop, so this notice must add
    // exactly one entry.
    notify_();
    j_.push_back("window loop ended");
    return exit_;
  }

 private:
  Journal& j_;
  bool shows_;
  ExitKind exit_;
  std::function<void()>& notify_;
};

// Each case runs a whole program and compares the complete journal, so an extra, missing or
// misplaced step fails it.
TEST(ProgramTest, BuildsInOrderAndEndsInReverseOnEveryExit) {
  const Journal built = {"voice built", "rooms built", "services built", "window built"};
  const Journal ended = {"window gone", "services gone", "rooms close all", "rooms gone", "voice gone"};
  struct Case {
    const char* name;
    bool shows;
    ExitKind exit;
    Journal run;     // between building and ending
    Journal closed;  // how the services close
  };
  const Case cases[] = {
      {"orderly exit",
       true,
       ExitKind::Orderly,
       {"window shown", "services start", "services told of a change", "window loop ended"},
       {"services close, exit record"}},
      {"close-all message",
       true,
       ExitKind::Immediate,
       {"window shown", "services start", "services told of a change", "window loop ended"},
       {"services close"}},
      {"no window", false, ExitKind::Orderly, {"window cannot be made"}, {"services close"}},
  };
  for (const Case& c : cases) {
    // Both live outside the inner block because parts that end with it still write to the journal,
    // and closing rooms still call the slot.
    Journal j;
    std::function<void()> notify;
    {
      tq_gui::ProgramParts parts;
      parts.backends = [&](std::function<void()> on_rooms_changed) {
        // Filled before the rooms are made below: they call the slot unchecked, and an empty
        // std::function would throw.
        notify = std::move(on_rooms_changed);
        tq_gui::Backends b;
        b.voice = std::make_unique<Voice>(j);
        b.rooms = std::make_unique<Rooms>(j, notify);
        return b;
      };
      parts.services = [&](const gui::RoomsBackend&) { return std::make_unique<Services>(j); };
      parts.window = [&](gui::RoomsBackend&, voice::Controls&, gui::SettingsBackend*) {
        return std::make_unique<Window>(j, c.shows, c.exit, notify);
      };
      tq_gui::Program program(parts);
      program.Run();
    }
    Journal want = built;
    want.insert(want.end(), c.run.begin(), c.run.end());
    // The window goes before the services close, so the ended list is split around that entry. An
    // orderly exit gives 4 + 4 + 1 + 1 + 4 = 14 entries; without a window the run adds one instead
    // of four, giving 11.
    want.push_back(ended[0]);
    want.insert(want.end(), c.closed.begin(), c.closed.end());
    want.insert(want.end(), ended.begin() + 1, ended.end());
    EXPECT_EQ(j, want) << c.name;
  }
}

}  // namespace
