/*
 * Removes one target through the running daemon and offers that daemon's targets as completions.
 * Both paths start with connect(), but cmdRemove passes errors on while CompleteSelectors turns
 * each one into an empty list.
 */
#include "commands/remove.h"

#include <fmt/format.h>

#include "commands/connect.h"
#include "commands/targets.h"
#include "proxy/hostname.h"

namespace brenvo::commands {

std::unique_ptr<cli::Command> newRemoveCmd() {
  auto remove = std::make_unique<cli::Command>("remove <name|hostname|local-port>", "Drop a target and close its listener");
  remove->AddAlias("rm");
  // The action reads args[0] unchecked and relies on this rule.
  remove->SetArgs(cli::ArgsRule::Exactly(1));
  remove->SetAction([](cli::Command& command, const std::vector<std::string>& args) {
    return cmdRemove(command, args[0]);
  });
  remove->SetCompleteArgs(CompleteSelectors);
  return remove;
}

Error cmdRemove(cli::Command& command, const std::string& selector) {
  auto client = connect();
  if (!client) return client.error();
  auto removed = client->Remove(selector);
  if (!removed) return removed.error();
  command.Out() << fmt::format("removed {} ({})\n", proxy::TargetLabel(removed->Hostname, removed->Name),
                               removed->LocalAddr)
                << std::flush;
  return {};
}

std::vector<cli::Candidate> CompleteSelectors(cli::Command&, const std::vector<std::string>&, std::string_view) {
  auto client = connect();
  if (!client) return {};
  auto targets = client->List();
  if (!targets) return {};
  std::vector<cli::Candidate> out;
  for (const auto& target : *targets) {
    // A target named "alpha" on port 13370 gives two candidates, "alpha" described by its hostname
    // and "13370" by its label; an unnamed one gives only the port, since an empty candidate could
    // select nothing.
    if (!target.Name.empty()) out.push_back({target.Name, target.Hostname});
    out.push_back({std::to_string(target.LocalPort), proxy::TargetLabel(target.Hostname, target.Name)});
  }
  return out;
}

}  // namespace brenvo::commands
