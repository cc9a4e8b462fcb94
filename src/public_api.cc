// Build options and the checks on what a caller may request.
#include "quenlor/grammar.h"

namespace quenlor {

BuildOptions BuildOptions::with_parser_backend(BuildOptions options, ParserBackend backend) {
  if (backend == ParserBackend::LrTable) {
    throw UsageError(
        "LR-BACKED CONSTRAINT REQUEST IS FORBIDDEN: only native template Constraints may be "
        "materialized");
  }
  options.parser_backend = backend;
  return options;
}

}  // namespace quenlor
