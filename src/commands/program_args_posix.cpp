#include "commands/program_args.h"

namespace brenvo::commands {

std::vector<std::string> ProgramArgs(int argc, char** argv) {
  // With argc 0, argv + 1 would lie past argv + argc, an invalid range.
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace brenvo::commands
