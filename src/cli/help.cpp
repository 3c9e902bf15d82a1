/*
 * Builds the help text of a command as strings and prints nothing itself. HelpScreen puts the
 * description before UsageBlock, which adds a section for each thing the command has and takes its
 * flag section from FlagTable. Both column layouts measure their entries first and then pad to a
 * shared width.
 */
#include "cli/help.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/quote.h"
#include "cli/command.h"

namespace brenvo::cli {
namespace {

constexpr std::size_t kMinNamePadding = 11;
constexpr std::size_t kFlagUsageGap = 3;

// A fixed ASCII set, so the result does not depend on the locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimRight(std::string text) {
  while (!text.empty() && isSpace(text.back())) text.pop_back();
  return text;
}

// Text that is already wide enough comes back whole, not cut. Width is counted in bytes.
std::string rightPad(const std::string& text, std::size_t width) {
  if (text.size() >= width) return text;
  return text + std::string(width - text.size(), ' ');
}

/// Every subcommand counts, hidden ones included, so that the column does not
/// shift depending on which commands happen to be visible.
std::size_t namePadding(const Command& command) {
  std::size_t width = kMinNamePadding;
  for (const Command* child : command.Commands()) width = std::max(width, child->Name().size());
  return width;
}

// Defaults of false, 0 and "" give no text, so the table mentions a default just where it tells
// the reader something.
std::string defaultText(const Flag& flag) {
  switch (flag.type) {
    case FlagType::kBool: return std::get<bool>(flag.default_value) ? " (default true)" : "";
    case FlagType::kInt: {
      const auto v = std::get<std::int64_t>(flag.default_value);
      return v == 0 ? "" : fmt::format(" (default {})", v);
    }
    case FlagType::kString: {
      const auto& v = std::get<std::string>(flag.default_value);
      return v.empty() ? "" : fmt::format(" (default {})", Quote(v));
    }
  }
  return "";
}

std::string nameAndAliases(const Command& command) {
  std::string out = command.Name();
  for (const auto& alias : command.Aliases()) out += ", " + alias;
  return out;
}

}  // namespace

// Needs two passes, because the usage column depends on the widest left part.
std::string FlagTable(const FlagSet& flags) {
  struct Line {
    std::string left;
    std::string usage;
  };
  std::vector<Line> lines;
  std::size_t widest = 0;
  for (const Flag* flag : flags.Sorted()) {
    if (flag->hidden) continue;
    // Six spaces stand in for "  -x, ", so long names line up with or without a letter.
    std::string left = flag->shorthand != 0 ? fmt::format("  -{}, --{}", flag->shorthand, flag->name)
                                            : fmt::format("      --{}", flag->name);
    if (flag->TakesValue()) left += " " + flag->TypeName();
    // Must be measured after the type name is added and before `left` is moved into the list.
    widest = std::max(widest, left.size());
    lines.push_back({std::move(left), flag->usage + defaultText(*flag)});
  }

  // If "  -c, --count int" is the widest entry at 17 characters, usages start after 20.
  const std::size_t usage_column = widest + kFlagUsageGap;
  std::string out;
  for (const auto& line : lines) {
    out += rightPad(line.left, usage_column);
    // A usage of several lines keeps its later lines in the usage column.
    for (char c : line.usage) {
      out.push_back(c);
      if (c == '\n') out += std::string(usage_column, ' ');
    }
    out.push_back('\n');
  }
  return out;
}

// Sections bring their own leading newlines, so a skipped one leaves no gap and the single newline
// at the end closes the block.
std::string UsageBlock(const Command& command) {
  const bool listed_subcommands = command.HasAvailableSubCommands();
  std::string out = "Usage:";
  if (command.HasAction()) out += "\n  " + command.UseLine();
  if (listed_subcommands) out += "\n  " + command.CommandPath() + " [command]";
  if (!command.Aliases().empty()) out += "\n\nAliases:\n  " + nameAndAliases(command);
  if (!command.Example().empty()) out += "\n\nExamples:\n" + command.Example();
  if (listed_subcommands) {
    out += "\n\nAvailable Commands:";
    const std::size_t padding = namePadding(command);
    for (const Command* child : command.SortedCommands()) {
      // A child named "help" is listed even when it does not count as available.
      if (!child->IsAvailable() && child->Name() != "help") continue;
      out += "\n  " + rightPad(child->Name(), padding) + " " + child->Short();
    }
  }
  // The table's last newline is trimmed because the next section or the closing line adds its own.
  if (command.Flags().HasVisible()) out += "\n\nFlags:\n" + trimRight(FlagTable(command.Flags()));
  if (listed_subcommands) {
    out += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.", command.CommandPath());
  }
  out += "\n";
  return out;
}

// Falls back to the short description when there is no long one. Trimming it first leaves exactly
// one blank line before the usage, however the text ends.
std::string HelpScreen(const Command& command) {
  const std::string& description = command.Long().empty() ? command.Short() : command.Long();
  std::string out;
  if (!description.empty()) out += trimRight(description) + "\n\n";
  if (command.HasAction() || command.HasSubCommands()) out += UsageBlock(command);
  return out;
}

}  // namespace brenvo::cli
