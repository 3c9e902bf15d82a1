/*
 * Keeps a tree of commands and answers questions about it. A parent owns its children through
 * unique_ptr and each child points back through parent_; AddCommand and RemoveCommand keep both
 * directions in step. Paths, the root and inherited streams are found by going upward, lookup and
 * availability by going down over children_. ArgsRule judges the positional words a command is
 * given.
 */
#include "cli/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <limits>

#include "base/quote.h"
#include "cli/suggestions.h"

namespace brenvo::cli {

Error ArgsRule::Check(const Command& command, const std::vector<std::string>& args) const {
  switch (kind_) {
    case Kind::kDefault:
      if (command.Parent() == nullptr && command.HasSubCommands() && !args.empty()) {
        return Error(fmt::format("unknown command {} for {}{}", Quote(args[0]), Quote(command.CommandPath()),
                                 SuggestionsText(command, args[0])));
      }
      return {};
    case Kind::kNone:
      if (!args.empty()) {
        return Error(fmt::format("unknown command {} for {}", Quote(args[0]), Quote(command.CommandPath())));
      }
      return {};
    case Kind::kExactly:
      if (args.size() != static_cast<std::size_t>(count_)) {
        return Error(fmt::format("accepts {} arg(s), received {}", count_, args.size()));
      }
      return {};
    case Kind::kAny: return {};
  }
  return {};
}

std::size_t ArgsRule::Room(std::size_t given) const {
  switch (kind_) {
    case Kind::kNone: return 0;
    // The comparison comes first because the subtraction is unsigned: for count_ 1 and given 2 it
    // would wrap to a huge number instead of 0.
    case Kind::kExactly: return given >= static_cast<std::size_t>(count_) ? 0 : count_ - given;
    case Kind::kDefault:
    case Kind::kAny: break;
  }
  return std::numeric_limits<std::size_t>::max();
}

Command::Command(std::string use, std::string short_description)
    : use_(std::move(use)), short_(std::move(short_description)) {}

Command& Command::SetLong(std::string text) {
  long_ = std::move(text);
  return *this;
}

Command& Command::SetExample(std::string text) {
  example_ = std::move(text);
  return *this;
}

Command& Command::AddAlias(std::string alias) {
  aliases_.push_back(std::move(alias));
  return *this;
}

Command& Command::SetHidden(bool hidden) {
  hidden_ = hidden;
  return *this;
}

Command& Command::SetArgs(ArgsRule rule) {
  args_ = rule;
  return *this;
}

Command& Command::SetAction(Action action) {
  action_ = std::move(action);
  return *this;
}

Command& Command::SetVersion(std::string version) {
  version_ = std::move(version);
  return *this;
}

Command& Command::SetCompleteArgs(CompleteFunc complete) {
  complete_ = std::move(complete);
  return *this;
}

Command& Command::SetRawArgs(bool raw) {
  raw_args_ = raw;
  return *this;
}

Command& Command::SetOut(std::ostream& out) {
  // Only the address is kept, so the stream must stay alive as long as this command or an
  // inheriting subcommand may write to it.
  out_ = &out;
  return *this;
}

Command& Command::SetErr(std::ostream& err) {
  err_ = &err;
  return *this;
}

// Returns the child, not this command, so chained calls configure the child. The reference
// survives growth of children_, because the vector moves the pointers and not the commands.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

// Matches by address, not by name. Ownership is moved out before erase, which would otherwise
// destroy the command, and parent_ and help_command_ are cleared so that no stale link remains
// between the two.
std::unique_ptr<Command> Command::RemoveCommand(const Command& child) {
  auto it = std::find_if(children_.begin(), children_.end(), [&](const auto& c) { return c.get() == &child; });
  if (it == children_.end()) return nullptr;
  std::unique_ptr<Command> removed = std::move(*it);
  children_.erase(it);
  removed->parent_ = nullptr;
  if (help_command_ == removed.get()) help_command_ = nullptr;
  return removed;
}

Error Command::Run(const std::vector<std::string>& args) {
  // A command without an action succeeds and does nothing; calling an empty std::function would
  // throw.
  if (!action_) return {};
  return action_(*this, args);
}

// Without a space, find gives npos and substr returns the whole text.
std::string Command::Name() const { return use_.substr(0, use_.find(' ')); }

const Command& Command::Root() const {
  const Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

std::string Command::UseLine() const {
  std::string line = parent_ == nullptr ? use_ : parent_->CommandPath() + " " + use_;
  if (flags_.HasVisible() && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

std::vector<Command*> Command::Commands() const {
  std::vector<Command*> out;
  for (const auto& child : children_) out.push_back(child.get());
  return out;
}

std::vector<Command*> Command::SortedCommands() const {
  std::vector<Command*> out = Commands();
  // The stable sort keeps commands of equal name in registration order.
  std::stable_sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

// Children are tried in registration order, so an alias of an earlier child wins over the same
// name on a later one.
Command* Command::FindChild(std::string_view word) const {
  for (const auto& child : children_) {
    if (child->Name() == word) return child.get();
    const auto& aliases = child->aliases_;
    if (std::find(aliases.begin(), aliases.end(), word) != aliases.end()) return child.get();
  }
  return nullptr;
}

bool Command::IsAvailable() const {
  if (hidden_) return false;
  if (parent_ != nullptr && parent_->help_command_ == this) return false;
  // A command without an action counts as soon as one direct child is available. A hidden child
  // does not help, since it returns false before its own children are looked at.
  return HasAction() || HasAvailableSubCommands();
}

bool Command::HasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(), [](const auto& c) { return c->IsAvailable(); });
}

std::ostream& Command::Out() const {
  // The nearest command with its own stream wins. The search runs on each call, so a stream set on
  // the root later still reaches subcommands that have none.
  if (out_ != nullptr) return *out_;
  if (parent_ != nullptr) return parent_->Out();
  return std::cout;
}

std::ostream& Command::Err() const {
  if (err_ != nullptr) return *err_;
  if (parent_ != nullptr) return parent_->Err();
  return std::cerr;
}

}  // namespace brenvo::cli
