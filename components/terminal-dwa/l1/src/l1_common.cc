// The finish the scan builders share: column compaction, the exact-domain
// restriction, the token maps and the two-state L1 DWA from a row table.
#include <algorithm>
#include <chrono>
#include <string>

#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/l1_projected.h"
#include "quenlor/terminal_dwa/l1_settings.h"
#include "quenlor/weight/weight.h"

namespace quenlor::terminal_dwa::l1::common {
namespace {

using artifact::kUnmapped;
using artifact::ManyToOneIdMap;
using Clock = std::chrono::steady_clock;

// Steps 2 to 4 of both token maps; `forward` is null for the grouped form.
void fill_vocab_map(ManyToOneIdMap& map, std::vector<std::uint32_t>* forward, const TokenGroups& groups,
                    std::span<const std::uint32_t> group_classes, std::uint32_t class_count,
                    const TokenGroupPairs* pairs, bool count_by_groups) {
  map.internal_to_originals.assign(class_count, {});
  map.representative_original_ids.assign(class_count, kUnmapped);
  // Each class's list is sized before it is filled and then written at a
  // cursor: over a whole vocabulary a few classes hold most tokens, and
  // growing them one push at a time copies each list many times (a push
  // that never grows still checks its room, once per token of the
  // partition, every compile).
  std::vector<std::uint32_t> sizes(class_count, 0);
  const auto count = [&](std::uint32_t group, std::size_t tokens) {
    if (group < group_classes.size() && group_classes[group] < class_count) sizes[group_classes[group]] += static_cast<std::uint32_t>(tokens);
  };
  // The pairs list every member of the groups once (both are read off one
  // identity order), so a class's size is the sum of its groups' sizes: a
  // pass in group order, where counting the pairs looked up each token's
  // group at random, a cache miss per token over a large vocabulary. The
  // placing pass checks every write against the size so counted, so pairs
  // that disagree with the groups fail rather than write past a list.
  const bool by_groups = pairs != nullptr && count_by_groups && pairs->size() == groups.members();
  if (by_groups) {
    for (std::uint32_t g = 0; g < groups.size(); ++g) count(g, groups[g].size());
  } else if (pairs != nullptr) {
    // Neighbouring tokens mostly share a class: a run is counted in a
    // register and added once, not one memory increment per token.
    std::uint32_t run_class = kUnmapped;
    std::uint32_t run = 0;
    for (const auto& [token, group] : *pairs) {
      const std::uint32_t c = group < group_classes.size() ? group_classes[group] : kUnmapped;
      if (c != run_class) {
        if (run_class < class_count) sizes[run_class] += run;
        run_class = c;
        run = 0;
      }
      ++run;
    }
    if (run_class < class_count) sizes[run_class] += run;
  } else {
    for (std::uint32_t g = 0; g < groups.size(); ++g) count(g, groups[g].size());
  }
  std::vector<std::uint32_t*> cursor(class_count);
  for (std::uint32_t c = 0; c < class_count; ++c) {
    map.internal_to_originals[c].resize(sizes[c]);
    cursor[c] = map.internal_to_originals[c].data();
  }
  // Every token placed was counted above: its group and class pass the
  // checks, which `count` applied.
  const auto place = [&](std::uint32_t token, std::uint32_t group) -> std::uint32_t {
    QUENLOR_INVARIANT(group < group_classes.size(), "L1 token group without a class");
    const std::uint32_t c = group_classes[group];
    QUENLOR_INVARIANT(c < class_count, "L1 token class beyond the class count");
    if (forward != nullptr) {
      QUENLOR_INVARIANT(token < forward->size(), "L1 token id beyond the largest token id");
      (*forward)[token] = c;
    }
    *cursor[c]++ = token;
    return c;
  };
  if (pairs != nullptr) {
    // By runs of one class, as counted: the run's cursor stays in a
    // register, and a class's first token opens its first run.
    std::uint32_t run_class = kUnmapped;
    std::uint32_t* at = nullptr;
    std::uint32_t* run_end = nullptr;
    for (const auto& [token, group] : *pairs) {
      QUENLOR_INVARIANT(group < group_classes.size(), "L1 token group without a class");
      const std::uint32_t c = group_classes[group];
      if (c != run_class || at == nullptr) {
        QUENLOR_INVARIANT(c < class_count, "L1 token class beyond the class count");
        if (at != nullptr) cursor[run_class] = at;
        run_class = c;
        at = cursor[c];
        run_end = map.internal_to_originals[c].data() + map.internal_to_originals[c].size();
        if (map.representative_original_ids[c] == kUnmapped) map.representative_original_ids[c] = token;
      }
      if (forward != nullptr) {
        QUENLOR_INVARIANT(token < forward->size(), "L1 token id beyond the largest token id");
        (*forward)[token] = c;
      }
      QUENLOR_INVARIANT(at != run_end, "L1 token pairs list more tokens than their groups");
      *at++ = token;
    }
    // Every list is full: no list took more than its size, and the pairs
    // placed as many tokens as the sizes add up to (a group whose class
    // went uncounted fails above when a pair names it, and when none does
    // the pairs overfill another list).
    if (at != nullptr) cursor[run_class] = at;
    return;
  }
  for (std::uint32_t g = 0; g < groups.size(); ++g) {
    for (std::uint32_t token : groups[g]) {
      const std::uint32_t c = place(token, g);
      map.representative_original_ids[c] = std::min(map.representative_original_ids[c], token);
    }
  }
  for (std::vector<std::uint32_t>& members : map.internal_to_originals) {
    if (members.size() > 1) std::sort(members.begin(), members.end());
  }
}

}  // namespace

CompactColumns compact_columns(const std::vector<std::vector<std::uint32_t>>& rows, std::size_t group_count,
                               std::size_t cell_count) {
  CompactColumns out;
  std::vector<std::uint32_t> current(group_count, 0), next(group_count, 0);
  std::uint32_t classes = group_count == 0 ? 0 : 1;
  // Slot (class, cell): the pass that last met it and the number it got.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> slots;
  for (std::uint32_t r = 0; r < rows.size() && group_count > 0; ++r) {
    const std::vector<std::uint32_t>& row = rows[r];
    QUENLOR_INVARIANT(row.size() >= group_count, "L1 row shorter than the group count");
    const std::size_t needed = std::size_t{classes} * cell_count;
    if (slots.size() < needed) slots.resize(needed, {kUnmapped, 0});
    std::uint32_t numbered = 0;
    for (std::size_t g = 0; g < group_count; ++g) {
      QUENLOR_INVARIANT(row[g] < cell_count, "L1 cell id beyond the cell table");
      auto& slot = slots[std::size_t{current[g]} * cell_count + row[g]];
      if (slot.first != r) slot = {r, numbered++};
      next[g] = slot.second;
    }
    classes = numbered;
    current.swap(next);
  }
  out.class_count = classes;
  out.representatives.assign(classes, kUnmapped);
  for (std::uint32_t g = group_count; g-- > 0;) out.representatives[current[g]] = g;
  out.group_class = std::move(current);
  return out;
}

void restrict_state_domain(const ManyToOneIdMap* domain, bool binding, std::vector<std::uint32_t>& state_map,
                           std::vector<std::vector<std::uint32_t>>& rows) {
  if (!binding) return;
  if (domain == nullptr) fail_internal_invariant("an exact L1 initial-state domain requires a state map");
  if (domain->original_to_internal.size() != state_map.size()) {
    fail_internal_invariant("exact L1 initial-state domain must cover the raw tokenizer coordinate (domain " +
                            std::to_string(domain->original_to_internal.size()) + ", states " +
                            std::to_string(state_map.size()) + ")");
  }
  std::vector<std::uint32_t> renumbered(rows.size(), kUnmapped);
  std::vector<std::vector<std::uint32_t>> kept;
  for (std::size_t s = 0; s < state_map.size(); ++s) {
    std::uint32_t& r = state_map[s];
    if (domain->original_to_internal[s] == kUnmapped) r = kUnmapped;
    if (r == kUnmapped) continue;
    if (r >= rows.size()) fail_internal_invariant("L1 state class lies outside row domain");
    if (renumbered[r] == kUnmapped) {
      renumbered[r] = static_cast<std::uint32_t>(kept.size());
      kept.push_back(rows[r]);
    }
    r = renumbered[r];
  }
  rows = std::move(kept);
}

ManyToOneIdMap direct_vocab_id_map(std::uint32_t max_token_id, const TokenGroups& groups,
                                   std::span<const std::uint32_t> group_classes, std::uint32_t class_count,
                                   const TokenGroupPairs* pairs, bool count_by_groups) {
  ManyToOneIdMap map;
  map.original_to_internal.assign(std::size_t{max_token_id} + 1, kUnmapped);
  fill_vocab_map(map, &map.original_to_internal, groups, group_classes, class_count, pairs, count_by_groups);
  return map;
}

ManyToOneIdMap grouped_vocab_id_map(const TokenGroups& groups, std::span<const std::uint32_t> group_classes,
                                    std::uint32_t class_count, const TokenGroupPairs* pairs, bool count_by_groups) {
  ManyToOneIdMap map;
  fill_vocab_map(map, nullptr, groups, group_classes, class_count, pairs, count_by_groups);
  return map;
}

bool direct_vocab_map_enabled(const BuildContext& context, bool ordered_pairs, const L1Settings& settings) {
  if (const std::optional<bool> set = settings.direct_vocab_map) return *set;
  if (context.label == "p1" || context.label == "p2" || ordered_pairs) return true;
  return std::uint64_t{context.vocab->size()} * 16 <= std::uint64_t{context.vocab->max_token_id()} + 1;
}

std::optional<Finished> finish(const BuildContext& context, const TokenGroups& groups,
                               const std::vector<std::vector<std::uint32_t>>& cells,
                               std::vector<std::uint32_t> state_map, std::vector<std::vector<std::uint32_t>> rows,
                               Clock::time_point start, double scan_ms, const L1Settings& settings) {
  const Clock::time_point compact_start = Clock::now();
  const CompactColumns compact = compact_columns(rows, groups.size(), cells.size());
  for (std::vector<std::uint32_t>& row : rows) {
    std::vector<std::uint32_t> compacted(compact.class_count);
    for (std::uint32_t k = 0; k < compact.class_count; ++k) compacted[k] = row[compact.representatives[k]];
    row = std::move(compacted);
  }
  return finish_compacted(context, groups, cells, std::move(state_map), std::move(rows), compact.group_class, start,
                          scan_ms, ms_since(compact_start), settings);
}

std::optional<Finished> finish_compacted(const BuildContext& context, const TokenGroups& groups,
                                         const std::vector<std::vector<std::uint32_t>>& cells,
                                         std::vector<std::uint32_t> state_map,
                                         std::vector<std::vector<std::uint32_t>> rows,
                                         std::span<const std::uint32_t> group_classes, Clock::time_point start,
                                         double scan_ms, double compact_ms, const L1Settings& settings,
                                         const TokenGroupPairs* pairs) {
  restrict_state_domain(context.exact_domain, context.exact_domain_binding, state_map, rows);
  if (rows.empty()) return std::nullopt;
  const bool count_by_groups = !settings.group_counted_vocab_map_disabled;
  // Raw state 0 keeps a class of its own.
  if (!state_map.empty() && state_map[0] != kUnmapped) {
    const std::uint32_t r0 = state_map[0];
    QUENLOR_INVARIANT(r0 < rows.size(), "L1 state class lies outside row domain");
    if (std::count(state_map.begin(), state_map.end(), r0) > 1) {
      rows.push_back(rows[r0]);
      state_map[0] = static_cast<std::uint32_t>(rows.size() - 1);
    }
  }
  const auto num_rows = static_cast<std::uint32_t>(rows.size());
  std::vector<std::uint32_t> representatives(num_rows, kUnmapped);
  for (std::uint32_t s = static_cast<std::uint32_t>(state_map.size()); s-- > 0;) {
    const std::uint32_t r = state_map[s];
    if (r == kUnmapped) continue;
    QUENLOR_INVARIANT(r < num_rows, "L1 state class lies outside row domain");
    representatives[r] = s;
  }
  Finished out;
  out.state_classes = num_rows;
  out.compact_ms = compact_ms;
  artifact::InternalIdMap& id_map = out.result.id_map;
  id_map.tokenizer_states =
      ManyToOneIdMap::from_original_to_internal_with_representatives(std::move(state_map), num_rows,
                                                                     std::move(representatives));
  std::uint32_t token_classes = 0;
  for (std::uint32_t c : group_classes) token_classes = std::max(token_classes, c + 1);
  out.token_classes = token_classes;
  const vocab::TokenId max_token_id = context.vocab->max_token_id();
  if (context.vocab_only) {
    // The entry renumbers the vocabulary-only map by first token id, which
    // reads the original-to-internal table: the direct form keeps it.
    id_map.vocab_tokens = direct_vocab_id_map(max_token_id, groups, group_classes, token_classes, pairs, count_by_groups);
    out.result.profile.id_map_ms = scan_ms;
    out.result.profile.compact_ms = compact_ms;
    return out;
  }
  if (context.lists_only_vocab_map) {
    id_map.vocab_tokens = grouped_vocab_id_map(groups, group_classes, token_classes, pairs, count_by_groups);
  } else if (direct_vocab_map_enabled(context, pairs != nullptr, settings)) {
    id_map.vocab_tokens = direct_vocab_id_map(max_token_id, groups, group_classes, token_classes, pairs, count_by_groups);
  } else {
    std::vector<std::uint32_t> forward(std::size_t{max_token_id} + 1, kUnmapped);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      QUENLOR_INVARIANT(g < group_classes.size(), "L1 token group without a class");
      for (std::uint32_t token : groups[g]) {
        QUENLOR_INVARIANT(token < forward.size(), "L1 token id beyond the largest token id");
        forward[token] = group_classes[g];
      }
    }
    id_map.vocab_tokens = ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(forward), token_classes);
  }

  // Per terminal, per row, the token classes whose cell names it.
  const Clock::time_point build_start = Clock::now();
  const std::uint32_t num_terminals = context.num_terminals;
  PerTerminalRows results(num_terminals);
  std::vector<std::vector<std::uint32_t>> scratch(num_terminals);
  std::vector<std::uint32_t> touched;
  for (std::uint32_t r = 0; r < num_rows; ++r) {
    const std::vector<std::uint32_t>& row = rows[r];
    QUENLOR_INVARIANT(row.size() >= token_classes, "L1 row shorter than the token classes");
    for (std::uint32_t k = 0; k < token_classes; ++k) {
      QUENLOR_INVARIANT(row[k] < cells.size(), "L1 cell id beyond the cell table");
      for (std::uint32_t t : cells[row[k]]) {
        QUENLOR_INVARIANT(t < num_terminals, "L1 cell terminal beyond the terminal count");
        if (scratch[t].empty()) touched.push_back(t);
        scratch[t].push_back(k);
      }
    }
    for (std::uint32_t t : touched) results[t].emplace_back(r, std::move(scratch[t])), scratch[t].clear();
    touched.clear();
  }
  weighted_automata::DWA dwa = one_step_terminal_dwa(results);
  if (dwa.num_transitions() == 0) return std::nullopt;
  out.build_ms = ms_since(build_start);
  out.result.dwa = std::move(dwa);
  out.result.profile.id_map_ms = scan_ms;
  out.result.profile.terminal_dwa_ms = out.build_ms;
  out.result.profile.compact_ms = compact_ms;
  out.result.profile.partition_ms = ms_since(start);
  return out;
}

weighted_automata::DWA one_step_terminal_dwa(PerTerminalRows& per_terminal) {
  PerTerminalSpans spans(per_terminal.size());
  for (std::size_t t = 0; t < per_terminal.size(); ++t) {
    spans[t].reserve(per_terminal[t].size());
    for (const auto& [r, list] : per_terminal[t]) spans[t].emplace_back(r, list);
  }
  return one_step_terminal_dwa(spans);
}

weighted_automata::DWA one_step_terminal_dwa(const PerTerminalSpans& per_terminal) {
  weighted_automata::DWA dwa;
  const std::uint32_t final_state = dwa.add_state();
  dwa.set_final_weight(final_state, weight::Weight::all());
  for (std::uint32_t t = 0; t < per_terminal.size(); ++t) {
    if (per_terminal[t].empty()) continue;
    std::vector<std::pair<std::uint32_t, weight::TokenSet>> sets;
    sets.reserve(per_terminal[t].size());
    for (const auto& [r, list] : per_terminal[t]) {
      sets.emplace_back(r, weight::TokenSet::from_values(absl::Span<const std::uint32_t>(list.data(), list.size())));
    }
    weight::Weight w = weight::Weight::from_per_tsid_token_sets(std::move(sets));
    if (!w.is_empty()) dwa.add_transition(0, static_cast<std::int32_t>(t), final_state, std::move(w));
  }
  return dwa;
}

}  // namespace quenlor::terminal_dwa::l1::common
