// brenvo-proxy: local TCP tunnels for Brenvo CTF challenge instances.
#include <iostream>

#include "cli/execute.h"
#include "commands/console_streams.h"
#include "commands/program_args.h"
#include "commands/root.h"

int main(int argc, char** argv) {
  brenvo::commands::PrepareConsoleStreams();
  auto root = brenvo::commands::newRootCmd();
  const brenvo::Error err = brenvo::cli::Execute(*root, brenvo::commands::ProgramArgs(argc, argv));
  std::cout.flush();
  if (!err) return 0;
  // The refusal to run from the file explorer has been written already.
  if (!brenvo::Is(err, brenvo::cli::ErrStartedFromFileExplorer)) {
    std::cerr << "brenvo-proxy: " << err.message() << "\n" << std::flush;
  }
  return 1;
}
