/*
 * Both callbacks look topics up from the root of the tree they run in; the root given to
 * NewHelpCmd supplies only the program name for the long text. The action hands its words to
 * FindChecked, while completion walks the children one word at a time and offers the available
 * ones at the end of that path.
 */
#include "cli/help_command.h"

#include "base/quote.h"
#include "cli/command.h"
#include "cli/dispatch.h"
#include "cli/help.h"

namespace brenvo::cli {
namespace {

Error runHelp(Command& help, const std::vector<std::string>& args) {
  Command& root = help.Root();
  Found found;
  if (Error err = FindChecked(root, args, found); err) {
    // The lookup's own error is dropped and an empty Error returned, so an unknown topic counts as
    // success and shows only on the error stream.
    help.Err() << "Unknown help topic " << QuoteWords(args) << "\n";
    help.Err() << UsageBlock(root);
    return {};
  }
  help.Out() << HelpScreen(*found.command);
  return {};
}

/// Completes the words after "help" with the subcommands they lead to.
std::vector<Candidate> completeTopics(Command& help, const std::vector<std::string>& args, std::string_view) {
  const Command* command = &help.Root();
  for (const auto& word : args) {
    command = command->FindChild(word);
    // Stops before a null command is used for the next word or for the listing below.
    if (command == nullptr) return {};
  }
  std::vector<Candidate> out;
  for (const Command* child : command->SortedCommands()) {
    if (child->IsAvailable()) out.push_back({child->Name(), child->Short()});
  }
  return out;
}

}  // namespace

std::unique_ptr<Command> NewHelpCmd(const Command& root) {
  auto help = std::make_unique<Command>("help [command]", "Help about any command");
  help->SetLong("Help provides help for any command in the application.\nSimply type " + root.Name() +
                " help [path to command] for full details.");
  help->SetAction(runHelp);
  help->SetCompleteArgs(completeTopics);
  return help;
}

}  // namespace brenvo::cli
