#pragma once
// Finding the running daemon of this program.
#include "base/result.h"
#include "control/client.h"

namespace brenvo::commands {

/// A client for the daemon whose control port the state file holds, after it
/// has answered the status probe as this program. Fails with state::Load's
/// error unchanged, or with noDaemon() when no port is saved or nothing of
/// this program answers there (the probe's own error is dropped).
Result<control::Client> connect();

/// "no brenvo-proxy daemon is running (start one with: brenvo-proxy run)",
/// still matching control::ErrNoDaemon.
Error noDaemon();

}  // namespace brenvo::commands
