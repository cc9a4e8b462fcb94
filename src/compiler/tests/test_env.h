// Scoped environment changes for the compiler tests: each guard sets or
// unsets one variable and restores its previous state when it goes out of
// scope, so table-driven cases do not leak switches into each other.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "quenlor/invariant/testing/scoped_env.h"

namespace quenlor::compiler::testing {

using ::quenlor::test_support::ScopedEnv;
using ::quenlor::test_support::ScopedEnvs;

}  // namespace quenlor::compiler::testing
