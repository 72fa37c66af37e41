// The text chat of one room: the bounded in-memory log with change
// subscribers, the one-line text form of a message, and the binary chat
// frame that carries a message between members.
//
// Not for: sending frames (the mesh engine's LiveControl) or deciding which
// lines a room writes (the rooms manager).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "chat/constants.h"
#include "chat/nicknames.h"

namespace chat {

using WallTime = std::chrono::system_clock::time_point;

struct Message {
  WallTime Timestamp{};  // the zero value means "now" when appended or formatted
  std::string Sender;    // empty for system lines
  std::string Text;
  bool System = false;
  // A line the user sent. A peer may call itself "Вы" too; the window draws
  // the user's own lines from this flag, never from the sender's name.
  bool Own = false;
  // The label of the member that sent the line; empty for system lines and
  // the user's own.
  std::string Peer;
  // The line's number in its log, given by Append: 1 for the first line, one
  // more for each after. A line keeps it while older lines are dropped, so a
  // reader can tell lines apart, and see what is new, without comparing text.
  std::uint64_t Seq = 0;
  // A line kept from an earlier run of the program (the room's history),
  // shown apart from what this run brought.
  bool History = false;
  bool operator==(const Message&) const = default;
};

// Replaces the characters that could break a line out of its place in a
// formatted log or reorder what is shown around it with spaces: C0 and C1
// controls, DEL, the line and paragraph separators, and the bidirectional
// embeddings, overrides and isolates. Drops the other characters that draw
// nothing (zero-width ones, direction marks, the byte order mark, tag
// characters: base::IsInvisible), so that they can neither hide text nor
// make a name look like another. Invalid UTF-8 becomes U+FFFD.
std::string SanitizeForDisplay(std::string_view text);

class Log {
 public:
  using Callback = std::function<void(const Message&)>;
  using Unsubscribe = std::function<void()>;

  explicit Log(std::size_t max);
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Adds a message (its sender and text sanitised, its Seq the next number)
  // and then calls every subscriber on this thread, without the log's lock
  // held, with the message as Entries shows it at that moment.
  void Append(Message message);
  void AppendChat(std::string sender, std::string text);
  // A line of the member with label `peer`, under the name it sent (trimmed;
  // "Игрок" when nothing is left).
  void AppendFrom(std::string peer, std::string sender, std::string text);
  void AppendSystem(std::string text);
  // The user's own line: sender "Вы", marked Own.
  void AppendOwn(std::string text);
  // The name the user goes by towards the others in this room.
  void SetOwnName(std::string_view name);
  // Drops every entry; subscribers are not called.
  void Clear();
  // The member with label `peer` goes by `name` (announced, not written):
  // it counts when names are compared, as a sender's name does.
  void NoteName(const std::string& peer, std::string_view name);
  // `name` (cleaned as senders are) as shown for the member `peer`: with the
  // tag of its key while another member, or the user, goes by the same name.
  std::string ShownName(std::string_view peer, std::string_view name) const;

  // The entries as shown: a member's sender carries a tag from its key
  // while another member, or the user, goes by the same name (NameBook).
  std::vector<Message> Entries() const;
  std::string Format() const;

  // An absent callback gives an operation that does nothing; calling the
  // returned operation more than once is harmless.
  Unsubscribe Subscribe(Callback callback);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

inline std::shared_ptr<Log> NewLog(std::size_t max) { return std::make_shared<Log>(max); }

// "[HH:MM] • text" for system lines, "[HH:MM] sender: text" otherwise (the
// local time of the timestamp; "Игрок" for an empty sender).
std::string FormatLine(const Message& message);

// The frame for a message: sender and text trimmed; the sender cut to 64
// bytes at a character boundary, the text refused above 1024 bytes.
[[nodiscard]] base::Result<base::Bytes> EncodeMessage(std::string_view sender, std::string_view text);
// Sender and text as they came (not trimmed); ErrInvalidFrame for anything
// but a well-formed frame of exactly its declared length.
[[nodiscard]] base::Result<std::pair<std::string, std::string>> DecodeMessage(base::ByteView frame);

// The announcement of a member's own nickname: trimmed and cut to 64 bytes
// at a character boundary as a chat frame's sender is; empty announces that
// the member goes by no nickname. ErrInvalidFrame for text that is not UTF-8.
[[nodiscard]] base::Result<base::Bytes> EncodeNickname(std::string_view nickname);
// The nickname as it came (not trimmed or cleaned); ErrInvalidFrame for
// anything but a well-formed announcement of exactly its declared length.
[[nodiscard]] base::Result<std::string> DecodeNickname(base::ByteView body);
// A sender's or an announced name as a room shows it: cleaned
// (SanitizeForDisplay) and trimmed; empty when nothing is left.
std::string CleanName(std::string_view name);

// The longest prefix of `s` of at most `max` bytes that does not end inside
// a multi-byte character.
std::string_view truncateUTF8(std::string_view s, std::size_t max);

}  // namespace chat
