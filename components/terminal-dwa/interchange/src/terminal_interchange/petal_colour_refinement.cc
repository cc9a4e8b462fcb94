// The petal's colour refinement on short keys. A row is runs of fixed
// entries separated by label slots. Two rows that agree up to a slot have it
// at the same place (rows parse by their prefix), so comparing two rows
// entry by entry first meets a difference inside a run that both rows hold
// at the same place, or at a slot. Ranking all runs once, lexicographically,
// and keying a row by (run rank, label, run rank, ..., run rank) therefore
// orders and equates rows exactly as their entries do, whatever the labels:
// each round sorts keys of 2 s + 1 numbers for a row with s slots instead of
// rows that spell every edge's output code.
#include "quenlor/terminal_dwa/terminal_interchange/petal_colour_refinement.h"

#include <algorithm>
#include <numeric>
#include <string>

#include "quenlor/invariant/invariant.h"

namespace quenlor::terminal_dwa::terminal_interchange {
namespace {

// Each row's key, with the runs' ranks in place and the slots at 0.
struct PetalKeys {
  std::vector<std::uint64_t> entries;
  std::vector<std::uint32_t> offsets;      // row k's key is entries[offsets[k], offsets[k + 1])
  std::vector<std::uint32_t> slot_entry;   // per slot (by row, then index), its key entry
  std::vector<std::uint32_t> slot_source;  // the row whose label it holds
};

PetalKeys petal_keys(std::span<const std::vector<std::uint64_t>> rows, std::span<const PetalLabelSlot> slots) {
  const std::size_t m = rows.size();
  std::vector<PetalLabelSlot> ordered(slots.begin(), slots.end());
  for (const PetalLabelSlot& slot : ordered) {
    QUENLOR_INVARIANT(slot.row < m && slot.position < m && slot.index < rows[slot.row].size(),
                      "petal label slot (" + std::to_string(slot.row) + ", " + std::to_string(slot.index) +
                          ") out of range");
  }
  std::sort(ordered.begin(), ordered.end(), [](const PetalLabelSlot& a, const PetalLabelSlot& b) {
    return a.row != b.row ? a.row < b.row : a.index < b.index;
  });
  PetalKeys keys;
  keys.offsets.reserve(m + 1);
  keys.slot_entry.reserve(ordered.size());
  keys.slot_source.reserve(ordered.size());
  // A run: row, first entry, end entry; its rank goes to `runs_entry`.
  struct Run {
    std::uint32_t row;
    std::uint32_t begin;
    std::uint32_t end;
  };
  std::vector<Run> runs;
  std::vector<std::uint32_t> runs_entry;
  runs.reserve(m + ordered.size());
  runs_entry.reserve(m + ordered.size());
  std::size_t next_slot = 0;
  for (std::uint32_t k = 0; k < m; ++k) {
    keys.offsets.push_back(static_cast<std::uint32_t>(keys.entries.size()));
    std::uint32_t begin = 0;
    for (; next_slot < ordered.size() && ordered[next_slot].row == k; ++next_slot) {
      const PetalLabelSlot& slot = ordered[next_slot];
      QUENLOR_INVARIANT(slot.index >= begin, "petal row " + std::to_string(k) + " has a slot twice");
      runs.push_back({k, begin, slot.index});
      runs_entry.push_back(static_cast<std::uint32_t>(keys.entries.size()));
      keys.entries.push_back(0);
      keys.slot_entry.push_back(static_cast<std::uint32_t>(keys.entries.size()));
      keys.slot_source.push_back(slot.position);
      keys.entries.push_back(0);
      begin = slot.index + 1;
    }
    runs.push_back({k, begin, static_cast<std::uint32_t>(rows[k].size())});
    runs_entry.push_back(static_cast<std::uint32_t>(keys.entries.size()));
    keys.entries.push_back(0);
  }
  keys.offsets.push_back(static_cast<std::uint32_t>(keys.entries.size()));
  auto spell = [&](std::uint32_t r) {
    const Run& run = runs[r];
    return std::span<const std::uint64_t>(rows[run.row]).subspan(run.begin, run.end - run.begin);
  };
  std::vector<std::uint32_t> order(runs.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const auto x = spell(a), y = spell(b);
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
  });
  std::uint64_t rank = 0;
  for (std::size_t j = 0; j < order.size(); ++j) {
    if (j > 0 && !std::ranges::equal(spell(order[j]), spell(order[j - 1]))) ++rank;
    keys.entries[runs_entry[order[j]]] = rank;
  }
  return keys;
}

}  // namespace

PetalRefinement refine_petal_labels(std::span<const std::vector<std::uint64_t>> rows,
                                    std::span<const PetalLabelSlot> slots) {
  const std::size_t m = rows.size();
  PetalKeys keys = petal_keys(rows, slots);
  auto key = [&](std::uint32_t k) {
    return std::span<const std::uint64_t>(keys.entries).subspan(keys.offsets[k], keys.offsets[k + 1] - keys.offsets[k]);
  };
  std::vector<std::uint64_t> labels(m, 0), next(m);
  std::vector<std::uint32_t> sorted(m);
  for (std::size_t round = 0; round <= m; ++round) {
    for (std::size_t s = 0; s < keys.slot_entry.size(); ++s) keys.entries[keys.slot_entry[s]] = labels[keys.slot_source[s]];
    std::iota(sorted.begin(), sorted.end(), 0u);
    std::sort(sorted.begin(), sorted.end(), [&](std::uint32_t a, std::uint32_t b) {
      const auto x = key(a), y = key(b);
      return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
    });
    std::uint64_t rank = 0;
    for (std::size_t j = 0; j < m; ++j) {
      if (j > 0 && !std::ranges::equal(key(sorted[j]), key(sorted[j - 1]))) ++rank;
      next[sorted[j]] = rank;
    }
    const bool stable = next == labels;
    labels.swap(next);
    if (stable) break;
  }
  // After the swap `next` holds the labels the last round read.
  return {std::move(labels), std::move(next)};
}

}  // namespace quenlor::terminal_dwa::terminal_interchange
