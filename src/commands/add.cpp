/*
 * Builds the add command and runs it: the hostname is checked locally, the request goes to the
 * daemon, and the answer becomes notices on the error stream and a row on the output.
 */
#include "commands/add.h"

#include <fmt/format.h>

#include "commands/connect.h"
#include "commands/targets.h"
#include "proxy/hostname.h"

namespace brenvo::commands {

std::unique_ptr<cli::Command> newAddCmd() {
  auto add = std::make_unique<cli::Command>("add <hostname>", "Register a challenge hostname and print its local address");
  // The action reads args[0] without a check of its own and relies on this rule.
  add->SetArgs(cli::ArgsRule::Exactly(1));
  // The action captures the two flag pointers, not their values, and reads them when it runs; they
  // must stay valid as long as the action can be called.
  const std::string* name = add->Flags().String("name", "", "Label to show instead of the hostname");
  const std::int64_t* port = add->Flags().Int("port", 0, "Pin the local port instead of taking the next free one");
  add->SetAction([name, port](cli::Command& command, const std::vector<std::string>& args) {
    return cmdAdd(command, args[0], *name, *port);
  });
  return add;
}

Error cmdAdd(cli::Command& command, const std::string& hostname, const std::string& name, std::int64_t port) {
  // A bad hostname is reported as such even when no daemon runs.
  if (auto checked = proxy::NormalizeHostname(hostname); !checked) return checked.error();

  auto client = connect();
  if (!client) return client.error();
  // The daemon normalizes again; it gets the text exactly as typed.
  auto added = client->Add(control::AddRequest{hostname, name, port});
  if (!added) return added.error();

  if (added->Reassigned) {
    command.Err() << fmt::format("local port {} was in use, using {} instead\n", added->Requested,
                                 added->Target.LocalPort);
  }
  if (added->Existing) command.Err() << "already registered\n";
  // Flushed before the row is printed, so that the notices come first when both streams end up on
  // one terminal.
  command.Err().flush();
  return printTargets(command, {added->Target});
}

}  // namespace brenvo::commands
