// Boolean relations over automaton states: composition, union, transpose,
// and the compressed-row stored form.
#include "quenlor/lexer/virtual/bool_relation.h"

#include <limits>

#include "quenlor/invariant/invariant.h"

namespace quenlor::lexer {
namespace {

// The target range of sparse row i, none when it is malformed.
std::optional<std::pair<std::uint32_t, std::uint32_t>> sparse_range(const SparseBoolRelation& s, std::size_t i) {
  const std::vector<std::uint32_t>& offsets = *s.row_offsets;
  if (i + 1 >= offsets.size()) return std::nullopt;
  const std::uint32_t begin = offsets[i];
  const std::uint32_t end = offsets[i + 1];
  if (end < begin || end > s.targets->size()) return std::nullopt;
  return std::make_pair(begin, end);
}

}  // namespace

BoolRelation BoolRelation::identity(std::size_t n) {
  std::vector<base::BitSet> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    rows.emplace_back(n);
    rows.back().set(i);
  }
  return BoolRelation(std::move(rows));
}

std::optional<base::BitSet> BoolRelation::row_bitset(std::size_t i) const {
  if (!sparse_) {
    if (i >= rows_.size()) return std::nullopt;
    return rows_[i];
  }
  const auto range = sparse_range(*sparse_, i);
  if (!range) return std::nullopt;
  const std::size_t n = sparse_->state_count;
  base::BitSet row(n);
  for (std::uint32_t k = range->first; k < range->second; ++k) {
    const std::uint16_t t = (*sparse_->targets)[k];
    if (t < n) row.set(t);
  }
  return row;
}

base::BitSet BoolRelation::row_or_fail(std::size_t i) const {
  std::optional<base::BitSet> row = row_bitset(i);
  QUENLOR_INVARIANT(row.has_value(), "valid relation row");
  return std::move(*row);
}

base::BitSet BoolRelation::apply(const base::BitSet& set) const {
  const std::size_t n = dimension();
  base::BitSet out(n);
  for (std::uint64_t j : set.iter_ones()) {
    if (!sparse_) {
      QUENLOR_INVARIANT(j < rows_.size(), "relation member must name a row");
      out.union_with(rows_[j]);
      continue;
    }
    if (j + 1 >= sparse_->row_offsets->size()) continue;
    const auto range = sparse_range(*sparse_, j);
    QUENLOR_INVARIANT(range.has_value(), "sparse relation row must stay inside its targets");
    for (std::uint32_t k = range->first; k < range->second; ++k) {
      const std::uint16_t t = (*sparse_->targets)[k];
      if (t < n) out.set(t);
    }
  }
  return out;
}

BoolRelation BoolRelation::then(const BoolRelation& other) const {
  std::vector<base::BitSet> rows;
  rows.reserve(dimension());
  for (std::size_t i = 0; i < dimension(); ++i) rows.push_back(other.apply(row_or_fail(i)));
  return BoolRelation(std::move(rows));
}

BoolRelation BoolRelation::union_(const BoolRelation& other) const {
  std::vector<base::BitSet> rows;
  rows.reserve(dimension());
  for (std::size_t i = 0; i < dimension(); ++i) {
    base::BitSet row = row_or_fail(i);
    row.union_with(other.row_or_fail(i));
    rows.push_back(std::move(row));
  }
  return BoolRelation(std::move(rows));
}

BoolRelation BoolRelation::transpose() const {
  const std::size_t n = dimension();
  std::vector<base::BitSet> rows(n, base::BitSet(n));
  for (std::size_t i = 0; i < n; ++i) {
    // The row outlives its iteration: iter_ones borrows the set's words.
    const base::BitSet row = row_or_fail(i);
    for (std::uint64_t j : row.iter_ones()) {
      QUENLOR_INVARIANT(j < n, "relation member must name a row");
      rows[j].set(i);
    }
  }
  return BoolRelation(std::move(rows));
}

bool BoolRelation::valid_for(std::size_t n) const {
  if (!sparse_) {
    if (rows_.size() != n) return false;
    for (const base::BitSet& row : rows_) {
      for (std::size_t k = n / 64; k < row.word_count(); ++k) {
        const std::uint64_t w = row.word(k);
        const std::uint64_t allowed = k == n / 64 && n % 64 != 0 ? (std::uint64_t{1} << (n % 64)) - 1 : 0;
        if ((w & ~allowed) != 0) return false;
      }
    }
    return true;
  }
  const std::vector<std::uint32_t>& offsets = *sparse_->row_offsets;
  const std::vector<std::uint16_t>& targets = *sparse_->targets;
  if (sparse_->state_count != n || offsets.size() != n + 1 || offsets.front() != 0 ||
      offsets.back() != targets.size()) {
    return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (offsets[i + 1] < offsets[i]) return false;
  }
  for (std::uint16_t t : targets) {
    if (t >= n) return false;
  }
  return true;
}

std::optional<SparseBoolRelationWire> SparseBoolRelationWire::from_relation(const BoolRelation& relation) {
  const std::size_t n = relation.dimension();
  if (n > 65536) return std::nullopt;
  SparseBoolRelationWire wire;
  wire.state_count = static_cast<std::uint32_t>(n);
  wire.row_offsets.reserve(n + 1);
  wire.row_offsets.push_back(0);
  for (std::size_t i = 0; i < n; ++i) {
    std::optional<base::BitSet> row = relation.row_bitset(i);
    if (!row) return std::nullopt;
    for (std::uint64_t t : row->iter_ones()) wire.targets.push_back(static_cast<std::uint16_t>(t));
    if (wire.targets.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    wire.row_offsets.push_back(static_cast<std::uint32_t>(wire.targets.size()));
  }
  return wire;
}

std::optional<BoolRelation> SparseBoolRelationWire::into_relation(SparseBoolRelationWire wire, std::size_t n) {
  auto sparse = std::make_shared<SparseBoolRelation>();
  sparse->state_count = wire.state_count;
  sparse->row_offsets = std::make_shared<const std::vector<std::uint32_t>>(std::move(wire.row_offsets));
  sparse->targets = std::make_shared<const std::vector<std::uint16_t>>(std::move(wire.targets));
  if (sparse->row_offsets->empty()) return std::nullopt;
  BoolRelation relation(std::shared_ptr<const SparseBoolRelation>(std::move(sparse)));
  if (!relation.valid_for(n)) return std::nullopt;
  return relation;
}

}  // namespace quenlor::lexer
