// What a room's snapshot says of its life, for the rooms manager and the
// window alike: the phase the room is in, and the class of the problem that
// stopped it. Header only, and it needs nothing else (target
// tq::rooms_state), so the window reads it without linking the manager.
#pragma once

#include <cstdint>
#include <string_view>

namespace rooms {

// The room's life as its user sees it. Only the manager's phase machine
// (rooms/internal/life.h) moves it.
enum class RoomPhase : std::uint8_t {
  kIdle,          // no session: never started, left, or stopped without a problem
  kConnecting,    // a room session is being opened (the first, or again after one ended)
  kWaiting,       // the room session is open; no tunnel to any player
  kConnected,     // a tunnel to at least one player
  kReconnecting,  // the connection was lost and is being re-established
  kFailed,        // stopped by a problem, which the snapshot's class names
  kDeleted,       // deleted by its creator; the class says whether the server confirmed who that was
};

// A session is on its way or running: the room counts as active, and its
// user may disconnect it.
constexpr bool IsActive(RoomPhase phase) {
  return phase == RoomPhase::kConnecting || phase == RoomPhase::kWaiting || phase == RoomPhase::kConnected ||
         phase == RoomPhase::kReconnecting;
}

// What stopped a room, or keeps it from starting. Each class is one thing a
// player can meet and act on; the window gives each its sentence.
enum class ErrorClass : std::uint8_t {
  kNone,
  kAdapterMissing,      // no game adapter is installed
  kAdapterBusy,         // another program holds the adapter
  kPermissionDenied,    // the system refused for want of rights (not run as administrator)
  kAdapterAddress,      // the adapter's address could not be set (netsh)
  kServerUnreachable,   // the rendezvous service did not answer
  kRoomNotFound,        // the service answers, but knows no room by this name and password
  kRoomExists,          // a room of this name exists already
  kRoomFull,            // the room holds as many members as it takes
  kServerFull,          // the service holds as many rooms as it takes
  kDeletedByCreator,    // the creator, as the service names it, deleted the room
  kDeleteUnconfirmed,   // a delete that the service could not tell from a member's
  kPasswordUnreadable,  // the saved password cannot be opened for this user
  kUnknown,             // anything else: the snapshot's text says what
};

// The names logs and test tools print.
constexpr std::string_view PhaseName(RoomPhase phase) {
  switch (phase) {
    case RoomPhase::kIdle:
      return "idle";
    case RoomPhase::kConnecting:
      return "connecting";
    case RoomPhase::kWaiting:
      return "waiting";
    case RoomPhase::kConnected:
      return "connected";
    case RoomPhase::kReconnecting:
      return "reconnecting";
    case RoomPhase::kFailed:
      return "failed";
    case RoomPhase::kDeleted:
      return "deleted";
  }
  return "idle";
}

constexpr std::string_view ErrorClassName(ErrorClass cls) {
  switch (cls) {
    case ErrorClass::kNone:
      return "none";
    case ErrorClass::kAdapterMissing:
      return "adapter-missing";
    case ErrorClass::kAdapterBusy:
      return "adapter-busy";
    case ErrorClass::kPermissionDenied:
      return "permission-denied";
    case ErrorClass::kAdapterAddress:
      return "adapter-address";
    case ErrorClass::kServerUnreachable:
      return "server-unreachable";
    case ErrorClass::kRoomNotFound:
      return "room-not-found";
    case ErrorClass::kRoomExists:
      return "room-exists";
    case ErrorClass::kRoomFull:
      return "room-full";
    case ErrorClass::kServerFull:
      return "server-full";
    case ErrorClass::kDeletedByCreator:
      return "deleted-by-creator";
    case ErrorClass::kDeleteUnconfirmed:
      return "delete-unconfirmed";
    case ErrorClass::kPasswordUnreadable:
      return "password-unreadable";
    case ErrorClass::kUnknown:
      return "unknown";
  }
  return "unknown";
}

}  // namespace rooms
