// Environment switches and limits of the grammar component, each with its
// value rule (quenlor/invariant/env.h) and default. Settings::read() fills
// them where a lowering, a parse or another entry of the component starts;
// the code below it takes the value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quenlor/finite_automata/switches.h"
#include "quenlor/grammar/determinize_settings.h"
#include "quenlor/grammar/token_id_limit.h"

namespace quenlor::grammar::detail {

inline constexpr char kMaxRulesVariable[] = "QUENLOR_GRAMMAR_LOWER_MAX_RULES";
inline constexpr char kMaxNodesVariable[] = "QUENLOR_GRAMMAR_EXACT_SUBTRACTION_MAX_NODES";
inline constexpr char kMaxTextNestingVariable[] = "QUENLOR_GRAMMAR_TEXT_MAX_NESTING";

// QUENLOR_GRAMMAR_TEXT_MAX_NESTING's default and ceiling; see
// Settings::text_max_nesting.
inline constexpr std::uint64_t kDefaultTextNesting = 512;
inline constexpr std::uint64_t kMaxTextNestingCeiling = 4096;

// The grammar component's switches and limits.
struct Settings {
  // QUENLOR_PROFILE_COMPILE, presence.
  bool profile_compile = false;
  // QUENLOR_PROFILE_COMPILE or QUENLOR_PROFILE_COMPILE_SUMMARY, presence.
  bool profile_compile_present = false;
  // QUENLOR_PROFILE_AST_LOWER_DETAIL, presence.
  bool profile_ast_lower_detail = false;
  // QUENLOR_PROFILE_NAMED_FACTORING, presence.
  bool profile_named_factoring = false;

  // QUENLOR_GRAMMAR_LOWER_MAX_RULES, number: rules one lowering may emit (the
  // chain-shaped repeat trees and large counted repeats can ask for
  // millions); 20000000.
  std::uint64_t lower_max_rules = 20'000'000;
  // QUENLOR_GRAMMAR_EXACT_SUBTRACTION_MAX_NODES, number; 1000000.
  std::uint64_t exact_subtraction_max_nodes = 1'000'000;
  // QUENLOR_GRAMMAR_TEXT_MAX_NESTING, number: parenthesis and block levels a
  // grammar text may nest, read once per parse; 512 (the expression depth a
  // starred group per level reaches anyway). The front ends recurse once per
  // level on the caller's stack, up to about 1.5 KiB a level, so no value
  // goes past kMaxTextNestingCeiling, about 6 MiB of a thread's usual 8.
  std::uint64_t text_max_nesting = kDefaultTextNesting;
  // QUENLOR_VOCAB_MAX_TOKEN_ID (token_id_limit.h), number (valid UTF-8,
  // Unicode-trimmed); 16,777,215.
  std::uint64_t vocab_max_token_id = kDefaultVocabMaxTokenId;
  // QUENLOR_DETERMINIZE_MAX_STATES, the finite-automata component's bound,
  // which the grammar's own subset constructions apply too.
  std::uint64_t determinize_max_states = finite_automata::Settings{}.determinize_max_states;
  // profile_compile and determinize_max_states as the value expression-NFA
  // determinizations take.
  DeterminizeSettings determinize() const { return {profile_compile, determinize_max_states}; }

  // QUENLOR_REPEAT_TREE_SHAPE as set (valid UTF-8, compared exactly); the
  // lowering maps it to a repeat tree shape.
  std::optional<std::string> repeat_tree_shape;
  // QUENLOR_ORDERED_OBJECT_SHAPE (valid UTF-8, ASCII-trimmed, ASCII case
  // ignored); the lowering maps it to a separated-sequence shape.
  std::optional<std::string> ordered_object_shape;
  // QUENLOR_LEFT_REPEAT_RANGE_BACK_BUCKET and
  // QUENLOR_RIGHT_REPEAT_RANGE_FRONT_BUCKET, untrimmed numbers (any bytes);
  // 128, and 0 counts as 1 (a bucket of zero lengths would leave a range
  // nonterminal referring only to itself).
  std::uint64_t left_repeat_range_back_bucket = 128;
  std::uint64_t right_repeat_range_front_bucket = 128;
  // QUENLOR_AST_LOWER_EXPR_DFA_PARALLEL_MIN_CANDIDATES (4) and
  // QUENLOR_AST_LOWER_EXPR_DFA_PARALLEL_MIN_WORK (512), numbers (trimmed, one
  // optional "+"): when the ahead-of-time determinization of automaton rule
  // bodies fans out.
  std::uint64_t expr_dfa_parallel_min_candidates = 4;
  std::uint64_t expr_dfa_parallel_min_work = 512;
  // QUENLOR_LITERAL_CHOICE_FOLD_MIN, number: the plain literals a choice
  // needs before they lower to a few prefix-free terminals instead of one
  // terminal each (a choice of 100,000 literals otherwise gives the parser
  // and the terminal analyses 100,000 terminals); 4096, below which choices
  // keep a terminal per literal and their stored bytes; 0 never folds.
  std::uint64_t literal_choice_fold_min = 4096;

  // QUENLOR_ENABLE_RIGHT_LINEAR_COMPRESSION, falsy-off (valid UTF-8,
  // ASCII-trimmed); on when unset.
  bool right_linear_compression_enabled = true;
  // QUENLOR_DISABLE_RIGHT_LINEAR_COMPRESSION, truthy; off.
  bool right_linear_compression_disabled = false;
  // Whether QUENLOR_GLR_TABLE_CONSTRUCTION (any bytes, ASCII-trimmed, any
  // case) names a construction: "lalr", "legacy", "core-lac", "row-bisim" or
  // "legacy-row-bisim". The GLR component maps the same value to its table
  // construction; a grammar asking for one is not compressed.
  bool glr_table_construction_named = false;

  // The only place the component reads the environment.
  static Settings read();
};

}  // namespace quenlor::grammar::detail
