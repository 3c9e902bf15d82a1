#pragma once
// The words of the process's command line, as UTF-8.
#include <string>
#include <vector>

namespace brenvo::commands {

/// The arguments after the program name, in UTF-8. On Windows they are read
/// from the wide command line (argv holds the ANSI code page there) and the
/// console is switched to UTF-8 output, so that labels and the tables'
/// non-ASCII characters survive both ways.
std::vector<std::string> ProgramArgs(int argc, char** argv);

}  // namespace brenvo::commands
