// Builds a round's interchangeability DFA and answers the output-level
// questions every certificate asks: does a swap turn one output into
// another, does it change no output at all, which states can a swap affect,
// and how does an output read relative to a candidate group. The outputs of
// the seed (the context's projection seed when it was made for a superset
// of the active terminals, else the raw discovery data) are projected onto
// the active terminals and interned in seed order, id 0 the empty pair.
#include "quenlor/terminal_dwa/terminal_interchange/interchangeability_dfa.h"

#include <algorithm>
#include <bit>
#include <string>

#include <oneapi/tbb/parallel_for.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/schedule.h"
#include "quenlor/terminal_dwa/terminal_interchange/switches.h"
#include "quenlor/terminal_dwa/terminal_interchange/ti_pool.h"

namespace quenlor::terminal_dwa::terminal_interchange {
namespace interchangeability_dfa_detail {

// A seed built for `mask` serves `active` when every terminal active now was
// active then: its outputs are at least as fine.
bool covers(const std::vector<std::uint8_t>& mask, const std::vector<std::uint8_t>& active) {
  if (mask.size() != active.size()) return false;
  for (std::size_t t = 0; t < active.size(); ++t) {
    if (active[t] && !mask[t]) return false;
  }
  return true;
}

OutputBits project(const std::vector<std::uint8_t>& active, const OutputBits& bits) {
  std::vector<std::uint32_t> kept;
  for (std::uint32_t t : bits.values()) {
    if (t < active.size() && active[t]) kept.push_back(t);
  }
  return OutputBits(std::move(kept));
}

// `count` results of `f(i)` in index order, on the certification pool when
// there are at least `min_items` and the pool exists.
template <typename T, typename F>
std::vector<T> map_indices(std::size_t count, std::uint64_t min_items, F&& f) {
  std::vector<T> out(count);
  tbb::task_arena* pool = count >= min_items ? ti_certification_pool() : nullptr;
  if (pool == nullptr) {
    for (std::size_t i = 0; i < count; ++i) out[i] = f(i);
    return out;
  }
  run_in_ti_pool(*pool, [&] { fork_safe::parallel_for(std::size_t{0}, count, [&](std::size_t i) { out[i] = f(i); }); });
  return out;
}

void fold_inactive(std::uint64_t& hash, std::uint32_t t) {
  const std::uint64_t v = std::rotl(static_cast<std::uint64_t>(t) + 0x9e3779b97f4a7c16ULL, 17);
  hash = (hash ^ v) * 0x517cc1b727220a95ULL;
  hash ^= hash >> 29;
}

// Members of the group in `bits`: (count, whether `rep` is one of them).
std::pair<std::uint32_t, bool> group_members(const OutputBits& bits, std::uint32_t rep,
                                             const std::vector<std::uint8_t>& group) {
  std::uint32_t count = 0;
  bool has_rep = false;
  for (std::uint32_t t : bits.values()) {
    if (t < group.size() && group[t]) {
      ++count;
      has_rep = has_rep || t == rep;
    }
  }
  return {count, has_rep};
}

bool non_members_equal(const OutputBits& a, const OutputBits& b, const std::vector<std::uint8_t>& group) {
  auto member = [&](std::uint32_t t) { return t < group.size() && group[t]; };
  std::vector<std::uint32_t> x, y;
  for (std::uint32_t t : a.values()) {
    if (!member(t)) x.push_back(t);
  }
  for (std::uint32_t t : b.values()) {
    if (!member(t)) y.push_back(t);
  }
  return x == y;
}

}  // namespace interchangeability_dfa_detail

namespace idd = interchangeability_dfa_detail;

std::size_t OutputPairHash::operator()(const OutputPair& pair) const {
  return static_cast<std::size_t>(
      TiTokenizerOutputData::full_output_pair_hash(pair.first.values(), pair.second.values()));
}

std::uint32_t SparseSwappedOutputIds::id(std::uint32_t output) {
  for (const auto& [from, to] : answered_) {
    if (from == output) return to;
  }
  QUENLOR_INVARIANT(output < outputs_->size(), "TI output id " + std::to_string(output) + " out of range for " +
                                                   std::to_string(outputs_->size()) + " outputs");
  const OutputPair& pair = (*outputs_)[output];
  auto unchanged = [&](const OutputBits& bits) { return bits.contains(a_) == bits.contains(b_); };
  std::uint32_t answer = output;
  if (!unchanged(pair.first) || !unchanged(pair.second)) {
    const std::pair<std::uint32_t, std::uint32_t> swap{a_, b_};
    OutputPair swapped{pair.first.mapped(swap), pair.second.mapped(swap)};
    if (auto it = interner_->find(swapped); it != interner_->end()) {
      answer = it->second;
    } else {
      auto known = std::find_if(fresh_.begin(), fresh_.end(), [&](const auto& f) { return f.first == swapped; });
      if (known != fresh_.end()) {
        answer = known->second;
      } else {
        answer = static_cast<std::uint32_t>(outputs_->size() + fresh_.size());
        fresh_.emplace_back(std::move(swapped), answer);
      }
    }
  }
  answered_.emplace_back(output, answer);
  return answer;
}

OutputPair InterchangeabilityDfa::project_output_pair(const std::vector<std::uint8_t>& active, const OutputPair& pair) {
  return OutputPair{idd::project(active, pair.first), idd::project(active, pair.second)};
}

InterchangeabilityDfa InterchangeabilityDfa::from_context(const std::vector<std::uint8_t>& active,
                                                          const TiDiscoveryContext& context) {
  std::optional<SupportSeed> support_seed;
  std::optional<OutputProjectionSeed> projection_seed;
  {
    const auto seed = context.support_seed.read();
    if (seed->has_value()) support_seed = **seed;
  }
  {
    const auto seed = context.output_projection_seed.read();
    if (seed->has_value()) projection_seed = **seed;
  }
  return from_raw_discovery_data(active, context.topology(), context.raw(), support_seed, projection_seed,
                                 context.settings());
}

InterchangeabilityDfa InterchangeabilityDfa::from_raw_discovery_data(
    const std::vector<std::uint8_t>& active, SharedRestrictedTopology topology, SharedTiRawDiscoveryData raw,
    const std::optional<SupportSeed>& support_seed, const std::optional<OutputProjectionSeed>& projection_seed,
    const InterchangeSettings& settings) {
  InterchangeabilityDfa dfa;
  dfa.settings_ = settings;
  const std::uint32_t D = topology->dead_state;
  const std::size_t states = static_cast<std::size_t>(D) + 1;
  if (support_seed && support_seed->quotient != nullptr && support_seed->quotient->class_of_state->size() == states &&
      idd::covers(*support_seed->active, active)) {
    dfa.support_seed_ = support_seed;
  }
  const std::vector<OutputPair>* seed_pairs = raw->outputs.get();
  const std::vector<std::uint32_t>* seed_ids = raw->output_of_state.get();
  if (projection_seed && projection_seed->state_output_ids->size() == states &&
      idd::covers(*projection_seed->active, active)) {
    seed_pairs = projection_seed->outputs.get();
    seed_ids = projection_seed->state_output_ids.get();
  }
  QUENLOR_INVARIANT(seed_ids->size() == states, "TI per-state outputs must cover the topology's states: " +
                                                    std::to_string(seed_ids->size()) + " != " +
                                                    std::to_string(states));

  const std::uint64_t min_items = settings.parallel_dfa_min_states;
  std::vector<OutputPair> projected = idd::map_indices<OutputPair>(
      seed_pairs->size(), min_items, [&](std::size_t i) { return project_output_pair(active, (*seed_pairs)[i]); });
  auto outputs = std::make_shared<std::vector<OutputPair>>();
  auto interner = std::make_shared<OutputInterner>();
  outputs->push_back(OutputPair{});
  interner->emplace(OutputPair{}, 0);
  std::vector<std::uint32_t> remap;
  remap.reserve(projected.size());
  for (OutputPair& pair : projected) {
    const auto [it, fresh] = interner->try_emplace(pair, static_cast<std::uint32_t>(outputs->size()));
    if (fresh) outputs->push_back(std::move(pair));
    remap.push_back(it->second);
  }
  std::vector<std::uint32_t> output_of_state = idd::map_indices<std::uint32_t>(
      states, min_items, [&](std::size_t s) {
        const std::uint32_t seed = (*seed_ids)[s];
        QUENLOR_INVARIANT(seed < remap.size(), "TI seed output " + std::to_string(seed) + " out of range");
        return remap[seed];
      });

  dfa.output_is_live_.assign(outputs->size(), 0);
  const std::vector<std::uint8_t>& incoming = *raw->has_incoming;
  for (std::uint32_t s = 0; s < D; ++s) {
    if (!incoming[s]) continue;
    const std::uint32_t o = output_of_state[s];
    if (dfa.output_is_live_[o]) continue;
    dfa.output_is_live_[o] = 1;
    dfa.live_output_ids_.push_back(o);
    dfa.live_outputs_.push_back((*outputs)[o]);
  }
  dfa.terminal_live_outputs_.resize(active.size());
  dfa.terminal_output_counts_.assign(active.size(), {0, 0, 0});
  for (std::size_t i = 0; i < dfa.live_outputs_.size(); ++i) {
    for_each_terminal_side(dfa.live_outputs_[i], [&](std::uint32_t t, int side) {
      QUENLOR_INVARIANT(t < active.size(), "TI live output terminal " + std::to_string(t) + " out of range");
      dfa.terminal_live_outputs_[t].push_back(static_cast<std::uint32_t>(i));
      ++dfa.terminal_output_counts_[t][side];
    });
  }
  dfa.terminal_states_first_ = raw->matched_states_by_terminal;
  dfa.terminal_states_second_ = raw->future_states_by_terminal;
  dfa.predecessors_ = raw->predecessors;
  dfa.has_incoming_ = raw->has_incoming;
  if (dfa.support_seed_ && !settings.disable_fine_support_quotient_reuse) {
    dfa.support_quotient_ = dfa.support_seed_->quotient;
  }
  dfa.rounds_.push_back(CanonicalRound{std::vector<std::uint32_t>(states, 0), {0}, {}});
  dfa.outputs_ = std::move(outputs);
  dfa.output_ids_ = std::move(interner);
  dfa.output_of_state_ = std::make_shared<const std::vector<std::uint32_t>>(std::move(output_of_state));
  dfa.topology_ = std::move(topology);
  return dfa;
}

bool InterchangeabilityDfa::output_pair_matches_swap(std::uint32_t a, std::uint32_t b, std::uint32_t x,
                                                     std::uint32_t y) const {
  const std::vector<OutputPair>& outputs = *outputs_;
  QUENLOR_INVARIANT(a < outputs.size() && b < outputs.size(),
                    "TI output id out of range for " + std::to_string(outputs.size()) + " outputs");
  return outputs[a].first.mapped_equals(x, y, outputs[b].first) &&
         outputs[a].second.mapped_equals(x, y, outputs[b].second);
}

bool InterchangeabilityDfa::swap_preserves_all_frozen_outputs(std::uint32_t x, std::uint32_t y) const {
  const U32Lists& first = *terminal_states_first_;
  const U32Lists& second = *terminal_states_second_;
  QUENLOR_INVARIANT(x < first.size() && y < first.size() && x < second.size() && y < second.size(),
                    "TI terminal out of range for the per-terminal state lists");
  return first[x] == first[y] && second[x] == second[y];
}

void InterchangeabilityDfa::representative_affected_sources(std::uint32_t t, std::vector<std::uint32_t>& out) const {
  out.clear();
  const PredecessorLists& preds = *predecessors_;
  for (const U32Lists* lists : {terminal_states_first_.get(), terminal_states_second_.get()}) {
    QUENLOR_INVARIANT(t < lists->size(), "TI terminal " + std::to_string(t) + " out of range");
    for (std::uint32_t s : (*lists)[t]) {
      QUENLOR_INVARIANT(s < preds.size(), "TI state " + std::to_string(s) + " has no predecessor list");
      out.insert(out.end(), preds[s].begin(), preds[s].end());
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

bool InterchangeabilityDfa::normalized_group_output_code(const OutputPair& pair, std::uint32_t rep,
                                                         const std::vector<std::uint8_t>& group,
                                                         std::uint32_t group_size,
                                                         std::vector<std::uint64_t>& out) const {
  for (const OutputBits* bits : {&pair.first, &pair.second}) {
    const auto [count, has_rep] = idd::group_members(*bits, rep, group);
    std::uint64_t code;
    if (count == group_size) {
      code = 1;
    } else if (count == 0) {
      code = 0;
    } else if (count == 1 && has_rep) {
      code = 2;
    } else {
      return false;
    }
    out.push_back(code);
    const std::size_t count_at = out.size();
    out.push_back(0);
    for (std::uint32_t t : bits->values()) {
      if (t < group.size() && group[t]) continue;
      out.push_back(t);
    }
    out[count_at] = out.size() - count_at - 1;
  }
  return true;
}

bool InterchangeabilityDfa::normalized_group_track_equal(const OutputBits& a, const OutputBits& b,
                                                         std::uint32_t rep_a, std::uint32_t rep_b,
                                                         const std::vector<std::uint8_t>& group,
                                                         std::uint32_t group_size) {
  auto read = [&](const OutputBits& bits, std::uint32_t rep) {
    const auto [count, has_rep] = idd::group_members(bits, rep, group);
    const int code = count == 0 ? 0 : count == group_size ? 1 : 2;
    const bool normal = count == 0 || count == group_size || (count == 1 && has_rep);
    return std::make_pair(code, normal);
  };
  const auto [code_a, normal_a] = read(a, rep_a);
  const auto [code_b, normal_b] = read(b, rep_b);
  if (normal_a != normal_b) return false;
  if (normal_a && code_a != code_b) return false;
  return idd::non_members_equal(a, b, group);
}

GenericOutputPairStats generic_output_pair_stats(const std::vector<std::uint8_t>& active, const OutputPair& pair) {
  GenericOutputPairStats stats;
  stats.matched_inactive_hash = 0xbb67ae8584caa73bULL;
  stats.future_inactive_hash = 0xbb67ae8584caa73bULL;
  auto fold = [&](const OutputBits& bits, std::uint32_t& active_count, std::uint32_t& inactive_count,
                  std::uint64_t& hash) {
    for (std::uint32_t t : bits.values()) {
      if (t < active.size() && active[t]) {
        ++active_count;
      } else {
        ++inactive_count;
        idd::fold_inactive(hash, t);
      }
    }
  };
  fold(pair.first, stats.matched_active, stats.matched_inactive, stats.matched_inactive_hash);
  fold(pair.second, stats.future_active, stats.future_inactive, stats.future_inactive_hash);
  return stats;
}

}  // namespace quenlor::terminal_dwa::terminal_interchange
