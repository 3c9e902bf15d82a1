#pragma once
// Wine, the layer the Windows build's tests run on here: a few of its
// behaviours differ from Windows and are skipped by name.

namespace brenvo::testsupport {

/// True when this process is a Windows program running under Wine.
bool RunningUnderWine();

}  // namespace brenvo::testsupport
