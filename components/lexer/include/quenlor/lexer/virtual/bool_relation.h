// BoolRelation: a square boolean relation over the states 0..n-1 of one
// automaton ("after one more body word, pattern state p can be in q").
//
// A relation is either dense (one bit set per row) or sparse (compressed rows
// of u16 targets shared by reference, as loaded from the stored wire). Every
// operation reads both forms and builds dense results. Malformed rows met
// while combining relations are broken internal rules (the relations come
// from the oracle's own construction or passed `valid_for`/`into_relation`).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quenlor/base/bitset.h"

namespace quenlor::lexer {

struct SparseBoolRelation {
  std::size_t state_count = 0;
  std::shared_ptr<const std::vector<std::uint32_t>> row_offsets;  // n + 1 entries
  std::shared_ptr<const std::vector<std::uint16_t>> targets;
};

class BoolRelation {
 public:
  BoolRelation() = default;
  explicit BoolRelation(std::vector<base::BitSet> rows) : rows_(std::move(rows)) {}
  explicit BoolRelation(std::shared_ptr<const SparseBoolRelation> sparse) : sparse_(std::move(sparse)) {}

  static BoolRelation identity(std::size_t n);

  std::size_t dimension() const { return sparse_ ? sparse_->state_count : rows_.size(); }
  bool is_sparse() const { return sparse_ != nullptr; }
  const std::vector<base::BitSet>& dense_rows() const { return rows_; }

  // Row i as a set of n bits; none outside the relation or for a malformed
  // sparse row. Sparse targets at or above n are skipped.
  std::optional<base::BitSet> row_bitset(std::size_t i) const;
  // The image of `set`: the union of the rows of its members, n bits.
  base::BitSet apply(const base::BitSet& set) const;
  // First this relation, then `other`.
  BoolRelation then(const BoolRelation& other) const;
  BoolRelation union_(const BoolRelation& other) const;
  BoolRelation transpose() const;
  // A well-formed relation of dimension n.
  bool valid_for(std::size_t n) const;

 private:
  base::BitSet row_or_fail(std::size_t i) const;

  std::vector<base::BitSet> rows_;
  std::shared_ptr<const SparseBoolRelation> sparse_;
};

// The stored form: compressed rows with u16 targets, so at most 65536 states.
struct SparseBoolRelationWire {
  std::uint32_t state_count = 0;
  std::vector<std::uint32_t> row_offsets;
  std::vector<std::uint16_t> targets;

  // None past 65536 states or u32 targets, or for a malformed sparse row.
  static std::optional<SparseBoolRelationWire> from_relation(const BoolRelation& relation);
  // A sparse relation sharing the arrays; none unless the wire is a
  // well-formed relation of dimension `n`.
  static std::optional<BoolRelation> into_relation(SparseBoolRelationWire wire, std::size_t n);
};

}  // namespace quenlor::lexer
