// Constraints of a chosen token-mask cache shape for the section tests: G
// full word groups (64 internal tokens each), W-word rows, P sparse pairs,
// the prefix rows and a seed table, without a grammar behind them. The
// writer and the readers treat the caches as data of these shapes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/constraint/constraint.h"
#include "runtime/static_mask/tables/static_tables.h"

namespace quenlor::runtime::save::tmc_fixture {

struct Shape {
  std::uint64_t groups = 2;
  std::uint64_t width = 4;
  std::uint64_t pairs = 0;
  // Prefix rows; groups + 1 unless set.
  std::optional<std::uint64_t> prefix_rows;
  std::size_t seeds = 0;
  std::size_t seed_words = 1;
  // Seed masks take this many distinct contents; 0: every mask its own.
  std::size_t distinct_seed_masks = 0;
};

inline Constraint synthetic(const Shape& s) {
  Constraint c;
  c.table.table.emplace();  // an LR-backed record: its guarded-shift index travels
  const std::uint64_t n = s.groups * 64;
  // The largest body token fixes the row width: id 32 W - 1.
  c.special_token_terminals = {{0, static_cast<std::uint32_t>(s.width * 32 - 1)}};
  c.static_tables.internal_token_buf_masks.assign(n, {});
  TokenMaskCaches& k = c.static_tables.token_mask_caches;
  k.width = s.width;
  k.internal_token_buf_offsets.assign(n + 1, 0);
  k.word_group_sparse_masks.assign(s.groups, {});
  for (std::uint64_t i = 0; i < s.pairs; ++i) {
    k.word_group_sparse_masks[i % s.groups].push_back(
        {static_cast<std::uint16_t>(i % s.width), std::uint32_t{1} << (i % 32)});
  }
  const std::uint64_t rows = s.prefix_rows.value_or(s.groups + 1);
  std::vector<std::uint32_t> flat(rows * s.width);
  for (std::size_t i = 0; i < flat.size(); ++i) flat[i] = static_cast<std::uint32_t>(i * 2654435761u);
  k.word_group_prefix_buf_masks = DenseBufMaskRows::from_flat(std::move(flat), rows, s.width);
  k.all_tokens_buf_mask.assign(s.width, 0);
  auto tables = std::make_shared<static_mask::StaticMaskTables>();
  for (std::size_t i = 0; i < s.seeds; ++i) {
    const std::size_t content = s.distinct_seed_masks == 0 ? i : i % s.distinct_seed_masks;
    tables->seed_terminal_dense[{static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(3 * i)}] =
        std::make_shared<const static_mask::Words>(s.seed_words, content + 1);
  }
  c.static_tables.static_mask_tables = std::move(tables);
  return c;
}

}  // namespace quenlor::runtime::save::tmc_fixture
