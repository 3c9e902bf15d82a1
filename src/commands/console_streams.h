#pragma once
// Standard output and error as the program writes them.

namespace brenvo::commands {

/// Makes standard output and error carry the program's bytes unchanged: on
/// Windows they are switched to binary mode (every line ends with "\n", as on
/// every platform, instead of "\r\n") and the console to UTF-8 output, so that
/// labels and the tables' non-ASCII characters show as written. Elsewhere it
/// does nothing.
void PrepareConsoleStreams();

}  // namespace brenvo::commands
