// First-transition factoring: a token's first byte takes every analysed
// state s to delta(s, c) for the class c of that byte, so tokens whose first
// bytes share a class need only be compared on their remainders, and only
// from the distinct targets delta(s, c). The plan groups such tokens into
// preliminary classes; the driver then analyses one representative each and
// expands its classes through the plan. No plan whenever it would not pay.
//
// The literal row quotient merges DFA states that no continuation over the
// literal classes (the classes of bytes after the first) tells apart, so
// targets that only differ in such states merge too. It is exact: hash
// collisions can only split blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quenlor/terminal_dwa/vocab_equivalence/analysis_dfa.h"
#include "quenlor/terminal_dwa/vocab_equivalence/signature.h"

namespace quenlor::terminal_dwa::vocab_equiv {

struct FirstTransitionFactorPlan {
  std::vector<std::vector<std::uint32_t>> preliminary_classes;  // ascending, by first token
  std::vector<std::uint32_t> representatives;                   // first token of each class
  std::vector<std::uint64_t> representative_class;              // per token; ~0 for non-representatives
  std::uint64_t semantic_buckets = 0;
  std::uint64_t factored_buckets = 0;
  std::uint64_t min_bucket_tokens = 0;
  std::uint64_t source_state_buckets_before = 0;
  std::uint64_t source_state_buckets_after = 0;
  std::uint64_t full_state_token_pairs = 0;
  std::uint64_t preliminary_state_token_pairs = 0;
  std::uint64_t preliminary_class_count = 0;
  // The bounded row quotient's blocks and the targets walked through it
  // (0 when it did not run).
  std::uint64_t bounded_work = 0;  // rounds x states x (literal classes + 16), its cost measure
  std::uint64_t bounded_blocks = 0;
  std::uint64_t bounded_walked_targets = 0;
  double bounded_quotient_ms = 0;
  double setup_ms = 0;
  double signature_cpu_ms = 0;
  double grouping_cpu_ms = 0;
  TrieWalkChunkStats stats;
  bool parallel_buckets = false;
};

// `mode` 1 is automatic (the work gate applies), any other non-zero value
// forced. A missing lexical order is an invariant stop.
std::optional<FirstTransitionFactorPlan> try_first_transition_factor_plan(
    const Dfa& dfa, std::span<const std::string> tokens, std::span<const std::uint64_t> states,
    const std::vector<std::uint32_t>* lexical, const std::shared_ptr<ScratchPool>& pool, bool profile,
    std::uint8_t mode, const VocabEquivalenceSettings& settings);

// 0.1 for 1,024 to 8,192 tokens whose states fit one batch, else 0.05; the
// settings' ratio replaces both.
double first_transition_factor_max_work_ratio(std::uint64_t tokens, std::uint64_t states, std::uint64_t groups,
                                              const VocabEquivalenceSettings& settings);
bool first_transition_factor_moderate_extension_enabled(std::uint64_t tokens, std::uint64_t states,
                                                        std::uint64_t groups);

struct LiteralRowQuotient {
  std::vector<std::uint32_t> state_to_block;
  std::vector<std::uint64_t> representatives;  // smallest state of each block
};

// Nothing for an empty DFA, one of 2^32 states or more, or a flag list
// whose length is not the class count.
std::optional<LiteralRowQuotient> exact_literal_state_row_quotient(const Dfa& dfa, const std::vector<bool>& literal,
                                                                   bool profile,
                                                                   const VocabEquivalenceSettings& settings);

}  // namespace quenlor::terminal_dwa::vocab_equiv
