/*
 * Keeps a bounded chat log shared between threads, and packs chat messages and nicknames into
 * length-prefixed frames. The append helpers all end in Append, which cleans the line, stores it
 * under the mutex and calls subscribers after releasing it. Members' lines are stored with their
 * cleaned sender name, and the name to show is worked out from the NameBook at each read, so old
 * lines follow its current state. The encoders trim and shorten names, while the decoders refuse a
 * frame whose magic, version, lengths or UTF-8 do not fit.
 */
#include "chat/chat.h"

#include <ctime>

#include "base/format.h"
#include "base/text.h"
#include "base/time.h"

namespace chat {

namespace {

bool breaksLayout(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;  // C0, DEL, C1
  if (c == 0x2028 || c == 0x2029) return true;            // line and paragraph separators
  if (c >= 0x202A && c <= 0x202E) return true;            // embeddings and overrides
  if (c >= 0x2066 && c <= 0x2069) return true;            // isolates
  return false;
}

// A default-constructed time counts as unset and is shown as the current time.
std::string clockText(WallTime t) {
  if (t == WallTime{}) t = std::chrono::system_clock::now();
  const std::tm local = base::LocalTime(t);
  return base::Format("%02d:%02d", local.tm_hour, local.tm_min);
}

}  // namespace

std::string SanitizeForDisplay(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = 1;
    const char32_t c = base::DecodeRune(text, i, &n);
    i += n;
    // Must be tested before IsInvisible, since direction overrides belong to both sets and should
    // leave a space. Thus "a\nb" becomes "a b", while a zero-width space between the letters
    // vanishes and gives "ab". Malformed bytes come out as U+FFFD.
    if (breaksLayout(c)) {
      out.push_back(' ');
    } else if (!base::IsInvisible(c)) {
      base::AppendUtf8(&out, c);
    }
  }
  return out;
}

// Held by shared_ptr so that unsubscribe functions can refer to it weakly. Entries and keys run in
// parallel, index i being the same line in both, so every insertion, trim and clear must change
// both.
struct Log::State {
  explicit State(std::size_t m) : max(m) {}
  std::mutex mu;  // guards everything below
  const std::size_t max;
  std::vector<Message> entries;  // oldest first
  // The NicknameKey of each entry's sender, for members' lines.
  std::vector<std::string> keys;
  NameBook names;
  std::uint64_t appended = 0;  // lines ever appended: the last Seq given
  int nextID = 0;
  std::map<int, Callback> subs;
};

Log::Log(std::size_t max) : state_(std::make_shared<State>(max)) {}

void Log::Append(Message message) {
  if (message.Timestamp == WallTime{}) message.Timestamp = std::chrono::system_clock::now();
  message.Sender = SanitizeForDisplay(message.Sender);
  message.Text = SanitizeForDisplay(message.Text);
  // Only lines with a peer that are neither system nor own take part in name lookup; the others
  // store an empty key to keep the two vectors aligned.
  const bool member = !message.Peer.empty() && !message.System && !message.Own;
  std::string key = member ? NicknameKey(message.Sender) : std::string();
  std::vector<Callback> subs;
  {
    std::lock_guard lock(state_->mu);
    // Noted first, so that the Shown call below already takes this sender's name into account.
    if (member) state_->names.Note(message.Peer, key);
    auto& entries = state_->entries;
    auto& keys = state_->keys;
    message.Seq = ++state_->appended;
    // Stored before Sender is replaced by the shown name, because Entries derives that name again
    // from the stored one.
    entries.push_back(message);
    // Subscribers get the line as shown now.
    if (member) message.Sender = state_->names.Shown(message.Peer, message.Sender, key);
    keys.push_back(std::move(key));
    // With a max of 0 the new line is dropped again at once, yet subscribers still receive it.
    if (entries.size() > state_->max) {
      const auto drop = static_cast<std::ptrdiff_t>(entries.size() - state_->max);
      entries.erase(entries.begin(), entries.begin() + drop);
      keys.erase(keys.begin(), keys.begin() + drop);
    }
    // The callbacks are copied so that they can run unlocked while others subscribe or
    // unsubscribe. A callback already copied can therefore still run after its unsubscribe call
    // has returned.
    subs.reserve(state_->subs.size());
    for (const auto& [id, cb] : state_->subs) subs.push_back(cb);
  }
  // Without the lock: a subscriber may read the log.
  for (const auto& cb : subs) cb(message);
}

// Without a peer the sender bypasses the NameBook, and an empty one is replaced only when
// FormatLine prints it.
void Log::AppendChat(std::string sender, std::string text) {
  Append(Message{{}, std::move(sender), std::move(text), false, false, {}});
}

// Sanitising comes first because it can create or expose outer spaces: in "Ann", a space, then
// U+200B, the space becomes trailing only once the invisible character is gone.
std::string CleanName(std::string_view name) {
  return std::string(base::TrimSpace(SanitizeForDisplay(name)));
}

void Log::AppendFrom(std::string peer, std::string sender, std::string text) {
  sender = CleanName(sender);
  if (sender.empty()) sender = std::string(kAnonymousSender);
  Append(Message{{}, std::move(sender), std::move(text), false, false, std::move(peer)});
}

void Log::AppendSystem(std::string text) { Append(Message{{}, "", std::move(text), true, false, {}}); }

void Log::AppendOwn(std::string text) {
  Append(Message{{}, std::string(kOwnSender), std::move(text), false, true, {}});
}

void Log::SetOwnName(std::string_view name) {
  std::lock_guard lock(state_->mu);
  state_->names.SetOwn(name);
}

// Removes the lines only. Names, subscribers and the appended counter stay, so Seq goes on rising
// and no number is reused.
void Log::Clear() {
  std::lock_guard lock(state_->mu);
  state_->entries.clear();
  state_->keys.clear();
}

void Log::NoteName(const std::string& peer, std::string_view name) {
  // Built from the cleaned name, as for lines from AppendFrom, so that the same nickname yields
  // the same key by either route.
  const std::string key = NicknameKey(CleanName(name));
  std::lock_guard lock(state_->mu);
  state_->names.Note(peer, key);
}

std::string Log::ShownName(std::string_view peer, std::string_view name) const {
  const std::string clean = CleanName(name);
  const std::string key = NicknameKey(clean);
  std::lock_guard lock(state_->mu);
  return state_->names.Shown(peer, clean, key);
}

std::vector<Message> Log::Entries() const {
  std::lock_guard lock(state_->mu);
  std::vector<Message> out = state_->entries;
  for (std::size_t i = 0; i < out.size(); ++i) {
    Message& m = out[i];
    // Must match the member condition in Append, since other lines carry an empty key.
    if (m.Peer.empty() || m.System || m.Own) continue;
    m.Sender = state_->names.Shown(m.Peer, m.Sender, state_->keys[i]);
  }
  return out;
}

std::string Log::Format() const {
  std::string out;
  for (const Message& m : Entries()) {
    if (!out.empty()) out += kLineSeparator;
    out += FormatLine(m);
  }
  return out;
}

Log::Unsubscribe Log::Subscribe(Callback callback) {
  if (!callback) return [] {};
  int id = 0;
  {
    std::lock_guard lock(state_->mu);
    id = state_->nextID++;
    state_->subs.emplace(id, std::move(callback));
  }
  // The weak reference lets the returned function outlive the log without keeping its state alive.
  // A second call finds no entry and does nothing.
  return [weak = std::weak_ptr<State>(state_), id] {
    if (auto s = weak.lock()) {
      Callback gone;
      {
        std::lock_guard lock(s->mu);
        auto it = s->subs.find(id);
        if (it == s->subs.end()) return;
        gone = std::move(it->second);
        s->subs.erase(it);
      }
      // `gone` is released here, outside the lock: it may own what
      // unsubscribes.
    }
  };
}

std::string FormatLine(const Message& message) {
  const std::string when = clockText(message.Timestamp);
  if (message.System) return base::Format(kFormatSystem, when, message.Text);
  const std::string_view sender =
      message.Sender.empty() ? kAnonymousSender : std::string_view(message.Sender);
  return base::Format(kFormatChat, when, sender, message.Text);
}

// Expects valid UTF-8. s[cut] is the first byte left out; if it is a continuation byte, the cut
// falls inside a character and moves back to its lead byte. Cutting "abc€" (6 bytes) to 4 steps
// back to 3 and gives "abc".
std::string_view truncateUTF8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

// The frame holds the magic, the version at byte 4, the sender length at 5, the big-endian text
// length at 6 and 7, then sender and text with no separator. A long sender is shortened, but a
// long text is refused rather than cut.
base::Result<base::Bytes> EncodeMessage(std::string_view sender, std::string_view text) {
  sender = base::TrimSpace(sender);
  text = base::TrimSpace(text);
  if (text.empty()) return ErrEmptyText;
  if (!base::ValidUtf8(sender) || !base::ValidUtf8(text)) return ErrInvalidFrame;
  sender = truncateUTF8(sender, kMaxSenderBytes);
  if (text.size() > kMaxTextBytes) return ErrTooLong;

  base::Bytes frame(kHeaderSize + sender.size() + text.size());
  std::copy(kMagic.begin(), kMagic.end(), frame.begin());
  frame[4] = kVersion;
  // One byte holds this length and two hold the text's, so kMaxSenderBytes must stay within 255
  // and kMaxTextBytes within 65535.
  frame[5] = static_cast<std::uint8_t>(sender.size());
  base::PutU16BE(&frame[6], static_cast<std::uint16_t>(text.size()));
  std::copy(sender.begin(), sender.end(), frame.begin() + kHeaderSize);
  std::copy(text.begin(), text.end(),
            frame.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + sender.size()));
  return frame;
}

base::Result<std::pair<std::string, std::string>> DecodeMessage(base::ByteView frame) {
  if (frame.size() < kHeaderSize) return ErrInvalidFrame;
  if (base::AsText(frame.first(kMagic.size())) != kMagic || frame[4] != kVersion) return ErrInvalidFrame;
  const std::size_t s = frame[5];
  const std::size_t t = base::U16BE(&frame[6]);
  if (s > kMaxSenderBytes || t < 1 || t > kMaxTextBytes) return ErrInvalidFrame;
  // Requires the exact size, so trailing bytes are refused and both subspans below stay in range.
  if (frame.size() != kHeaderSize + s + t) return ErrInvalidFrame;
  const std::string_view sender = base::AsText(frame.subspan(kHeaderSize, s));
  const std::string_view text = base::AsText(frame.subspan(kHeaderSize + s, t));
  if (!base::ValidUtf8(sender) || !base::ValidUtf8(text)) return ErrInvalidFrame;
  // The strings are returned as sent, possibly with control characters; Append cleans them when
  // they are logged.
  return std::make_pair(std::string(sender), std::string(text));
}

}  // namespace chat

namespace chat {

// Unlike a chat text, an empty nickname is accepted and gives a bare header with length 0. The
// only error is malformed UTF-8, checked before truncation because truncateUTF8 relies on it.
base::Result<base::Bytes> EncodeNickname(std::string_view nickname) {
  nickname = base::TrimSpace(nickname);
  if (!base::ValidUtf8(nickname)) return ErrInvalidFrame;
  nickname = truncateUTF8(nickname, kMaxSenderBytes);
  base::Bytes body(kNicknameHeaderSize + nickname.size());
  std::copy(kNicknameMagic.begin(), kNicknameMagic.end(), body.begin());
  body[4] = kNicknameVersion;
  body[5] = static_cast<std::uint8_t>(nickname.size());
  std::copy(nickname.begin(), nickname.end(), body.begin() + kNicknameHeaderSize);
  return body;
}

base::Result<std::string> DecodeNickname(base::ByteView body) {
  if (body.size() < kNicknameHeaderSize) return ErrInvalidFrame;
  if (base::AsText(body.first(kNicknameMagic.size())) != kNicknameMagic || body[4] != kNicknameVersion) {
    return ErrInvalidFrame;
  }
  const std::size_t n = body[5];
  // The length byte can say up to 255, so it is held to the sender limit as well as to the actual
  // body size.
  if (n > kMaxSenderBytes || body.size() != kNicknameHeaderSize + n) return ErrInvalidFrame;
  const std::string_view name = base::AsText(body.subspan(kNicknameHeaderSize, n));
  if (!base::ValidUtf8(name)) return ErrInvalidFrame;
  return std::string(name);
}

}  // namespace chat
