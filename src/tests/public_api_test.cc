#include "quenlor/grammar.h"

#include <gtest/gtest.h>

namespace quenlor {
namespace {

TEST(BuildOptions, DefaultsAndBackendSetter) {
  BuildOptions options;
  options.end_tokens = {7, 3};
  options.optimization = Optimization::Balanced;
  EXPECT_EQ(options.boundary_trigger, kBoundaryTriggerNotGiven);

  auto kept = BuildOptions::with_parser_backend(options, ParserBackend::TemplateDfa);
  EXPECT_EQ(kept, options);

  try {
    (void)BuildOptions::with_parser_backend(options, ParserBackend::LrTable);
    FAIL() << "LR backend was accepted";
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(),
                 "LR-BACKED CONSTRAINT REQUEST IS FORBIDDEN: only native template Constraints may "
                 "be materialized");
  }
}

}  // namespace
}  // namespace quenlor
