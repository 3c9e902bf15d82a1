/*
 * Turns the control port saved by state::Load into a client that has already answered a request.
 * Port 0 means none is saved, so no probe is sent.
 */
#include "commands/connect.h"

#include "state/state.h"

namespace brenvo::commands {

Error noDaemon() {
  return Error(control::ErrNoDaemon.message() + " (start one with: brenvo-proxy run)", control::ErrNoDaemon);
}

Result<control::Client> connect() {
  auto saved = state::Load();
  if (!saved) return saved.error();
  if (saved->ControlPort == 0) return noDaemon();

  control::Client client = control::NewClient(saved->ControlPort);
  if (auto status = client.Status(); !status) return noDaemon();
  return client;
}

}  // namespace brenvo::commands
