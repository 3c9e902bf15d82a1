/*
 * Puts a tab between address and label for ColumnWriter to align; the result of the final Flush is
 * what reports a failed write.
 */
#include "commands/targets.h"

#include "cli/command.h"
#include "commands/column_writer.h"
#include "proxy/hostname.h"

namespace brenvo::commands {

Error printTargets(cli::Command& command, const std::vector<control::Target>& targets) {
  ColumnWriter table(command.Out());
  for (const auto& target : targets)
    table << target.LocalAddr << '\t' << proxy::TargetLabel(target.Hostname, target.Name) << '\n';
  return table.Flush();
}

}  // namespace brenvo::commands
