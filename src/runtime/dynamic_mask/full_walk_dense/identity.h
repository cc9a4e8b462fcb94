// Identity proofs and live witnesses: deciding trie subtrees without
// walking them.
//
// A lexer state's identity classes are the bytes on which it steps back to
// itself (split by whether the target matches a terminal). A frontier branch
// whose state, or for a union one of its member states, loops on every byte
// below a trie node and can still reach a token boundary under its parser
// node stays exactly that live through every token of the subtree, so the
// whole subtree is allowed: that is a live witness. The walk asks for the
// classes of at most 64 states per call (`FullWalkIdentityProofCache`);
// beyond that it simply finds no witness. Nothing here changes a mask, only
// how much of the trie is walked.
//
// The sole-live-terminal test of a state is `bitset_sole_live_terminal`
// (lazy_union.h) and the tables' `sole_live_terminal`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <variant>

#include <absl/container/flat_hash_map.h>

#include "runtime/artifact/dynamic_mask_trie.h"
#include "runtime/dynamic_mask/full_walk_dense/dense_types.h"
#include "runtime/dynamic_mask/full_walk_dense/many_branch.h"
#include "runtime/dynamic_mask/full_walk_dense/parser_cache.h"

namespace quenlor::runtime::dynamic_mask::full_walk_dense {

// A state's identity classes read off its 256 cells: a byte whose target is
// the state itself, `flagged` when the cell carries the accepting bit. For
// tables whose cells are the whole story (flat rows).
template <DenseWalkTable T>
FullWalkIdentityByteClasses full_walk_scan_identity_byte_classes(T& table, std::uint32_t state) {
  FullWalkIdentityByteClasses classes;
  for (int b = 0; b < 256; ++b) {
    const std::uint32_t cell = table.cell(state, static_cast<std::uint8_t>(b));
    if (cell == kNoCell || cell_target(cell) != state) continue;
    (cell_accepting(cell) ? classes.flagged : classes.plain).insert(static_cast<std::uint8_t>(b));
  }
  return classes;
}

// The identity classes of at most kCapacity states per walk, absent
// answers included; any further state gets none and is not stored.
class FullWalkIdentityProofCache {
 public:
  static constexpr std::size_t kCapacity = 64;

  template <DenseWalkTable T>
  std::optional<FullWalkIdentityByteClasses> get(T& table, std::uint32_t state) {
    if (auto it = proofs_.find(state); it != proofs_.end()) return it->second;
    if (proofs_.size() >= kCapacity) return std::nullopt;
    std::optional<FullWalkIdentityByteClasses> classes = table.proven_identity_byte_classes(state);
    proofs_.emplace(state, classes);
    return classes;
  }

  std::size_t size() const noexcept { return proofs_.size(); }

 private:
  absl::flat_hash_map<std::uint32_t, std::optional<FullWalkIdentityByteClasses>> proofs_;
};

// Every byte of `required` is an identity byte of the classes.
inline bool full_walk_identity_covers(const FullWalkIdentityByteClasses& classes,
                                      const artifact::DynamicMaskByteSet& required) {
  for (int k = 0; k < 4; ++k) {
    if ((required.words[k] & ~(classes.plain.word(k) | classes.flagged.word(k))) != 0) return false;
  }
  return true;
}

// Whether (`state`, `parser`) witnesses a subtree with bytes `required`:
// some component of the state (itself, or a union's members) loops on all
// of them and reaches a token boundary under `parser`. A component that
// fails passes the question to the next.
template <DenseWalkTable T, DenseWalkConstraint C>
bool full_walk_live_component_witness(std::uint32_t state, std::uint32_t parser,
                                      const artifact::DynamicMaskByteSet& required,
                                      FullWalkIdentityProofCache& proofs, FullWalkParserCache<C>& cache,
                                      const C& constraint, T& table) {
  const std::optional<FullWalkWitnessComponents> components = table.continuation_witness_components(state);
  if (!components) return false;
  for (std::uint32_t c : *components) {
    const std::optional<FullWalkIdentityByteClasses> classes = proofs.get(table, c);
    if (!classes || !full_walk_identity_covers(*classes, required)) continue;
    if (cache.boundary_allowed(constraint, table, parser, c)) return true;
  }
  return false;
}

// The branches of one depth as the kernel offers them to the witness. A
// guarded pair offers only its guard-free branch, as `FullWalkSingle`.
using FullWalkFrontierView =
    std::variant<FullWalkSingle, FullWalkTwo, std::reference_wrapper<const FullWalkManyState>>;

// Frontiers wider than this are not examined.
inline constexpr std::size_t kFullWalkWitnessMaxBranches = 8;

// Whether some guard-free branch of the frontier witnesses the subtree,
// tried in frontier order up to the first that does.
template <DenseWalkTable T, DenseWalkConstraint C>
bool full_walk_frontier_live_witness(const FullWalkFrontierView& frontier,
                                     const artifact::DynamicMaskByteSet& required,
                                     FullWalkIdentityProofCache& proofs, FullWalkParserCache<C>& cache,
                                     const C& constraint, T& table) {
  const auto witness = [&](std::uint32_t state, std::uint32_t parser) {
    return full_walk_live_component_witness(state, parser, required, proofs, cache, constraint, table);
  };
  if (const auto* one = std::get_if<FullWalkSingle>(&frontier)) return witness(one->lexer, one->parser);
  if (const auto* two = std::get_if<FullWalkTwo>(&frontier)) {
    return witness(two->first.lexer, two->first.parser) || witness(two->second.lexer, two->second.parser);
  }
  const FullWalkManyState& many = std::get<std::reference_wrapper<const FullWalkManyState>>(frontier).get();
  if (const auto* triple = std::get_if<FullWalkTriple>(&many)) {
    for (std::uint32_t s : triple->lexer) {
      if (witness(s, triple->parser)) return true;
    }
    return false;
  }
  const auto& branches = std::get<FullWalkBranchVec>(many);
  if (branches.size() > kFullWalkWitnessMaxBranches) return false;
  for (const FullWalkBranch& b : branches) {
    if (!b.guard && witness(b.lexer, b.parser)) return true;
  }
  return false;
}

}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense
