#pragma once
// Tests that bind the daemon's fixed port range run in a network of their own,
// so that a player's running daemon, or another test process, cannot hold
// the ports they expect to be free.

namespace brenvo::testsupport {

/// Moves this process (and the children it starts later) into a new network
/// namespace with its loopback interface up. Must run before any thread
/// starts. Needs root, or unprivileged user namespaces; without either the
/// process stays in the machine's network and this says so on standard error.
/// Returns whether the process now has a network of its own. Does nothing on
/// Windows.
bool EnterPrivateNetwork();

}  // namespace brenvo::testsupport
