/*
 * Runs a newly built command tree inside the calling process, with both output streams going to
 * strings local to that run.
 */
#include "commands/test_run.h"

#include <sstream>

#include "cli/execute.h"
#include "commands/root.h"

namespace brenvo::commands {

Outcome RunTree(const std::vector<std::string>& args) {
  auto root = newRootCmd();
  std::ostringstream out;
  std::ostringstream err;
  root->SetOut(out).SetErr(err);
  Error e = cli::Execute(*root, args);
  return {e, out.str(), err.str()};
}

}  // namespace brenvo::commands
