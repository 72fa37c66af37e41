#include "chat/nicknames.h"

#include <algorithm>
#include <string_view>

#include "base/format.h"
#include "base/text.h"
#include "chat/constants.h"

namespace chat {

namespace {

bool isCombiningMark(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

// Lower-case letters drawn like a Latin one (in either case), each above
// the Latin letter it stands for: Cyrillic, Greek, the dotless i. Upper-case
// letters arrive lowered, so "В" and "B" meet as "b"; and as "i", "I" and
// "l" look alike, all three are "l".
// clang-format off
constexpr std::u32string_view kLookalikes = U"авеёкмнопрстухьѕіїјһԁԛԝӏүαβεζηικμνορτυχωı";
constexpr std::string_view kLatin =            "abeekmhonpctyxbslljhdqwlyabezhlkmnoptyxwl";
// clang-format on
static_assert(kLookalikes.size() == kLatin.size());

char32_t latinLookalike(char32_t c) {
  if (c < 0x80) return c == 'i' ? 'l' : c;
  const std::size_t at = kLookalikes.find(c);
  return at == std::u32string_view::npos ? c : static_cast<unsigned char>(kLatin[at]);
}

}  // namespace

std::string NicknameKey(std::string_view nickname) {
  std::string key;
  key.reserve(nickname.size());
  bool space = false;
  for (std::size_t i = 0, n = 0; i < nickname.size(); i += n) {
    char32_t c = base::DecodeRune(nickname, i, &n);
    if (base::IsInvisible(c) || isCombiningMark(c)) continue;
    if (base::IsSpace(c) || c < 0x20 || (c >= 0x7F && c < 0xA0)) {
      space = !key.empty();  // leading spaces go, runs become one
      continue;
    }
    if (c >= 0xFF01 && c <= 0xFF5E) c = c - 0xFF01 + 0x21;  // full-width forms
    if (space) key.push_back(' ');
    space = false;
    base::AppendUtf8(&key, latinLookalike(base::LowerRune(c)));
  }
  return key;
}

void NameBook::SetOwn(std::string_view name) { own_ = NicknameKey(name); }

void NameBook::Note(const std::string& peer, const std::string& key) {
  auto it = std::find_if(members_.begin(), members_.end(), [&](const member& m) { return m.peer == peer; });
  if (it == members_.end()) {
    if (members_.size() >= kNameBookMembers) {
      for (const std::string& k : members_.front().keys) forget(members_.front().peer, k);
      members_.erase(members_.begin());
    }
    members_.push_back(member{peer, {}});
  } else {
    std::rotate(it, it + 1, members_.end());
  }
  std::vector<std::string>& keys = members_.back().keys;
  auto known = std::find(keys.begin(), keys.end(), key);
  if (known != keys.end()) {
    std::rotate(known, known + 1, keys.end());
    return;
  }
  if (keys.size() >= kNamesPerMember) {
    forget(peer, keys.front());
    keys.erase(keys.begin());
  }
  keys.push_back(key);
  byKey_[key].push_back(peer);
}

void NameBook::forget(const std::string& peer, const std::string& key) {
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return;
  std::erase(it->second, peer);
  if (it->second.empty()) byKey_.erase(it);
}

std::string NameBook::Shown(std::string_view peer, std::string_view name, const std::string& key) const {
  std::vector<std::string_view> group{peer};
  if (auto it = byKey_.find(key); it != byKey_.end()) {
    for (const std::string& p : it->second) {
      if (p != peer) group.push_back(p);
    }
  }
  if (group.size() == 1 && key != own_) return std::string(name);
  // The shortest start of the label that no other member of the group
  // shares: a key made to match four characters of another is cheap, one
  // that matches all sixteen is not.
  std::size_t chars = kMinTagChars;
  const auto clash = [&](std::size_t n) {
    return std::any_of(group.begin() + 1, group.end(),
                       [&](std::string_view other) { return other.substr(0, n) == peer.substr(0, n); });
  };
  while (chars < peer.size() && clash(chars)) ++chars;
  return base::Format(kFormatTagged, name, peer.substr(0, chars));
}

}  // namespace chat
