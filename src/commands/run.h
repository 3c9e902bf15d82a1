#pragma once
// The run command: the daemon in the foreground until interrupted.
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "cli/command.h"

namespace brenvo::commands {

/// "run" with its "control-port" flag.
std::unique_ptr<cli::Command> newRunCmd();

/// Refuses when a daemon of this program already answers; otherwise starts
/// the daemon on `controlPort` (0: the system chooses), prints the table of
/// served targets, serves until the first interrupt or terminate signal and
/// closes the daemon. Fails with "a daemon is already running on
/// 127.0.0.1:<port>", Daemon::Start's or Daemon::Close's error unchanged, or
/// the output stream's write error.
Error cmdRun(cli::Command& command, std::int64_t controlPort);

}  // namespace brenvo::commands
