// The fallback determinization: a DWA whose default edges apply on top of
// the explicit labels becomes one whose default edge serves only symbols
// without an explicit edge. A subset's default contribution is added to
// every explicit label of its member's row and to every symbol the member
// can be asked to read; a symbol outside those never meets the member.
//
// With a POP-class table, class labels of the input are published on the
// member rows (expansion) or on the default edge with explicit rows for the
// non-members (folding), within work, edge and state budgets; a budget error
// ends the call without a partial DWA.
#include <cstdio>
#include <deque>
#include <limits>
#include <map>

#include "absl/container/btree_map.h"
#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "contributions.h"
#include "profile.h"
#include "transition_budget.h"
#include "oneapi/tbb/parallel_for.h"
#include "oneapi/tbb/task_arena.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/parser_dwa.h"
#include "quenlor/parser_dwa/pop_classes.h"
#include "quenlor/parser_dwa/switches.h"
#include "quenlor/weight/fx_hash.h"
#include "quenlor/weight/scoped_cache.h"

namespace quenlor::parser_dwa {

using detail::Contributions;
using detail::ParserDwaDeterminizeDetail;
using detail::ProfileClock;
using detail::SubsetKey;
using weight::PinnedWeightOps;
using weighted_automata::DwaArc;
using weighted_automata::DwaRowMap;

namespace {

using Subset = std::vector<detail::Contribution>;

constexpr std::uint64_t kClassWorkBudget = 256'000'000;
constexpr std::size_t kClassMaxStates = 1'000'000;
constexpr char kRepresentationBudget[] =
    "class derivative representation budget exceeded; no partial predicate returned";

// A class-table budget failure; caught by the entry and returned as its text.
struct ClassBudgetExceeded {
  std::string message;
};

bool row_has_no_class_label(const DwaRowMap& row, std::size_t class_count) {
  for (const auto& [label, arc] : row) {
    const std::int64_t k = std::int64_t{PopLabelClasses::kFirstClassLabel} - label;
    if (k >= 0 && static_cast<std::uint64_t>(k) < class_count) return false;
  }
  return true;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

struct PairHash {
  std::size_t operator()(const std::pair<std::uint32_t, std::uintptr_t>& k) const {
    return absl::HashOf(k.first, k.second);
  }
};

// Subsets by (target, weight identity), looked up in place from a label's
// contributions so that only a new subset builds its key.
struct SubsetHash {
  using is_transparent = void;
  std::size_t operator()(const SubsetKey& k) const {
    weight::FxHasher h;
    h.add(k.size());
    for (const auto& [t, w] : k) h.add(t).add(w);
    return h.finish();
  }
  std::size_t operator()(const Contributions& k) const {
    weight::FxHasher h;
    h.add(k.size());
    for (const auto& [t, w] : k) h.add(t).add(w.ptr_key());
    return h.finish();
  }
};

struct SubsetEq {
  using is_transparent = void;
  bool operator()(const SubsetKey& a, const SubsetKey& b) const { return a == b; }
  bool operator()(const SubsetKey& a, const Contributions& b) const {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const auto& x, const auto& y) { return x.first == y.first && x.second == y.second.ptr_key(); });
  }
  bool operator()(const Contributions& a, const SubsetKey& b) const { return (*this)(b, a); }
};

class FallbackDeterminizer {
 public:
  FallbackDeterminizer(const Settings& settings, const DWA& in, const std::vector<PossibleOutgoingIds>& possible,
                       std::uint32_t symbols, bool normalize, const PopLabelClasses* classes = nullptr,
                       std::uint64_t class_edge_limit = std::numeric_limits<std::uint64_t>::max())
      : settings(settings),
        in_(in),
        classes_(classes),
        edge_limit_(class_edge_limit),
        possible_(possible),
        symbols_(symbols),
        normalize_(normalize),
        max_states_(settings.parser_dwa_max_states),
        transitions_("parser DWA fallback determinization", settings.parser_dwa_max_transitions),
        lists_(symbols),
        touched_flag_(symbols, 0) {
    const std::size_t n = in.states.size();
    fixed_ = normalize && !classes && n >= settings.fallback_fixed_singleton_min_states &&
             !settings.fallback_fixed_singleton_ids_disabled;
    if (classes) set_up_classes();
    if (settings.determinize_detail_profile_enabled) detail_.emplace();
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
    const bool waves = !detail_ && fixed_ && fork_safe::max_concurrency() > 1 &&
                       !settings.fallback_parallel_singleton_rows_disabled;
    const std::uint64_t frontier = settings.fallback_parallel_min_frontier;
    const std::uint64_t wave = settings.fallback_parallel_wave;
    const bool fast_profile = !detail_ && settings.compile_profile_enabled;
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
                   static_cast<unsigned long long>(parallel_rows_), detail::ms_since(total));
    }
    if (classes_ && settings.compile_profile_enabled) {
      std::fprintf(stderr, "[pop_class_row_derivative_groups] hits=%llu misses=%llu symbols=%llu\n",
                   static_cast<unsigned long long>(derive_hits_), static_cast<unsigned long long>(derive_misses_),
                   static_cast<unsigned long long>(derive_symbols_));
      std::fprintf(stderr,
                   "[pop_class_row_publication] bulk=true staged_rows=%llu staged_edges=%llu max_staged_edges=%llu "
                   "max_staged_capacity_bytes=%llu\n",
                   static_cast<unsigned long long>(staged_rows_), static_cast<unsigned long long>(staged_edges_),
                   static_cast<unsigned long long>(max_staged_edges_),
                   static_cast<unsigned long long>(max_staged_bytes_));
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
    fork_safe::parallel_for(std::size_t{0}, candidates.size(), [&](std::size_t i) {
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
                                                   " states (", kParserDwaMaxStatesVariable, ")"),
                                      {kParserDwaMaxStatesVariable});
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

  // add_target_contribution with the memoised union, counted by the detail
  // record.
  void add(Contributions& list, std::uint32_t target, const Weight& w) {
    if (w.is_empty()) return;
    const std::size_t before = list.size();
    auto same = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == target; });
    if (same != list.end()) {
      same->second = ops_.union_with(same->second, w);
    } else {
      list.emplace_back(target, w);
    }
    if (detail_) detail_->count_contribution(before, list.size() == before);
  }

  void process(std::uint32_t id, const Subset& subset) {
    ProfileClock::time_point started{};
    if (detail_) ++detail_->states_processed, started = ProfileClock::now();
    std::vector<Weight> finals;
    for (const auto& [s, w] : subset) {
      row(s);
      if (const auto& f = in_.states[s].final_weight) {
        const Weight& x = ops_.intersection(w, *f);
        if (!x.is_empty()) finals.push_back(x);
      }
    }
    if (!finals.empty()) {
      const Weight u = Weight::union_all(finals);
      if (!u.is_empty()) out_.set_final_weight(id, u);
    }
    if (normalize_ && subset.size() == 1 && subset[0].second.is_full() &&
        !row(subset[0].first).contains(kParserDefaultLabel) &&
        (!classes_ || row_has_no_class_label(row(subset[0].first), classes_->class_count()))) {
      DwaRowMap copy;
      for (const auto& [label, arc] : row(subset[0].first)) {
        if (!arc.weight.is_empty()) copy.emplace(label, DwaArc{full_singleton(arc.target), arc.weight});
      }
      if (classes_) charge_copied_row(copy.size());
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
        const Weight& x = ops_.intersection(w, arc.weight);
        if (detail_) {
          ++detail_->outgoing_transitions_scanned;
          ++detail_->intersection_calls;
          detail_->nonempty_intersections += !x.is_empty();
        }
        if (!x.is_empty()) add(is_class_label(label) ? class_map_[label] : list_of(label), arc.target, x);
      }
      auto d = r.find(kParserDefaultLabel);
      if (d == r.end()) continue;
      const Weight& x = ops_.intersection(w, d->second.weight);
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
    if (classes_) class_step(defaults);
    ProfileClock::time_point published{};
    if (detail_) detail_->intersection_scan_ms += detail::ms_since(started), published = ProfileClock::now();
    if (classes_) {
      publish_classed(id, defaults, others, everywhere);
      if (detail_) detail_->label_processing_ms += detail::ms_since(published);
      return;
    }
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
    write_row(id);
    if (detail_) detail_->label_processing_ms += detail::ms_since(published);
  }

  // Stages one label's edge for write_row; labels come once each.
  void emit(std::uint32_t, std::int32_t label, Contributions& list) {
    auto edge = resolve(list);
    if (!edge) return;
    transitions_.add(1);
    row_.emplace_back(label, DwaArc{edge->first, std::move(edge->second)});
  }

  // The staged edges become state `id`'s row, built in label order.
  void write_row(std::uint32_t id) {
    if (row_.empty()) return;
    std::sort(row_.begin(), row_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out_.invalidate_graph_caches();
    auto& transitions = out_.states[id].transitions;
    if (transitions.len() == 0) {
      DwaRowMap row;
      for (auto& [label, arc] : row_) row.emplace_hint(row.end(), label, std::move(arc));
      transitions = weighted_automata::DwaTransitionMap(std::move(row));
    } else {
      for (auto& [label, arc] : row_) transitions.write().insert_or_assign(label, std::move(arc));
    }
    row_.clear();
  }

  // Weight::union_all of the contributions' weights; one weight is its own
  // union, and the gathered pointers are kept between calls.
  Weight union_of_weights(const Contributions& list) {
    if (list.size() == 1) {
      const Weight& w = list[0].second;
      if (w.is_full()) return Weight::all();
      return w.is_empty() ? Weight::empty() : w;
    }
    union_inputs_.clear();
    for (const auto& e : list) union_inputs_.push_back(&e.second);
    return ops_.union_all(union_inputs_);
  }

  // The target and weight of one label's contributions, or nothing.
  std::optional<std::pair<std::uint32_t, Weight>> resolve(Contributions& list) {
    if (list.empty()) return std::nullopt;
    detail::sort_and_merge_targets(list, [&](const Weight& a, const Weight& b) { return ops_.union_with(a, b); });
    Weight edge = union_of_weights(list);
    if (edge.is_empty()) return std::nullopt;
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
    } else if (auto it = subsets_.find(list); it != subsets_.end()) {
      if (detail_) ++detail_->subset_key_constructions;
      target = count_hit(it->second);
    } else {
      if (detail_) ++detail_->subset_key_constructions;
      target = new_state(Subset(list.begin(), list.end()));
    }
    return std::pair(target, std::move(edge));
  }

  // ---- POP classes ---------------------------------------------------------

  // What one label publishes: nothing, or an edge.
  using Outcome = std::optional<std::pair<std::uint32_t, Weight>>;

  void set_up_classes() {
    const std::size_t n = classes_->class_count();
    if (n >= 1 && n <= 64) {
      masks_.assign(symbols_, 0);
      for (std::size_t k = 0; k < n; ++k) {
        const auto [lo, hi] = classes_->scope(k);
        for (std::uint32_t a = lo; a < hi && a < symbols_; ++a) {
          if (classes_->contains(k, a)) masks_[a] |= std::uint64_t{1} << k;
        }
      }
    }
    staged_profile_ = settings.compile_profile_enabled;
  }

  bool is_class_label(std::int32_t label) const {
    if (!classes_) return false;
    const std::int64_t k = std::int64_t{PopLabelClasses::kFirstClassLabel} - label;
    return k >= 0 && static_cast<std::uint64_t>(k) < classes_->class_count();
  }

  std::size_t class_index(std::int32_t label) const {
    const auto k = classes_->class_of_label(label);
    if (!k) fail_internal_invariant("known POP class");
    return *k;
  }

  void charge(std::uint64_t units) {
    if (work_ < units) throw ClassBudgetExceeded{"class derivative work budget exceeded"};
    work_ -= units;
  }

  void charge_copied_row(std::uint64_t edges) {
    if (edges_ > std::numeric_limits<std::uint64_t>::max() - edges) {
      throw ClassBudgetExceeded{"class derivative edge overflow"};
    }
    edges_ += edges;
    charge(edges);
    if (edges_ > edge_limit_ || out_.states.size() > kClassMaxStates) throw ClassBudgetExceeded{kRepresentationBudget};
  }

  // Every edge of a class-table call, dead-state edges included.
  void count_edge() {
    if (edges_ == std::numeric_limits<std::uint64_t>::max()) {
      throw ClassBudgetExceeded{"class derivative edge overflow"};
    }
    const std::uint64_t before = edges_++;
    if (before >= edge_limit_ || out_.states.size() >= kClassMaxStates) {
      throw ClassBudgetExceeded{kRepresentationBudget};
    }
  }

  void touch(std::uint32_t symbol) {
    if (!touched_flag_[symbol]) {
      touched_flag_[symbol] = 1;
      touched_.push_back(symbol);
    }
  }

  // Few members and no default: each class lands on its member rows.
  // Otherwise on the default edge, with the non-members made explicit.
  void class_step(Contributions& defaults) {
    if (class_map_.empty()) return;
    std::uint64_t members = 0;
    for (const auto& [label, list] : class_map_) {
      const std::size_t k = class_index(label);
      const auto [lo, hi] = classes_->scope(k);
      members = saturating_add(members, hi - lo - classes_->excluded(k).size());
    }
    const bool expand = members <= symbols_ / 2 && defaults.empty();
    for (const auto& [label, list] : class_map_) {
      const std::size_t k = class_index(label);
      const auto [lo, hi] = classes_->scope(k);
      if (expand) {
        for (std::uint32_t a = lo; a < hi && a < symbols_; ++a) {
          if (classes_->contains(k, a)) touch(a);
        }
        continue;
      }
      for (const auto& [t, w] : list) add(defaults, t, w);
      for (std::uint32_t a = 0; a < lo && a < symbols_; ++a) touch(a);
      for (std::uint32_t a : classes_->excluded(k)) {
        if (a < symbols_) touch(a);
      }
      for (std::uint32_t a = hi; a < symbols_; ++a) touch(a);
    }
  }

  // A label's own contributions, or with a default edge published an edge
  // to the shared dead state for a symbol that must not take the default.
  Outcome build(std::int32_t label, Contributions& list, bool with_default) {
    if (list.empty()) {
      if (label == kParserDefaultLabel || !with_default) return std::nullopt;
      if (!dead_) dead_ = out_.add_state();
      return std::pair(*dead_, Weight::all());
    }
    Outcome edge = resolve(list);
    charge(list.size());
    return edge;
  }

  void stage(std::int32_t label, const Outcome& edge) {
    if (!edge) return;
    count_edge();
    staged_.emplace_back(label, *edge);
  }

  struct ChosenClasses {
    std::vector<std::int32_t> labels;
    std::uint64_t contributions = 0;
  };

  ChosenClasses choose_classes(std::uint32_t symbol) {
    if (!masks_.empty()) {
      const std::uint64_t mask = masks_[symbol];
      auto [it, fresh] = groups_.try_emplace(mask);
      if (fresh) {
        for (const auto& [label, list] : class_map_) {
          if (mask >> class_index(label) & 1) {
            it->second.labels.push_back(label);
            it->second.contributions += list.size();
          }
        }
      }
      return it->second;
    }
    ChosenClasses chosen;
    for (const auto& [label, list] : class_map_) {
      charge(1);
      if (classes_->contains(class_index(label), symbol)) {
        chosen.labels.push_back(label);
        chosen.contributions += list.size();
      }
    }
    return chosen;
  }

  // A symbol's row: its own contributions and those of the classes that
  // cover it, shared between symbols of one mask or one derivation.
  void emit_class_symbol(std::uint32_t symbol, Contributions& own, bool with_default) {
    const std::int32_t label = static_cast<std::int32_t>(symbol);
    if (class_map_.empty()) {
      stage(label, build(label, own, with_default));
      return;
    }
    ++derive_symbols_;
    const bool class_only = own.empty();
    if (class_only && !masks_.empty() && memo_ && memo_->mask == masks_[symbol]) {
      charge(saturating_add(memo_->contributions, memo_->list_size));
      ++derive_hits_;
      stage(label, memo_->edge);
      return;
    }
    const ChosenClasses chosen = choose_classes(symbol);
    charge(chosen.contributions);
    DerivationKey key{chosen.labels, detail::subset_key(own)};
    auto remember = [&](const Outcome& edge, std::uint64_t list_size) {
      if (class_only && !masks_.empty()) memo_ = RowMemo{masks_[symbol], edge, chosen.contributions, list_size};
    };
    if (auto it = derivations_.find(key); it != derivations_.end()) {
      ++derive_hits_;
      charge(it->second.list_size);
      remember(it->second.edge, it->second.list_size);
      stage(label, it->second.edge);
      return;
    }
    ++derive_misses_;
    for (std::int32_t c : chosen.labels) {
      for (const auto& [t, w] : class_map_.at(c)) add(own, t, w);
    }
    Outcome edge = build(label, own, with_default);
    const std::uint64_t list_size = own.size();
    derivations_.emplace(std::move(key), CachedRowDerivative{edge, list_size});
    remember(edge, list_size);
    stage(label, edge);
  }

  void publish_classed(std::uint32_t id, Contributions& defaults, absl::btree_map<std::int32_t, Contributions>& others,
                       const Contributions& everywhere) {
    const bool with_default = !defaults.empty() && touched_.size() < symbols_;
    const std::uint64_t room = edges_ >= edge_limit_ ? 0 : edge_limit_ - edges_;
    const std::uint64_t wanted = touched_.size() + others.size() + (with_default ? 1 : 0);
    staged_ = {};
    staged_.reserve(static_cast<std::size_t>(std::min(room, wanted)));
    memo_.reset();
    groups_.clear();
    derivations_.clear();
    for (std::uint32_t symbol : touched_) {
      touched_flag_[symbol] = 0;
      Contributions list = std::move(lists_[symbol]);
      lists_[symbol].clear();
      for (const auto& [t, x] : everywhere) add(list, t, x);
      emit_class_symbol(symbol, list, with_default);
    }
    touched_.clear();
    if (with_default) stage(kParserDefaultLabel, build(kParserDefaultLabel, defaults, with_default));
    for (auto& [label, list] : others) stage(label, build(label, list, with_default));

    DwaRowMap published;
    for (auto& [label, edge] : staged_) published.emplace(label, DwaArc{edge.first, std::move(edge.second)});
    // An explicit edge equal to the default edge says nothing the default
    // does not.
    if (auto d = published.find(kParserDefaultLabel); d != published.end()) {
      const DwaArc fallback = d->second;
      for (auto it = published.begin(); it != published.end();) {
        if (it->first != kParserDefaultLabel && it->second.target == fallback.target &&
            it->second.weight == fallback.weight) {
          it = published.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (staged_profile_) {
      ++staged_rows_;
      staged_edges_ += staged_.size();
      max_staged_edges_ = std::max<std::uint64_t>(max_staged_edges_, staged_.size());
      max_staged_bytes_ = std::max<std::uint64_t>(max_staged_bytes_, staged_.capacity() * 24);
    }
    transitions_.add(published.size());
    out_.invalidate_graph_caches();
    out_.states[id].transitions = weighted_automata::DwaTransitionMap(std::move(published));
    class_map_.clear();
  }

  // The build's settings; the build outlives the determinizer.
  const Settings& settings;
  const DWA& in_;
  const PopLabelClasses* classes_;
  const std::uint64_t edge_limit_;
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
  absl::flat_hash_map<SubsetKey, std::uint32_t, SubsetHash, SubsetEq> subsets_;
  absl::flat_hash_map<std::uint32_t, std::uint32_t> singletons_;
  absl::flat_hash_map<std::pair<std::uint32_t, std::uintptr_t>, std::uint32_t, PairHash> weighted_;
  std::vector<Contributions> lists_;
  std::vector<char> touched_flag_;
  std::vector<std::uint32_t> touched_;
  // The weights of the label resolve() unites, reused between labels.
  std::vector<const Weight*> union_inputs_;
  // The edges of the row being built.
  std::vector<std::pair<std::int32_t, DwaArc>> row_;
  PinnedWeightOps ops_;

  // Class-table state: budgets and counters for the call, the rest per subset.
  struct RowMemo {
    std::uint64_t mask;
    Outcome edge;
    std::uint64_t contributions, list_size;
  };
  struct CachedRowDerivative {
    Outcome edge;
    std::uint64_t list_size;
  };
  // Chosen class labels and the own contributions by weight identity; only
  // looked up, never walked.
  using DerivationKey = std::pair<std::vector<std::int32_t>, SubsetKey>;
  std::vector<std::uint64_t> masks_;
  std::uint64_t work_ = kClassWorkBudget, edges_ = 0;
  std::optional<std::uint32_t> dead_;
  absl::btree_map<std::int32_t, Contributions> class_map_;
  std::optional<RowMemo> memo_;
  absl::flat_hash_map<std::uint64_t, ChosenClasses> groups_;
  std::map<DerivationKey, CachedRowDerivative> derivations_;
  std::vector<std::pair<std::int32_t, std::pair<std::uint32_t, Weight>>> staged_;
  bool staged_profile_ = false;
  std::uint64_t derive_hits_ = 0, derive_misses_ = 0, derive_symbols_ = 0;
  std::uint64_t staged_rows_ = 0, staged_edges_ = 0, max_staged_edges_ = 0, max_staged_bytes_ = 0;
};

}  // namespace

DWA determinize_parser_dwa_with_fallbacks(const DWA& dwa, const std::vector<PossibleOutgoingIds>& possible,
                                         std::uint32_t label_count, bool normalize_singletons) {
  return determinize_parser_dwa_with_fallbacks(dwa, possible, label_count, normalize_singletons, Settings::read());
}

DWA determinize_parser_dwa_with_fallbacks(const DWA& dwa, const std::vector<PossibleOutgoingIds>& possible,
                                         std::uint32_t label_count, bool normalize_singletons,
                                         const Settings& settings) {
  auto out = determinize_parser_dwa_with_fallbacks_and_classes_publication(
      dwa, possible, label_count, normalize_singletons, nullptr, std::numeric_limits<std::uint64_t>::max(), settings);
  if (!out) fail_internal_invariant("ordinary fallback determinization has no optional class resource limit");
  return std::move(out).value();
}

Expected<DWA, std::string> determinize_parser_dwa_with_fallbacks_and_classes_publication(
    const DWA& dwa, const std::vector<PossibleOutgoingIds>& possible, std::uint32_t label_count,
    bool normalize_singletons, const PopLabelClasses* pop_classes, std::uint64_t class_edge_limit) {
  return determinize_parser_dwa_with_fallbacks_and_classes_publication(dwa, possible, label_count,
                                                                       normalize_singletons, pop_classes,
                                                                       class_edge_limit, Settings::read());
}

Expected<DWA, std::string> determinize_parser_dwa_with_fallbacks_and_classes_publication(
    const DWA& dwa, const std::vector<PossibleOutgoingIds>& possible, std::uint32_t label_count,
    bool normalize_singletons, const PopLabelClasses* pop_classes, std::uint64_t class_edge_limit,
    const Settings& settings) {
  if (!pop_classes) return FallbackDeterminizer(settings, dwa, possible, label_count, normalize_singletons).run();
  try {
    return FallbackDeterminizer(settings, dwa, possible, label_count, normalize_singletons, pop_classes,
                                class_edge_limit)
        .run();
  } catch (const ClassBudgetExceeded& e) {
    return Unexpected(e.message);
  }
}

Expected<DWA, std::string> determinize_parser_dwa_with_pop_classes(const DWA& dwa, const PopLabelClasses& pop_classes,
                                                                   std::uint64_t class_edge_limit) {
  return determinize_parser_dwa_with_fallbacks_and_classes_publication(dwa, {}, pop_classes.alphabet(), true,
                                                                       &pop_classes, class_edge_limit);
}

}  // namespace quenlor::parser_dwa
