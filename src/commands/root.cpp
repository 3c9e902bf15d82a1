/*
 * Builds the command tree by giving the root its texts and version and then ownership of each
 * subcommand, whose action runs when the command line selects it.
 */
#include "commands/root.h"

#include <fmt/format.h>

#include "commands/add.h"
#include "commands/list.h"
#include "commands/remove.h"
#include "commands/run.h"
#include "proxy/hostname.h"

namespace brenvo::commands {

std::unique_ptr<cli::Command> newRootCmd() {
  auto root = std::make_unique<cli::Command>("brenvo-proxy", "Local TCP tunnels for Brenvo CTF challenge instances");
  root->SetLong(
      "brenvo-proxy gives a plain TCP address on localhost for every challenge hostname you register, and speaks "
      "TLS and SNI to the gateway on your tooling's behalf.");
  root->SetVersion(std::string(kVersion));
  // The braces take proxy::TCPSuffix, so the sample hostname follows the suffix used elsewhere;
  // another literal brace in this text would have to be doubled for fmt.
  root->SetExample(fmt::format(
      "\n"
      "  brenvo-proxy run &\n"
      "  brenvo-proxy add abcdefghijklmnopqrstuvwx.{} --name alpha\n"
      "  nc 127.0.0.1 13370\n",
      proxy::TCPSuffix));
  root->AddCommand(newRunCmd());
  root->AddCommand(newAddCmd());
  root->AddCommand(newListCmd());
  root->AddCommand(newRemoveCmd());
  return root;
}

}  // namespace brenvo::commands
