// Roots and the walk of a recursive fill, generic over the table (the
// routing table, the provider's): a table that converts a root by its
// stacks (`root_state_for_parser`) gets them, any other its `root_state`.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quenlor/invariant/expected.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/dynamic_mask/full_walk/full_walk.h"
#include "runtime/dynamic_mask/recursive/recursive_fill.h"
#include "runtime/dynamic_mask/recursive/recursive_transitions.h"
#include "runtime/switches.h"

namespace quenlor::runtime::dynamic_mask {

// One root per (parser-map entry, accumulator part, alternative record), in
// map and partition order; the first lexer-root error ends it.
template <typename Table>
Expected<RecursiveRoots, std::string> prepare_recursive_mask_roots(const RecursiveMaskRequest& request, Table& table) {
  constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
  RecursiveRoots roots;
  for (const auto& [state, graph] : request.parser_states) {
    auto parts = graph.partition_by_accumulator_at_most(kUnbounded, kUnbounded);
    if (!parts) fail_internal_invariant("unbounded accumulator partition cannot exhaust its budget");
    for (auto& [part, accumulator] : *parts) {
      const glr::ParserGss stacks =
          part.template apply<glr::DisallowAlternatives>([](const glr::UnitAcc&) { return glr::DisallowAlternatives(); });
      Expected<std::uint32_t, std::string> lexer = [&] {
        if constexpr (requires { table.root_state_for_parser(state, stacks); }) {
          return table.root_state_for_parser(state, stacks);
        } else {
          return table.root_state(state);
        }
      }();
      if (!lexer) return Unexpected(std::move(lexer).error());
      for (const glr::TerminalsDisallowed& record : accumulator.records()) {
        DynamicBranch<glr::ParserGss> root;
        root.stacks = stacks;
        root.lexer_state = *lexer;
        // Recursive tables step scoped states themselves: the raw state
        // of a guard is its committed state.
        root.initial_guards = InitialPruneGuard::of_record(record, [](std::uint32_t s) { return s; });
        roots.push_back(std::move(root));
      }
    }
  }
  return roots;
}

// Clears the trie's empty-string token, which no walk decides.
void clear_recursive_root_token(const artifact::DynamicMaskVocab& vocab, std::span<std::uint32_t> mask);

// The walk over `table` from `roots` into `mask` (the body's words), with
// the end passes; no roots: only the end passes over a zero mask. A
// failing walk leaves `mask` as it was.
template <typename Table>
Expected<bool, std::string> fill_recursive_mask_using_roots(const RecursiveMaskRequest& request,
                                                            std::span<std::uint32_t> mask, Table& table,
                                                            const artifact::DynamicMaskVocab& vocab,
                                                            std::span<const DynamicBranch<glr::ParserGss>> roots) {
  if (roots.empty()) {
    std::fill(mask.begin(), mask.end(), 0u);
    finish_recursive_mask(request, mask);
    return true;
  }
  const RecursiveWalkConstraint walk(request.constraint, request.generation);
  Expected<bool, std::string> walked =
      full_walk_fill_mask(walk, vocab, roots, mask, table, request.switches.defer_finalizer, request.switches.walk);
  if (!walked || !*walked) return walked;
  clear_recursive_root_token(vocab, mask);
  finish_recursive_mask(request, mask);
  return true;
}

// The routing table's instances (the full walk's kernels among them) are
// compiled once, in recursive_fill.cc, beside the provider's instances that
// share most of their code.
extern template Expected<RecursiveRoots, std::string> prepare_recursive_mask_roots(const RecursiveMaskRequest&,
                                                                                   RecursiveFullWalkTransitions&);
extern template Expected<bool, std::string> fill_recursive_mask_using_roots(
    const RecursiveMaskRequest&, std::span<std::uint32_t>, RecursiveFullWalkTransitions&,
    const artifact::DynamicMaskVocab&, std::span<const DynamicBranch<glr::ParserGss>>);

}  // namespace quenlor::runtime::dynamic_mask
