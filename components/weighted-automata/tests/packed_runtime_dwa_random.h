// Random DWAs for the runtime DWA tests: rows drawn from a few templates
// (so that equal rows recur, one of them empty), weights over a small pool of
// token sets with the full and the empty weight among them, labels from a
// chosen list, and optionally targets past the state count.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <tuple>
#include <vector>

#include "quenlor/weight/intern.h"
#include "quenlor/weighted_automata/packed_runtime_dwa.h"

namespace quenlor::weighted_automata::packed_runtime_dwa_random {

using Ranges = std::vector<weight::U32Range>;

inline weight::SharedTokenSet set_of(Ranges ranges) { return weight::shared_rangeset(weight::TokenSet::from_ranges(ranges)); }

inline Weight weight_of(std::vector<std::tuple<std::uint32_t, std::uint32_t, weight::SharedTokenSet>> runs) {
  std::vector<weight::WeightRangeEntry> list;
  for (auto& [s, e, set] : runs) list.push_back({set, s, e});
  return Weight::from_tsid_runs_shared(list);
}

struct GenOptions {
  std::size_t states = 30;
  std::vector<std::int32_t> labels = {-1, 0, 1, 2, 3, 0xFFFE, kReservedLabel};
  std::uint32_t max_token = 300;
  std::uint32_t max_token_start = 0xFFFFFFFFu;
  std::uint32_t max_tsid = 12;
  std::size_t weights = 12;
  std::uint32_t target_bump = 0;  // added to some targets (not real states)
};

inline weight::SharedTokenSet random_set(std::mt19937& rng, const GenOptions& o) {
  Ranges rs;
  const int n = std::uniform_int_distribution<int>(1, 4)(rng);
  for (int i = 0; i < n; ++i) {
    const std::uint32_t start = std::uniform_int_distribution<std::uint32_t>(0, std::min(o.max_token, o.max_token_start))(rng);
    const std::uint32_t len = std::uniform_int_distribution<std::uint32_t>(0, 12)(rng);
    rs.push_back({start, std::min(o.max_token, start + len)});
  }
  return set_of(rs);
}

inline std::vector<Weight> random_weights(std::mt19937& rng, const GenOptions& o) {
  std::vector<Weight> ws = {Weight::all(), Weight::empty()};
  std::vector<weight::SharedTokenSet> sets;
  for (int i = 0; i < 6; ++i) sets.push_back(random_set(rng, o));
  while (ws.size() < o.weights) {
    std::vector<std::tuple<std::uint32_t, std::uint32_t, weight::SharedTokenSet>> runs;
    std::uint32_t tsid = std::uniform_int_distribution<std::uint32_t>(0, 2)(rng);
    while (tsid <= o.max_tsid) {
      const std::uint32_t end = std::min(o.max_tsid, tsid + std::uniform_int_distribution<std::uint32_t>(0, 2)(rng));
      runs.emplace_back(tsid, end, sets[rng() % sets.size()]);
      tsid = end + 1 + std::uniform_int_distribution<std::uint32_t>(0, 3)(rng);
    }
    ws.push_back(weight_of(runs));
  }
  return ws;
}

// Rows drawn from a few templates so that equal rows recur.
inline DWA random_dwa(std::mt19937& rng, const GenOptions& o) {
  const std::vector<Weight> ws = random_weights(rng, o);
  DWA dwa;
  while (dwa.states.size() < o.states) dwa.add_state();
  std::vector<DwaRowMap> templates;
  for (int t = 0; t < 5; ++t) {
    DwaRowMap row;
    for (std::int32_t label : o.labels) {
      if (rng() % 2) continue;
      std::uint32_t target = static_cast<std::uint32_t>(rng() % o.states);
      if (o.target_bump && rng() % 3 == 0) target += o.target_bump;
      row.insert_or_assign(label, DwaArc{target, ws[rng() % ws.size()]});
    }
    templates.push_back(row);
  }
  templates.emplace_back();  // an empty row
  for (auto& s : dwa.states) {
    s.transitions = DwaTransitionMap(templates[rng() % templates.size()]);
    if (rng() % 3) s.final_weight = ws[rng() % ws.size()];
  }
  dwa.start_state = static_cast<std::uint32_t>(rng() % o.states);
  dwa.invalidate_graph_caches();
  return dwa;
}

}  // namespace quenlor::weighted_automata::packed_runtime_dwa_random
