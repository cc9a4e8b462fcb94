// What every compile road that takes a structural tokenizer pair decides the
// same way: whether the pair saves enough states to be worth its map, the
// dense quotient of full states its map gives, and the partition-local
// synthesis plan the terminal-DWA family build reads beside it.
#pragma once

#include <cstdint>
#include <memory>

#include "compiler/tokenizer/synthetic_tokenizer_plan.h"
#include "quenlor/artifact/equiv_types.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/terminal_dwa/equivalence.h"
#include "quenlor/terminal_dwa/partitions.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::compiler {

// A pair of `full_states` full and `synthesized_states` synthesized states is
// kept when the synthesized side is smaller and at most 20,000 states; or
// saves at least 10,000 states while halving the count, at most 100,000
// synthesized states unless `allow_large` (QUENLOR_ALLOW_LARGE_SYNTHETIC);
// or is at most 250,000 states and an eighth of the full side.
bool structural_pair_accepted(std::uint64_t full_states, std::uint64_t synthesized_states, bool allow_large);

// The map's synthesized states renumbered densely by first appearance in
// full-state order, as classes over the full states. An entry at or past
// `synthesized_states` is a broken invariant ("certified synthesized state
// is in range").
artifact::ManyToOneIdMap certified_state_quotient(const terminal_dwa::CertifiedFullToSynthesizedStateMap& map,
                                                  std::uint64_t synthesized_states);

// The plan as the family build reads it: the synthesized expressions, the
// changed terminals as the protected ones, the vocabulary's longest token as
// the horizon limit, and the lexer partition layout (partition ids, residual
// classes, display names, `adaptive_lexer`).
std::shared_ptr<const terminal_dwa::PartitionLocalSynthesisPlan> partition_local_synthesis_plan(
    const SyntheticTokenizerPlan& plan, const grammar::GrammarDef& grammar, const vocab::Vocab& vocab,
    bool adaptive_lexer);

}  // namespace quenlor::compiler
