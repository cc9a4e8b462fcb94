// The boundary switch readers over the process environment's value rules.
#include "compiler/boundary_env.h"

#include <string>

#include "quenlor/invariant/env.h"

namespace quenlor::compiler::boundary_env {
namespace {

// Bytes kept as set (an invalid byte never forms one of the off words),
// Unicode white space trimmed, ASCII letters lowered.
constexpr env::Form kDefaultOnForm{false, env::Trim::Unicode, true};

}  // namespace

bool enabled(const char* name) { return env::falsy_off(name, kDefaultOnForm, true); }

std::optional<std::uint64_t> bounded_usize(const char* name, std::uint64_t default_value, std::uint64_t min,
                                           std::uint64_t max) {
  const std::optional<std::string> text = env::value(name, env::kUnicode);
  if (!text) return default_value;
  const std::optional<std::uint64_t> number = env::parse_number(*text);
  if (!number || *number < min || *number > max) return std::nullopt;
  return number;
}

bool batched_token_support() { return enabled("QUENLOR_BOUNDARY_BATCHED_TOKEN_SUPPORT"); }

bool summarize_after_min() { return enabled("QUENLOR_BOUNDARY_SUMMARIZE_AFTER_MIN"); }

bool profile_boundary() { return env::present("QUENLOR_PROFILE_COMPOSE") || env::present("QUENLOR_PROFILE_COMPILE"); }

bool factored_query_view() { return enabled("QUENLOR_BOUNDARY_FACTORED_QUERY_VIEW"); }

bool root_support_bound() { return enabled("QUENLOR_BOUNDARY_ROOT_SUPPORT_BOUND"); }

bool validate_factored_query_view() { return env::present("QUENLOR_VALIDATE_BOUNDARY_FACTORED_QUERY_VIEW"); }

bool validate_query_view() { return env::present("QUENLOR_VALIDATE_BOUNDARY_QUERY_VIEW"); }

bool follow_row_quotient() { return enabled("QUENLOR_BOUNDARY_FOLLOW_ROW_QUOTIENT"); }

bool validate_batched_token_support() { return env::present("QUENLOR_VALIDATE_BOUNDARY_BATCHED_TOKEN_SUPPORT"); }

bool profile_compose() { return env::present("QUENLOR_PROFILE_COMPOSE"); }

}  // namespace quenlor::compiler::boundary_env
