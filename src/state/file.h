#pragma once
// The last step of a save, apart so that its failures can be tested on real
// descriptors.
#include <string_view>

#include "base/error.h"
#include "state/platform.h"

namespace brenvo::state {

/// Writes all of `bytes` to the temporary file, flushes them to stable storage
/// and closes it; the file is closed on every path. Fails with
/// "write <path>: <cause>", "sync <path>: <cause>" or the close error unchanged.
Error writeAndClose(const platform::File& file, std::string_view bytes);

}  // namespace brenvo::state
