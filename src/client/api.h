// What the mesh engine shows the layers above it without their linking it:
// the status of a run, the published view of a peer, the voice interface a
// run drives, and the errors callers compare by identity. The voice engine
// and the desktop window use this header alone; it declares nothing that
// needs the engine's code (target tq::client_api, header only).
//
// Not for: starting a run (client/client.h) or anything inside one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/cancel.h"
#include "base/error.h"

namespace client {

enum Status : int { StatusConnecting = 0, StatusWaiting = 1, StatusConnected = 2 };

// How a peer is reached, as a snapshot tells it.
enum class PeerState : std::uint8_t {
  kConnecting,   // no session and no handshake under way
  kHandshaking,  // a handshake message is out, no session yet
  kRelay,        // a session; traffic goes through the relay
  kP2P,          // a session and a fresh direct path
};

// The state's text in logs and telemetry: "connecting", "handshaking",
// "relay" or "p2p".
constexpr std::string_view PeerStateText(PeerState state) {
  switch (state) {
    case PeerState::kConnecting:
      return "connecting";
    case PeerState::kHandshaking:
      return "handshaking";
    case PeerState::kRelay:
      return "relay";
    case PeerState::kP2P:
      return "p2p";
  }
  return "connecting";
}

struct PeerSnapshot {
  std::string ID;  // the peer's label: first 8 key bytes in lower-case hex
  int Slot = 0;
  std::string IP;
  std::string Label;
  PeerState State = PeerState::kConnecting;
  std::int64_t RTTMs = 0;
  bool Speaking = false;
  // The name the member announced, as its room shows it (cleaned, with the
  // tag of its key while another member or the user goes by the same
  // name); empty when it announced none. The engine leaves it empty; the
  // rooms manager fills it in.
  std::string Nickname;
  bool operator==(const PeerSnapshot&) const = default;
};

// The voice engine as a mesh run uses it; the desktop program's engine
// implements it. Start begins one voice session under `token`; the mesh
// cancels the token and then calls the returned stop operation, which
// blocks until the session's tasks have ended.
class VoiceEngine {
 public:
  using SendFunc = std::function<base::Error(base::ByteView packet)>;
  // The engine's state value (0 off, 1 active, 2 muted, 3 no microphone,
  // 4 unavailable).
  using StateFunc = std::function<void(int state)>;
  using StopFunc = std::function<void()>;

  virtual ~VoiceEngine() = default;
  virtual StopFunc Start(const base::Token& token, SendFunc send, StateFunc on_state) = 0;
  virtual void DeliverFrom(std::string_view peer, base::ByteView packet) = 0;
  virtual void SetLocalPlayer(int slot) = 0;
  virtual bool IsPeerSpeaking(std::string_view peer) = 0;
};

// Sends while no tunnel is up.
inline constexpr base::ErrorCode ErrVivuroNotConnected{"client: tunnel not connected"};
// A run ends with it when the room's creator deleted the room.
inline constexpr base::ErrorCode ErrRoomDeletedByCreator{"client: room deleted by creator"};
// Wrapped, with the address and the cause, when a run cannot give the
// device its first address.
inline constexpr base::ErrorCode ErrAssignTAPAddress{"client: failed to assign TAP adapter address"};

}  // namespace client
