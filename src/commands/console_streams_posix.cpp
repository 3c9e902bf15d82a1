#include "commands/console_streams.h"

namespace brenvo::commands {

// POSIX streams carry bytes unchanged and the terminal decides the encoding.
void PrepareConsoleStreams() {}

}  // namespace brenvo::commands
