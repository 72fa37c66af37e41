// Telling apart members shown under one name. A nickname comes with every
// chat frame and is the sender's own word, so a member may call itself what
// another member, or the user, is called. Names are compared by a key that
// ignores what the eye does not see (letter case, invisible characters,
// runs of spaces, combining accents, full-width forms, the Cyrillic and
// Greek letters drawn like Latin ones); members whose names meet under that
// key are shown with a tag from their key, "Анна #3f2a".
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace chat {

// The form in which names are compared; never shown.
std::string NicknameKey(std::string_view nickname);

// Which names the members of one room went by, and who shares one with
// whom. Bounded: the latest names of the members heard last. Not
// thread-safe: the log's lock guards it.
class NameBook {
 public:
  // The name the user goes by in the room; a member using it is tagged.
  void SetOwn(std::string_view name);
  // `peer` (the member's label) sent a line as `key` (a NicknameKey).
  void Note(const std::string& peer, const std::string& key);
  // `name` as shown for a line of `peer` sent under `key`: followed by " #"
  // and the start of the peer's label when another member or the user goes
  // by the same key; the tag is as long as it takes to tell the members
  // apart, at least four characters.
  std::string Shown(std::string_view peer, std::string_view name, const std::string& key) const;

 private:
  struct member {
    std::string peer;
    std::vector<std::string> keys;  // most recent last
  };
  void forget(const std::string& peer, const std::string& key);

  std::string own_;
  std::vector<member> members_;  // heard last at the back
  // Key to the members that went by it.
  std::map<std::string, std::vector<std::string>, std::less<>> byKey_;
};

}  // namespace chat
