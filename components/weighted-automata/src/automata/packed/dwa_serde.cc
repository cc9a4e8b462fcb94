// The record forms of a DWA; see dwa_serde.h.
#include "quenlor/weighted_automata/dwa_serde.h"

#include <algorithm>
#include <cstdio>

#include "absl/container/flat_hash_map.h"
#include "automata/packed/pool_sizing.h"
#include "automata/switches.h"
#include "quenlor/weight/intern.h"
#include "quenlor/weight/weight_serde.h"

namespace quenlor::weighted_automata {
namespace dwa_serde {

using Err = Unexpected<std::string>;
using TokenRanges = std::vector<std::array<std::uint32_t, 2>>;

thread_local bool t_external = false;

// Pools weights and token sets by identity first, content second.
class SerdePools {
 public:
  explicit SerdePools(DWASerde& out) : out_(out) {
    weight_ids_.reserve(kMaxReservedSlots);
    set_ids_.reserve(kMaxReservedSlots);
  }

  std::uint32_t weight(const Weight& w) {
    if (auto it = weight_ids_.find(w.ptr_key()); it != weight_ids_.end()) return it->second;
    auto& same_hash = weight_content_[w.structural_hash_cached()];
    for (std::uint32_t id : same_hash) {
      if (kept_[id] == w) return weight_ids_[w.ptr_key()] = id;
    }
    const auto id = static_cast<std::uint32_t>(out_.weights.size());
    WeightPoolEntry entry;
    entry.full = w.is_full();
    if (!entry.full) {
      for (const weight::TsidMapEntry& e : w.range_entries()) entry.entries.push_back({e.start, e.end, set(e.set)});
    }
    out_.weights.push_back(std::move(entry));
    kept_.push_back(w);
    same_hash.push_back(id);
    weight_ids_.emplace(w.ptr_key(), id);
    return id;
  }

 private:
  std::uint32_t set(const weight::SharedTokenSet& s) {
    if (auto it = set_ids_.find(s.get()); it != set_ids_.end()) return it->second;
    TokenRanges ranges;
    ranges.reserve(s->range_count());
    for (const weight::U32Range& r : s->ranges()) ranges.push_back({r.start, r.end});
    auto [it, fresh] = set_content_.try_emplace(ranges, static_cast<std::uint32_t>(out_.token_sets.size()));
    if (fresh) out_.token_sets.push_back(std::move(ranges));
    set_ids_.emplace(s.get(), it->second);
    return it->second;
  }

  DWASerde& out_;
  absl::flat_hash_map<std::uintptr_t, std::uint32_t> weight_ids_;
  absl::flat_hash_map<std::uint64_t, std::vector<std::uint32_t>> weight_content_;
  // Keeps each pooled weight alive, so that its address stays its own.
  std::vector<Weight> kept_;
  absl::flat_hash_map<const weight::TokenSet*, std::uint32_t> set_ids_;
  absl::flat_hash_map<TokenRanges, std::uint32_t> set_content_;
};

void print_profile(const DWASerde& s) {
  std::size_t transitions = 0, entries = 0, ranges = 0;
  for (const DWAStateSerde& st : s.states) transitions += st.transitions.size();
  for (const WeightPoolEntry& w : s.weights) entries += w.entries.size();
  for (const TokenRanges& t : s.token_sets) ranges += t.size();
  std::fprintf(stderr,
               "[quenlor/profile][dwa_serde] states=%zu transitions=%zu weights=%zu weight_entries=%zu token_sets=%zu "
               "token_ranges=%zu\n",
               s.states.size(), transitions, s.weights.size(), entries, s.token_sets.size(), ranges);
}

DWASerde plain_form(const DWA& dwa) {
  DWASerde s = DWASerde::from_dwa(dwa);
  if (PackedSettings::read().profile_serialization) print_profile(s);
  return s;
}

#define DWA_SERDE_READ(var, expr)                       \
  auto var##_read = (expr);                             \
  if (!var##_read) return Err(std::move(var##_read.error())); \
  const auto var = *var##_read

Expected<DWASerde, std::string> read_plain(base::RecordReader& in) {
  DWASerde s;
  DWA_SERDE_READ(set_count, in.u64());
  s.token_sets.reserve(weight::record_reserve_cap(set_count, sizeof(TokenRanges)));
  for (std::uint64_t i = 0; i < set_count; ++i) {
    DWA_SERDE_READ(n, in.u64());
    TokenRanges ranges;
    ranges.reserve(weight::record_reserve_cap(n, 8));
    for (std::uint64_t k = 0; k < n; ++k) {
      DWA_SERDE_READ(a, in.u32());
      DWA_SERDE_READ(b, in.u32());
      ranges.push_back({a, b});
    }
    s.token_sets.push_back(std::move(ranges));
  }
  DWA_SERDE_READ(weight_count, in.u64());
  s.weights.reserve(weight::record_reserve_cap(weight_count, sizeof(WeightPoolEntry)));
  for (std::uint64_t i = 0; i < weight_count; ++i) {
    WeightPoolEntry w;
    DWA_SERDE_READ(full, weight::read_record_bool(in));
    w.full = full;
    DWA_SERDE_READ(n, in.u64());
    w.entries.reserve(weight::record_reserve_cap(n, sizeof(WeightPoolRange)));
    for (std::uint64_t k = 0; k < n; ++k) {
      DWA_SERDE_READ(a, in.u32());
      DWA_SERDE_READ(b, in.u32());
      DWA_SERDE_READ(c, in.u32());
      w.entries.push_back({a, b, c});
    }
    s.weights.push_back(std::move(w));
  }
  DWA_SERDE_READ(state_count, in.u64());
  s.states.reserve(weight::record_reserve_cap(state_count, sizeof(DWAStateSerde)));
  for (std::uint64_t i = 0; i < state_count; ++i) {
    DWAStateSerde st;
    DWA_SERDE_READ(n, in.u64());
    st.transitions.reserve(weight::record_reserve_cap(n, sizeof(DWAStateSerde::Transition)));
    for (std::uint64_t k = 0; k < n; ++k) {
      DWA_SERDE_READ(label, in.u32());
      DWA_SERDE_READ(target, in.u32());
      DWA_SERDE_READ(w, in.u32());
      st.transitions.push_back({static_cast<std::int32_t>(label), target, w});
    }
    DWA_SERDE_READ(tag, in.u8());
    if (tag > 1) return Err("invalid value: integer `" + std::to_string(tag) + "`, expected an option tag");
    if (tag == 1) {
      DWA_SERDE_READ(f, in.u32());
      st.final_weight = f;
    }
    s.states.push_back(std::move(st));
  }
  DWA_SERDE_READ(start, in.u32());
  s.start_state = start;
  return s;
}

#undef DWA_SERDE_READ

std::string outside(const char* what, std::uint64_t id, std::size_t pool) {
  return std::string("DWA record ") + what + " id " + std::to_string(id) + " outside its pool of " +
         std::to_string(pool);
}

}  // namespace dwa_serde


bool set_external_serde(bool on) { return std::exchange(dwa_serde::t_external, on); }
bool external_serde_enabled() { return dwa_serde::t_external; }

DWASerde DWASerde::from_dwa(const DWA& dwa) {
  DWASerde out;
  out.start_state = dwa.start_state;
  dwa_serde::SerdePools pools(out);
  out.states.reserve(dwa.states.size());
  for (const DWAState& s : dwa.states) {
    DWAStateSerde st;
    const DwaRowMap& row = s.transitions.view();
    st.transitions.reserve(row.size());
    for (const auto& [label, arc] : row) st.transitions.push_back({label, arc.target, pools.weight(arc.weight)});
    if (s.final_weight) st.final_weight = pools.weight(*s.final_weight);
    out.states.push_back(std::move(st));
  }
  return out;
}

Expected<DWA, std::string> DWASerde::to_dwa() const {
  std::vector<weight::SharedTokenSet> sets;
  sets.reserve(token_sets.size());
  for (const auto& ranges : token_sets) {
    weight::RangeSet::Ranges canonical;
    canonical.reserve(ranges.size());
    for (const auto& [a, b] : ranges) {
      if (a > b || (!canonical.empty() && std::uint64_t{canonical.back().end} + 1 >= a)) {
        return dwa_serde::Err("DWA record token ranges must ascend without touching");
      }
      canonical.push_back({a, b});
    }
    sets.push_back(weight::shared_rangeset(weight::RangeSet::from_canonical(std::move(canonical))));
  }
  std::vector<Weight> pool;
  pool.reserve(weights.size());
  for (const WeightPoolEntry& w : weights) {
    if (w.full) {
      pool.push_back(Weight::all());
      continue;
    }
    weight::TsidMap map;
    const WeightPoolRange* prev = nullptr;
    for (const WeightPoolRange& e : w.entries) {
      if (e.token_set >= sets.size()) return dwa_serde::Err(dwa_serde::outside("token-set", e.token_set, sets.size()));
      if (e.first_tsid > e.last_tsid || (prev && prev->last_tsid >= e.first_tsid)) {
        return dwa_serde::Err("DWA record weight entries must ascend without overlapping");
      }
      if (prev && std::uint64_t{prev->last_tsid} + 1 == e.first_tsid && *sets[prev->token_set] == *sets[e.token_set]) {
        return dwa_serde::Err("DWA record weight has touching entries with equal token sets");
      }
      prev = &e;
      if (!sets[e.token_set]->empty()) map.insert(e.first_tsid, e.last_tsid, sets[e.token_set]);
    }
    pool.push_back(map.empty() ? Weight::empty() : weight::finalize_weight_map(std::move(map)));
  }
  DWA dwa;
  dwa.states.assign(states.size(), DWAState{});
  for (std::size_t i = 0; i < states.size(); ++i) {
    DwaRowMap row;
    for (const DWAStateSerde::Transition& t : states[i].transitions) {
      if (t.weight >= pool.size()) return dwa_serde::Err(dwa_serde::outside("weight", t.weight, pool.size()));
      row.insert_or_assign(t.label, DwaArc{t.target, pool[t.weight]});
    }
    dwa.states[i].transitions = DwaTransitionMap(std::move(row));
    if (const auto& f = states[i].final_weight) {
      if (*f >= pool.size()) return dwa_serde::Err(dwa_serde::outside("weight", *f, pool.size()));
      dwa.states[i].final_weight = pool[*f];
    }
  }
  dwa.start_state = start_state;
  dwa.invalidate_graph_caches();
  return dwa;
}

void write_dwa_record(base::RecordWriter& out, const DWA& dwa) {
  if (external_serde_enabled()) {
    out.u8(0);
    return;
  }
  const DWASerde s = dwa_serde::plain_form(dwa);
  out.u64(s.token_sets.size());
  for (const auto& ranges : s.token_sets) {
    out.u64(ranges.size());
    for (const auto& [a, b] : ranges) {
      out.u32(a);
      out.u32(b);
    }
  }
  out.u64(s.weights.size());
  for (const WeightPoolEntry& w : s.weights) {
    out.u8(w.full ? 1 : 0);
    out.u64(w.entries.size());
    for (const WeightPoolRange& e : w.entries) {
      out.u32(e.first_tsid);
      out.u32(e.last_tsid);
      out.u32(e.token_set);
    }
  }
  out.u64(s.states.size());
  for (const DWAStateSerde& st : s.states) {
    out.u64(st.transitions.size());
    for (const DWAStateSerde::Transition& t : st.transitions) {
      out.u32(static_cast<std::uint32_t>(t.label));
      out.u32(t.target);
      out.u32(t.weight);
    }
    out.u8(st.final_weight ? 1 : 0);
    if (st.final_weight) out.u32(*st.final_weight);
  }
  out.u32(s.start_state);
}

std::size_t dwa_record_size(const DWA& dwa) {
  if (external_serde_enabled()) return 1;
  const DWASerde s = dwa_serde::plain_form(dwa);
  std::size_t n = 8 + 8 + 8 + 4;
  for (const auto& ranges : s.token_sets) n += 8 + 8 * ranges.size();
  for (const WeightPoolEntry& w : s.weights) n += 9 + 12 * w.entries.size();
  for (const DWAStateSerde& st : s.states) n += 8 + 12 * st.transitions.size() + 1 + (st.final_weight ? 4 : 0);
  return n;
}

Expected<DWA, std::string> read_dwa_record(base::RecordReader& in) {
  if (external_serde_enabled()) {
    auto byte = in.u8();
    if (!byte) return dwa_serde::Err(std::move(byte.error()));
    if (*byte != 0) return dwa_serde::Err("invalid external DWA placeholder");
    return DWA();
  }
  auto s = dwa_serde::read_plain(in);
  if (!s) return dwa_serde::Err(std::move(s.error()));
  return s->to_dwa();
}

}  // namespace quenlor::weighted_automata
