// The lazy-union table as the dense walk sees it (`DenseWalkTable`).
//
// `DenseLazyUnionTable` owns the table, and with it the store's lock, for
// as long as the walk holds it; its members only rename the table's own
// answers (its cell is `lazy_union_cell`, its domain `state_count`).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "runtime/dynamic_mask/full_walk_dense/dense_types.h"
#include "runtime/dynamic_mask/full_walk_dense/lazy_union.h"

namespace quenlor::runtime::dynamic_mask::full_walk_dense {

template <LazyUnionTokenizer Tok>
class DenseLazyUnionTable {
 public:
  static constexpr const char* kTypeName = "quenlor::runtime::dynamic_mask::full_walk_dense::FullWalkLazyUnion";

  explicit DenseLazyUnionTable(FullWalkLazyUnionOver<Tok> table) : table_(std::move(table)) {}

  [[gnu::always_inline]] std::uint32_t cell(std::uint32_t state, std::uint8_t byte) {
    return table_.lazy_union_cell(state, byte);
  }
  std::uint32_t finalizer_code(std::uint32_t state) { return table_.finalizer_code(state); }
  bool single_finalizer_continues(std::uint32_t state) { return table_.single_finalizer_continues(state); }
  FullWalkTerminals matched_terminals(std::uint32_t state) { return table_.matched_terminals(state); }
  bool future_contains(std::uint32_t state, std::uint32_t terminal) { return table_.future_contains(state, terminal); }
  bool future_intersects(std::uint32_t state, const base::BitSet& terminals) {
    return table_.future_intersects(state, terminals);
  }
  std::optional<std::uint32_t> sole_live_terminal(std::uint32_t state) { return table_.sole_live_terminal(state); }
  std::optional<FullWalkIdentityByteClasses> proven_identity_byte_classes(std::uint32_t state) {
    return table_.proven_identity_byte_classes(state);
  }
  std::optional<FullWalkWitnessComponents> continuation_witness_components(std::uint32_t state) {
    return table_.continuation_witness_components(state);
  }
  std::optional<std::uint32_t> intern_states(std::span<const std::uint32_t> ids) { return table_.intern_states(ids); }
  std::uint32_t domain() const noexcept { return table_.state_count(); }
  std::uint32_t physical_state_count() const noexcept { return table_.base_state_count(); }
  const Tok& tokenizer() const noexcept { return table_.tokenizer(); }

  // The table itself: root state, store, physical finalizer arrays.
  FullWalkLazyUnionOver<Tok>& lazy() noexcept { return table_; }

 private:
  FullWalkLazyUnionOver<Tok> table_;
};

static_assert(DenseWalkTable<DenseLazyUnionTable<lexer::Tokenizer>>);

}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense
