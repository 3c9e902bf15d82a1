#include "commands/targets.h"

#include "base/quote.h"
#include "cli/command.h"
#include "commands/column_writer.h"
#include "proxy/hostname.h"

namespace brenvo::commands {

std::string labelOf(const control::Target& target) {
  // A hand-edited state file may still hold a name with control characters,
  // which the terminal must not obey.
  if (!target.Name.empty()) return EscapeControls(target.Name);
  return proxy::ShortHostname(target.Hostname);
}

Error printTargets(cli::Command& command, const std::vector<control::Target>& targets) {
  ColumnWriter table(command.Out());
  for (const auto& target : targets) table << target.LocalAddr << '\t' << labelOf(target) << '\n';
  return table.Flush();
}

}  // namespace brenvo::commands
