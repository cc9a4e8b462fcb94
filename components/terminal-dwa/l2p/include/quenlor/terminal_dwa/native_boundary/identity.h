// The check of a direct (native) terminal-DWA build against the ordinary
// build of the same input. The id maps must be equal exactly. The DWAs are
// compared structurally first; since two exact greedy minimisers may group
// states differently, a structural difference stops the build only when
// the two DWAs also weigh some label word differently, and is otherwise
// reported on a "[quenlor/validate]" line.
#pragma once

#include "quenlor/dwa_merge/types.h"

namespace quenlor::terminal_dwa::native_boundary {

// Returns when the two agree; otherwise an internal invariant failure.
void validate(const dwa_merge::LocalIdMapTerminalDwa& direct, const dwa_merge::LocalIdMapTerminalDwa& ordinary);

}  // namespace quenlor::terminal_dwa::native_boundary
