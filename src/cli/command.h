#pragma once
// A command of a command-line tool: what it is called, what it accepts, what
// it does and which commands hang below it.
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/flags.h"

namespace brenvo::cli {

class Command;

/// How many positional words a command accepts.
class ArgsRule {
 public:
  /// Commands without an explicit rule: any words, except that a root with
  /// subcommands treats a leftover word as an unknown command.
  ArgsRule() = default;
  /// No positional words: "unknown command %q for %q".
  static ArgsRule None() { return ArgsRule(Kind::kNone, 0); }
  /// Exactly n words: "accepts %d arg(s), received %d".
  static ArgsRule Exactly(int n) { return ArgsRule(Kind::kExactly, n); }
  /// Any number of words.
  static ArgsRule Any() { return ArgsRule(Kind::kAny, 0); }

  /// The error for `args` given to `command`, or none.
  Error Check(const Command& command, const std::vector<std::string>& args) const;
  /// How many more positional words the rule leaves room for after `given`
  /// (a large number when there is no limit).
  std::size_t Room(std::size_t given) const;
  /// True for the rule of commands that set none.
  bool IsDefault() const { return kind_ == Kind::kDefault; }

 private:
  enum class Kind { kDefault, kNone, kExactly, kAny };
  ArgsRule(Kind kind, int count) : kind_(kind), count_(count) {}
  Kind kind_ = Kind::kDefault;
  int count_ = 0;
};

/// One completion candidate: the word and a one-line description (may be empty).
struct Candidate {
  std::string value;
  std::string description;
  bool operator==(const Candidate&) const = default;
};

/// The work of a command, given its positional words.
using Action = std::function<Error(Command& command, const std::vector<std::string>& args)>;

/// Candidates for the next positional word, given the positional words so far
/// and the (possibly empty) start of the word being completed.
using CompleteFunc = std::function<std::vector<Candidate>(Command& command, const std::vector<std::string>& args,
                                                          std::string_view to_complete)>;

class Command {
 public:
  /// `use`: the usage text, whose first word is the command's name;
  /// `short_description`: one line for command lists.
  Command(std::string use, std::string short_description);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Configuration.
  Command& SetLong(std::string text);
  Command& SetExample(std::string text);
  Command& AddAlias(std::string alias);
  Command& SetHidden(bool hidden);
  Command& SetArgs(ArgsRule rule);
  Command& SetAction(Action action);
  /// Only the root shows a version, through its -v/--version flag.
  Command& SetVersion(std::string version);
  Command& SetCompleteArgs(CompleteFunc complete);
  /// Hands every word to the action unparsed: no flags, no help flag.
  Command& SetRawArgs(bool raw);
  /// Streams for results (help, version) and notices; inherited by subcommands
  /// that have none of their own; standard output and error by default.
  Command& SetOut(std::ostream& out);
  Command& SetErr(std::ostream& err);
  /// Adds `child` under this command and returns it.
  Command& AddCommand(std::unique_ptr<Command> child);
  /// Removes and returns the subcommand `child`; null when it is not one.
  std::unique_ptr<Command> RemoveCommand(const Command& child);
  FlagSet& Flags() { return flags_; }
  const FlagSet& Flags() const { return flags_; }

  // Queries.
  /// The first word of the usage text.
  std::string Name() const;
  const std::string& Use() const { return use_; }
  const std::string& Short() const { return short_; }
  const std::string& Long() const { return long_; }
  const std::string& Example() const { return example_; }
  const std::vector<std::string>& Aliases() const { return aliases_; }
  const std::string& Version() const { return version_; }
  const ArgsRule& Args() const { return args_; }
  const CompleteFunc& CompleteArgs() const { return complete_; }
  bool Hidden() const { return hidden_; }
  bool HasAction() const { return static_cast<bool>(action_); }
  bool RawArgs() const { return raw_args_; }
  /// The name or alias by which dispatch reached this command ("" before).
  const std::string& CalledAs() const { return called_as_; }
  void SetCalledAs(std::string word) { called_as_ = std::move(word); }
  Error Run(const std::vector<std::string>& args);

  Command* Parent() const { return parent_; }
  const Command& Root() const;
  Command& Root();
  /// The names from the root down, joined by spaces ("tool sub").
  std::string CommandPath() const;
  /// The parent's path, a space and the usage text, plus " [flags]" when the
  /// command has a visible flag and the usage text does not say so already.
  std::string UseLine() const;

  /// Subcommands in registration order.
  std::vector<Command*> Commands() const;
  /// Subcommands sorted by name.
  std::vector<Command*> SortedCommands() const;
  /// The subcommand whose name or alias is exactly `word`, or null.
  Command* FindChild(std::string_view word) const;
  bool HasSubCommands() const { return !children_.empty(); }

  /// The help command of this (root) command, if the framework added one.
  Command* HelpCommand() const { return help_command_; }
  void SetHelpCommand(Command* help) { help_command_ = help; }

  /// Shown in command lists and suggested: not hidden, not the help command,
  /// and either has an action or an available subcommand.
  bool IsAvailable() const;
  bool HasAvailableSubCommands() const;

  std::ostream& Out() const;
  std::ostream& Err() const;

 private:
  std::string use_;
  std::string short_;
  std::string long_;
  std::string example_;
  std::vector<std::string> aliases_;
  std::string version_;
  bool hidden_ = false;
  bool raw_args_ = false;
  std::string called_as_;
  ArgsRule args_;
  Action action_;
  CompleteFunc complete_;
  FlagSet flags_;
  Command* parent_ = nullptr;
  Command* help_command_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
};

}  // namespace brenvo::cli
