#include "l1_stages.h"

#include <absl/container/flat_hash_map.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <limits>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/weight/intern.h"
#include "quenlor/weight/weight.h"

namespace quenlor::terminal_dwa::l1 {
namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kRangeMultiplier = 0x517cc1b727220a95ull;

std::size_t pool_threads() { return static_cast<std::size_t>(std::max(1, fork_safe::max_concurrency())); }

// `last + 1` without wrapping past the largest id.
std::uint32_t after(std::uint32_t last) { return last == kNone ? kNone : last + 1; }

// The hash of one state key, either width: equal keys are still compared
// in full, so any mix of the columns does.
template <typename T>
std::uint64_t key_hash(std::span<const T> key) {
  std::uint64_t h = key.size();
  for (const T v : key) h = (h ^ v) * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 29);
}

}  // namespace

WalkProfile freeze_l1_walk_profile(std::span<const ProfileRun> runs) {
  std::vector<std::pair<std::uint32_t, std::vector<U32Range>>> groups;
  // Few signatures are scanned; past eight a map finds them.
  constexpr std::size_t kScanned = 8;
  absl::flat_hash_map<std::uint32_t, std::size_t> where;
  for (const ProfileRun& run : runs) {
    if (run.value == 0) continue;
    const std::uint32_t signature = run.value - 1;
    std::size_t at = groups.size();
    if (groups.size() <= kScanned && where.empty()) {
      for (std::size_t g = 0; g < groups.size(); ++g) {
        if (groups[g].first == signature) {
          at = g;
          break;
        }
      }
    } else if (const auto it = where.find(signature); it != where.end()) {
      at = it->second;
    }
    if (at == groups.size()) {
      groups.emplace_back(signature, std::vector<U32Range>{});
      if (!where.empty()) {
        where.emplace(signature, at);
      } else if (groups.size() > kScanned) {
        for (std::size_t g = 0; g < groups.size(); ++g) where.emplace(groups[g].first, g);
      }
    }
    groups[at].second.push_back({run.first, run.last});
  }
  std::vector<std::pair<std::uint32_t, SharedRanges>> frozen;
  frozen.reserve(groups.size());
  for (auto& [signature, ranges] : groups) {
    frozen.emplace_back(signature, std::make_shared<const std::vector<U32Range>>(std::move(ranges)));
  }
  return std::make_shared<const std::vector<std::pair<std::uint32_t, SharedRanges>>>(std::move(frozen));
}

std::uint64_t range_fingerprint(std::span<const U32Range> ranges) {
  std::uint64_t h = ranges.size();
  for (const U32Range& r : ranges) h += (std::uint64_t{r.start} + (std::uint64_t{r.end} << 32)) * kRangeMultiplier;
  return h;
}

std::vector<IndexedProfileEntry> index_l1_walk_profile(const WalkProfile& profile) {
  std::vector<IndexedProfileEntry> out;
  out.reserve(profile->size());
  for (const auto& [signature, ranges] : *profile) {
    out.push_back({signature, ranges.get(), range_fingerprint(*ranges), ranges->size()});
  }
  return out;
}

std::vector<U32Range> LazyRanges::materialize() const {
  std::vector<U32Range> out;
  out.reserve(total);
  for (const std::vector<U32Range>* part : parts) {
    if (part->empty()) continue;
    const U32Range head = part->front();
    if (!out.empty() && head.start <= after(out.back().end)) {
      out.back().end = std::max(out.back().end, head.end);
    } else {
      out.push_back(head);
    }
    out.insert(out.end(), part->begin() + 1, part->end());
  }
  return out;
}

SharedTokenSet shared_rangeset_from_unsorted_pairs(std::span<const U32Range> ranges) {
  if (ranges.empty()) return nullptr;
  const absl::Span<const U32Range> pairs(ranges.data(), ranges.size());
  return weight::shared_rangeset(weight::TokenSet::from_ranges(pairs));
}

std::vector<SignatureEntry> intern_l1_contributions(std::vector<Contribution> contributions) {
  std::stable_sort(contributions.begin(), contributions.end(), [](const Contribution& a, const Contribution& b) {
    return a.ranges.fingerprint < b.ranges.fingerprint;
  });
  std::vector<std::size_t> bounds{0};
  for (std::size_t j = 1; j < contributions.size(); ++j) {
    if (contributions[j].ranges.fingerprint != contributions[j - 1].ranges.fingerprint) bounds.push_back(j);
  }
  bounds.push_back(contributions.size());
  std::vector<SignatureEntry> out(contributions.size());
  const auto run = [&](std::size_t r) {
    for (std::size_t i = bounds[r], end = bounds[r + 1]; i < end;) {
      const std::vector<U32Range> ranges = contributions[i].ranges.materialize();
      std::size_t j = i + 1;
      while (j < end && (contributions[j].ranges.parts == contributions[i].ranges.parts ||
                         contributions[j].ranges.materialize() == ranges)) {
        ++j;
      }
      // Interned like every weight's set, so the compaction, which tells
      // TSIDs apart by set identity, sees equal sets as one.
      const SharedTokenSet set =
          weight::shared_rangeset(weight::TokenSet::from_canonical({ranges.begin(), ranges.end()}));
      for (; i < j; ++i) out[i] = {contributions[i].signature, contributions[i].tsid, set};
    }
  };
  const std::size_t runs = bounds.size() - 1;
  if (pool_threads() < 2) {
    for (std::size_t r = 0; r < runs; ++r) run(r);
  } else {
    fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, runs), [&](const tbb::blocked_range<std::size_t>& range) {
      for (std::size_t r = range.begin(); r != range.end(); ++r) run(r);
    });
  }
  return out;
}

TsidMergeReport merge_deferred_equivalent_tsids(artifact::ManyToOneIdMap& states, PerSignatureLists& lists) {
  const auto t = static_cast<std::uint32_t>(states.internal_to_originals.size());
  if (t < 2) return {t, 0};
  // Per TSID its (list, set number) occurrences; sets numbered by identity.
  absl::flat_hash_map<const weight::TokenSet*, std::uint32_t> numbers;
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> occurrences(t);
  for (std::size_t i = 0; i < lists.size(); ++i) {
    for (const auto& [x, set] : lists[i]) {
      QUENLOR_INVARIANT(x < t, "L1 signature list names a TSID beyond the id map");
      const auto number = numbers.try_emplace(set.get(), static_cast<std::uint32_t>(numbers.size())).first->second;
      occurrences[x].emplace_back(static_cast<std::uint32_t>(i), number);
    }
  }
  std::vector<std::uint32_t> sorted(t);
  for (std::uint32_t x = 0; x < t; ++x) sorted[x] = x;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return occurrences[a] < occurrences[b]; });
  std::vector<std::uint32_t> renumber(t);
  std::uint32_t next = 0;
  for (std::size_t k = 0; k < sorted.size(); ++k) {
    if (k > 0 && occurrences[sorted[k]] != occurrences[sorted[k - 1]]) ++next;
    renumber[sorted[k]] = next;
  }
  const std::uint32_t after_merge = next + 1;
  const TsidMergeReport report{after_merge, numbers.size()};
  if (after_merge == t) return report;
  for (std::uint32_t& c : states.original_to_internal) {
    if (c == artifact::kUnmapped) continue;
    QUENLOR_INVARIANT(c < t, "L1 state map names a TSID beyond its classes");
    c = renumber[c];
  }
  std::vector<std::vector<std::uint32_t>> members(after_merge);
  std::vector<std::uint32_t> representatives(after_merge, artifact::kUnmapped);
  for (std::uint32_t x = 0; x < t; ++x) {
    std::vector<std::uint32_t>& into = members[renumber[x]];
    into.insert(into.end(), states.internal_to_originals[x].begin(), states.internal_to_originals[x].end());
    if (representatives[renumber[x]] == artifact::kUnmapped && x < states.representative_original_ids.size()) {
      representatives[renumber[x]] = states.representative_original_ids[x];
    }
  }
  states.internal_to_originals = std::move(members);
  states.representative_original_ids = std::move(representatives);
  for (auto& list : lists) {
    for (auto& entry : list) entry.first = renumber[entry.first];
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    list.erase(std::unique(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
               list.end());
  }
  return report;
}

std::optional<weighted_automata::DWA> build_direct_l1_dwa(std::span<const std::vector<std::uint32_t>> signatures,
                                                          const PerSignatureLists& lists, std::uint32_t num_tsids,
                                                          std::uint32_t max_internal_token,
                                                          std::uint32_t num_terminals, DirectDwaReport* report,
                                                          bool profiles_reused, std::optional<bool> forced) {
  (void)max_internal_token;  // the DWA keeps no token bound of its own
  QUENLOR_INVARIANT(lists.size() <= signatures.size(), "L1 signature lists beyond the signature table");
  std::vector<std::vector<std::uint32_t>> membership(num_terminals);
  for (std::uint32_t s = 0; s < signatures.size(); ++s) {
    for (const std::uint32_t t : signatures[s]) {
      QUENLOR_INVARIANT(t < num_terminals, "L1 signature terminal beyond the terminal count");
      membership[t].push_back(s);
    }
  }
  const auto start = std::chrono::steady_clock::now();
  auto phase = start;
  const auto lap = [&phase] {
    const double ms = ms_since(phase);
    phase = std::chrono::steady_clock::now();
    return ms;
  };
  DirectDwaReport timing;
  // Per TSID the number of its entries.
  std::vector<std::uint32_t> entry_count(num_tsids, 0);
  for (const auto& list : lists) {
    for (const auto& entry : list) {
      QUENLOR_INVARIANT(entry.first < num_tsids, "L1 signature list names a TSID beyond the id map");
      ++entry_count[entry.first];
    }
  }
  timing.full_ranges_ms = lap();
  // Terminals in the same signatures form one group.
  std::vector<std::uint32_t> terminals;
  for (std::uint32_t t = 0; t < num_terminals; ++t) {
    if (!membership[t].empty()) terminals.push_back(t);
  }
  std::stable_sort(terminals.begin(), terminals.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return membership[a] < membership[b]; });
  std::vector<std::vector<std::uint32_t>> groups;
  for (std::size_t k = 0; k < terminals.size(); ++k) {
    if (k == 0 || membership[terminals[k]] != membership[terminals[k - 1]]) groups.emplace_back();
    groups.back().push_back(terminals[k]);
  }
  timing.terminal_group_ms = lap();
  std::vector<std::vector<std::uint32_t>> signature_groups(signatures.size());
  for (std::uint32_t g = 0; g < groups.size(); ++g) {
    for (const std::uint32_t s : membership[groups[g].front()]) signature_groups[s].push_back(g);
  }
  std::vector<std::vector<std::pair<std::uint32_t, const SharedTokenSet*>>> entries(num_tsids);
  std::uint64_t visits = 0;
  for (std::uint32_t s = 0; s < lists.size(); ++s) {
    if (signature_groups[s].empty()) continue;
    for (const auto& [x, set] : lists[s]) {
      entries[x].emplace_back(s, &set);
      visits += signature_groups[s].size();
    }
  }
  timing.contribution_seed_ms = lap();
  const bool sequential = forced ? *forced : visits < 20000 || pool_threads() < 2;
  // Builds that reuse the exact profiles have many TSIDs with few entries
  // each: folding blocks of TSIDs through reused scratch beats a task per
  // TSID.
  const bool fold = !sequential && profiles_reused && num_tsids >= 50000;
  std::vector<std::vector<std::pair<std::uint32_t, SharedTokenSet>>> group_lists(groups.size());

  // The set TSID x gives group g from `count` contributions: the single
  // one as it is, all of x's entries as their union, else the union of
  // the contributing ones.
  // Asked only when all of x's entries reach one group, so `entries`
  // holds them all.
  const auto union_of = [&](std::uint32_t x) {
    std::vector<U32Range> ranges;
    for (const auto& entry : entries[x]) {
      ranges.insert(ranges.end(), (*entry.second)->ranges().begin(), (*entry.second)->ranges().end());
    }
    return shared_rangeset_from_unsorted_pairs(ranges);
  };
  // Per-group scratch for one TSID at a time: the first contribution is
  // only kept, the ranges copied from the second on (with `two_whole`, not
  // for a TSID of exactly two entries: both reaching a group is its whole
  // union). The touched groups get their sets in the order first touched.
  struct GroupScratch {
    std::vector<std::uint32_t> count;
    std::vector<const SharedTokenSet*> pending;
    std::vector<std::vector<U32Range>> ranges;
    std::vector<std::uint32_t> touched;
    explicit GroupScratch(std::size_t groups) : count(groups, 0), pending(groups, nullptr), ranges(groups) {}
  };
  const auto assemble = [&](GroupScratch& scratch, std::uint32_t x, bool two_whole, const auto& emit) {
    if (entries[x].empty()) return;
    const bool two = two_whole && entry_count[x] == 2;
    for (const auto& [s, set] : entries[x]) {
      for (const std::uint32_t g : signature_groups[s]) {
        if (scratch.count[g]++ == 0) {
          scratch.pending[g] = set;
          scratch.touched.push_back(g);
          continue;
        }
        if (two) continue;
        std::vector<U32Range>& into = scratch.ranges[g];
        if (scratch.count[g] == 2) into.assign((*scratch.pending[g])->ranges().begin(), (*scratch.pending[g])->ranges().end());
        into.insert(into.end(), (*set)->ranges().begin(), (*set)->ranges().end());
      }
    }
    SharedTokenSet whole;
    for (const std::uint32_t g : scratch.touched) {
      SharedTokenSet set;
      if (scratch.count[g] == 1) {
        QUENLOR_INVARIANT(scratch.pending[g] != nullptr, "single group contribution");
        set = *scratch.pending[g];
      } else if (scratch.count[g] == entry_count[x]) {
        if (!whole) whole = union_of(x);
        set = whole;
      } else {
        set = shared_rangeset_from_unsorted_pairs(scratch.ranges[g]);
      }
      if (set) emit(g, std::move(set));
      scratch.count[g] = 0;
      scratch.pending[g] = nullptr;
      scratch.ranges[g].clear();
    }
    scratch.touched.clear();
  };
  if (sequential) {
    GroupScratch scratch(groups.size());
    for (std::uint32_t x = 0; x < num_tsids; ++x) {
      assemble(scratch, x, true, [&](std::uint32_t g, SharedTokenSet set) { group_lists[g].emplace_back(x, std::move(set)); });
    }
  } else if (fold) {
    // The TSIDs cut into blocks, each folded with scratch and lists of its
    // own (not per thread: a task that waits may run another block on its
    // thread). Joined block by block, each group's list ascends by TSID.
    const std::size_t blocks = std::min<std::size_t>(4 * pool_threads(), (std::size_t{num_tsids} + 4095) / 4096);
    const std::size_t per_block = (std::size_t{num_tsids} + blocks - 1) / blocks;
    std::vector<std::vector<std::vector<std::pair<std::uint32_t, SharedTokenSet>>>> folded(blocks);
    fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t k = r.begin(); k != r.end(); ++k) {
        GroupScratch scratch(groups.size());
        std::vector<std::vector<std::pair<std::uint32_t, SharedTokenSet>>>& into = folded[k];
        into.resize(groups.size());
        const std::size_t end = std::min<std::size_t>(num_tsids, (k + 1) * per_block);
        for (auto x = static_cast<std::uint32_t>(k * per_block); x < end; ++x) {
          assemble(scratch, x, false, [&](std::uint32_t g, SharedTokenSet set) { into[g].emplace_back(x, std::move(set)); });
        }
      }
    });
    for (auto& block : folded) {
      for (std::size_t g = 0; g < groups.size(); ++g) {
        group_lists[g].insert(group_lists[g].end(), std::make_move_iterator(block[g].begin()),
                              std::make_move_iterator(block[g].end()));
      }
    }
  } else {
    // Per TSID its (group, set) pairs in ascending group order, appended
    // in TSID order.
    std::vector<std::vector<std::pair<std::uint32_t, SharedTokenSet>>> of_tsid(num_tsids);
    fork_safe::parallel_for(tbb::blocked_range<std::uint32_t>(0, num_tsids), [&](const tbb::blocked_range<std::uint32_t>& r) {
      std::vector<std::pair<std::uint32_t, std::vector<U32Range>>> by_group;  // (group, ranges), one per contribution
      for (std::uint32_t x = r.begin(); x != r.end(); ++x) {
        if (entries[x].empty()) continue;
        by_group.clear();
        std::vector<std::uint32_t> counts;
        std::vector<std::uint32_t> order;
        absl::flat_hash_map<std::uint32_t, std::size_t> slot;
        for (const auto& [s, set] : entries[x]) {
          for (const std::uint32_t g : signature_groups[s]) {
            const auto [it, fresh] = slot.try_emplace(g, by_group.size());
            if (fresh) by_group.emplace_back(g, std::vector<U32Range>{}), counts.push_back(0);
            ++counts[it->second];
            auto& into = by_group[it->second].second;
            into.insert(into.end(), (*set)->ranges().begin(), (*set)->ranges().end());
          }
        }
        std::vector<std::size_t> slots(by_group.size());
        for (std::size_t k = 0; k < slots.size(); ++k) slots[k] = k;
        std::sort(slots.begin(), slots.end(), [&](std::size_t a, std::size_t b) { return by_group[a].first < by_group[b].first; });
        SharedTokenSet whole;
        for (const std::size_t k : slots) {
          SharedTokenSet set;
          if (counts[k] == entry_count[x]) {
            if (!whole) whole = union_of(x);
            set = whole;
          } else {
            set = shared_rangeset_from_unsorted_pairs(by_group[k].second);
          }
          if (set) of_tsid[x].emplace_back(by_group[k].first, std::move(set));
        }
      }
    });
    for (std::uint32_t x = 0; x < num_tsids; ++x) {
      for (auto& [g, set] : of_tsid[x]) group_lists[g].emplace_back(x, std::move(set));
    }
  }
  timing.group_entries_ms = lap();

  weighted_automata::DWA dwa;
  const std::uint32_t final_state = dwa.add_state();
  dwa.set_final_weight(final_state, weight::Weight::all());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (group_lists[g].empty()) continue;
    const weight::Weight w = weight::Weight::from_per_tsid_shared(group_lists[g]);
    if (w.is_empty()) continue;
    for (const std::uint32_t t : groups[g]) dwa.add_transition(0, static_cast<std::int32_t>(t), final_state, w);
  }
  timing.dwa_build_ms = lap();
  timing.total_ms = ms_since(start);
  if (report != nullptr) {
    timing.parallel = !sequential;
    timing.fold = fold;
    timing.groups = groups.size();
    timing.group_visits = visits;
    *report = timing;
  }
  if (dwa.num_transitions() == 0) return std::nullopt;
  return dwa;
}

StateKeyClasses group_l1_state_keys(std::size_t rows, std::size_t columns,
                                    const std::function<void(std::size_t, std::size_t, std::span<std::uint32_t>)>& fill,
                                    std::uint64_t parallel_cells, bool may_parallel, StateKeyTimes* times) {
  constexpr std::size_t kChunkRows = 512;
  constexpr std::size_t kParallelHashRows = 4096;
  const std::size_t threads = pool_threads();
  const bool overflow = columns != 0 && rows > std::numeric_limits<std::uint64_t>::max() / columns;
  const bool parallel = may_parallel && threads > 1 && columns > 0 &&
                        (overflow || std::uint64_t{rows} * columns > parallel_cells);
  const bool parallel_hashes = threads > 1 && rows >= kParallelHashRows;
  // Rows are filled a block of chunks at a time, so only the keys of
  // leaders outlive their block.
  const std::size_t block_rows = kChunkRows * (parallel || parallel_hashes ? 4 * threads : 1);
  StateKeyTimes spent;
  StateKeyClasses out;
  out.group.resize(rows);
  absl::flat_hash_map<std::uint64_t, std::vector<std::uint32_t>> by_hash;  // hash -> leader slots
  std::vector<std::uint32_t> block;
  std::vector<std::uint64_t> hashes;
  for (std::size_t from = 0; from < rows; from += block_rows) {
    const auto fill_start = std::chrono::steady_clock::now();
    const std::size_t count = std::min(block_rows, rows - from);
    block.assign(count * columns, 0);
    hashes.resize(count);
    const auto chunk = [&](std::size_t c) {
      const std::size_t begin = c * kChunkRows, end = std::min(count, begin + kChunkRows);
      fill(from + begin, from + end,
           std::span<std::uint32_t>(block.data() + begin * columns, (end - begin) * columns));
    };
    const auto hash = [&](std::size_t j) {
      hashes[j] = key_hash(std::span<const std::uint32_t>(block.data() + j * columns, columns));
    };
    const std::size_t chunks = (count + kChunkRows - 1) / kChunkRows;
    if (parallel) {
      fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t c = r.begin(); c != r.end(); ++c) chunk(c);
      });
    } else {
      for (std::size_t c = 0; c < chunks; ++c) chunk(c);
    }
    if (parallel_hashes) {
      fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, count), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t j = r.begin(); j != r.end(); ++j) hash(j);
      });
    } else {
      for (std::size_t j = 0; j < count; ++j) hash(j);
    }
    spent.fill_ms += ms_since(fill_start);
    const auto group_start = std::chrono::steady_clock::now();
    for (std::size_t j = 0; j < count; ++j) {
      const std::span<const std::uint32_t> key(block.data() + j * columns, columns);
      std::vector<std::uint32_t>& slots = by_hash[hashes[j]];
      std::uint32_t found = kNone;
      for (const std::uint32_t slot : slots) {
        if (std::equal(key.begin(), key.end(), out.leader_keys[slot].begin())) {
          found = slot;
          break;
        }
      }
      if (found == kNone) {
        found = static_cast<std::uint32_t>(out.leaders.size());
        slots.push_back(found);
        out.leaders.push_back(static_cast<std::uint32_t>(from + j));
        out.leader_keys.emplace_back(key.begin(), key.end());
      }
      out.group[from + j] = found;
    }
    spent.group_ms += ms_since(group_start);
  }
  if (times != nullptr) *times = spent;
  return out;
}

namespace {

// The first target of start state s for the byte at list position k.
class FirstTargetReader {
 public:
  FirstTargetReader(const FirstTargetTables& tables, std::span<const std::uint8_t> first_bytes)
      : t_(tables), maps_(first_bytes.size()) {
    if (t_.quotient_maps.empty()) return;
    QUENLOR_INVARIANT(t_.suffix_horizons.size() == 256, "L1 suffix horizons must cover every byte");
    for (std::size_t k = 0; k < first_bytes.size(); ++k) {
      const std::uint32_t h = t_.suffix_horizons[first_bytes[k]];
      QUENLOR_INVARIANT(h < t_.quotient_maps.size() && t_.quotient_maps[h] != nullptr,
                        "L1 suffix horizon without a quotient map");
      maps_[k] = t_.quotient_maps[h].get();
    }
  }

  std::uint32_t operator()(std::uint32_t s, std::size_t k, std::uint8_t c) const {
    QUENLOR_INVARIANT(s < t_.admitted.size(), "L1 start state beyond the admission flags");
    if (t_.admitted[s] == 0) return kNone;
    std::uint32_t t;
    if (!t_.byte_major.empty()) {
      const std::size_t at = std::size_t{c} * t_.num_states + s;
      QUENLOR_INVARIANT(s < t_.num_states && at < t_.byte_major.size(), "L1 start state beyond the byte-major table");
      t = t_.byte_major[at];
    } else {
      QUENLOR_INVARIANT(std::size_t{s} * 256 + c < t_.flat.size(), "L1 start state beyond the flat table");
      t = t_.flat[std::size_t{s} * 256 + c];
    }
    if (t == kNone) return kNone;
    QUENLOR_INVARIANT(t < t_.admitted.size() && t < t_.num_states, "L1 first target beyond the admission flags");
    if (t_.admitted[t] == 0) return kNone;
    if (maps_[k] == nullptr) return t;
    QUENLOR_INVARIANT(t < maps_[k]->size(), "L1 first target beyond its quotient map");
    const std::uint32_t q = (*maps_[k])[t];
    QUENLOR_INVARIANT(q == kNone || q < t_.num_states, "L1 quotient representative beyond the states");
    return q;
  }

 private:
  const FirstTargetTables& t_;
  std::vector<const std::vector<std::uint32_t>*> maps_;  // per byte position, its quotient map
};

}  // namespace

bool records_l1_first_target_table(std::size_t starts, std::size_t first_bytes) {
  constexpr std::uint64_t kMaxEntries = 8388608;
  if (first_bytes != 0 && starts > std::numeric_limits<std::uint64_t>::max() / first_bytes) return false;
  return std::uint64_t{starts} * first_bytes <= kMaxEntries;
}

void collect_l1_unique_first_targets(UniqueFirstTargets& out, std::span<const std::uint32_t> starts,
                                     std::span<const std::uint8_t> first_bytes, const FirstTargetTables& tables,
                                     bool record) {
  const std::size_t words = (std::size_t{tables.num_states} + 63) / 64;
  const FirstTargetReader target(tables, first_bytes);
  out.pairs.clear();
  out.table.reset();
  const auto list = [&](std::uint8_t c, std::span<const std::uint64_t> set) {
    for (std::size_t w = 0; w < set.size(); ++w) {
      for (std::uint64_t bits = set[w]; bits != 0; bits &= bits - 1) {
        out.pairs.emplace_back(c,
                               static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
      }
    }
  };
  const std::size_t threads = pool_threads();
  const std::size_t m = starts.size();
  if (record || !tables.quotient_maps.empty() || !tables.byte_major.empty() || threads < 2 || m < 4096) {
    std::vector<std::uint64_t> set(words, 0);
    std::vector<std::uint32_t> table;
    if (record) table.reserve(m * first_bytes.size());
    for (std::size_t k = 0; k < first_bytes.size(); ++k) {
      const std::uint8_t c = first_bytes[k];
      for (const std::uint32_t s : starts) {
        const std::uint32_t t = target(s, k, c);
        if (record) table.push_back(t);
        if (t != kNone) set[t / 64] |= std::uint64_t{1} << (t % 64);
      }
      list(c, set);
      std::fill(set.begin(), set.end(), 0);
    }
    if (record) out.table = std::move(table);
    return;
  }
  const std::size_t size = (m + std::min(m, threads) - 1) / std::min(m, threads);
  const std::size_t chunks = (m + size - 1) / size;
  std::vector<std::vector<std::uint64_t>> matrices(chunks);
  fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t k = r.begin(); k != r.end(); ++k) {
      std::vector<std::uint64_t>& matrix = matrices[k];
      matrix.assign(first_bytes.size() * words, 0);
      for (std::size_t i = k * size; i < std::min(m, (k + 1) * size); ++i) {
        for (std::size_t b = 0; b < first_bytes.size(); ++b) {
          if (const std::uint32_t t = target(starts[i], b, first_bytes[b]); t != kNone) {
            matrix[b * words + t / 64] |= std::uint64_t{1} << (t % 64);
          }
        }
      }
    }
  });
  for (std::size_t k = 1; k < chunks; ++k) {
    for (std::size_t w = 0; w < matrices[0].size(); ++w) matrices[0][w] |= matrices[k][w];
  }
  for (std::size_t b = 0; b < first_bytes.size(); ++b) {
    list(first_bytes[b], std::span<const std::uint64_t>(matrices[0].data() + b * words, words));
  }
}

namespace {

constexpr std::uint32_t kU16Max = 0xFFFF;

// Streaming keys: u16 columns read from a dense (byte position, target) ->
// profile id table, one key buffer reused per seed; only the classes' keys
// are kept.
StateKeyClasses streaming_state_keys(const StateKeyInputs& in, StateKeyReport& report) {
  const auto start = std::chrono::steady_clock::now();
  const std::size_t n = in.tables.num_states;
  const std::size_t slots = in.first_bytes.size();
  const std::size_t columns = slots + (in.with_value ? 1 : 0);
  std::array<std::uint16_t, 256> column_of;
  column_of.fill(0xFFFF);
  for (std::size_t k = 0; k < slots; ++k) column_of[in.first_bytes[k]] = static_cast<std::uint16_t>(k);
  std::vector<std::uint16_t> lookup(slots * n, 0);
  for (const FirstTargetProfileId& p : in.profile_ids) {
    const std::uint16_t k = column_of[p.byte];
    QUENLOR_INVARIANT(k != 0xFFFF && p.target < n, "L1 first target beyond the key table");
    QUENLOR_INVARIANT(p.id < in.num_profile_ids, "L1 profile id beyond the profile count");
    lookup[std::size_t{k} * n + p.target] = static_cast<std::uint16_t>(p.id);
  }
  const std::span<const std::uint32_t> flat = in.tables.flat;
  const std::span<const std::uint8_t> admitted = in.tables.admitted;
  StateKeyClasses out;
  out.group.resize(in.seeds.size());
  std::vector<std::uint16_t> kept;  // the classes' keys, one after another
  absl::flat_hash_map<std::uint64_t, std::vector<std::uint32_t>> by_hash;  // hash -> classes
  std::vector<std::uint16_t> key(columns);
  for (std::size_t j = 0; j < in.seeds.size(); ++j) {
    const std::uint32_t s = in.seeds[j];
    QUENLOR_INVARIANT(s < admitted.size(), "L1 seed state beyond the admission flags");
    std::size_t at = 0;
    if (in.with_value) {
      QUENLOR_INVARIANT(s < in.state_values.size(), "L1 seed state beyond the state values");
      key[at++] = static_cast<std::uint16_t>(in.state_values[s]);
    }
    const bool live = admitted[s] != 0;
    QUENLOR_INVARIANT(!live || std::size_t{s} * 256 + 256 <= flat.size(), "L1 seed state beyond the flat table");
    const std::uint32_t* row = flat.data() + std::size_t{s} * 256;
    for (std::size_t k = 0; k < slots; ++k) {
      const std::uint32_t t = live ? row[in.first_bytes[k]] : kNone;
      QUENLOR_INVARIANT(t == kNone || t < n, "L1 first target beyond the key table");
      key[at++] = t == kNone ? 0 : lookup[k * n + t];
    }
    std::vector<std::uint32_t>& classes = by_hash[key_hash(std::span<const std::uint16_t>(key))];
    std::uint32_t found = kNone;
    for (const std::uint32_t g : classes) {
      if (std::equal(key.begin(), key.end(), kept.begin() + static_cast<std::ptrdiff_t>(std::size_t{g} * columns))) {
        found = g;
        break;
      }
    }
    if (found == kNone) {
      found = static_cast<std::uint32_t>(out.leaders.size());
      classes.push_back(found);
      out.leaders.push_back(static_cast<std::uint32_t>(j));
      kept.insert(kept.end(), key.begin(), key.end());
    }
    out.group[j] = found;
  }
  out.leader_keys.reserve(out.leaders.size());
  for (std::size_t g = 0; g < out.leaders.size(); ++g) {
    const auto first = kept.begin() + static_cast<std::ptrdiff_t>(g * columns);
    out.leader_keys.emplace_back(first, first + static_cast<std::ptrdiff_t>(columns));
  }
  report.streaming = true;
  report.lookup_bytes = 2 * std::uint64_t{slots} * n;
  report.representative_key_bytes = 2 * std::uint64_t{out.leaders.size()} * columns;
  report.state_keys_ms = ms_since(start);
  report.group_ms = 0;
  return out;
}

// The u32 key matrix, filled in chunks of rows: per byte position its
// pairs' ids are written into a scratch indexed by target, which the rows
// then read.
StateKeyClasses matrix_state_keys(const StateKeyInputs& in, StateKeyReport& report) {
  const std::size_t n = in.tables.num_states;
  const std::size_t slots = in.first_bytes.size();
  const std::size_t columns = slots + (in.with_value ? 1 : 0);
  const std::size_t rows = in.seeds.size();
  std::array<std::uint32_t, 256> column_of;
  column_of.fill(kNone);
  for (std::size_t k = 0; k < slots; ++k) column_of[in.first_bytes[k]] = static_cast<std::uint32_t>(k);
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> pairs(slots);  // per position (target, id)
  for (const FirstTargetProfileId& p : in.profile_ids) {
    const std::uint32_t k = column_of[p.byte];
    QUENLOR_INVARIANT(k != kNone && p.target < n, "L1 first target beyond the key table");
    pairs[k].emplace_back(p.target, p.id);
  }
  if (in.table != nullptr) {
    QUENLOR_INVARIANT(in.table->size() == rows * slots, "L1 first-target table of another size");
  }
  const FirstTargetReader target(in.tables, in.first_bytes);
  fork_safe::PerThread<std::vector<std::uint32_t>> scratches([n] { return std::vector<std::uint32_t>(n, 0); });
  const auto fill = [&](std::size_t begin, std::size_t end, std::span<std::uint32_t> out) {
    std::vector<std::uint32_t>& scratch = scratches.local();
    if (in.with_value) {
      for (std::size_t j = begin; j < end; ++j) {
        const std::uint32_t s = in.seeds[j];
        QUENLOR_INVARIANT(s < in.state_values.size(), "L1 seed state beyond the state values");
        out[(j - begin) * columns] = in.state_values[s];
      }
    }
    const std::size_t skip = in.with_value ? 1 : 0;
    for (std::size_t k = 0; k < slots; ++k) {
      for (const auto& [t, id] : pairs[k]) scratch[t] = id;
      for (std::size_t j = begin; j < end; ++j) {
        const std::uint32_t t =
            in.table != nullptr ? (*in.table)[k * rows + j] : target(in.seeds[j], k, in.first_bytes[k]);
        out[(j - begin) * columns + skip + k] = t == kNone ? 0 : scratch[t];
      }
      for (const auto& pair : pairs[k]) scratch[pair.first] = 0;
    }
  };
  StateKeyTimes times;
  StateKeyClasses out = group_l1_state_keys(rows, columns, fill, 999999,
                                            in.may_parallel && in.tables.quotient_maps.empty(), &times);
  report.streaming = false;
  report.state_keys_ms = times.fill_ms;
  report.group_ms = times.group_ms;
  return out;
}

}  // namespace

StateKeyClasses l1_first_target_state_keys(const StateKeyInputs& in, StateKeyReport* report) {
  const std::uint32_t max_value =
      in.state_values.empty() ? 0 : *std::max_element(in.state_values.begin(), in.state_values.end());
  const bool streaming = in.tables.byte_major.empty() && in.tables.quotient_maps.empty() &&
                         in.num_profile_ids <= kU16Max && max_value <= kU16Max;
  StateKeyReport spent;
  StateKeyClasses out = streaming ? streaming_state_keys(in, spent) : matrix_state_keys(in, spent);
  if (report != nullptr) *report = spent;
  return out;
}

std::vector<std::vector<std::uint32_t>> deal_packed_pieces(std::span<const std::uint32_t> targets, std::size_t lists) {
  constexpr std::size_t kPiece = 512;
  std::vector<std::vector<std::uint32_t>> out(std::max<std::size_t>(lists, 1));
  for (std::size_t from = 0, piece = 0; from < targets.size(); from += kPiece, ++piece) {
    std::vector<std::uint32_t>& list = out[piece % out.size()];
    const std::size_t end = std::min(targets.size(), from + kPiece);
    list.insert(list.end(), targets.begin() + static_cast<std::ptrdiff_t>(from),
                targets.begin() + static_cast<std::ptrdiff_t>(end));
  }
  std::erase_if(out, [](const std::vector<std::uint32_t>& list) { return list.empty(); });
  return out;
}

}  // namespace quenlor::terminal_dwa::l1
