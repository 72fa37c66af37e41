// The desktop program's owner: builds its long-lived parts once, in one
// order, and ends them in the reverse order in one place. The parts are
// the voice engine, the rooms manager, the services (the usage reporter and
// the updater) and the window; the platform says how each is made and puts
// its window and message loop behind ProgramWindow, so the owner itself is
// the same on every platform.
//
// Not for: preparing the process (DPI, the log file, the drawing library,
// the single instance), which the platform's entry does before the owner
// exists and undoes after it has gone.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "gui/backend.h"
#include "voice/api.h"

namespace tq_gui {

// How the window ended the program.
enum class ExitKind {
  // The tray menu, a window close, or the updater: the usage reporter sends
  // its "exit" record before the rooms close.
  Orderly,
  // The close-all message of another process, or a loop that ended by
  // itself: the services are only cancelled, and the rooms closed.
  Immediate,
};

// The program's window and its loop, whichever platform shows them.
class ProgramWindow {
 public:
  // Ends the window and waits for the room operations it started in the
  // background (they call the rooms manager).
  virtual ~ProgramWindow() = default;
  // Makes and shows the window; false when it cannot be made.
  virtual bool Show() = 0;
  // Runs the loop until the program is to end.
  virtual ExitKind Run() = 0;
};

// The program's tasks beside the window: the usage reporter and the updater.
class ProgramServices {
 public:
  // Cancels and joins whatever still runs.
  virtual ~ProgramServices() = default;
  // Starts the tasks (as their switches allow) once the window shows.
  virtual void Start() = 0;
  // A change visible in the rooms' snapshots; any thread.
  virtual void RoomsChanged() = 0;
  // Ends the tasks: an orderly exit first sends the "exit" record (about a
  // second at most), then every task is cancelled and joined.
  virtual void Close(ExitKind how) = 0;
};

struct Backends {
  std::shared_ptr<voice::Controls> voice;  // the engine, which the rooms manager shares
  std::unique_ptr<gui::RoomsBackend> rooms;
  // The settings the window's panel shows; may be absent.
  std::unique_ptr<gui::SettingsBackend> settings;
};

// How the platform (or a test) makes each part; each maker gets the parts
// built before it.
struct ProgramParts {
  // The voice engine, then the rooms manager over it, and the settings.
  // `on_rooms_changed` is to be called after every change visible in the
  // rooms' snapshots, from any thread.
  std::function<Backends(std::function<void()> on_rooms_changed)> backends;
  // The services; absent: none (the test build runs without them).
  std::function<std::unique_ptr<ProgramServices>(const gui::RoomsBackend& rooms)> services;
  // `settings` may be null.
  std::function<std::unique_ptr<ProgramWindow>(gui::RoomsBackend& rooms, voice::Controls& voice,
                                               gui::SettingsBackend* settings)>
      window;
};

class Program {
 public:
  // Builds voice, rooms, services and window, in that order.
  explicit Program(const ProgramParts& parts);
  // close().
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Shows the window, starts the services and runs the window's loop until
  // the program is to end. Returns at once when the window cannot be made.
  void Run();

 private:
  // Ends the parts in the reverse order of building; see program.cpp for
  // why that order.
  void close();
  // The rooms' change callback: reaches the services only while they run.
  void roomsChanged();

  ExitKind exit_ = ExitKind::Immediate;

  // Guards services_running_: the rooms' callback reads it on their
  // threads, Run and close set it. Held while the callback calls the
  // services, so that once close has cleared it no call is under way.
  std::mutex mu_;
  ProgramServices* services_running_ = nullptr;

  // The parts, in the order they are built.
  std::shared_ptr<voice::Controls> voice_;
  std::unique_ptr<gui::RoomsBackend> rooms_;
  std::unique_ptr<gui::SettingsBackend> settings_;
  std::unique_ptr<ProgramServices> services_;
  std::unique_ptr<ProgramWindow> window_;
};

}  // namespace tq_gui
