/*
 * Takes a command line from its words to an outcome. Execute first completes the tree, then lets
 * FindChecked choose the command, and parses flags last, with the set of the chosen command; the
 * added commands and flags must be in place before either step. After parsing, help, version, the
 * argument rule and the action are tried in that order.
 */
#include "cli/execute.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "cli/command.h"
#include "cli/complete.h"
#include "cli/completion_command.h"
#include "cli/dispatch.h"
#include "cli/explorer_check.h"
#include "cli/help.h"
#include "cli/help_command.h"

namespace brenvo::cli {

const Error ErrStartedFromFileExplorer("started from the file explorer");

namespace {

constexpr char kExplorerRefusal[] = "This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n";
// Long enough for the user to read the refusal before the console window closes.
constexpr std::chrono::seconds kExplorerRefusalPause{5};

void addHelpFlags(Command& command) {
  // A command with raw arguments has its words left unparsed, so a help flag would have no effect
  // there.
  if (!command.RawArgs() && !command.Flags().Has("help")) {
    // Zero means no shorthand: a command that uses -h for itself keeps it, and its help answers to
    // --help alone.
    const char shorthand = command.Flags().HasShorthand('h') ? 0 : 'h';
    (void)command.Flags().Bool("help", shorthand, "help for " + command.Name());
  }
  for (Command* child : command.Commands()) addHelpFlags(*child);
}

void addVersionFlag(Command& root) {
  if (root.Version().empty() || root.Flags().Has("version")) return;
  const char shorthand = root.Flags().HasShorthand('v') ? 0 : 'v';
  (void)root.Flags().Bool("version", shorthand, "version for " + root.Name());
}

bool namesCompleteRequest(const std::vector<std::string>& args) {
  return !args.empty() && (args[0] == kCompleteRequest || args[0] == kCompleteRequestNoDesc);
}

void addFrameworkParts(Command& root, const std::vector<std::string>& args) {
  if (root.HasSubCommands()) {
    // The parts are added only where missing, so a caller's own "help" stays and a second Execute
    // on the same tree adds no duplicates.
    if (root.HelpCommand() == nullptr && root.FindChild("help") == nullptr) {
      root.SetHelpCommand(&root.AddCommand(NewHelpCmd(root)));
    }
    if (root.FindChild("completion") == nullptr) root.AddCommand(NewCompletionCmd(root));
  }
  // The request command exists only when asked for, so that it can never be
  // reached by accident or change what the help screens show.
  if (namesCompleteRequest(args) && root.FindChild(std::string(kCompleteRequest)) == nullptr) {
    root.AddCommand(NewCompleteCmd());
  }
  // Comes after the commands are added, so that "help" and "completion" get the flag too.
  addHelpFlags(root);
  addVersionFlag(root);
}

bool flagIsOn(const Command& command, std::string_view name) {
  const Flag* flag = command.Flags().Lookup(name);
  // A missing flag counts as off, but an existing one must hold a bool, or std::get throws.
  return flag != nullptr && std::get<bool>(flag->value);
}

}  // namespace

Error Execute(Command& root, const std::vector<std::string>& args) {
  if (StartedFromFileExplorer()) {
    // Flushed before the pause, or the text might appear only when the window is about to close.
    root.Err() << kExplorerRefusal << std::flush;
    std::this_thread::sleep_for(kExplorerRefusalPause);
    return ErrStartedFromFileExplorer;
  }
  addFrameworkParts(root, args);

  Found found;
  if (Error err = FindChecked(root, args, found)) return err;
  Command& command = *found.command;
  if (command.RawArgs()) return command.Run(found.args);

  auto positional = command.Flags().Parse(found.args);
  if (!positional) return positional.error();

  // Help wins over the version, and neither looks at the positional words.
  if (flagIsOn(command, "help")) {
    command.Out() << HelpScreen(command) << std::flush;
    return {};
  }
  if (!command.Version().empty() && flagIsOn(command, "version")) {
    command.Out() << fmt::format("{} version {}\n", command.Name(), command.Version()) << std::flush;
    return {};
  }
  if (Error err = command.Args().Check(command, *positional)) return err;
  if (!command.HasAction()) {
    command.Out() << HelpScreen(command) << std::flush;
    return {};
  }
  return command.Run(*positional);
}

}  // namespace brenvo::cli
