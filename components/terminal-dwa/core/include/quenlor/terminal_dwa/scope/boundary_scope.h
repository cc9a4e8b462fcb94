// The coordinates of one boundary analysis: a composed lexer whose terminals
// are owned by immediate components, the raw tokenizer states an analysis may
// start from, the states it restarts from after a terminal, and which
// component it starts in.
//
// These are small validated values. Every constructor checks its input and
// returns a plain message on failure; relocation into a query view and
// narrowing by a support mask derive a new scope that shares the ownership
// and reset-state arrays of the old one. The crossing-prefix support narrows
// a domain to the states from which a crossing can begin; the two quotient
// routines at the end adapt tokenizer-state quotients to an initial domain
// for the scoped builds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/base/bitset.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::terminal_dwa::scope {

// One immediate component of a composed grammar, 0 .. component_count-1.
using ImmediateComponentId = std::uint32_t;

// Which immediate component owns each terminal of a composed lexer. Shared
// by reference counting between every scope of one analysis; immutable.
struct BoundaryOwnership {
  // Index = terminal id.
  std::shared_ptr<const std::vector<ImmediateComponentId>> terminal_owners;
  std::uint32_t component_count = 0;

  // Leaf i is the run of terminals from leaf_offsets[i] up to the next
  // offset (or terminal_count) and belongs to leaf_owners[i]. A layout
  // without terminals is accepted and owns nothing.
  static Expected<BoundaryOwnership, std::string> from_leaf_layout(std::span<const std::uint32_t> leaf_offsets,
                                                                   std::uint32_t terminal_count,
                                                                   std::span<const ImmediateComponentId> leaf_owners,
                                                                   std::uint32_t component_count);
  // Every leaf is its own component: owners 0, 1, ..., leaves-1.
  static Expected<BoundaryOwnership, std::string> flat(std::span<const std::uint32_t> leaf_offsets,
                                                       std::uint32_t terminal_count);

  // The owner of `terminal`; nothing past the table (such a terminal is
  // foreign to every component).
  std::optional<ImmediateComponentId> owner(std::uint32_t terminal) const;
};

// The nonempty set of raw tokenizer states an analysis starts from.
struct InitialStateDomain {
  // Per raw state its rank among the set states, or kUnmapped; every class
  // is a singleton whose representative is its state.
  artifact::ManyToOneIdMap state_map;
  // One flag per raw state; its length is the raw domain size.
  std::shared_ptr<const std::vector<bool>> mask;

  static Expected<InitialStateDomain, std::string> from_mask(std::size_t raw_size, std::vector<bool> mask);

  std::size_t raw_size() const { return mask->size(); }
  // Number of set states.
  std::size_t count() const { return state_map.num_classes(); }
  bool contains(std::uint32_t state) const { return state < mask->size() && (*mask)[state]; }
};

struct BoundaryAnalysisScope {
  // Terminals removed from the disallowed-follows relation by the scoped
  // builds; carried unchanged through relocation and narrowing.
  std::optional<base::BitSet> terminal_filter;
  InitialStateDomain initial_domain;
  // Sorted, distinct, nonempty, each below the raw domain size.
  std::shared_ptr<const std::vector<std::uint32_t>> reset_states;
  std::shared_ptr<const BoundaryOwnership> ownership;
  std::uint32_t start_component = 0;
  // Results are restricted to paths that leave the start component.
  bool crossing_only = false;

  static Expected<BoundaryAnalysisScope, std::string> create(InitialStateDomain initial_domain,
                                                             std::vector<std::uint32_t> reset_states,
                                                             std::shared_ptr<const BoundaryOwnership> ownership,
                                                             std::uint32_t start_component, bool crossing_only,
                                                             std::optional<base::BitSet> terminal_filter);

  // This scope in the coordinates of a query view: `query_map` sends each
  // raw state to its view state (query_size or more for none), and the
  // view's reset states must be the images of this scope's.
  Expected<BoundaryAnalysisScope, std::string> relocate_query_view(
      std::span<const std::uint32_t> query_map, std::size_t query_size,
      std::vector<std::uint32_t> query_reset_states) const;

  // The same scope over the initial states also set in `support` (one flag
  // per raw state; another length is an invariant failure); nothing when
  // none is left.
  std::optional<BoundaryAnalysisScope> intersect_initial_support(const std::vector<bool>& support) const;

  // Whether `terminal` is owned by another component than the start one
  // (terminals past the ownership table are foreign).
  bool is_foreign(std::uint32_t terminal) const;
};

// Limits of the crossing-prefix support: vocabulary bytes, and members of
// the recorded epsilon closures.
inline constexpr std::uint64_t kCrossingSeedMaxTokenBytes = 262144;
inline constexpr std::uint64_t kCrossingSeedMaxClosureEntries = 262144;

struct CrossingPrefixSeedSupport {
  std::vector<bool> support;  // one flag per raw state
  std::size_t observed = 0;   // states flagged
};

// A conservative per-state support of crossings out of `start_component`:
// a state is kept when it can itself cross (a foreign terminal matched or
// still possible) or some prefix of a token read from it (`flat_table`,
// states x 256) reaches a state that matches a terminal or can still
// produce a foreign one. Nothing for an empty vocabulary, virtual states,
// or past the limits; the caller then keeps its whole domain.
std::optional<CrossingPrefixSeedSupport> crossing_prefix_seed_support(const lexer::Tokenizer& tokenizer,
                                                                      const vocab::Vocab& vocab,
                                                                      std::span<const std::uint32_t> flat_table,
                                                                      std::span<const std::uint32_t> terminal_owners,
                                                                      std::uint32_t start_component);

// `quotient` restricted to the states of `domain`, classes renumbered by
// first appearance in ascending state order, each represented by its
// smallest domain state; states outside map to kUnmapped. Nothing when the
// sizes differ or a domain state has no class.
std::optional<artifact::ManyToOneIdMap> restrict_quotient_to_initial_domain(const artifact::ManyToOneIdMap& quotient,
                                                                            const InitialStateDomain& domain);

}  // namespace quenlor::terminal_dwa::scope
