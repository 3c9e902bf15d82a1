#include "commands/targets.h"

#include "cli/command.h"
#include "commands/column_writer.h"
#include "proxy/hostname.h"

namespace brenvo::commands {

std::string labelOf(const control::Target& target) {
  if (!target.Name.empty()) return target.Name;
  return proxy::ShortHostname(target.Hostname);
}

Error printTargets(cli::Command& command, const std::vector<control::Target>& targets) {
  ColumnWriter table(command.Out());
  for (const auto& target : targets) table << target.LocalAddr << '\t' << labelOf(target) << '\n';
  return table.Flush();
}

}  // namespace brenvo::commands
