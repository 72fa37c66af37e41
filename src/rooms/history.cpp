/*
 * Turns a room's chat lines into JSON text and back, and keeps that text in one file per room.
 * Saving runs from SaveHistory through EncodeHistory and EncodeLine to an atomic write; loading
 * runs from LoadHistory through DecodeHistory and DecodeLine. Saving, loading, removing and
 * pruning all derive the file's name through HistoryFileName, so a change to the hash would orphan
 * existing files. Nothing here takes a lock, so callers must keep operations on one room's file
 * from overlapping.
 */
#include "rooms/history.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/file.h"
#include "base/format.h"
#include "crypto/hash.h"
#include "rooms/constants.h"
#include "rooms/saved.h"

namespace rooms {
namespace {

using Json = nlohmann::ordered_json;

// The length 24 is the 23 characters plus the closing NUL; built from the literal alone, the view
// would stop before that NUL and every file name would change.
constexpr std::string_view kHashDomain{"qiv-roveru chat history\0", 24};
constexpr std::size_t kHashBytes = 16;
// The latest time a line may carry: the last millisecond of the year 9999.
constexpr std::int64_t kMaxTimeMs = 253402300799999;

constexpr std::string_view kKindMember = "member";
constexpr std::string_view kKindOwn = "own";
constexpr std::string_view kKindSystem = "system";

const std::filesystem::perms kFilePerms =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// System is tested before Own, so a line with both flags is stored as a system line. An own line
// is stored without its sender, which DecodeLine fills in again.
Json EncodeLine(const chat::Message& m) {
  Json item = Json::object();
  item["time"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(m.Timestamp.time_since_epoch()).count();
  if (m.System) {
    item["kind"] = kKindSystem;
  } else if (m.Own) {
    item["kind"] = kKindOwn;
  } else {
    item["kind"] = kKindMember;
    item["sender"] = m.Sender;
    if (!m.Peer.empty()) item["peer"] = m.Peer;
  }
  item["text"] = m.Text;
  return item;
}

// Indent -1 keeps each value on one line. Invalid UTF-8 is replaced, because the library's default
// handler would throw on it.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string Text(const Json& item, std::string_view key, std::size_t max) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return {};
  return std::string(chat::truncateUTF8(it->get_ref<const std::string&>(), max));
}

// One line of a file, or false when it is not one.
bool DecodeLine(const Json& item, chat::Message* out) {
  if (!item.is_object()) return false;
  auto time = item.find("time");
  auto kind = item.find("kind");
  auto text = item.find("text");
  if (time == item.end() || !time->is_number_integer() || kind == item.end() || !kind->is_string() ||
      text == item.end() || !text->is_string()) {
    return false;
  }
  const std::int64_t ms = time->get<std::int64_t>();
  // An unsigned number too big for int64 wraps when read: 18446744073709551615 arrives as -1 and
  // fails the lower bound.
  if (ms <= 0 || ms > kMaxTimeMs) return false;
  chat::Message m;
  m.Timestamp = chat::WallTime(std::chrono::milliseconds(ms));
  m.Text = Text(item, "text", kMaxHistoryTextBytes);
  if (m.Text.empty()) return false;
  const std::string& k = kind->get_ref<const std::string&>();
  if (k == kKindSystem) {
    m.System = true;
  } else if (k == kKindOwn) {
    m.Own = true;
    m.Sender = std::string(chat::kOwnSender);
  } else if (k == kKindMember) {
    m.Sender = Text(item, "sender", kMaxHistoryNameBytes);
    if (m.Sender.empty()) m.Sender = std::string(chat::kAnonymousSender);
    m.Peer = Text(item, "peer", kMaxHistoryNameBytes);
  } else {
    return false;
  }
  m.History = true;
  *out = std::move(m);
  return true;
}

// An empty text passes, so the caller has to check the length as well.
bool IsHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::filesystem::path HistoryDir(const std::filesystem::path& saved_rooms_path) {
  if (saved_rooms_path.empty()) return {};
  return saved_rooms_path.parent_path() / PathFromUtf8(kHistoryFolder);
}

std::string HistoryFileName(std::string_view room_id) {
  const crypto::Sha256Digest digest = crypto::Sha256({base::AsBytes(kHashDomain), base::AsBytes(room_id)});
  return base::HexEncode(base::ByteView(digest.data(), kHashBytes)) + std::string(kHistorySuffix);
}

std::string EncodeHistory(std::string_view room_id, const std::vector<chat::Message>& lines) {
  const std::size_t first = lines.size() > kHistoryLines ? lines.size() - kHistoryLines : 0;
  std::vector<std::string> items;
  items.reserve(lines.size() - first);
  for (std::size_t i = first; i < lines.size(); ++i) items.push_back(Dump(EncodeLine(lines[i])));

  Json head = Json::object();
  head["version"] = kHistoryVersion;
  head["room"] = std::string(room_id);
  std::string text = Dump(head);
  text.pop_back();  // the closing brace: the lines follow
  text += ",\"lines\":[";
  // The newest lines that fit, each on a line of its own.
  std::size_t keep = 0;
  std::size_t size = text.size() + 4;
  // Goes back from the newest line and stops at the first that does not fit, so the kept lines
  // have no gap. Each is charged 4 bytes for its separator although the first takes only 3, so the
  // estimate is never too low: lines of 100 and 50 bytes count as 158 and take 157.
  while (keep < items.size() && size + items[items.size() - 1 - keep].size() + 4 <= kMaxHistoryBytes) {
    size += items[items.size() - 1 - keep].size() + 4;
    ++keep;
  }
  for (std::size_t i = items.size() - keep; i < items.size(); ++i) {
    text += i == items.size() - keep ? "\n  " : ",\n  ";
    text += items[i];
  }
  text += "\n]}\n";
  return text;
}

base::Result<std::vector<chat::Message>> DecodeHistory(std::string_view text, std::string_view room_id) {
  const Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return base::Error::New("rooms: history is not a JSON object");
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_number_integer() ||
      version->get<std::int64_t>() != kHistoryVersion)
    return base::Error::New("rooms: history of another version");
  // The stored identifier must match exactly, so a file renamed to another room's hash is refused,
  // not shown there.
  auto room = doc.find("room");
  if (room == doc.end() || !room->is_string() || room->get_ref<const std::string&>() != room_id)
    return base::Error::New("rooms: history of another room");
  std::vector<chat::Message> out;
  auto lines = doc.find("lines");
  if (lines == doc.end() || !lines->is_array()) return out;
  // The limit counts entries before they are decoded: of 210 entries the first 10 are passed over,
  // and a bad one among the last 200 is not made up for by an older one.
  const std::size_t first = lines->size() > kHistoryLines ? lines->size() - kHistoryLines : 0;
  for (std::size_t i = first; i < lines->size(); ++i) {
    chat::Message m;
    if (DecodeLine((*lines)[i], &m)) out.push_back(std::move(m));
  }
  return out;
}

base::Result<std::vector<chat::Message>> LoadHistory(const std::filesystem::path& dir,
                                                     std::string_view room_id) {
  if (dir.empty()) return std::vector<chat::Message>{};
  auto text = base::ReadSettingsFile(dir / HistoryFileName(room_id));
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return std::vector<chat::Message>{};
    return text.error();
  }
  return DecodeHistory(*text, room_id);
}

base::Error SaveHistory(const std::filesystem::path& dir, std::string_view room_id,
                        const std::vector<chat::Message>& lines) {
  if (dir.empty()) return {};
  // Without this, clearing a chat would leave a file with no lines in it behind.
  if (lines.empty()) return RemoveHistory(dir, room_id);
  TRY(MakePrivateDirs(dir));
  base::WriteOptions options;
  options.temp_suffix = std::string(kTempSuffix);
  options.perms = kFilePerms;
  return base::WriteFileAtomic(dir / HistoryFileName(room_id), EncodeHistory(room_id, lines), options);
}

base::Error RemoveHistory(const std::filesystem::path& dir, std::string_view room_id) {
  if (dir.empty()) return {};
  const std::filesystem::path file = dir / HistoryFileName(room_id);
  std::error_code ec;
  std::filesystem::remove(file, ec);
  // remove() sets no error code for a file that does not exist, so only real failures get here.
  if (ec) return base::Errorf("remove %s: %s", base::PathText(file), ec.message());
  return {};
}

void PruneHistory(const std::filesystem::path& dir, const std::vector<std::string>& keep) {
  if (dir.empty()) return;
  std::vector<std::string> kept;
  kept.reserve(keep.size());
  for (const std::string& id : keep) kept.push_back(HistoryFileName(id));
  std::vector<std::filesystem::path> gone;
  std::error_code ec;
  // Paths are collected first and removed after the walk, since it is unspecified whether an
  // iterator notices entries removed meanwhile. A folder that cannot be opened sets ec and ends
  // the loop at once.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = base::PathText(it->path().filename());
    const std::string file = name;
    // A name ending in .json.tmp loses its .tmp and then passes the same tests as a finished file;
    // file keeps the full name so that the two can be told apart below.
    if (name.ends_with(kTempSuffix)) name.resize(name.size() - kTempSuffix.size());
    if (!name.ends_with(kHistorySuffix)) continue;
    const std::string_view stem = std::string_view(name).substr(0, name.size() - kHistorySuffix.size());
    if (stem.size() != 2 * kHashBytes || !IsHex(stem)) continue;
    // A leftover temporary file goes in any case.
    if (file == name && std::find(kept.begin(), kept.end(), name) != kept.end()) continue;
    gone.push_back(it->path());
  }
  for (const std::filesystem::path& file : gone) std::filesystem::remove(file, ec);
}

}  // namespace rooms
