/*
 * Registers typed flags and turns command-line words into flag values plus a list of positional
 * words. Parse walks the words and hands those that start with a dash to parseLong or parseShort,
 * which find the flag, decide where its value comes from and move the shared iterator on when they
 * use up the next word. Both store through SetFlagValue, which wraps the bare reason from
 * Flag::Set into a full message. Flags have to be registered before Parse runs, and callers then
 * read the results through the pointers they got at registration.
 */
#include "cli/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cassert>

#include "base/quote.h"
#include "cli/number.h"

namespace brenvo::cli {
namespace {

// Matches whole spellings, case included, so "tRUE", "yes" and the empty string are errors.
Result<bool> parseBool(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::find(kTrue.begin(), kTrue.end(), text) != kTrue.end()) return true;
  if (std::find(kFalse.begin(), kFalse.end(), text) != kFalse.end()) return false;
  return Error("not a boolean (use true or false)");
}

/// A flag letter as messages show it: in single quotes, escaped when it is not
/// a printable ASCII character.
std::string quoteLetter(char c) {
  // Without the unsigned conversion a byte above 0x7f could be negative where char is signed; byte
  // 0xc3 should come out as '\xc3'.
  const auto u = static_cast<unsigned char>(c);
  if (c == '\'' || c == '\\') return fmt::format("'\\{}'", c);
  if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("'\\x{:02x}'", u);
}

}  // namespace

std::string Flag::TypeName() const {
  switch (type) {
    case FlagType::kInt: return "int";
    case FlagType::kString: return "string";
    case FlagType::kBool: break;
  }
  return "";
}

std::string Flag::Display() const {
  if (shorthand != 0) return fmt::format("-{}, --{}", shorthand, name);
  return "--" + name;
}

// Each parsing case returns before it assigns, so a failure leaves both the value and `changed` as
// they were.
Error Flag::Set(std::string_view text) {
  switch (type) {
    case FlagType::kBool: {
      auto parsed = parseBool(text);
      if (!parsed) return parsed.error();
      // The variant already holds a bool here, so the assignment writes in place and the pointer
      // handed out by FlagSet::Bool keeps working. The other cases also keep to the alternative
      // that matches the flag's type.
      value = *parsed;
      break;
    }
    case FlagType::kInt: {
      auto parsed = ParseInt(text);
      if (!parsed) return parsed.error();
      value = *parsed;
      break;
    }
    case FlagType::kString: value = std::string(text); break;
  }
  changed = true;
  return {};
}

// For a flag shown as "-c, --count" and the value "abc", the message reads: invalid argument "abc"
// for "-c, --count" flag: not an integer.
Error SetFlagValue(Flag& flag, std::string_view value) {
  if (Error reason = flag.Set(value)) {
    return Error(fmt::format("invalid argument {} for {} flag: {}", Quote(value), Quote(flag.Display()),
                             reason.message()));
  }
  return {};
}

// The default's variant alternative must match `type`, because Set and the typed getters below
// rely on it.
Flag& FlagSet::add(std::string name, char shorthand, std::string usage, FlagType type,
                   std::variant<bool, std::int64_t, std::string> default_value) {
  // Two flags of one name would make parsing ambiguous; that is a bug in the tree.
  assert(!Has(name) && (shorthand == 0 || !HasShorthand(shorthand)));
  auto flag = std::make_unique<Flag>();
  flag->name = std::move(name);
  flag->shorthand = shorthand;
  flag->usage = std::move(usage);
  flag->type = type;
  // This copy has to come before the next line, which moves the default away.
  flag->value = default_value;
  flag->default_value = std::move(default_value);
  // The vector holds pointers, so a Flag keeps its address when the vector grows, and references
  // to earlier flags stay good.
  flags_.push_back(std::move(flag));
  return *flags_.back();
}

const bool* FlagSet::Bool(std::string name, std::string usage) { return Bool(std::move(name), 0, std::move(usage)); }

const bool* FlagSet::Bool(std::string name, char shorthand, std::string usage) {
  Flag& flag = add(std::move(name), shorthand, std::move(usage), FlagType::kBool, false);
  // std::get throws if the alternative is not bool; the `false` passed above guarantees that it
  // is.
  return &std::get<bool>(flag.value);
}

const std::int64_t* FlagSet::Int(std::string name, std::int64_t default_value, std::string usage) {
  return Int(std::move(name), 0, default_value, std::move(usage));
}

const std::int64_t* FlagSet::Int(std::string name, char shorthand, std::int64_t default_value, std::string usage) {
  Flag& flag = add(std::move(name), shorthand, std::move(usage), FlagType::kInt, default_value);
  return &std::get<std::int64_t>(flag.value);
}

const std::string* FlagSet::String(std::string name, std::string default_value, std::string usage) {
  return String(std::move(name), 0, std::move(default_value), std::move(usage));
}

const std::string* FlagSet::String(std::string name, char shorthand, std::string default_value, std::string usage) {
  Flag& flag = add(std::move(name), shorthand, std::move(usage), FlagType::kString, std::move(default_value));
  return &std::get<std::string>(flag.value);
}

// Names must match in full; an abbreviation such as "--verb" does not find "verbose". The pointer
// is mutable although the method is const, which lets the parsers set the flag.
Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& flag : flags_) {
    if (flag->name == name) return flag.get();
  }
  return nullptr;
}

Flag* FlagSet::LookupShorthand(char shorthand) const {
  // Flags without a letter store 0, so a search for 0 would otherwise return the first of them.
  if (shorthand == 0) return nullptr;
  for (const auto& flag : flags_) {
    if (flag->shorthand == shorthand) return flag.get();
  }
  return nullptr;
}

std::vector<const Flag*> FlagSet::Sorted() const {
  std::vector<const Flag*> out;
  for (const auto& flag : flags_) out.push_back(flag.get());
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

bool FlagSet::HasVisible() const {
  return std::any_of(flags_.begin(), flags_.end(), [](const auto& flag) { return !flag->hidden; });
}

// Stops at the first error. Flags set by earlier words keep their new values, and repeated calls
// build on the values already stored.
Result<std::vector<std::string>> FlagSet::Parse(const std::vector<std::string>& words) {
  std::vector<std::string> positional;
  auto it = words.begin();
  while (it != words.end()) {
    // The iterator moves past the word first, so the parsers receive it pointing at the word that
    // may serve as a value.
    const std::string& word = *it++;
    if (word.size() < 2 || word[0] != '-') {  // "", "-" and plain words
      positional.push_back(word);
      continue;
    }
    if (word == "--") {
      // The "--" itself is dropped and the rest is copied untouched, even words that look like
      // flags.
      positional.insert(positional.end(), it, words.end());
      break;
    }
    Error err = word[1] == '-' ? parseLong(word, it, words.end()) : parseShort(word, it, words.end());
    if (err) return err;
  }
  return positional;
}

Error FlagSet::parseLong(const std::string& word, std::vector<std::string>::const_iterator& next,
                         std::vector<std::string>::const_iterator end) {
  std::string_view body = std::string_view(word).substr(2);
  if (body.empty() || body[0] == '-' || body[0] == '=') return Error("bad flag syntax: " + word);

  const auto eq = body.find('=');
  // Without '=', `eq` is npos and the name is the whole body. Splitting at the first '=' turns
  // "--name=a=b" into the name "name" and the value "a=b".
  const std::string_view name = body.substr(0, eq);
  Flag* flag = Lookup(name);
  if (flag == nullptr) return Error(fmt::format("unknown flag: --{}", name));

  // An empty value still counts as given: "--name=" stores an empty string, while "--count=" fails
  // as not an integer.
  if (eq != std::string_view::npos) return SetFlagValue(*flag, body.substr(eq + 1));
  if (!flag->TakesValue()) return SetFlagValue(*flag, "true");
  if (next == end) return Error(fmt::format("flag needs an argument: --{}", flag->name));
  // The next word is taken whatever it looks like, so "--port -1" stores -1 and "--name --count"
  // stores the text "--count".
  return SetFlagValue(*flag, *next++);
}

// Consumes the group from the left. With V and a as switches and c as an integer flag, "-Vac7"
// sets V, then a, then gives "7" to c. `letters_of_word` keeps the full group for the error
// message.
Error FlagSet::parseShort(const std::string& word, std::vector<std::string>::const_iterator& next,
                          std::vector<std::string>::const_iterator end) {
  const std::string_view letters_of_word = std::string_view(word).substr(1);
  std::string_view letters = letters_of_word;
  while (!letters.empty()) {
    const char letter = letters[0];
    Flag* flag = LookupShorthand(letter);
    if (flag == nullptr) {
      return Error(fmt::format("unknown shorthand flag: {} in -{}", quoteLetter(letter), letters_of_word));
    }
    std::string_view value;
    // At least one character must follow '='. "-c=5" yields 5, but "-n=" goes on to the
    // attached-value case and stores "=".
    if (letters.size() > 2 && letters[1] == '=') {  // -x=value
      value = letters.substr(2);
      letters = {};
    } else if (!flag->TakesValue()) {  // -x, possibly grouped: -xyz
      value = "true";
      // Dropping a single letter lets the loop go on with the rest of the group; the branches that
      // take a value empty `letters` to end it.
      letters.remove_prefix(1);
    } else if (letters.size() > 1) {  // -xvalue
      value = letters.substr(1);
      letters = {};
    } else if (next != end) {  // -x value
      value = *next++;
      letters = {};
    } else {
      return Error(fmt::format("flag needs an argument: --{}", flag->name));
    }
    if (Error err = SetFlagValue(*flag, value)) return err;
  }
  return {};
}

}  // namespace brenvo::cli
