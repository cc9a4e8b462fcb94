// Possible outgoing ids of deterministic boundary states (see the header):
// per positive-automaton state one row of labels, then per member list the
// union of its members' rows. The cached builder interns the rows and keys
// a bounded cache by the sorted row ids of a member list.
#include "quenlor/parser_dwa/finite_programs/possible_outgoing.h"

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/env.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::parser_dwa::finite_programs {

namespace {

template <typename List>
void sort_unique(List& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// One state's row: wildcard (`all`), or its in-range labels sorted and
// distinct (none when empty). `targets_needed` counts only transitions with
// a target, as the exact builder does.
template <typename List>
bool row_labels(const FastBoundaryNwaState& q, std::uint32_t label_count, bool targets_needed, List& out) {
  out.clear();
  for (const auto& [label, targets] : q.transitions) {
    if (targets_needed && targets.empty()) continue;
    if (label == kAnyLabel) return true;
    if (label >= 0 && static_cast<std::uint32_t>(label) < label_count) out.push_back(static_cast<std::uint32_t>(label));
  }
  sort_unique(out);
  return false;
}

using RowLabels = absl::InlinedVector<std::uint32_t, 8>;

struct ReferenceRow {
  enum class Kind : std::uint8_t { kNone, kAll, kLabels } kind = Kind::kNone;
  RowLabels labels;
};

FastPossibleOutgoingIds sparse_of(absl::Span<const std::uint32_t> labels) {
  FastPossibleOutgoingIds out;
  out.kind = FastPossibleOutgoingIds::Kind::kSparse;
  out.sparse.assign(labels.begin(), labels.end());
  return out;
}

bool workers_at_least_two() { return fork_safe::max_concurrency() >= 2; }

// Runs f(i) for i < n, on the pool when `parallel`; results land by index.
template <typename F>
void for_each_index(std::size_t n, bool parallel, F&& f) {
  if (!parallel) {
    for (std::size_t i = 0; i < n; ++i) f(i);
    return;
  }
  fork_safe::parallel_for(std::size_t{0}, n, [&](std::size_t i) { f(i); });
}

base::BitSet label_set(const FastPossibleOutgoingIds& ids, std::uint32_t label_count) {
  base::BitSet set(label_count);
  ids.for_each_label(label_count, [&](std::uint32_t l) { set.set(l); });
  return set;
}

base::BitSet label_set(const PossibleOutgoingIds& ids, std::uint32_t label_count) {
  if (ids.kind == PossibleOutgoingIds::Kind::kAll) return base::BitSet::all(label_count);
  base::BitSet set(label_count);
  for (std::uint32_t l : ids.ids) set.set(l);
  return set;
}

}  // namespace

std::uint64_t FastPossibleOutgoingIds::size(std::uint32_t label_count) const {
  switch (kind) {
    case Kind::kNone:
      return 0;
    case Kind::kAll:
      return label_count;
    case Kind::kSparse:
      return sparse.size();
    case Kind::kDense:
      return dense.count_ones();
    case Kind::kShared:
      return shared->size();
  }
  return 0;
}

std::vector<std::uint32_t> FastPossibleOutgoingIds::labels(std::uint32_t label_count) const {
  std::vector<std::uint32_t> out;
  for_each_label(label_count, [&](std::uint32_t l) { out.push_back(l); });
  return out;
}

std::vector<FastPossibleOutgoingIds> fast_boundary_possible_outgoing_ids_reference(
    absl::Span<const FastBoundaryNwaState> states, const MemberLists& members, std::uint32_t label_count) {
  using Kind = FastPossibleOutgoingIds::Kind;
  std::vector<ReferenceRow> rows(states.size());
  for (std::size_t q = 0; q < states.size(); ++q) {
    ReferenceRow& row = rows[q];
    if (row_labels(states[q], label_count, false, row.labels)) {
      row.kind = ReferenceRow::Kind::kAll;
      row.labels.clear();
    } else if (!row.labels.empty()) {
      row.kind = ReferenceRow::Kind::kLabels;
    }
  }
  std::vector<FastPossibleOutgoingIds> out;
  out.reserve(members.size());
  for (const auto& list : members) {
    if (list.size() == 1) {
      const std::uint32_t s = list[0];
      if (s >= rows.size() || rows[s].kind == ReferenceRow::Kind::kNone) {
        out.emplace_back();
      } else if (rows[s].kind == ReferenceRow::Kind::kAll) {
        out.push_back(FastPossibleOutgoingIds::all());
      } else {
        out.push_back(sparse_of(rows[s].labels));
      }
      continue;
    }
    absl::InlinedVector<std::uint32_t, 16> labels;
    std::optional<base::BitSet> bits;
    bool all = false;
    for (std::uint32_t s : list) {
      if (s >= rows.size() || rows[s].kind == ReferenceRow::Kind::kNone) continue;
      if (rows[s].kind == ReferenceRow::Kind::kAll) {
        all = true;
        break;
      }
      if (bits) {
        for (std::uint32_t l : rows[s].labels) bits->set(l);
        continue;
      }
      labels.insert(labels.end(), rows[s].labels.begin(), rows[s].labels.end());
      // Long lists are normalized only once they spilled past 64 labels;
      // still that long, they move into a bit set for the remaining members.
      if (labels.size() >= 65) {
        sort_unique(labels);
        if (labels.size() >= 65) {
          bits = base::BitSet::from_sparse_u32(label_count, labels);
          labels.clear();
        }
      }
    }
    FastPossibleOutgoingIds result;
    if (all) {
      result = FastPossibleOutgoingIds::all();
    } else if (bits) {
      const std::uint64_t n = bits->count_ones();
      if (n == label_count) {
        result = FastPossibleOutgoingIds::all();
      } else if (n > 0) {
        result.kind = Kind::kDense;
        result.dense = std::move(*bits);
      }
    } else {
      sort_unique(labels);
      if (labels.size() == label_count && !labels.empty()) {
        result = FastPossibleOutgoingIds::all();
      } else if (!labels.empty()) {
        result = sparse_of(labels);
      }
    }
    out.push_back(std::move(result));
  }
  return out;
}

CachedPossibleOutgoingIds fast_boundary_possible_outgoing_ids_cached_with_budget(
    absl::Span<const FastBoundaryNwaState> states, const MemberLists& members, std::uint32_t label_count,
    bool profile) {
  using Kind = FastPossibleOutgoingIds::Kind;
  const auto start = std::chrono::steady_clock::now();
  // Row ids: 0 no label, 1 wildcard, from 2 the interned label lists.
  std::vector<std::uint32_t> row_ids(states.size(), 0);
  std::vector<RowLabels> row_list(2);
  absl::flat_hash_map<RowLabels, std::uint32_t> row_map;
  RowLabels scratch;
  for (std::size_t q = 0; q < states.size(); ++q) {
    if (row_labels(states[q], label_count, false, scratch)) {
      row_ids[q] = 1;
    } else if (!scratch.empty()) {
      const auto [it, fresh] = row_map.try_emplace(scratch, static_cast<std::uint32_t>(row_list.size()));
      if (fresh) row_list.push_back(scratch);
      row_ids[q] = it->second;
    }
  }
  using Key = std::pair<bool, absl::InlinedVector<std::uint32_t, 8>>;
  absl::flat_hash_map<Key, FastPossibleOutgoingIds> cache;
  std::uint64_t used = 0;
  CachedPossibleOutgoingIds out;
  out.ids.reserve(members.size());
  for (const auto& list : members) {
    Key key{list.size() == 1, {}};
    bool all = false;
    for (std::uint32_t s : list) {
      if (s >= row_ids.size() || row_ids[s] == 0) continue;
      if (row_ids[s] == 1) {
        all = true;
        break;
      }
      key.second.push_back(row_ids[s]);
    }
    if (all) {
      out.ids.push_back(FastPossibleOutgoingIds::all());
      continue;
    }
    if (key.second.empty()) {
      out.ids.emplace_back();
      continue;
    }
    sort_unique(key.second);
    if (const auto hit = cache.find(key); hit != cache.end()) {
      ++out.profile.hits;
      out.ids.push_back(hit->second);
      continue;
    }
    std::vector<std::uint32_t> labels;
    for (std::uint32_t id : key.second) labels.insert(labels.end(), row_list[id].begin(), row_list[id].end());
    if (key.second.size() >= 2 && labels.size() >= 2) sort_unique(labels);
    FastPossibleOutgoingIds result;
    if (!key.first && labels.size() == label_count) {
      result = FastPossibleOutgoingIds::all();
    } else if (labels.size() <= 16) {
      result = sparse_of(labels);
    } else {
      result.kind = Kind::kShared;
      result.shared = std::make_shared<const std::vector<std::uint32_t>>(std::move(labels));
    }
    const std::uint64_t payload = result.size(label_count);
    const std::uint64_t ids = key.second.size();
    const std::uint64_t cost = ids > ~std::uint64_t{0} - payload ? ~std::uint64_t{0} : ids + payload;
    const std::uint64_t room = used >= kPossibleCacheMaxCost ? 0 : kPossibleCacheMaxCost - used;
    if (cache.size() < kPossibleCacheMaxEntries && cost <= room) {
      cache.emplace(std::move(key), result);
      used += cost;
    }
    out.ids.push_back(std::move(result));
  }
  out.profile.raw_states = states.size();
  out.profile.classes = row_list.size();
  out.profile.supports = members.size();
  out.profile.entries = cache.size();
  out.profile.elapsed_ms = ms_since(start);
  if (profile) {
    diag::line("[quenlor/profile][guard_observer_cache] raw_states=%llu classes=%llu supports=%llu entries=%llu "
               "hits=%llu elapsed_ms=%.3f",
               static_cast<unsigned long long>(out.profile.raw_states),
               static_cast<unsigned long long>(out.profile.classes),
               static_cast<unsigned long long>(out.profile.supports),
               static_cast<unsigned long long>(out.profile.entries), static_cast<unsigned long long>(out.profile.hits),
               out.profile.elapsed_ms);
  }
  return out;
}

std::vector<PossibleOutgoingIds> build_possible_outgoing_ids_by_fast_boundary_state(
    absl::Span<const FastBoundaryNwaState> states, const MemberLists& members, std::uint32_t label_count) {
  const base::BitSet full = base::BitSet::all(label_count);
  struct Outgoing {
    bool any = false;
    std::vector<std::uint32_t> ids;  // empty and not any: none
  };
  std::vector<Outgoing> rows(states.size());
  const bool two = workers_at_least_two();
  for_each_index(states.size(), two && states.size() >= 4096, [&](std::size_t q) {
    rows[q].any = row_labels(states[q], label_count, true, rows[q].ids);
    if (rows[q].any) rows[q].ids.clear();
  });
  std::vector<PossibleOutgoingIds> out(members.size());
  auto finish = [&](base::BitSet set) {
    if (set.is_empty()) return PossibleOutgoingIds::empty();
    if (set == full) return PossibleOutgoingIds::all();
    return PossibleOutgoingIds{PossibleOutgoingIds::Kind::kSet, set.to_u32_vec()};
  };
  for_each_index(members.size(), two && members.size() >= 1024, [&](std::size_t i) {
    base::BitSet set(label_count);
    for (std::uint32_t s : members[i]) {
      if (s >= rows.size()) continue;
      if (rows[s].any) {
        out[i] = PossibleOutgoingIds::all();
        return;
      }
      for (std::uint32_t l : rows[s].ids) set.set(l);
      if (members[i].size() != 1 && !set.is_empty() && set == full) {
        out[i] = PossibleOutgoingIds::all();
        return;
      }
    }
    out[i] = finish(std::move(set));
  });
  return out;
}

void validate_sparse_possible(absl::Span<const FastBoundaryNwaState> states, const MemberLists& members,
                              std::uint32_t label_count, absl::Span<const FastPossibleOutgoingIds> computed) {
  const std::vector<PossibleOutgoingIds> exact =
      build_possible_outgoing_ids_by_fast_boundary_state(states, members, label_count);
  QUENLOR_INVARIANT(exact.size() == computed.size(),
                    absl::StrCat("sparse possible-outgoing length mismatch: ", computed.size(), " != ", exact.size()));
  for (std::size_t i = 0; i < exact.size(); ++i) {
    QUENLOR_INVARIANT(label_set(computed[i], label_count) == label_set(exact[i], label_count),
                      absl::StrCat("sparse possible-outgoing mismatch at deterministic state ", i));
  }
  diag::line("[quenlor/validate][fast_boundary_sparse_possible] exact=true states=%zu", exact.size());
}

void validate_guard_set_cache(absl::Span<const FastBoundaryNwaState> states, const MemberLists& members,
                              std::uint32_t label_count, absl::Span<const FastPossibleOutgoingIds> computed) {
  QUENLOR_INVARIANT(computed.size() == members.size(),
                    absl::StrCat("guard set count ", computed.size(), " != deterministic states ", members.size()));
  std::vector<std::uint32_t> expected;
  for (std::size_t i = 0; i < members.size(); ++i) {
    bool wildcard = false;
    expected.clear();
    for (std::uint32_t s : members[i]) {
      if (s >= states.size()) continue;
      for (const auto& [label, targets] : states[s].transitions) {
        if (label == kAnyLabel) {
          wildcard = true;
        } else if (label >= 0 && static_cast<std::uint32_t>(label) < label_count) {
          expected.push_back(static_cast<std::uint32_t>(label));
        }
      }
    }
    sort_unique(expected);
    const bool all_flag =
        wildcard || (members[i].size() >= 2 && !expected.empty() && expected.size() == label_count);
    if (wildcard) {
      expected.resize(label_count);
      for (std::uint32_t l = 0; l < label_count; ++l) expected[l] = l;
    }
    const std::vector<std::uint32_t> got = computed[i].labels(label_count);
    QUENLOR_INVARIANT(got == expected, absl::StrCat("raw guard set differs at support ", i));
    QUENLOR_INVARIANT(got.size() == computed[i].size(label_count), "guard count differs");
    QUENLOR_INVARIANT((computed[i].kind == FastPossibleOutgoingIds::Kind::kAll) == all_flag,
                      "wildcard convention differs");
  }
}

}  // namespace quenlor::parser_dwa::finite_programs
