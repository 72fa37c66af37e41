// Flag parsing and the usage listing. The listing layout and the error texts
// follow what command-line users of our programs already see in scripts and
// documentation, so they are fixed here once.
#include "base/flags.h"

#include <utility>

#include "base/format.h"
#include "base/text.h"

namespace base {

namespace {

constexpr std::string_view kMsgUndefined = "flag provided but not defined: -%s";
constexpr std::string_view kMsgNeedsValue = "flag needs an argument: -%s";
constexpr std::string_view kMsgBadValue = "invalid value %q for flag -%s: %s";
constexpr std::string_view kMsgBadBool = "invalid boolean value %q for -%s: parse error";
constexpr std::string_view kMsgBadSyntax = "bad flag syntax: %s";
constexpr std::string_view kMsgRedefined = "flag redefined: -%s";
// %w makes Errorf wrap the cause, which lets Store tell ErrRange from ErrSyntax with Is.
constexpr std::string_view kMsgParsing = "parsing %q: %w";

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The value name of a flag in the listing and its help text without the
// back quotes that named it.
std::pair<std::string, std::string> UnquoteUsage(std::string_view help, std::string_view kind_word) {
  // The first pair of back quotes counts: "path of the `file`" gives the name "file" and the text
  // "path of the file". A quote without a partner stays in the text, and the kind word serves as
  // the name.
  const std::size_t open = help.find('`');
  if (open != std::string_view::npos) {
    const std::size_t close = help.find('`', open + 1);
    if (close != std::string_view::npos) {
      std::string name(help.substr(open + 1, close - open - 1));
      std::string text(help.substr(0, open));
      text += name;
      text += help.substr(close + 1);
      return {std::move(name), std::move(text)};
    }
  }
  return {std::string(kind_word), std::string(help)};
}

}  // namespace

// ParseInt64 reports just success or failure, so the cause is worked out afterwards from the text.
// "99999999999999999999" is all digits and so out of range; "12x" is a syntax error, and so is a
// bare "-", because AllDigits rejects the empty rest.
Result<std::int64_t> ParseInteger(std::string_view text) {
  std::int64_t v = 0;
  if (ParseInt64(text, &v)) return v;
  const std::string_view digits = !text.empty() && (text[0] == '+' || text[0] == '-') ? text.substr(1) : text;
  if (AllDigits(digits)) return Errorf(kMsgParsing, text, ErrRange);
  return Errorf(kMsgParsing, text, ErrSyntax);
}

Result<bool> ParseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view t : kTrue) {
    if (text == t) return true;
  }
  for (std::string_view f : kFalse) {
    if (text == f) return false;
  }
  return Errorf(kMsgParsing, text, ErrSyntax);
}

FlagOutput OutputTo(std::string* text) {
  return [text](std::string_view s) { text->append(s); };
}

// The sink keeps the bare pointer, so the stream must stay open as long as the sink is used. Each
// piece is flushed at once.
FlagOutput OutputTo(std::FILE* file) {
  return [file](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), file);
    std::fflush(file);
  };
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

// emplace leaves an existing entry alone, so a second definition changes nothing in the map. The
// first name defined twice is remembered, and Parse reports it before reading any word.
void FlagSet::Define(std::string_view name, Kind kind, void* target, std::string default_text,
                     std::string_view help) {
  Flag flag;
  flag.kind = kind;
  flag.help = std::string(help);
  flag.default_text = std::move(default_text);
  flag.target = target;
  auto [it, inserted] = flags_.emplace(std::string(name), std::move(flag));
  if (!inserted && redefined_.empty()) redefined_ = std::string(name);
}

void FlagSet::String(std::string* target, std::string_view name, std::string_view default_value,
                     std::string_view help) {
  *target = std::string(default_value);
  // An empty default text makes Defaults leave out the "(default ...)" part. Text defaults are
  // stored quoted, so they appear in quotes in the listing.
  Define(name, Kind::kString, target, default_value.empty() ? "" : Quote(default_value), help);
}

void FlagSet::Int64(std::int64_t* target, std::string_view name, std::int64_t default_value,
                    std::string_view help) {
  *target = default_value;
  Define(name, Kind::kInt64, target, default_value == 0 ? "" : std::to_string(default_value), help);
}

void FlagSet::Bool(bool* target, std::string_view name, bool default_value, std::string_view help) {
  *target = default_value;
  Define(name, Kind::kBool, target, default_value ? "true" : "", help);
}

void FlagSet::Write(std::string_view text) const {
  if (output_) output_(text);
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    // Booleans get no kind word, so they are listed as a bare "-v" unless the help text names a
    // value in back quotes.
    const std::string_view kind_word = flag.kind == Kind::kString  ? "string"
                                       : flag.kind == Kind::kInt64 ? "int"
                                                                   : "";
    auto [value_name, help] = UnquoteUsage(flag.help, kind_word);
    std::string line = "  -" + name;
    if (!value_name.empty()) line += " " + value_name;
    // A one-letter flag without a value name fits its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::size_t start = 0;
    // Each line break in the help text is followed by the listing's indentation, so "a\nb"
    // continues with "b" under "a". The last piece, or the whole text if it has no break, is added
    // after the loop.
    for (std::size_t nl = help.find('\n'); nl != std::string::npos; nl = help.find('\n', start)) {
      line += help.substr(start, nl - start) + "\n    \t";
      start = nl + 1;
    }
    line += help.substr(start);
    if (!flag.default_text.empty()) line += " (default " + flag.default_text + ")";
    out += line + "\n";
  }
  return out;
}

void FlagSet::PrintUsage() const {
  // A usage function replaces the heading as well as the listing; it can call PrintDefaults to get
  // the listing back.
  if (usage_) {
    usage_();
    return;
  }
  Write(name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n");
  PrintDefaults();
}

Error FlagSet::Fail(Error err) const {
  Write(std::string(err.Text()) + "\n");
  PrintUsage();
  return err;
}

bool FlagSet::Given(std::string_view name) const {
  const auto it = flags_.find(name);
  return it != flags_.end() && it->second.given;
}

// Numbers and booleans are converted before the target is touched, so a bad value leaves the
// caller's variable as it was and does not mark the flag as given.
Error FlagSet::Store(const std::string& name, Flag& flag, std::string_view value) {
  switch (flag.kind) {
    case Kind::kString:
      *static_cast<std::string*>(flag.target) = std::string(value);
      break;
    case Kind::kInt64: {
      auto v = ParseInteger(value);
      if (!v) {
        // For -port with the value 99999999999999999999 the message ends in "value out of range";
        // for "abc" it ends in "parse error".
        const char* reason = Is(v.error(), ErrRange) ? "value out of range" : "parse error";
        return Errorf(kMsgBadValue, value, name, reason);
      }
      *static_cast<std::int64_t*>(flag.target) = *v;
      break;
    }
    case Kind::kBool: {
      auto v = ParseBool(value);
      if (!v) return Errorf(kMsgBadBool, value, name);
      *static_cast<bool*>(flag.target) = *v;
      break;
    }
  }
  flag.given = true;
  return {};
}

// Words are handled from left to right and each value is stored at once, so flags ahead of a bad
// one keep their new values when Parse fails. The leftover words are filled in only on success;
// after an error or a help request Args is empty.
Error FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  if (!redefined_.empty()) return Fail(Errorf(kMsgRedefined, redefined_));
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& word = args[i];
    // A lone "-" counts as an ordinary word. Parsing stops without stepping past it, so it becomes
    // the first leftover word.
    if (word.size() < 2 || word[0] != '-') break;
    // The marker itself is skipped and does not appear in Args.
    if (word == "--") {
      ++i;
      break;
    }
    // One or two dashes are removed. Whatever then starts with another dash or with "=" is bad
    // syntax, such as "---x" or "-=x".
    std::string_view body = std::string_view(word).substr(word[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Fail(Errorf(kMsgBadSyntax, word));
    }
    // From here `i` points at the word after the flag, which may turn out to be its value.
    ++i;
    std::string name(body);
    std::string_view value;
    bool has_value = false;
    // The split is at the first "=", so "-name=a=b" gives the value "a=b". "-name=" gives an empty
    // value that still counts as one, so the next word is not taken.
    if (const std::size_t eq = body.find('='); eq != std::string_view::npos) {
      name = std::string(body.substr(0, eq));
      value = body.substr(eq + 1);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached after the lookup has failed, so a flag the owner defined as "h" or "help" is
      // handled like any other.
      if (name == "h" || name == "help") {
        PrintUsage();
        return ErrHelp;
      }
      return Fail(Errorf(kMsgUndefined, name));
    }
    Flag& flag = it->second;
    // A boolean must not take the next word: in "-v false" the flag becomes true and "false" ends
    // the flags as an ordinary word.
    if (flag.kind == Kind::kBool && !has_value) {
      value = "true";
      has_value = true;
    }
    if (!has_value) {
      if (i == args.size()) return Fail(Errorf(kMsgNeedsValue, name));
      // The next word is taken whatever it looks like, so "-n -5" stores -5 and "-name --" stores
      // "--".
      value = args[i++];
    }
    if (Error err = Store(name, flag, value)) return Fail(std::move(err));
  }
  // `i` stands at the first word that is not a flag, just past "--", or at the end, which leaves
  // the list empty.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace base
