// The grammar component's environment switches and limits; see switches.h.
#include "grammar/switches.h"

#include <algorithm>

#include "quenlor/grammar/token_id_limit.h"
#include "quenlor/invariant/env.h"

namespace quenlor::grammar::detail {
namespace {

constexpr std::uint64_t kDefaultBucket = 128;

std::uint64_t bucket(const char* variable) {
  return std::max<std::uint64_t>(env::number(variable, kDefaultBucket, env::kRaw), 1);
}

}  // namespace

bool profile_compile() { return env::present("QUENLOR_PROFILE_COMPILE"); }

bool profile_compile_present() { return profile_compile() || env::present("QUENLOR_PROFILE_COMPILE_SUMMARY"); }

bool profile_ast_lower_detail() { return env::present("QUENLOR_PROFILE_AST_LOWER_DETAIL"); }

bool profile_named_factoring() { return env::present("QUENLOR_PROFILE_NAMED_FACTORING"); }

std::uint64_t grammar_lower_max_rules() { return env::number(kMaxRulesVariable, 20'000'000); }

std::uint64_t exact_subtraction_max_nodes() { return env::number(kMaxNodesVariable, 1'000'000); }

std::uint64_t grammar_text_max_nesting() {
  return std::min(env::number(kMaxTextNestingVariable, kDefaultTextNesting), kMaxTextNestingCeiling);
}

std::optional<std::string> repeat_tree_shape_setting() { return env::value("QUENLOR_REPEAT_TREE_SHAPE", env::kExact); }

std::optional<std::string> ordered_object_shape_setting() {
  return env::value("QUENLOR_ORDERED_OBJECT_SHAPE", env::kUtf8);
}

std::uint64_t left_repeat_range_back_bucket() { return bucket("QUENLOR_LEFT_REPEAT_RANGE_BACK_BUCKET"); }

std::uint64_t right_repeat_range_front_bucket() { return bucket("QUENLOR_RIGHT_REPEAT_RANGE_FRONT_BUCKET"); }

std::uint64_t expr_dfa_parallel_min_candidates() {
  return env::number("QUENLOR_AST_LOWER_EXPR_DFA_PARALLEL_MIN_CANDIDATES", 4);
}

std::uint64_t expr_dfa_parallel_min_work() { return env::number("QUENLOR_AST_LOWER_EXPR_DFA_PARALLEL_MIN_WORK", 512); }

bool right_linear_compression_enabled() {
  return env::falsy_off("QUENLOR_ENABLE_RIGHT_LINEAR_COMPRESSION", env::kUtf8, true);
}

bool right_linear_compression_disabled() {
  return env::truthy("QUENLOR_DISABLE_RIGHT_LINEAR_COMPRESSION", env::kBytes);
}

bool glr_table_construction_named() {
  return env::one_of("QUENLOR_GLR_TABLE_CONSTRUCTION", env::kBytes,
                     {"lalr", "legacy", "core-lac", "row-bisim", "legacy-row-bisim"});
}

}  // namespace quenlor::grammar::detail

namespace quenlor::grammar {

std::uint64_t vocab_max_token_id() {
  return env::number(kVocabMaxTokenIdVariable, kDefaultVocabMaxTokenId, env::kUnicode);
}

}  // namespace quenlor::grammar
