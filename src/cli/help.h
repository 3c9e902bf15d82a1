#pragma once
// The help screen of a command: its description and its usage block.
#include <string>

namespace brenvo::cli {

class Command;
class FlagSet;

/// The long description (or the short one) without trailing white space and
/// followed by an empty line, then the usage block when the command has an
/// action or subcommands.
std::string HelpScreen(const Command& command);

/// "Usage:" with the use line, the subcommand line, aliases, examples, the
/// command list, the flag table and the closing hint, each where it applies,
/// and a final line break.
std::string UsageBlock(const Command& command);

/// One line per visible flag, sorted by long name, usages aligned three
/// spaces after the longest left part.
std::string FlagTable(const FlagSet& flags);

}  // namespace brenvo::cli
