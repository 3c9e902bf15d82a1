#include "cli/explorer_check.h"

namespace brenvo::cli {

// Outside Windows a console program is never launched by a file manager in a
// way that leaves the user without a console to read it.
bool StartedFromFileExplorer() { return false; }

}  // namespace brenvo::cli
