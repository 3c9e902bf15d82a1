/*
 * Flushes both streams before changing their mode, so text already buffered is still written under
 * the old mode.
 */
#include "commands/console_streams.h"

// clang-format off
#include <windows.h>
#include <fcntl.h>
#include <io.h>
// clang-format on

#include <cstdio>

namespace brenvo::commands {

void PrepareConsoleStreams() {
  std::fflush(stdout);
  std::fflush(stderr);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
}

}  // namespace brenvo::commands
