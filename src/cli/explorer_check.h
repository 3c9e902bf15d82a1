#pragma once
// Whether the program was started by double-clicking it in the file explorer.

namespace brenvo::cli {

/// True on Windows when the parent process's executable is exactly
/// "explorer.exe"; false when the parent cannot be found, and always false on
/// other systems.
bool StartedFromFileExplorer();

}  // namespace brenvo::cli
