/*
 * Builds the completion command from a table with one row per shell. The help texts are formatted
 * while the tree is built, but a script is rendered by CompletionScript only when its subcommand
 * runs. The program name is read from the root at build time, so a later change of that name would
 * not reach the texts or scripts.
 */
#include "cli/completion_command.h"

#include <fmt/format.h>

#include "cli/command.h"
#include "cli/completion_scripts.h"

namespace brenvo::cli {
namespace {

struct ShellInfo {
  Shell shell;
  const char* name;
  const char* how_to_load;  // {0}: program
};

// These texts are fmt format strings: {0} is replaced, and a literal brace would have to be
// doubled.
constexpr ShellInfo kShells[] = {
    {Shell::kBash, "bash",
     "To load completions in the current shell session:\n\n"
     "  source <({0} completion bash)\n\n"
     "To load them in every new session, add that line to ~/.bashrc.\n"},
    {Shell::kZsh, "zsh",
     "To load completions in the current shell session (compinit must have run):\n\n"
     "  source <({0} completion zsh)\n\n"
     "To load them in every new session, add that line to ~/.zshrc after compinit,\n"
     "or save the script as _{0} in a directory of your $fpath.\n"},
    {Shell::kFish, "fish",
     "To load completions in the current shell session:\n\n"
     "  {0} completion fish | source\n\n"
     "To load them in every new session:\n\n"
     "  {0} completion fish > ~/.config/fish/completions/{0}.fish\n"},
    {Shell::kPowerShell, "powershell",
     "To load completions in the current shell session:\n\n"
     "  {0} completion powershell | Out-String | Invoke-Expression\n\n"
     "To load them in every new session, add that line to your PowerShell profile.\n"},
};

std::unique_ptr<Command> newShellCmd(const ShellInfo& info, const std::string& program) {
  auto cmd = std::make_unique<Command>(info.name, fmt::format("Generate the autocompletion script for {}", info.name));
  cmd->SetLong(fmt::format("Generate the autocompletion script for {} for the {} shell.\n\n{}", program, info.name,
                           fmt::format(fmt::runtime(info.how_to_load), program)));
  cmd->SetArgs(ArgsRule::None());
  // Points to the value that parsing sets later, so it is read inside the action; reading it here
  // would give the default.
  const bool* no_descriptions = cmd->Flags().Bool("no-descriptions", "disable completion descriptions");
  const Shell shell = info.shell;
  // The action outlives this call, so it keeps copies of the shell and the program name, not
  // references to the parameters.
  cmd->SetAction([shell, program, no_descriptions](Command& self, const std::vector<std::string>&) -> Error {
    self.Out() << CompletionScript(shell, program, !*no_descriptions);
    self.Out().flush();
    // Tested after the flush, because a failure of buffered output may show only then.
    if (!self.Out()) return Error("write completion script: output stream failed");
    return {};
  });
  return cmd;
}

}  // namespace

std::unique_ptr<Command> NewCompletionCmd(const Command& root) {
  const std::string program = root.Name();
  auto completion =
      std::make_unique<Command>("completion", "Generate the autocompletion script for the specified shell");
  completion->SetLong(fmt::format(
      "Generate the autocompletion script for {} for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.\n",
      program));
  // A word that names no shell, as in "completion tcsh", stays positional and breaks this rule;
  // "completion" alone has no action and shows its help.
  completion->SetArgs(ArgsRule::None());
  for (const ShellInfo& info : kShells) completion->AddCommand(newShellCmd(info, program));
  return completion;
}

}  // namespace brenvo::cli
