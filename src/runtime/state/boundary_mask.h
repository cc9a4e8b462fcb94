// The boundary roads of a composed constraint's mask: tokens whose text
// starts inside one component and reaches past its boundary, which no
// component's own parser DWA sees. `ConstraintState::or_segmented_boundary_
// shards_mask_impl` (boundary_shards.cc) picks per shard the boundary parser
// (boundary_parser_mask.cc), the boundary terminal trie (boundary_trie_mask.cc)
// or the dynamic engine; every road only sets bits of the caller's mask.
//
// A boundary structure has its own token space: boundary token t stands for
// the model tokens `internal_token_to_originals[t]`. `admit_boundary_token`
// lets through those the stack's seed (the constraint's internal tokens the
// stack may still take, static_tables.h `seed_acc`) allows.
//
// The pieces below are the roads' parts, exposed for their tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "quenlor/glr/gss/leveled_gss.h"
#include "quenlor/base/bitset.h"
#include "quenlor/parser_dwa/finite_programs/model.h"
#include "quenlor/weight/weight.h"
#include "quenlor/weighted_automata/dwa.h"
#include "runtime/constraint/composition/boundary_records.h"
#include "runtime/constraint/constraint.h"
#include "runtime/static_mask/dense_mask_acc.h"
#include "runtime/static_mask/mask_queue.h"

namespace quenlor::runtime::boundary_mask {

using parser_dwa::finite_programs::SmallBoundaryDwa;
using static_mask::DenseMaskAcc;
using static_mask::MaskGss;
using GroupGss = glr::LeveledGSS<glr::UnitAcc>;

inline constexpr std::uint32_t kNone = 0xFFFFFFFF;
// Walks give up on a graph of more stacks than this.
inline constexpr std::size_t kMaxStacksPerEntry = 128;
// The symbolic trie walk gives up past this many products in all.
inline constexpr std::size_t kMaxTrieProducts = 4096;

// Sets the bit of every model token of boundary token `token` whose
// internal token the seed allows under some TSID; ids past the mask are
// dropped. False, writing nothing, when `token` lies outside the table.
bool admit_boundary_token(const Constraint& constraint, std::uint32_t token,
                          const std::vector<std::vector<std::uint32_t>>& internal_token_to_originals,
                          const DenseMaskAcc& seed, std::span<std::uint32_t> mask);

// Which stacks open a boundary. Under the compact segmented runtime a
// start component selects by the top state's component, otherwise start
// parser states select by the top state; without the relevant filter every
// stack passes, with it an empty stack passes only when empty stacks do.
struct BoundaryFilter {
  const Constraint* constraint = nullptr;
  bool compact = false;
  std::optional<std::uint32_t> start_component;
  const base::BitSet* start_parser_states = nullptr;
  bool accepts_empty_stack = true;

  bool filtered() const { return compact ? start_component.has_value() : start_parser_states != nullptr; }
  bool passes_top(std::uint32_t top) const;
  bool passes_empty() const { return !filtered() || accepts_empty_stack; }
  // `stack` top first.
  bool passes(std::span<const std::uint32_t> stack) const {
    return stack.empty() ? passes_empty() : passes_top(stack.front());
  }
};

// Boundary tokens the compact boundary automaton accepts for the stack (top
// first) under `tsid`: the low `token_count` bits of the finals met along
// the walk, narrowed by the transitions taken. 0 for a TSID past its columns.
std::uint64_t accepted_mask_for_stack(const SmallBoundaryDwa& dwa, std::uint32_t tsid,
                                      std::span<const std::uint32_t> stack);
// The same over a weighted boundary automaton and `token_count` boundary
// tokens, as dense words.
static_mask::Words accepted_dense_for_stack(const weighted_automata::DWA& dwa, std::uint32_t tsid,
                                            std::span<const std::uint32_t> stack, std::size_t token_count);

// The group's stacks that pass the filter, every path carrying `initial`.
MaskGss boundary_queue_seed(const GroupGss& group, const DenseMaskAcc& initial, const BoundaryFilter& filter);
// The group walked as a whole through the mask queue: the boundary tokens
// accepted per TSID, none when nothing is.
std::optional<DenseMaskAcc> boundary_mask64_via_shared_queue(const SmallBoundaryDwa& dwa, std::uint32_t tsid,
                                                             const GroupGss& group, const BoundaryFilter& filter,
                                                             static_mask::MaskQueueMode queue_mode);
std::optional<DenseMaskAcc> boundary_weight_mask_via_shared_queue(const weighted_automata::DWA& dwa,
                                                                  std::span<const std::uint32_t> tsids,
                                                                  std::size_t token_count, const GroupGss& group,
                                                                  const BoundaryFilter& filter,
                                                                  static_mask::MaskQueueMode queue_mode);

// The boundary tokens still possible along a symbolic trie walk: every
// token (no set) or a shared set of ranges.
struct BoundaryTokenDomain {
  std::shared_ptr<const weight::TokenSet> set;  // null: every token
  bool all() const { return set == nullptr; }
  friend bool operator==(const BoundaryTokenDomain& a, const BoundaryTokenDomain& b);
};

// A domain waiting at an automaton node with the stacks that reached it.
struct TrieProduct {
  BoundaryTokenDomain domain;
  glr::ParserGss stacks;
};
using TrieProducts = absl::InlinedVector<TrieProduct, 4>;

// The domain narrowed to the weight's set at `tsid`; none when nothing
// remains.
std::optional<BoundaryTokenDomain> intersect_domain(const BoundaryTokenDomain& domain, const weight::Weight& weight,
                                                    std::uint32_t tsid);
// Adds the product, joining its stacks to those of an equal domain.
void push_product(TrieProducts& products, BoundaryTokenDomain domain, glr::ParserGss stacks);

}  // namespace quenlor::runtime::boundary_mask
