/*
 * Fetches the targets over the connection from connect() and hands them to printTargets, returning
 * the first error met. An empty list counts as success, and its notice leaves standard output
 * empty for a script reading it.
 */
#include "commands/list.h"

#include "commands/connect.h"
#include "commands/targets.h"

namespace brenvo::commands {

std::unique_ptr<cli::Command> newListCmd() {
  auto list = std::make_unique<cli::Command>("list", "Show every registered target and its local address");
  list->SetArgs(cli::ArgsRule::None());
  list->SetAction([](cli::Command& command, const std::vector<std::string>&) { return cmdList(command); });
  return list;
}

Error cmdList(cli::Command& command) {
  auto client = connect();
  if (!client) return client.error();
  auto targets = client->List();
  if (!targets) return targets.error();
  if (targets->empty()) {
    command.Err() << "no targets registered\n" << std::flush;
    return {};
  }
  return printTargets(command, *targets);
}

}  // namespace brenvo::commands
