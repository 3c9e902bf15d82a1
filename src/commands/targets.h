#pragma once
// How targets are shown to the user.
#include <string>
#include <vector>

#include "base/error.h"
#include "control/protocol.h"

namespace brenvo::cli {
class Command;
}

namespace brenvo::commands {

/// One aligned line per target, in the order given: local address, then the
/// label two columns beyond the longest address. The write error, if any.
Error printTargets(cli::Command& command, const std::vector<control::Target>& targets);

}  // namespace brenvo::commands
