#pragma once
// Test helper: runs the command tree in-process with captured streams.
#include <string>
#include <vector>

#include "base/error.h"

namespace brenvo::commands {

/// What one in-process run of the tree gave.
struct Outcome {
  Error err;
  std::string out;
  std::string err_text;
};

/// Builds the root command, runs it over `args` and captures both streams.
Outcome RunTree(const std::vector<std::string>& args);

}  // namespace brenvo::commands
