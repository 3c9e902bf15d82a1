#pragma once
// Typed flags of one command and the parsing of its words.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace brenvo::cli {

enum class FlagType { kBool, kInt, kString };

/// One flag. Its value lives here, so a pointer handed out by FlagSet stays
/// valid for the life of the FlagSet.
struct Flag {
  std::string name;      // typed as --name
  char shorthand = 0;    // typed as -x; 0 when the flag has none
  std::string usage;     // shown in the flag table
  FlagType type = FlagType::kBool;
  bool hidden = false;   // left out of help screens and completion
  bool changed = false;  // set on the command line at least once
  std::variant<bool, std::int64_t, std::string> value;
  std::variant<bool, std::int64_t, std::string> default_value;

  /// On/off flags take no value word: "--flag" alone means true.
  bool TakesValue() const { return type != FlagType::kBool; }

  /// "int" or "string" for value flags, "" for on/off flags (as shown in help).
  std::string TypeName() const;

  /// The flag as error messages name it: "--name", or "-x, --name".
  std::string Display() const;

  /// Parses `text` and stores it. On failure the value is unchanged and the
  /// error holds the parser's reason only ("not an integer", ...).
  Error Set(std::string_view text);
};

/// The flags of one command, in registration order.
class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  /// Adds an on/off flag (default false); returns where its value lives.
  const bool* Bool(std::string name, std::string usage);
  const bool* Bool(std::string name, char shorthand, std::string usage);
  /// Adds a signed 64-bit integer flag; returns where its value lives.
  const std::int64_t* Int(std::string name, std::int64_t default_value, std::string usage);
  const std::int64_t* Int(std::string name, char shorthand, std::int64_t default_value, std::string usage);
  /// Adds a text flag; returns where its value lives.
  const std::string* String(std::string name, std::string default_value, std::string usage);
  const std::string* String(std::string name, char shorthand, std::string default_value, std::string usage);

  Flag* Lookup(std::string_view name) const;
  Flag* LookupShorthand(char shorthand) const;
  bool Has(std::string_view name) const { return Lookup(name) != nullptr; }
  bool HasShorthand(char shorthand) const { return LookupShorthand(shorthand) != nullptr; }

  /// Every flag, sorted by long name.
  std::vector<const Flag*> Sorted() const;
  /// True when at least one flag is not hidden.
  bool HasVisible() const;

  /// Applies the flags among `words` and returns the positional words in
  /// order. Flags may stand before, between or after positional words; a lone
  /// "--" ends flag parsing. Fails with the messages users see:
  /// "unknown flag: --x", "unknown shorthand flag: 'x' in -xyz",
  /// "flag needs an argument: --x", "invalid argument \"v\" for \"--x\" flag: <reason>",
  /// "bad flag syntax: ---x".
  Result<std::vector<std::string>> Parse(const std::vector<std::string>& words);

 private:
  Flag& add(std::string name, char shorthand, std::string usage, FlagType type,
            std::variant<bool, std::int64_t, std::string> default_value);
  Error parseLong(const std::string& word, std::vector<std::string>::const_iterator& next,
                  std::vector<std::string>::const_iterator end);
  Error parseShort(const std::string& word, std::vector<std::string>::const_iterator& next,
                   std::vector<std::string>::const_iterator end);

  std::vector<std::unique_ptr<Flag>> flags_;
};

/// Stores `value` in `flag`, turning a parser failure into the message users see.
Error SetFlagValue(Flag& flag, std::string_view value);

}  // namespace brenvo::cli
