// Command-line flags shared by every program: a flag set that binds text,
// integer and boolean flags to the caller's variables, parses the words of
// a command line, and reports errors as values (it never exits the process).
//
// Reading of a command line: flags come before any other word; parsing stops
// at the first word that is not a flag, and a lone "--" ends the flags.
// "-name value", "-name=value", "--name value" and "--name=value" are the
// same; a repeated flag keeps its last value. "-h", "-help" and "--help" ask
// for help unless the owner defines a flag of that name. Boolean flags take
// no separate word: "-v" sets true, "-v=false" sets false.
//
// On an error the parser writes its message and then the usage text to the
// output sink; on a help request only the usage text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

// The help request. Callers test for it with base::Is.
inline constexpr ErrorCode ErrHelp{"flag: help requested"};

// Causes of the number and boolean parsers.
inline constexpr ErrorCode ErrSyntax{"invalid syntax"};
inline constexpr ErrorCode ErrRange{"value out of range"};

// Decimal integer with an optional sign. Errors name the text and wrap
// ErrSyntax or ErrRange: `parsing "abc": invalid syntax`.
[[nodiscard]] Result<std::int64_t> ParseInteger(std::string_view text);
// 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False.
[[nodiscard]] Result<bool> ParseBool(std::string_view text);

// Where a flag set writes its messages and usage text. An empty function
// discards the output.
using FlagOutput = std::function<void(std::string_view)>;
// Appends to *text (which must outlive the sink).
FlagOutput OutputTo(std::string* text);
// Writes to a C stream such as stderr.
FlagOutput OutputTo(std::FILE* file);

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a flag bound to *target, which must outlive the flag set. The
  // default is stored in *target at once and shown in the usage listing
  // when it is not empty, zero or false. A back-quoted word in the help
  // text names the value in the listing ("path of the `file`").
  // Defining a name twice makes Parse fail with "flag redefined: -name".
  void String(std::string* target, std::string_view name, std::string_view default_value,
              std::string_view help);
  void Int64(std::int64_t* target, std::string_view name, std::int64_t default_value, std::string_view help);
  void Bool(bool* target, std::string_view name, bool default_value, std::string_view help);

  void SetOutput(FlagOutput output) { output_ = std::move(output); }
  // Called for a help request and after an error message. Without one, the
  // set writes "Usage of <name>:" and the flag listing.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  // Writes text to the output sink (for usage functions).
  void Write(std::string_view text) const;
  // The flag listing, sorted by name:
  //   "  -name kind\n    \thelp text (default ...)\n"
  std::string Defaults() const;
  void PrintDefaults() const { Write(Defaults()); }
  void PrintUsage() const;

  // Parses the words after the program name. Returns ErrHelp for a help
  // request, or an error whose text names the offending flag.
  [[nodiscard]] Error Parse(const std::vector<std::string>& args);

  // The words left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the flag appeared on the parsed command line.
  bool Given(std::string_view name) const;
  const std::string& name() const { return name_; }

 private:
  enum class Kind { kString, kInt64, kBool };
  struct Flag {
    Kind kind = Kind::kString;
    std::string help;
    std::string default_text;
    void* target = nullptr;
    bool given = false;
  };

  void Define(std::string_view name, Kind kind, void* target, std::string default_text,
              std::string_view help);
  // Stores a value; the error is the message the parser reports.
  Error Store(const std::string& name, Flag& flag, std::string_view value);
  // Writes err's text and the usage, then returns err.
  Error Fail(Error err) const;

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::string redefined_;
  std::vector<std::string> rest_;
  FlagOutput output_;
  std::function<void()> usage_;
};

}  // namespace base
