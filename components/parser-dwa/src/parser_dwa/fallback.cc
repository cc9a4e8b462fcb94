// The fallback determinization: a DWA whose default edges apply on top of
// the explicit labels becomes one whose default edge serves only symbols
// without an explicit edge. A subset's default contribution is added to
// every explicit label of its member's row and to every symbol the member
// can be asked to read; a symbol outside those never meets the member.
#include <cstdio>
#include <deque>

#include "absl/container/btree_map.h"
#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "contributions.h"
#include "profile.h"
#include "transition_budget.h"
#include "oneapi/tbb/parallel_for.h"
#include "oneapi/tbb/task_arena.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/parser_dwa.h"
#include "quenlor/parser_dwa/templates/switches.h"
#include "quenlor/weight/scoped_cache.h"

namespace quenlor::parser_dwa {

using detail::Contributions;
using detail::ParserDwaDeterminizeDetail;
using detail::ProfileClock;
using detail::SubsetKey;
using weight::ScopedWeightOpCache;
using weighted_automata::DwaArc;
using weighted_automata::DwaRowMap;

namespace {

using Subset = std::vector<detail::Contribution>;

struct PairHash {
  std::size_t operator()(const std::pair<std::uint32_t, std::uintptr_t>& k) const {
    return absl::HashOf(k.first, k.second);
  }
};

class FallbackDeterminizer {
 public:
  FallbackDeterminizer(const DWA& in, const std::vector<PossibleOutgoingIds>& possible, std::uint32_t symbols,
                       bool normalize)
      : in_(in),
        possible_(possible),
        symbols_(symbols),
        normalize_(normalize),
        max_states_(parser_dwa_max_states()),
        transitions_("parser DWA fallback determinization"),
        lists_(symbols),
        touched_flag_(symbols, 0) {
    const std::size_t n = in.states.size();
    fixed_ = normalize && n >= fallback_fixed_singleton_min_states() && !fallback_fixed_singleton_ids_disabled();
    if (ParserDwaDeterminizeDetail::enabled()) detail_.emplace();
    if (fixed_) {
      out_.states.resize(n);
      out_.start_state = in.start_state;
      seen_.assign(n, 0);
    }
  }

  DWA run() {
    const std::uint32_t start = in_.start_state;
    QUENLOR_INVARIANT(start < in_.states.size(), "fallback determinization needs a start state inside the DWA");
    Subset subset{{start, Weight::all()}};
    const std::uint32_t id = out_.start_state;
    subsets_.emplace(detail::subset_key(subset), id);
    if (normalize_) {
      if (fixed_) {
        seen_[start] = 1;
      } else {
        singletons_.emplace(start, id);
      }
    } else {
      weighted_.emplace(std::pair(start, subset[0].second.ptr_key()), id);
    }
    queue_.emplace_back(id, std::move(subset));
    const bool waves = !detail_ && fixed_ && tbb::this_task_arena::max_concurrency() > 1 &&
                       !fallback_parallel_singleton_rows_disabled();
    const std::uint64_t frontier = fallback_parallel_min_frontier();
    const std::uint64_t wave = fallback_parallel_wave();
    const bool fast_profile = !detail_ && compile_profile_enabled();
    const ProfileClock::time_point total = ProfileClock::now();
    while (!queue_.empty() || !general_.empty() || !prepared_.empty()) {
      if (waves && general_.empty() && prepared_.empty() && queue_.size() >= frontier) run_wave(wave);
      if (!prepared_.empty()) {
        publish(std::move(prepared_.front()));
        prepared_.pop_front();
        continue;
      }
      auto& from = general_.empty() ? queue_ : general_;
      if (from.empty()) fail_internal_invariant("fallback determinizer work queues unexpectedly empty");
      auto [item, members] = std::move(from.front());
      from.pop_front();
      process(item, members);
    }
    out_.invalidate_graph_caches();
    if (fast_profile) {
      std::fprintf(stderr,
                   "[quenlor/profile][fallback_fast] input_states=%zu output_states=%zu output_transitions=%llu "
                   "parallel_waves=%llu parallel_rows=%llu total_ms=%.3f\n",
                   in_.states.size(), out_.states.size(), static_cast<unsigned long long>(transitions_.used()),
                   static_cast<unsigned long long>(parallel_waves_),
                   static_cast<unsigned long long>(parallel_rows_), detail::elapsed_ms(total));
    }
    if (detail_) detail_->emit("fallback");
    return std::move(out_);
  }

 private:
  // A copied input row, published as the output row of the same id.
  struct PreparedRow {
    weighted_automata::DWAState state;
    std::vector<std::uint32_t> targets;
    std::uint32_t id;
  };

  // Takes up to `wave` items off the queue; singletons with the full weight
  // at their own id and without a default edge have their rows copied in
  // parallel, the others wait in the general queue.
  void run_wave(std::uint64_t wave) {
    std::vector<std::uint32_t> candidates;
    for (std::uint64_t k = 0; k < wave && !queue_.empty(); ++k) {
      auto item = std::move(queue_.front());
      queue_.pop_front();
      const Subset& subset = item.second;
      if (subset.size() == 1 && subset[0].second.is_full() && subset[0].first == item.first &&
          !row(item.first).contains(kParserDefaultLabel)) {
        candidates.push_back(item.first);
      } else {
        general_.push_back(std::move(item));
      }
    }
    if (!candidates.empty()) {
      ++parallel_waves_;
      parallel_rows_ += candidates.size();
    }
    std::vector<PreparedRow> rows(candidates.size());
    tbb::parallel_for(std::size_t{0}, candidates.size(), [&](std::size_t i) {
      const std::uint32_t s = candidates[i];
      PreparedRow& p = rows[i];
      DwaRowMap copy;
      for (const auto& [label, arc] : in_.states[s].transitions.view()) {
        if (arc.weight.is_empty()) continue;
        copy.emplace(label, arc);
        p.targets.push_back(arc.target);
      }
      p.state.transitions = weighted_automata::DwaTransitionMap(std::move(copy));
      const auto& f = in_.states[s].final_weight;
      if (f && !f->is_empty()) p.state.final_weight = f;
      p.id = s;
    });
    for (PreparedRow& p : rows) prepared_.push_back(std::move(p));
  }

  void publish(PreparedRow row) {
    if (!fixed_) fail_internal_invariant("parallel singleton fallback requires fixed state IDs");
    transitions_.add(row.targets.size());
    for (std::uint32_t t : row.targets) full_singleton(t);
    out_.states[row.id] = std::move(row.state);
    out_.invalidate_graph_caches();
  }

  const DwaRowMap& row(std::uint32_t s) const {
    if (s >= in_.states.size()) fail_internal_invariant(absl::StrCat("parser DWA state ", s, " out of range"));
    return in_.states[s].transitions.view();
  }

  std::uint32_t new_state(Subset subset) {
    if (out_.states.size() >= max_states_) {
      fail_compilation_resource_limit(absl::StrCat("parser DWA fallback determinization exceeded ", max_states_,
                                                   " states (", kParserDwaMaxStatesVariable, ")"));
    }
    if (detail_) ++detail_->subset_intern_misses;
    const std::uint32_t q = out_.add_state();
    subsets_.emplace(detail::subset_key(subset), q);
    queue_.emplace_back(q, std::move(subset));
    return q;
  }

  std::uint32_t count_hit(std::uint32_t q) {
    if (detail_) ++detail_->subset_intern_hits;
    return q;
  }

  // The output state of {(t, full)}.
  std::uint32_t full_singleton(std::uint32_t t) {
    if (fixed_) {
      if (t >= seen_.size()) fail_internal_invariant(absl::StrCat("parser DWA state ", t, " out of range"));
      if (!seen_[t]) {
        seen_[t] = 1;
        queue_.emplace_back(t, Subset{{t, Weight::all()}});
      }
      return t;
    }
    if (auto it = singletons_.find(t); it != singletons_.end()) return count_hit(it->second);
    const std::uint32_t q = new_state({{t, Weight::all()}});
    singletons_.emplace(t, q);
    return q;
  }

  // add_target_contribution, counted by the detail record.
  void add(Contributions& list, std::uint32_t target, const Weight& w) {
    if (!detail_ || w.is_empty()) {
      detail::add_target_contribution(list, target, w);
      return;
    }
    const std::size_t before = list.size();
    detail::add_target_contribution(list, target, w);
    detail_->count_contribution(before, list.size() == before);
  }

  void process(std::uint32_t id, const Subset& subset) {
    ProfileClock::time_point started{};
    if (detail_) ++detail_->states_processed, started = ProfileClock::now();
    std::vector<Weight> finals;
    for (const auto& [s, w] : subset) {
      row(s);
      if (const auto& f = in_.states[s].final_weight) {
        Weight x = cache_.intersection(w, *f);
        if (!x.is_empty()) finals.push_back(std::move(x));
      }
    }
    if (!finals.empty()) {
      const Weight u = Weight::union_all(finals);
      if (!u.is_empty()) out_.set_final_weight(id, u);
    }
    if (normalize_ && subset.size() == 1 && subset[0].second.is_full() &&
        !row(subset[0].first).contains(kParserDefaultLabel)) {
      DwaRowMap copy;
      for (const auto& [label, arc] : row(subset[0].first)) {
        if (!arc.weight.is_empty()) copy.emplace(label, DwaArc{full_singleton(arc.target), arc.weight});
      }
      transitions_.add(copy.size());
      out_.states[id].transitions = weighted_automata::DwaTransitionMap(std::move(copy));
      out_.invalidate_graph_caches();
      return;
    }
    Contributions defaults, everywhere;
    absl::btree_map<std::int32_t, Contributions> others;
    bool has_default = false;
    auto list_of = [&](std::int32_t label) -> Contributions& {
      if (label < 0 || static_cast<std::uint32_t>(label) >= symbols_) return others[label];
      if (!touched_flag_[label]) {
        touched_flag_[label] = 1;
        touched_.push_back(static_cast<std::uint32_t>(label));
      }
      return lists_[label];
    };
    for (const auto& [s, w] : subset) {
      const DwaRowMap& r = row(s);
      for (const auto& [label, arc] : r) {
        if (label == kParserDefaultLabel) continue;
        Weight x = cache_.intersection(w, arc.weight);
        if (detail_) {
          ++detail_->outgoing_transitions_scanned;
          ++detail_->intersection_calls;
          detail_->nonempty_intersections += !x.is_empty();
        }
        if (!x.is_empty()) add(list_of(label), arc.target, x);
      }
      auto d = r.find(kParserDefaultLabel);
      if (d == r.end()) continue;
      const Weight x = cache_.intersection(w, d->second.weight);
      if (x.is_empty()) continue;
      const std::uint32_t t = d->second.target;
      add(defaults, t, x);
      for (const auto& [label, arc] : r) {
        if (label == kParserDefaultLabel) continue;
        add(list_of(label), t, x);
        if (detail_) ++detail_->fallback_labels_expanded;
      }
      if (s < possible_.size()) {
        const PossibleOutgoingIds& p = possible_[s];
        if (p.kind == PossibleOutgoingIds::Kind::kSet) {
          for (std::uint32_t symbol : p.ids) add(list_of(symbol), t, x);
          if (detail_) detail_->fallback_labels_expanded += p.ids.size();
        } else if (p.kind == PossibleOutgoingIds::Kind::kAll) {
          add(everywhere, t, x);
        }
      }
      has_default = true;
    }
    ProfileClock::time_point published{};
    if (detail_) detail_->intersection_scan_ms += detail::elapsed_ms(started), published = ProfileClock::now();
    for (std::uint32_t symbol : touched_) {
      touched_flag_[symbol] = 0;
      Contributions list = std::move(lists_[symbol]);
      lists_[symbol].clear();
      for (const auto& [t, x] : everywhere) add(list, t, x);
      if (detail_) detail_->fallback_contrib_entries_duplicated += everywhere.size();
      emit(id, static_cast<std::int32_t>(symbol), list);
    }
    touched_.clear();
    if (has_default) emit(id, kParserDefaultLabel, defaults);
    for (auto& [label, list] : others) emit(id, label, list);
    if (detail_) detail_->label_processing_ms += detail::elapsed_ms(published);
  }

  void emit(std::uint32_t id, std::int32_t label, Contributions& list) {
    if (list.empty()) return;
    detail::sort_and_merge_targets(list);
    std::vector<Weight> ws;
    for (const auto& e : list) ws.push_back(e.second);
    const Weight edge = Weight::union_all(ws);
    if (edge.is_empty()) return;
    std::uint32_t target;
    if (list.size() == 1) {
      const auto& [t, w] = list[0];
      if (normalize_) {
        target = full_singleton(t);
      } else if (auto it = weighted_.find(std::pair(t, w.ptr_key())); it != weighted_.end()) {
        target = count_hit(it->second);
      } else {
        target = new_state({{t, w}});
        weighted_.emplace(std::pair(t, w.ptr_key()), target);
      }
    } else if (auto it = subsets_.find(detail::subset_key(list)); it != subsets_.end()) {
      if (detail_) ++detail_->subset_key_constructions;
      target = count_hit(it->second);
    } else {
      if (detail_) ++detail_->subset_key_constructions;
      target = new_state(Subset(list.begin(), list.end()));
    }
    transitions_.add(1);
    out_.add_transition(id, label, target, edge);
  }

  const DWA& in_;
  const std::vector<PossibleOutgoingIds>& possible_;
  const std::uint32_t symbols_;
  const bool normalize_;
  const std::uint64_t max_states_;
  detail::TransitionBudget transitions_;
  bool fixed_ = false;
  DWA out_;
  std::optional<ParserDwaDeterminizeDetail> detail_;
  std::uint64_t parallel_waves_ = 0, parallel_rows_ = 0;
  std::vector<char> seen_;
  std::deque<std::pair<std::uint32_t, Subset>> queue_, general_;
  std::deque<PreparedRow> prepared_;
  absl::flat_hash_map<SubsetKey, std::uint32_t> subsets_;
  absl::flat_hash_map<std::uint32_t, std::uint32_t> singletons_;
  absl::flat_hash_map<std::pair<std::uint32_t, std::uintptr_t>, std::uint32_t, PairHash> weighted_;
  std::vector<Contributions> lists_;
  std::vector<char> touched_flag_;
  std::vector<std::uint32_t> touched_;
  ScopedWeightOpCache cache_;
};

}  // namespace

DWA determinize_parser_dwa_with_fallbacks(const DWA& dwa, const std::vector<PossibleOutgoingIds>& possible,
                                         std::uint32_t label_count, bool normalize_singletons) {
  return FallbackDeterminizer(dwa, possible, label_count, normalize_singletons).run();
}

}  // namespace quenlor::parser_dwa
