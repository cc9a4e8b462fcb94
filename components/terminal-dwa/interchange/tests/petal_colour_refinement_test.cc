// The petal colour refinement on short keys against the refinement that
// sorts whole rows, on random petals whose rows are laid out as the
// canonical form lays them out: long shared output codes, few slots, chains
// that need a round per class.
#include "quenlor/terminal_dwa/terminal_interchange/petal_colour_refinement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "quenlor/invariant/invariant.h"

namespace ti = quenlor::terminal_dwa::terminal_interchange;

namespace {

// The reference: every round writes the labels into the rows and sorts the
// whole rows.
ti::PetalRefinement refine_whole_rows(std::vector<std::vector<std::uint64_t>> rows,
                                      const std::vector<ti::PetalLabelSlot>& slots) {
  const std::size_t m = rows.size();
  std::vector<std::uint64_t> labels(m, 0), next(m);
  std::vector<std::uint32_t> sorted(m);
  for (std::size_t round = 0; round <= m; ++round) {
    for (const ti::PetalLabelSlot& slot : slots) rows[slot.row][slot.index] = labels[slot.position];
    std::iota(sorted.begin(), sorted.end(), 0u);
    std::sort(sorted.begin(), sorted.end(), [&](std::uint32_t a, std::uint32_t b) { return rows[a] < rows[b]; });
    std::uint64_t rank = 0;
    for (std::size_t j = 0; j < m; ++j) {
      if (j > 0 && rows[sorted[j]] != rows[sorted[j - 1]]) ++rank;
      next[sorted[j]] = rank;
    }
    const bool stable = next == labels;
    labels.swap(next);
    if (stable) break;
  }
  return {labels, next};
}

struct Petal {
  std::vector<std::vector<std::uint64_t>> rows;
  std::vector<ti::PetalLabelSlot> slots;
};

// Rows as the canonical form spells them: start flag, degree, then per edge
// its byte, 0 and a slot or 1 and an outside class, and two output codes
// (code, count, terminals). Small alphabets make rows tie often; `chain`
// links row k to row k + 1 so that labels settle one row per round.
Petal random_petal(std::mt19937& rng, std::size_t m, bool chain) {
  auto below = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); };
  Petal petal;
  petal.rows.resize(m);
  for (std::uint32_t k = 0; k < m; ++k) {
    std::vector<std::uint64_t>& row = petal.rows[k];
    const std::uint32_t degree = chain ? (k + 1 < m ? 1 : 0) + below(2) : below(4);
    row.push_back(k == 0 && below(2) == 0 ? 1 : 0);
    row.push_back(degree);
    for (std::uint32_t e = 0; e < degree; ++e) {
      row.push_back(below(3));
      const bool link = chain && e == 0 && k + 1 < m;
      if (link || below(3) != 0) {
        row.push_back(0);
        const std::uint32_t target = link ? k + 1 : below(static_cast<std::uint32_t>(m));
        petal.slots.push_back({k, static_cast<std::uint32_t>(row.size()), target});
        row.push_back(below(5));  // ignored: the refinement writes the label
      } else {
        row.push_back(1);
        row.push_back(below(3));
      }
      for (int code = 0; code < 2; ++code) {
        row.push_back(below(3));
        const std::uint32_t count = below(2) == 0 ? 12 : below(4);
        row.push_back(count);
        for (std::uint32_t t = 0; t < count; ++t) row.push_back(t + (below(8) == 0 ? 1 : 0));
      }
    }
  }
  // Slots come in any order.
  std::shuffle(petal.slots.begin(), petal.slots.end(), rng);
  return petal;
}

TEST(PetalColourRefinement, ShortKeysGiveTheWholeRowsLabelsRoundForRound) {
  std::mt19937 rng(164);
  std::size_t discrete = 0, long_runs = 0;
  for (int round = 0; round < 600; ++round) {
    const std::size_t m = round % 50 == 0 ? 0 : 1 + rng() % 40;
    const bool chain = round % 3 == 0;
    const Petal petal = random_petal(rng, m, chain);
    const ti::PetalRefinement expected = refine_whole_rows(petal.rows, petal.slots);
    const ti::PetalRefinement got = ti::refine_petal_labels(petal.rows, petal.slots);
    ASSERT_EQ(got.labels, expected.labels) << "round " << round;
    ASSERT_EQ(got.read, expected.read) << "round " << round;
    std::vector<std::uint64_t> labels = got.labels;
    std::sort(labels.begin(), labels.end());
    if (m > 1 && std::adjacent_find(labels.begin(), labels.end()) == labels.end()) ++discrete;
    if (m > 8 && *std::max_element(got.labels.begin(), got.labels.end()) + 1 == m && chain) ++long_runs;
  }
  // Not vacuous: many petals end with every class apart, chains among them.
  EXPECT_GT(discrete, 150u);
  EXPECT_GT(long_runs, 80u);
}

TEST(PetalColourRefinement, ChainSettlesOneClassPerRound) {
  // a -> b -> c -> d on one byte with one output: only d's missing edge
  // tells them apart, and one more class splits off per round.
  Petal petal;
  for (std::uint32_t k = 0; k < 4; ++k) {
    std::vector<std::uint64_t> row{0, k < 3 ? 1u : 0u};
    if (k < 3) {
      row.insert(row.end(), {7, 0, 0, 0, 0, 0, 0});
      petal.slots.push_back({k, 4, k + 1});
    }
    petal.rows.push_back(row);
  }
  const ti::PetalRefinement got = ti::refine_petal_labels(petal.rows, petal.slots);
  EXPECT_EQ(got.labels, (std::vector<std::uint64_t>{3, 2, 1, 0}));
  EXPECT_EQ(got.read, got.labels);  // it stopped on a stable round
}

TEST(PetalColourRefinement, SlotOutsideItsRowIsAnInvariantStop) {
  const std::vector<std::vector<std::uint64_t>> rows{{0, 0}};
  EXPECT_THROW(ti::refine_petal_labels(rows, std::vector<ti::PetalLabelSlot>{{0, 2, 0}}),
               quenlor::InternalInvariantViolation);
  EXPECT_THROW(ti::refine_petal_labels(rows, std::vector<ti::PetalLabelSlot>{{0, 1, 1}}),
               quenlor::InternalInvariantViolation);
}

}  // namespace
