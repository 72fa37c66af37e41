// A saved room's chat across restarts: its last 200 lines in a file of its
// own in the folder "history" beside the saved-rooms file (the same
// private folder, files 0600), read back as history when the program
// starts again. A file's name comes from a hash of the room's identifier,
// never from the name itself, so no room name can make a path:
//
//   history/3f2a…(32 hex digits).json
//   {"version": 1, "room": "tq-squad", "lines": [
//     {"time": 1712345678901, "kind": "member", "sender": "Анна", "peer": "a1b2…", "text": "привет"},
//     {"time": 1712345680000, "kind": "own", "text": "gg"},
//     {"time": 1712345690000, "kind": "system", "text": "Вы вышли из комнаты"}]}
//
// "time" is milliseconds since 1970 (UTC); "kind" is "member", "own" or
// "system"; "sender" and "peer" only for a member's line. Files are
// replaced through a temporary file and a rename, written at most
// kMaxHistoryBytes large, and read with the settings reader's bound.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "chat/chat.h"

namespace rooms {

// The folder beside the saved-rooms file.
std::filesystem::path HistoryDir(const std::filesystem::path& saved_rooms_path);
// The file name of a room's history: 32 lower-case hex digits and ".json".
std::string HistoryFileName(std::string_view room_id);

// The file's text for the last kHistoryLines of `lines` (oldest first),
// fewer when they would pass kMaxHistoryBytes.
std::string EncodeHistory(std::string_view room_id, const std::vector<chat::Message>& lines);
// The lines of a file, marked History. A file of another room, another
// version or no JSON gives an error; a line that is not what it should be
// is skipped, and texts longer than kMaxHistoryTextBytes are cut.
[[nodiscard]] base::Result<std::vector<chat::Message>> DecodeHistory(std::string_view text,
                                                                     std::string_view room_id);

// No file: no lines.
[[nodiscard]] base::Result<std::vector<chat::Message>> LoadHistory(const std::filesystem::path& dir,
                                                                   std::string_view room_id);
// Writes the room's file (folder made 0700, file 0600); no lines remove it.
[[nodiscard]] base::Error SaveHistory(const std::filesystem::path& dir, std::string_view room_id,
                                      const std::vector<chat::Message>& lines);
// No file is no error.
[[nodiscard]] base::Error RemoveHistory(const std::filesystem::path& dir, std::string_view room_id);
// Removes the history files (and temporary files left by a crash) of rooms
// not in `keep`; other files of the folder stay.
void PruneHistory(const std::filesystem::path& dir, const std::vector<std::string>& keep);

}  // namespace rooms
