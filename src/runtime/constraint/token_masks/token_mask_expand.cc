// Expansion of dense internal-token sets into the caller's u32 mask, and the
// cost estimates that choose between its routes.
//
// A completely set stretch of dense words goes through one prefix-row
// difference or a cascade of sliding rows and single word groups; a partly
// set word through its whole group minus the missing tokens when that is
// cheaper, else through full byte and quad groups and then single tokens. A
// nearly full set is written as all tokens minus the missing ones. Every
// route writes exactly the bits of the token-by-token expansion because the
// original-token sets of distinct internal tokens are disjoint.
#include <algorithm>
#include <bit>
#include <limits>

#include "quenlor/invariant/invariant.h"
#include "runtime/constraint/token_masks/token_mask_caches.h"
#include "runtime/constraint/token_masks/token_mask_costs.h"

namespace quenlor::runtime {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
// The complement route pays off only for few missing tokens.
constexpr std::uint64_t kComplementMaxMissing = 128;
constexpr std::size_t kSparseSetMaxTokens = 2048;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a + b < a ? kMaxU64 : a + b; }
std::uint64_t valid_mask(std::size_t word, std::size_t n) {
  const std::size_t end = (word + 1) * 64;
  return end <= n ? ~0ull : (1ull << (n % 64)) - 1;
}

std::uint16_t word_of(const SparseMaskEntry& e) { return e.word; }
std::uint32_t bits_of(const SparseMaskEntry& e) { return e.bits; }
std::uint16_t word_of(const PackedInternalTokenBufMask& e) { return e.word_idx; }
std::uint32_t bits_of(const PackedInternalTokenBufMask& e) { return e.mask; }

// Entries past `dst` are tokens the mask cannot hold (a component of a
// composition keeps the sets of the slot tokens its composition dropped).
template <bool Clear, typename Entry>
std::uint64_t apply_entries(std::span<const Entry> entries, std::span<std::uint32_t> dst) {
  for (const Entry& e : entries) {
    if (word_of(e) >= dst.size()) continue;
    if constexpr (Clear) {
      dst[word_of(e)] &= ~bits_of(e);
    } else {
      dst[word_of(e)] |= bits_of(e);
    }
  }
  return entries.size();
}

// `Row`: an owned row (a span) or a table's `DenseRowView`.
template <bool Clear, typename Row>
std::uint64_t apply_row(const Row& row, std::span<std::uint32_t> dst) {
  const std::size_t m = std::min(row.size(), dst.size());
  for (std::size_t w = 0; w < m; ++w) {
    if constexpr (Clear) {
      dst[w] &= ~row[w];
    } else {
      dst[w] |= row[w];
    }
  }
  return m;
}

// dst op= (hi AND NOT lo), the output of word groups [a, b).
template <bool Clear>
std::uint64_t apply_row_difference(DenseRowView lo, DenseRowView hi, std::span<std::uint32_t> dst) {
  const std::size_t m = std::min({lo.size(), hi.size(), dst.size()});
  for (std::size_t w = 0; w < m; ++w) {
    const std::uint32_t bits = hi[w] & ~lo[w];
    if constexpr (Clear) {
      dst[w] &= ~bits;
    } else {
      dst[w] |= bits;
    }
  }
  return m;
}

// What the group steps did, for the counters of the caller.
struct GroupTally {
  std::uint64_t byte_groups = 0, quad_groups = 0, group_entries = 0;
  std::uint64_t tokens = 0, token_entries = 0;
};

// Read-only walker over one constraint's caches with the destination length.
class Expander {
 public:
  Expander(const TokenMaskCaches& c, std::size_t dst_len) : c_(c), n_(c.internal_token_count()), d_(dst_len) {}

  std::size_t n() const { return n_; }

  bool heavy(std::size_t t) const {
    return t < c_.heavy_token_dense_masks.size() && c_.heavy_token_dense_masks[t].has_value();
  }

  std::uint64_t token_cost(std::size_t t, std::uint64_t heavy_cost) const {
    if (t < c_.internal_token_buf_op_costs.size()) return c_.internal_token_buf_op_costs[t];
    if (heavy(t)) return heavy_cost;
    return c_.token_entries(t).size();
  }

  template <bool Clear>
  std::uint64_t expand_token(std::size_t t, std::span<std::uint32_t> dst) const {
    if (t >= n_) return 0;
    if (heavy(t)) return apply_row<Clear>(std::span<const std::uint32_t>(*c_.heavy_token_dense_masks[t]), dst);
    return apply_entries<Clear>(c_.token_entries(t), dst);
  }

  // Entry count of word groups [a, b).
  std::uint64_t span_entries(std::size_t a, std::size_t b) const {
    const auto& p = c_.word_group_sparse_prefix_entries;
    if (b < p.size()) return p[b] - p[a];
    std::uint64_t sum = 0;
    for (std::size_t g = a; g < b; ++g) {
      QUENLOR_INVARIANT(g < c_.word_group_sparse_masks.size(), "word group index out of range");
      sum += c_.word_group_sparse_masks[g].size();
    }
    return sum;
  }

  // Walks the group steps on bits `m` of dense word `w` (valid `v`): full
  // bytes through byte groups, then full nibbles through quad groups, then
  // single tokens below n. on_group(is_byte, sparse, dense, index), on_token(t).
  template <typename OnGroup, typename OnToken>
  void for_each_group_step(std::size_t w, std::uint64_t m, std::uint64_t v, OnGroup&& on_group,
                           OnToken&& on_token) const {
    struct Level {
      unsigned bits, count;
      const std::vector<SparseMaskRow>& sparse;
      const OptionalDenseRows& dense;
    };
    const Level levels[2] = {{8, 8, c_.byte_group_sparse_masks, c_.byte_group_dense_masks},
                             {4, 16, c_.quad_group_sparse_masks, c_.quad_group_dense_masks}};
    for (const Level& level : levels) {
      if (level.sparse.empty()) continue;  // not built (the default)
      const std::uint64_t ones = (1ull << level.bits) - 1;
      for (unsigned k = 0; k < level.count && m != 0; ++k) {
        const std::uint64_t group = ones << (level.bits * k);
        const std::size_t index = w * level.count + k;
        if ((v & group) != group || (m & group) != group || index >= level.sparse.size()) continue;
        on_group(level.bits == 8, level.sparse, level.dense, index);
        m &= ~group;
      }
    }
    while (m != 0) {
      const std::size_t t = w * 64 + static_cast<std::size_t>(std::countr_zero(m));
      m &= m - 1;
      if (t < n_) on_token(t);
    }
  }

  template <bool Clear>
  void group_steps(std::size_t w, std::uint64_t m, std::uint64_t v, std::span<std::uint32_t> dst,
                   GroupTally& tally) const {
    for_each_group_step(
        w, m, v,
        [&](bool is_byte, const std::vector<SparseMaskRow>& sparse, const OptionalDenseRows& dense,
            std::size_t index) {
          tally.group_entries += apply_group<Clear>(sparse, dense, index, dst);
          ++(is_byte ? tally.byte_groups : tally.quad_groups);
        },
        [&](std::size_t t) {
          tally.token_entries += expand_token<Clear>(t, dst);
          ++tally.tokens;
        });
  }

  // Cost of the group steps on bits `b`, heavy tokens at `heavy_cost`.
  std::uint64_t group_walk_cost(std::size_t w, std::uint64_t b, std::uint64_t v, std::uint64_t heavy_cost) const {
    std::uint64_t cost = 0;
    for_each_group_step(
        w, b, v,
        [&](bool, const std::vector<SparseMaskRow>& sparse, const OptionalDenseRows& dense, std::size_t index) {
          cost = sat_add(cost, group_cost(sparse, dense, index));
        },
        [&](std::size_t t) { cost = sat_add(cost, token_cost(t, heavy_cost)); });
    return cost;
  }

  // One whole word group: a prefix difference when its entries exceed a
  // quarter row and the next prefix row exists, else its entries.
  template <bool Clear>
  std::uint64_t apply_word_group(std::size_t g, std::span<std::uint32_t> dst) const {
    if (g >= c_.word_group_sparse_masks.size()) return 0;
    const DenseBufMaskRows& prefix = c_.word_group_prefix_buf_masks;
    if (d_ / 4 < span_entries(g, g + 1) && g + 1 < prefix.rows()) {
      apply_row_difference<Clear>(prefix.row(g), prefix.row(g + 1), dst);
      return d_;
    }
    return apply_entries<Clear>(std::span<const SparseMaskEntry>(c_.word_group_sparse_masks[g]), dst);
  }

  // The run of full (or, clearing, completely missing) words [a, b).
  // Returns the entries (row words) applied.
  template <bool Clear>
  std::uint64_t word_run(std::size_t a, std::size_t b, std::span<std::uint32_t> dst) const {
    const DenseBufMaskRows& prefix = c_.word_group_prefix_buf_masks;
    if (b < prefix.rows() && d_ / 4 < span_entries(a, b)) {
      apply_row_difference<Clear>(prefix.row(a), prefix.row(b), dst);
      return d_;
    }
    std::uint64_t entries = 0;
    std::size_t i = a;
    while (i < b) {
      const DenseBufMaskRows* table = sliding_row_for(i, b - i);
      if (table != nullptr) {
        entries += apply_row<Clear>(table->row(i), dst);
        i += span_of(table);
        continue;
      }
      entries += apply_word_group<Clear>(i, dst);
      ++i;
    }
    return entries;
  }

  std::uint64_t word_run_cost(std::size_t a, std::size_t b) const {
    const DenseBufMaskRows& prefix = c_.word_group_prefix_buf_masks;
    if (b < prefix.rows() && d_ / 4 < span_entries(a, b)) return d_;
    std::uint64_t cost = 0;
    std::size_t i = a;
    while (i < b) {
      const DenseBufMaskRows* table = sliding_row_for(i, b - i);
      if (table != nullptr) {
        cost = sat_add(cost, table->row(i).size());
        i += span_of(table);
        continue;
      }
      if (i < c_.word_group_sparse_masks.size()) {
        const std::uint64_t e = span_entries(i, i + 1);
        cost = sat_add(cost, d_ / 4 < e && i + 1 < prefix.rows() ? d_ : e);
      }
      ++i;
    }
    return cost;
  }

  // End of the run starting at full word a: following words entirely below
  // n, within the input and equal to `fill`. A partial last word is a run
  // of its own.
  std::size_t run_end(std::span<const std::uint64_t> dense, std::size_t a, std::uint64_t fill) const {
    std::size_t b = a + 1;
    if ((a + 1) * 64 > n_) return b;
    while (b < dense.size() && (b + 1) * 64 <= n_ && dense[b] == fill) ++b;
    return b;
  }

 private:
  template <bool Clear>
  std::uint64_t apply_group(const std::vector<SparseMaskRow>& sparse, const OptionalDenseRows& dense,
                            std::size_t index, std::span<std::uint32_t> dst) const {
    if (index < dense.size() && dense[index]) {
      return apply_row<Clear>(std::span<const std::uint32_t>(*dense[index]), dst);
    }
    return apply_entries<Clear>(std::span<const SparseMaskEntry>(sparse[index]), dst);
  }

  std::uint64_t group_cost(const std::vector<SparseMaskRow>& sparse, const OptionalDenseRows& dense,
                           std::size_t index) const {
    if (index < dense.size() && dense[index]) return dense[index]->size();
    return sparse[index].size();
  }

  // The largest sliding span k <= r whose row i exists and beats its
  // entries (row length / 4 < entries), trying smaller spans in turn.
  const DenseBufMaskRows* sliding_row_for(std::size_t i, std::size_t r) const {
    const DenseBufMaskRows* tables[5] = {&c_.giga_word_group_buf_masks, &c_.mega_word_group_buf_masks,
                                         &c_.super_word_group_buf_masks, &c_.quad_word_group_buf_masks,
                                         &c_.pair_word_group_buf_masks};
    for (std::size_t s = 0; s < 5; ++s) {
      const std::size_t k = 32u >> s;
      if (k > r) continue;
      const DenseBufMaskRows* t = tables[s];
      if (i < t->rows() && t->row_len() / 4 < span_entries(i, i + k)) return t;
    }
    return nullptr;
  }

  std::size_t span_of(const DenseBufMaskRows* t) const {
    if (t == &c_.giga_word_group_buf_masks) return 32;
    if (t == &c_.mega_word_group_buf_masks) return 16;
    if (t == &c_.super_word_group_buf_masks) return 8;
    if (t == &c_.quad_word_group_buf_masks) return 4;
    return 2;
  }

  const TokenMaskCaches& c_;
  std::size_t n_;
  std::size_t d_;
};

std::uint64_t popcount_words(std::span<const std::uint64_t> words) {
  std::uint64_t p = 0;
  for (std::uint64_t w : words) p += static_cast<std::uint64_t>(std::popcount(w));
  return p;
}

bool complement_pays(std::uint64_t p, std::uint64_t n) {
  return sat_mul(5, p) >= sat_mul(4, n) && n >= p && n - p <= kComplementMaxMissing;
}

template <bool Count>
void complement_fill(const TokenMaskCaches& c, std::span<const std::uint64_t> dense, std::span<std::uint32_t> dst,
                     DenseToBufStats* stats) {
  const Expander ex(c, dst.size());
  const std::size_t n = ex.n();
  const std::size_t m = std::min(c.all_tokens_buf_mask.size(), dst.size());
  std::copy_n(c.all_tokens_buf_mask.begin(), m, dst.begin());
  for (std::size_t w = 0; w < dense.size() && w * 64 < n;) {
    const std::uint64_t v = valid_mask(w, n);
    const std::uint64_t x = v & ~dense[w];
    if (x == 0) {
      ++w;
      continue;
    }
    if (x == v) {
      const std::size_t b = ex.run_end(dense, w, 0);
      const std::uint64_t entries = ex.word_run<true>(w, b, dst);
      if constexpr (Count) {
        stats->dense_complement_full_word_hits += b - w;
        stats->dense_group_andnot_sparse_entries += entries;
      }
      w = b;
      continue;
    }
    c.andnot_internal_bits_from_buf_grouped(w, x, v, dst, Count ? stats : nullptr);
    ++w;
  }
}

template <bool Count>
DenseToBufStats or_dense(const TokenMaskCaches& c, std::span<const std::uint64_t> dense,
                         std::span<std::uint32_t> dst, bool dst_empty, std::vector<std::uint32_t>* scratch) {
  DenseToBufStats stats;
  const Expander ex(c, dst.size());
  const std::size_t n = ex.n();
  const std::size_t d = dst.size();
  if (n == 0 || dense.empty()) return stats;
  const std::uint64_t p = popcount_words(dense);
  const auto& all = c.all_tokens_buf_mask;
  if (p >= n && !all.empty()) {
    const std::size_t m = std::min(all.size(), d);
    for (std::size_t w = 0; w < m; ++w) dst[w] = dst_empty ? all[w] : dst[w] | all[w];
    return stats;
  }
  if (p == 0) return stats;
  if (dst_empty && !all.empty() && complement_pays(p, n)) {
    complement_fill<Count>(c, dense, dst, &stats);
    stats.dense_complement_path_used = true;
    if constexpr (!Count) stats = {};
    return stats;
  }
  if constexpr (!Count) {
    if (!dst_empty && scratch != nullptr && !all.empty()) {
      const std::uint64_t plain = c.internal_dense_buf_replay_cost(dense, d, ReplayMode::Plain);
      if (plain > sat_mul(2, d)) {
        const std::uint64_t comp = c.internal_dense_buf_replay_cost(dense, d, ReplayMode::Complement);
        if (sat_add(sat_mul(2, d), comp) < plain) {
          scratch->assign(d, 0);
          complement_fill<false>(c, dense, *scratch, nullptr);
          for (std::size_t w = 0; w < d; ++w) dst[w] |= (*scratch)[w];
          return stats;
        }
      }
    }
  }
  for (std::size_t w = 0; w < dense.size() && w * 64 < n;) {
    const std::uint64_t v = valid_mask(w, n);
    const std::uint64_t m = dense[w] & v;
    if (m == 0) {
      ++w;
      continue;
    }
    if (m == v) {
      const std::size_t b = ex.run_end(dense, w, ~0ull);
      const std::uint64_t entries = ex.word_run<false>(w, b, dst);
      if constexpr (Count) {
        stats.dense_words_visited += b - w;
        stats.dense_normal_full_word_hits += b - w;
        stats.dense_group_or_sparse_entries += entries;
      }
      w = b;
      continue;
    }
    if constexpr (Count) ++stats.dense_words_visited;
    const std::uint64_t x = v & ~m;
    if (w < c.word_group_sparse_masks.size()) {
      std::uint64_t cost_set = 0;
      for (std::uint64_t bits = m; bits != 0; bits &= bits - 1) {
        cost_set = sat_add(cost_set, ex.token_cost(w * 64 + std::countr_zero(bits), d));
      }
      std::uint64_t cost_word;
      if (w < c.word_group_buf_op_costs.size()) {
        cost_word = c.word_group_buf_op_costs[w];
      } else {
        cost_word = cost_set;
        for (std::uint64_t bits = x; bits != 0; bits &= bits - 1) {
          cost_word = sat_add(cost_word, ex.token_cost(w * 64 + std::countr_zero(bits), d));
        }
      }
      const std::uint64_t extra = cost_word > cost_set ? cost_word - cost_set : 0;
      if (dst_empty && sat_add(extra, ex.span_entries(w, w + 1)) < cost_set) {
        const std::uint64_t entries = ex.apply_word_group<false>(w, dst);
        DenseToBufStats clear;
        c.andnot_internal_bits_from_buf_grouped(w, x, v, dst, Count ? &clear : nullptr);
        if constexpr (Count) {
          ++stats.dense_normal_group_complement_hits;
          stats.dense_group_or_sparse_entries += entries;
          stats.dense_normal_group_complement_sparse_entries +=
              clear.dense_complement_sparse_entries + clear.dense_group_andnot_sparse_entries;
        }
        ++w;
        continue;
      }
    }
    GroupTally tally;
    ex.group_steps<false>(w, m, v, dst, tally);
    if constexpr (Count) {
      stats.dense_group_or_sparse_entries += tally.group_entries;
      stats.dense_normal_token_iterations += tally.tokens;
      stats.dense_normal_sparse_entries += tally.token_entries;
    }
    ++w;
  }
  return stats;
}

}  // namespace

DenseToBufStats TokenMaskCaches::or_internal_dense_to_buf(std::span<const std::uint64_t> dense,
                                                          std::span<std::uint32_t> dst, bool dst_empty) const {
  return or_dense<true>(*this, dense, dst, dst_empty, nullptr);
}

void TokenMaskCaches::or_internal_dense_to_buf_fast(std::span<const std::uint64_t> dense,
                                                    std::span<std::uint32_t> dst, bool dst_empty,
                                                    std::vector<std::uint32_t>* scratch) const {
  or_dense<false>(*this, dense, dst, dst_empty, scratch);
}

void TokenMaskCaches::fill_internal_dense_complement_to_buf(std::span<const std::uint64_t> dense,
                                                            std::span<std::uint32_t> dst,
                                                            DenseToBufStats* stats) const {
  if (stats != nullptr) {
    complement_fill<true>(*this, dense, dst, stats);
  } else {
    complement_fill<false>(*this, dense, dst, nullptr);
  }
}

void TokenMaskCaches::andnot_internal_bits_from_buf_grouped(std::size_t word, std::uint64_t bits,
                                                            std::uint64_t valid, std::span<std::uint32_t> dst,
                                                            DenseToBufStats* stats) const {
  GroupTally tally;
  Expander(*this, dst.size()).group_steps<true>(word, bits, valid, dst, tally);
  if (stats != nullptr) {
    stats->dense_complement_full_byte_groups += tally.byte_groups;
    stats->dense_complement_full_nibble_groups += tally.quad_groups;
    stats->dense_group_andnot_sparse_entries += tally.group_entries;
    stats->dense_complement_token_iterations += tally.tokens;
    stats->dense_complement_sparse_entries += tally.token_entries;
  }
}

DenseDeltaStats TokenMaskCaches::apply_internal_dense_delta_to_buf(std::span<const std::uint64_t> prev,
                                                                   std::span<const std::uint64_t> next,
                                                                   std::span<std::uint32_t> dst) const {
  DenseDeltaStats stats;
  const Expander ex(*this, dst.size());
  const std::size_t n = ex.n();
  if (n == 0) return stats;
  const std::size_t words = std::max(prev.size(), next.size());
  auto at = [](std::span<const std::uint64_t> s, std::size_t w) { return w < s.size() ? s[w] : 0; };
  for (int pass = 0; pass < 2; ++pass) {
    const bool removed = pass == 1;
    for (std::size_t w = 0; w < words && w * 64 < n; ++w) {
      const std::uint64_t v = valid_mask(w, n);
      const std::uint64_t bits = removed ? v & at(prev, w) & ~at(next, w) : v & at(next, w) & ~at(prev, w);
      if (bits == 0) continue;
      if (bits == v && w < word_group_sparse_masks.size()) {
        const std::span<const SparseMaskEntry> group(word_group_sparse_masks[w]);
        const std::uint64_t e = removed ? apply_entries<true>(group, dst) : apply_entries<false>(group, dst);
        (removed ? stats.delta_removed_word_group_hits : stats.delta_added_word_group_hits) += 1;
        (removed ? stats.delta_removed_word_group_entries : stats.delta_added_word_group_entries) += e;
        continue;
      }
      GroupTally tally;
      if (removed) {
        ex.group_steps<true>(w, bits, v, dst, tally);
      } else {
        ex.group_steps<false>(w, bits, v, dst, tally);
      }
      (removed ? stats.delta_removed_byte_group_hits : stats.delta_added_byte_group_hits) +=
          tally.byte_groups + tally.quad_groups;
      (removed ? stats.delta_removed_byte_group_entries : stats.delta_added_byte_group_entries) +=
          tally.group_entries;
      (removed ? stats.delta_removed_token_iterations : stats.delta_added_token_iterations) += tally.tokens;
      (removed ? stats.delta_removed_token_entries : stats.delta_added_token_entries) += tally.token_entries;
    }
  }
  return stats;
}

bool TokenMaskCaches::or_token_ranges_to_buf_sparse(std::span<const std::pair<std::uint32_t, std::uint32_t>> ranges,
                                                    std::span<const std::uint64_t> filter,
                                                    std::span<std::uint32_t> dst, bool& touched) const {
  if (ranges.size() > kSparseSetMaxTokens) return false;
  std::uint64_t tokens = 0;
  for (auto [s, e] : ranges) tokens = sat_add(tokens, e >= s ? std::uint64_t{e} - s + 1 : 0);
  if (tokens > kSparseSetMaxTokens) return false;
  const Expander ex(*this, dst.size());
  const std::size_t n = ex.n();
  for (auto [s, e] : ranges) {
    if (n == 0) break;
    const std::uint64_t last = std::min<std::uint64_t>(e, n - 1);
    for (std::uint64_t t = s; t <= last; ++t) {
      if (t / 64 >= filter.size() || ((filter[t / 64] >> (t % 64)) & 1) == 0) continue;
      ex.expand_token<false>(t, dst);
      touched = true;
    }
  }
  return true;
}

std::uint64_t TokenMaskCaches::estimate_internal_dense_to_buf_cost(std::span<const std::uint64_t> dense) const {
  const Expander ex(*this, width);
  const std::size_t n = ex.n();
  if (n == 0 || dense.empty()) return 0;
  const std::uint64_t p = popcount_words(dense);
  if (p >= n && !all_tokens_buf_mask.empty()) return width;
  if (p == 0) return 0;
  const bool complement = !all_tokens_buf_mask.empty() && complement_pays(p, n);
  std::uint64_t cost = complement ? width : 0;
  for (std::size_t w = 0; w < dense.size() && w * 64 < n; ++w) {
    const std::uint64_t v = valid_mask(w, n);
    const std::uint64_t b = complement ? v & ~dense[w] : dense[w] & v;
    if (b == 0) continue;
    if (b == v && w < word_group_sparse_masks.size()) {
      cost = sat_add(cost, word_group_sparse_masks[w].size());
    } else {
      cost = sat_add(cost, ex.group_walk_cost(w, b, v, width));
    }
  }
  return cost;
}

std::uint64_t TokenMaskCaches::internal_dense_buf_replay_cost(std::span<const std::uint64_t> dense,
                                                              std::size_t dst_len, ReplayMode mode) const {
  const Expander ex(*this, dst_len);
  const std::size_t n = ex.n();
  const bool complement = mode == ReplayMode::Complement;
  std::uint64_t cost = 0;
  for (std::size_t w = 0; w < dense.size() && w * 64 < n;) {
    const std::uint64_t v = valid_mask(w, n);
    const std::uint64_t b = (complement ? ~dense[w] : dense[w]) & v;
    if (b == 0) {
      ++w;
      continue;
    }
    if (b == v) {
      const std::size_t end = ex.run_end(dense, w, complement ? 0 : ~0ull);
      cost = sat_add(cost, ex.word_run_cost(w, end));
      w = end;
      continue;
    }
    cost = sat_add(cost, ex.group_walk_cost(w, b, v, dst_len));
    ++w;
  }
  return cost;
}

}  // namespace quenlor::runtime

namespace quenlor::runtime {

InternalDeltaCost internal_dense_delta_cost(const TokenMaskCaches& caches, std::span<const std::uint64_t> prev,
                                            std::span<const std::uint64_t> next) {
  const Expander ex(caches, caches.width);
  const std::size_t n = ex.n();
  auto cost = [&](std::size_t w, std::uint64_t bits, std::uint64_t v) -> std::uint64_t {
    if (bits == 0) return 0;
    if (bits == v && w < caches.word_group_sparse_masks.size()) return caches.word_group_sparse_masks[w].size();
    return ex.group_walk_cost(w, bits, v, caches.width);
  };
  InternalDeltaCost out;
  for (std::size_t w = 0; w < std::max(prev.size(), next.size()) && w * 64 < n; ++w) {
    const std::uint64_t v = valid_mask(w, n);
    const std::uint64_t now = (w < next.size() ? next[w] : 0) & v;
    const std::uint64_t old = (w < prev.size() ? prev[w] : 0) & v;
    out.added = sat_add(out.added, cost(w, now & ~old, v));
    out.removed = sat_add(out.removed, cost(w, old & ~now, v));
    out.added_bits += static_cast<std::uint64_t>(std::popcount(now & ~old));
    out.removed_bits += static_cast<std::uint64_t>(std::popcount(old & ~now));
  }
  return out;
}

}  // namespace quenlor::runtime
