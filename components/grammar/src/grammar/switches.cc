// The grammar component's environment switches and limits; see switches.h.
#include "grammar/switches.h"

#include <algorithm>

#include "quenlor/finite_automata/switches.h"
#include "quenlor/grammar/token_id_limit.h"
#include "quenlor/invariant/env.h"

namespace quenlor::grammar::detail {
namespace {

constexpr std::uint64_t kDefaultBucket = 128;

std::uint64_t bucket(const char* variable) {
  return std::max<std::uint64_t>(env::number(variable, kDefaultBucket, env::kRaw), 1);
}

// The one field the free reader below needs, read without the whole table.
std::uint64_t read_vocab_max_token_id() {
  return env::number(kVocabMaxTokenIdVariable, kDefaultVocabMaxTokenId, env::kUnicode);
}

}  // namespace

Settings Settings::read() {
  Settings s;
  s.profile_compile = env::present("QUENLOR_PROFILE_COMPILE");
  s.profile_compile_present = s.profile_compile || env::present("QUENLOR_PROFILE_COMPILE_SUMMARY");
  s.profile_ast_lower_detail = env::present("QUENLOR_PROFILE_AST_LOWER_DETAIL");
  s.profile_named_factoring = env::present("QUENLOR_PROFILE_NAMED_FACTORING");
  s.lower_max_rules = env::number(kMaxRulesVariable, 20'000'000);
  s.exact_subtraction_max_nodes = env::number(kMaxNodesVariable, 1'000'000);
  s.text_max_nesting = std::min(env::number(kMaxTextNestingVariable, kDefaultTextNesting), kMaxTextNestingCeiling);
  s.vocab_max_token_id = read_vocab_max_token_id();
  s.determinize_max_states = finite_automata::Settings::read().determinize_max_states;
  s.repeat_tree_shape = env::value("QUENLOR_REPEAT_TREE_SHAPE", env::kExact);
  s.ordered_object_shape = env::value("QUENLOR_ORDERED_OBJECT_SHAPE", env::kUtf8);
  s.left_repeat_range_back_bucket = bucket("QUENLOR_LEFT_REPEAT_RANGE_BACK_BUCKET");
  s.right_repeat_range_front_bucket = bucket("QUENLOR_RIGHT_REPEAT_RANGE_FRONT_BUCKET");
  s.expr_dfa_parallel_min_candidates = env::number("QUENLOR_AST_LOWER_EXPR_DFA_PARALLEL_MIN_CANDIDATES", 4);
  s.expr_dfa_parallel_min_work = env::number("QUENLOR_AST_LOWER_EXPR_DFA_PARALLEL_MIN_WORK", 512);
  s.literal_choice_fold_min = env::number("QUENLOR_LITERAL_CHOICE_FOLD_MIN", 4096);
  s.right_linear_compression_enabled = env::falsy_off("QUENLOR_ENABLE_RIGHT_LINEAR_COMPRESSION", env::kUtf8, true);
  s.right_linear_compression_disabled = env::truthy("QUENLOR_DISABLE_RIGHT_LINEAR_COMPRESSION", env::kBytes);
  s.glr_table_construction_named = env::one_of("QUENLOR_GLR_TABLE_CONSTRUCTION", env::kBytes,
                                               {"lalr", "legacy", "core-lac", "row-bisim", "legacy-row-bisim"});
  return s;
}

}  // namespace quenlor::grammar::detail

namespace quenlor::grammar {

std::uint64_t vocab_max_token_id() { return detail::read_vocab_max_token_id(); }

// The fields of detail::Settings it copies, read by the same rules.
DeterminizeSettings DeterminizeSettings::read() {
  return {env::present("QUENLOR_PROFILE_COMPILE"), finite_automata::Settings::read().determinize_max_states};
}

}  // namespace quenlor::grammar
