// Environment switches of the template advance: its literal validation;
// see template_validation.h.
#include <cstdint>
#include <optional>
#include <string>

#include "quenlor/invariant/env.h"
#include "runtime/commit/template_validation.h"

namespace quenlor::runtime::template_advance {

bool template_literal_validation_enabled() {
  static const bool on = env::present("QUENLOR_DIAG_TEMPLATE_LITERAL");
  return on;
}

std::uint64_t template_literal_max_stack_values() {
  static const std::uint64_t value = [] {
    const std::uint64_t n =
        env::number("QUENLOR_DIAG_TEMPLATE_LITERAL_MAX_STACK_VALUES", kLiteralDefaultMaxStackValues, env::kUnicode);
    return n == 0 ? kLiteralDefaultMaxStackValues : n;
  }();
  return value;
}

std::optional<std::string> template_literal_trace_path() {
  return env::value("QUENLOR_DIAG_TEMPLATE_TRACE", env::kExact);
}

std::string template_literal_report_path() {
  return env::value("QUENLOR_DIAG_TEMPLATE_LITERAL_PATH", env::kExact).value_or("template-literal-difference.json");
}

}  // namespace quenlor::runtime::template_advance
