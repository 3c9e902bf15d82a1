#pragma once
// The words of the process's command line, as UTF-8.
#include <string>
#include <vector>

namespace brenvo::commands {

/// The arguments after the program name, in UTF-8. On Windows they are read
/// from the wide command line (argv holds the ANSI code page there), so that
/// labels with non-ASCII characters arrive intact.
std::vector<std::string> ProgramArgs(int argc, char** argv);

}  // namespace brenvo::commands
