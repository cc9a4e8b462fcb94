// A compile that cannot finish for a reason outside the grammar's reach (a
// diagnostic file that cannot be written, say). Raised deep in the static
// compile, it reaches the static compile's entry (compiler/import/static_import.cc),
// which reports its message as a compilation error.
#pragma once

#include <string>
#include <utility>

#include "quenlor/invariant/invariant.h"

namespace quenlor {

class CompilationFailure final : public Abort {
 public:
  using Abort::Abort;
};

[[noreturn]] inline void fail_compilation(std::string message) { throw CompilationFailure(std::move(message)); }

}  // namespace quenlor
