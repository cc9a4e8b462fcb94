// The commit split by ordered maps (the reference the dense split is checked
// against), its recombination, and the default specialization that turns a
// union-semantics template into an override-semantics one.
#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <tuple>

#include "absl/strings/str_cat.h"
#include "commit_split_internal.h"
#include "quenlor/finite_automata/determinize.h"
#include "quenlor/finite_automata/subset_index.h"
#include "quenlor/finite_automata/switches.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/switches.h"
#include "quenlor/parser_dwa/templates/commit_template.h"
#include "quenlor/parser_dwa/templates/compile_dfa.h"

namespace quenlor::parser_dwa::templates {

std::optional<StateId> read_landing(const DFA& dfa, Label label, StateId target) {
  if (label < 0 || label == kAnyStateLabel || target >= dfa.states.size()) return std::nullopt;
  const DFAState& t = dfa.states[target];
  if (t.is_accepting || t.transitions.size() != 1) return std::nullopt;
  const auto& [only, u] = *t.transitions.begin();
  if (only != push_label(static_cast<std::uint32_t>(label))) return std::nullopt;
  return u;
}

std::optional<CommitTemplateDfas> try_split_commit_template_dfas(const DFA& dfa) {
  return try_split_commit_template_dfas(dfa, Settings::read());
}

std::optional<CommitTemplateDfas> try_split_commit_template_dfas(const DFA& dfa, const Settings& settings) {
  enum Phase { kPop, kPushFromPop, kPush };
  CommitTemplateDfas out;
  std::map<StateId, StateId> pop_of, push_of, read_start, read_land;
  std::optional<StateId> dead;
  auto accepting = [&](StateId q) { return q < dfa.states.size() && dfa.states[q].is_accepting; };
  auto add = [](DFA& automaton, bool accept) {
    const StateId s = automaton.add_state();
    automaton.states[s].is_accepting = accept;
    return s;
  };
  auto pop_state = [&](StateId q) {
    auto [it, fresh] = pop_of.try_emplace(q, 0);
    if (fresh) {
      it->second = add(out.pop, accepting(q));
      out.pop_to_read.resize(out.pop.states.size());
      out.pop_to_push.resize(out.pop.states.size());
    }
    return it->second;
  };
  auto push_state = [&](StateId q) {
    auto [it, fresh] = push_of.try_emplace(q, 0);
    if (fresh) it->second = add(out.push, accepting(q));
    return it->second;
  };
  auto read_state = [&](std::map<StateId, StateId>& map, StateId q) {
    auto [it, fresh] = map.try_emplace(q, 0);
    if (fresh) {
      it->second = add(out.read, false);
      out.read_to_push.resize(out.read.states.size());
    }
    return it->second;
  };

  out.pop.start_state = pop_state(dfa.start_state);
  std::deque<std::pair<StateId, Phase>> queue{{dfa.start_state, kPop}};
  std::set<std::pair<StateId, Phase>> handled;
  while (!queue.empty()) {
    const auto item = queue.front();
    queue.pop_front();
    if (!handled.insert(item).second || item.first >= dfa.states.size()) continue;
    const auto [q, phase] = item;
    const DFAState& state = dfa.states[q];
    if (phase == kPop) {
      const StateId f = pop_state(q);
      for (const auto& [label, t] : state.transitions) {
        if (label < 0) {
          out.pop_to_push[f] = push_state(q);
          queue.push_back({q, kPushFromPop});
        } else if (const auto u = read_landing(dfa, label, t)) {
          const StateId r1 = read_state(read_start, q);
          out.pop_to_read[f] = r1;
          const StateId r2 = read_state(read_land, *u);
          out.read.add_transition(r1, label, r2);
          if (state.transitions.contains(kAnyStateLabel)) {
            if (!dead) {
              dead = add(out.pop, false);
              out.pop_to_read.resize(out.pop.states.size());
              out.pop_to_push.resize(out.pop.states.size());
            }
            out.pop.add_transition(f, label, *dead);
          }
          out.read_to_push[r2] = push_state(*u);
          queue.push_back({*u, kPush});
        } else {
          const StateId g = pop_state(t);
          out.pop.add_transition(f, label, g);
          queue.push_back({t, kPop});
        }
      }
      continue;
    }
    const StateId p = push_state(q);
    for (const auto& [label, t] : state.transitions) {
      if (label >= 0) {
        if (phase == kPush) return std::nullopt;
        continue;
      }
      out.push.add_transition(p, label, push_state(t));
      queue.push_back({t, kPush});
    }
  }
  if (settings.template_validation_enabled &&
      find_nfa_dfa_language_mismatch(recombine_split_commit_template_language(out), dfa)) {
    return std::nullopt;
  }
  return out;
}

NFA recombine_split_commit_template_language(const CommitTemplateDfas& split) {
  const auto p = static_cast<StateId>(split.pop.states.size());
  const auto r = static_cast<StateId>(split.read.states.size());
  const auto u = static_cast<StateId>(split.push.states.size());
  NFA nfa(std::vector<finite_automata::NFAState>(std::size_t{p} + r + u), {split.pop.start_state});
  auto link = [&](const auto& links, StateId i, StateId from, StateId base) {
    if (i < links.size() && links[i]) nfa.add_epsilon(from, base + *links[i]);
  };
  for (StateId i = 0; i < p; ++i) {
    nfa.states[i].is_accepting = split.pop.states[i].is_accepting;
    for (const auto& [label, t] : split.pop.states[i].transitions) nfa.add_transition(i, label, t);
    link(split.pop_to_read, i, i, p);
    link(split.pop_to_push, i, i, p + r);
  }
  for (StateId i = 0; i < r; ++i) {
    nfa.states[p + i].is_accepting = split.read.states[i].is_accepting;
    for (const auto& [label, t] : split.read.states[i].transitions) {
      if (label < 0 || label == kAnyStateLabel) {
        fail_internal_invariant("split commit read DFA contains non-concrete read label " + std::to_string(label));
      }
      const StateId v = nfa.add_state();
      nfa.add_transition(p + i, label, v);
      nfa.add_transition(v, push_label(static_cast<std::uint32_t>(label)), p + t);
    }
    link(split.read_to_push, i, p + i, p + r);
  }
  for (StateId i = 0; i < u; ++i) {
    nfa.states[p + r + i].is_accepting = split.push.states[i].is_accepting;
    for (const auto& [label, t] : split.push.states[i].transitions) {
      if (label >= 0) fail_internal_invariant("split commit push DFA contains non-push label " + std::to_string(label));
      nfa.add_transition(p + r + i, label, p + r + t);
    }
  }
  return nfa;
}

bool template_has_scalar_default_semantics(const std::vector<DFAState>& states) {
  for (const DFAState& state : states) {
    const auto d = state.transitions.find(kAnyStateLabel);
    if (d == state.transitions.end()) continue;
    for (const auto& [label, t] : state.transitions) {
      if (label >= 0 && label != kAnyStateLabel && t != d->second) return false;
    }
  }
  return true;
}

namespace {

bool targets_inside(const DFA& dfa) {
  for (const DFAState& state : dfa.states) {
    for (const auto& [label, t] : state.transitions) {
      if (t >= dfa.states.size()) return false;
    }
  }
  return true;
}

// Breadth-first copy of the part reachable from the start.
DFA reachable_copy(const DFA& dfa) {
  std::vector<std::optional<StateId>> number(dfa.states.size());
  std::vector<StateId> order{dfa.start_state};
  number[dfa.start_state] = 0;
  DFA out({}, 0);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const DFAState& state = dfa.states[order[i]];
    out.add_state();
    out.states[i].is_accepting = state.is_accepting;
    for (const auto& [label, t] : state.transitions) {
      if (!number[t]) {
        number[t] = static_cast<StateId>(order.size());
        order.push_back(t);
      }
      out.states[i].transitions.emplace(label, *number[t]);
    }
  }
  return out;
}

// The rows of a subset construction in the order it finishes them, flat:
// each row's edges in ascending label order, in blocks that a row never
// straddles, so that the blocks can be freed one by one as the rows move
// into the DFA's maps.
class FlatRows {
 public:
  void append(Label label, StateId target) {
    row_.emplace_back(label, target);
  }
  void end_row() {
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < row_.size()) {
      blocks_.emplace_back().reserve(std::max(kBlockEdges, row_.size()));
    }
    blocks_.back().insert(blocks_.back().end(), row_.begin(), row_.end());
    lengths_.push_back(static_cast<std::uint32_t>(row_.size()));
    row_.clear();
  }
  // Every row, state i from row i; empties the rows.
  DFA to_dfa() {
    DFA out(std::vector<DFAState>(lengths_.size()), 0);
    std::size_t block = 0, offset = 0;
    for (std::size_t i = 0; i < lengths_.size(); ++i) {
      if (lengths_[i] != 0 && offset + lengths_[i] > blocks_[block].size()) {
        std::vector<Edge>().swap(blocks_[block]);
        ++block;
        offset = 0;
      }
      DFAState& state = out.states[i];
      state.is_accepting = accepting[i] != 0;
      const Edge* first = lengths_[i] == 0 ? nullptr : blocks_[block].data() + offset;
      for (const Edge* e = first; e != first + lengths_[i]; ++e) {
        state.transitions.emplace_hint(state.transitions.end(), e->first, e->second);
      }
      offset += lengths_[i];
    }
    blocks_.clear();
    lengths_.clear();
    accepting.clear();
    return out;
  }

  std::vector<char> accepting;  // one per row, pushed by the caller

 private:
  using Edge = std::pair<Label, StateId>;
  static constexpr std::size_t kBlockEdges = std::size_t{1} << 20;
  std::vector<Edge> row_;
  std::vector<std::vector<Edge>> blocks_;
  std::vector<std::uint32_t> lengths_;
};

}  // namespace

SpecializeBudget::SpecializeBudget() : SpecializeBudget(Settings::read().specialize_max_parser_entries) {}

void SpecializeBudget::fail() const {
  fail_compilation_resource_limit(absl::StrCat(
      "template DEFAULT specializations of one parser: their DFAs' transitions and subset members would exceed ",
      max_entries_, " together (raise ", kSpecializeMaxParserEntriesVariable, " to allow more)"),
                                  {kSpecializeMaxParserEntriesVariable});
}

namespace {

// A subset construction: exponential in the worst case, so it shares the
// state bound of the other determinizations. A subset that meets a
// default's target takes all of that target's labels, so the transitions
// can outgrow the input twentyfold with no more states, and several
// templates are specialized at once: the transitions and the subsets'
// members are bounded as well. The subsets are kept back to back and
// numbered in discovery order, which is the order they are processed in.
class DefaultSubsetConstruction {
 public:
  DefaultSubsetConstruction(const DFA& dfa, const SpecializeBudget* shared, std::uint64_t max_entries)
      : dfa_(dfa), shared_(shared), max_states_(finite_automata::determinize_max_states()),
        max_entries_(max_entries) {
    const StateId start[] = {dfa.start_state};
    subsets_.add(state_count_++, start);
    rank_edges();
    buckets_.resize(label_of_.size());
    while (cache_bits_ < 16 && (std::size_t{1} << cache_bits_) < 2 * ranked_edges_.size()) ++cache_bits_;
    pair_cache_.resize(std::size_t{1} << cache_bits_);
  }

  DFA run() {
    for (StateId i = 0; i < state_count_; ++i) {
      gather(i);
      for (std::uint32_t rank : ranks_) {
        // A concrete label also takes the defaults: union semantics read them
        // beside it.
        const Label label = rank == kDefaultRank ? kAnyStateLabel : label_of_[rank];
        const StateId target = label == kAnyStateLabel ? defaults_state() : label_target(label, buckets_[rank]);
        rows_.append(label, target);
        ++transitions_;
        check_entries();
      }
      rows_.end_row();
    }
    charge_shared(transitions_ + subsets_.member_count());
    return rows_.to_dfa();
  }

 private:
  // The shared budget takes this one's entries in batches, so that the
  // specializations beside it do not contend for its count on every edge.
  static constexpr std::uint64_t kSharedBatch = 4096;
  static constexpr StateId kNoState = 0xFFFFFFFFu;
  static constexpr std::uint32_t kDefaultRank = 0xFFFFFFFFu;
  static constexpr std::uint64_t kUnknown = ~std::uint64_t{0};

  struct PairEntry {
    std::uint64_t key = ~std::uint64_t{0};
    StateId target = 0;
  };

  void charge_shared(std::uint64_t entries) {
    if (shared_ && !shared_->charge(entries - charged_)) shared_->fail();
    charged_ = entries;
  }

  void check_entries() {
    const std::uint64_t entries = transitions_ + subsets_.member_count();
    if (entries > max_entries_) {
      fail_compilation_resource_limit(absl::StrCat(
          "template DEFAULT specialization: the DFA's transitions and subset members would exceed ", max_entries_,
          " (raise ", kSpecializeMaxEntriesVariable, " to allow more)"), {kSpecializeMaxEntriesVariable});
    }
    if (entries - charged_ >= kSharedBatch) charge_shared(entries);
  }

  StateId state_of(absl::Span<const StateId> targets) {
    if (const StateId* known = subsets_.find(targets)) return *known;
    if (state_count_ >= max_states_) {
      finite_automata::fail_determinize_state_limit("template DEFAULT specialization", max_states_);
    }
    const StateId target = state_count_++;
    subsets_.add(target, targets);
    return target;
  }

  // The input's labels get dense ranks in ascending order, and each input
  // state lists its edges by rank once: gathering a subset then indexes its
  // buckets instead of hashing every member edge's label.
  void rank_edges() {
    for (const DFAState& state : dfa_.states) {
      for (const auto& [label, t] : state.transitions) {
        if (label != kAnyStateLabel) label_of_.push_back(label);
      }
    }
    std::sort(label_of_.begin(), label_of_.end());
    label_of_.erase(std::unique(label_of_.begin(), label_of_.end()), label_of_.end());
    edge_start_.push_back(0);
    default_edges_.assign(dfa_.states.size(), {0, 0});
    for (StateId q = 0; q < dfa_.states.size(); ++q) {
      const std::size_t first_default = default_targets_.size();
      for (const auto& [label, t] : dfa_.states[q].transitions) {
        if (label == kAnyStateLabel) {
          default_targets_.push_back(t);
          continue;
        }
        const auto rank = std::lower_bound(label_of_.begin(), label_of_.end(), label) - label_of_.begin();
        ranked_edges_.emplace_back(static_cast<std::uint32_t>(rank), t);
      }
      edge_start_.push_back(ranked_edges_.size());
      default_edges_[q] = {first_default, default_targets_.size()};
    }
  }

  // D's state, looked up without being made.
  std::uint64_t defaults_key() {
    if (defaults_.empty()) return kNoState;
    if (defaults_target_ == kUnknown && !defaults_looked_up_) {
      defaults_looked_up_ = true;
      if (const StateId* known = subsets_.find(defaults_)) defaults_target_ = *known;
    }
    return defaults_target_;
  }

  StateId defaults_state() {
    if (defaults_target_ == kUnknown) defaults_target_ = state_of(defaults_);
    return static_cast<StateId>(defaults_target_);
  }

  // Buckets the member edges of subset i by label rank, and collects its
  // defaults; writes the row's accepting flag.
  void gather(StateId i) {
    for (std::uint32_t rank : ranks_) {
      if (rank != kDefaultRank) buckets_[rank].clear();
    }
    ranks_.clear();
    defaults_.clear();
    defaults_target_ = kUnknown;
    defaults_looked_up_ = false;
    bool accepting = false;
    for (StateId m : subsets_.subset(i)) {
      if (m >= dfa_.states.size()) continue;
      accepting = accepting || dfa_.states[m].is_accepting;
      for (std::size_t e = edge_start_[m]; e < edge_start_[m + 1]; ++e) {
        const auto [rank, t] = ranked_edges_[e];
        std::vector<StateId>& bucket = buckets_[rank];
        if (bucket.empty()) ranks_.push_back(rank);
        bucket.push_back(t);
      }
      const auto [first, last] = default_edges_[m];
      defaults_.insert(defaults_.end(), default_targets_.begin() + first, default_targets_.begin() + last);
    }
    rows_.accepting.push_back(accepting);
    std::sort(defaults_.begin(), defaults_.end());
    defaults_.erase(std::unique(defaults_.begin(), defaults_.end()), defaults_.end());
    // Ranks ascend with labels, and the default label sorts after them all.
    std::sort(ranks_.begin(), ranks_.end());
    if (!defaults_.empty()) ranks_.push_back(kDefaultRank);
  }

  // The target of a concrete label: its own targets, with D beside them
  // for labels >= 0.
  StateId label_target(Label label, std::vector<StateId>& bucket) {
    if (bucket.size() > 1) {
      std::sort(bucket.begin(), bucket.end());
      bucket.erase(std::unique(bucket.begin(), bucket.end()), bucket.end());
    }
    auto in_defaults = [&](StateId t) { return std::binary_search(defaults_.begin(), defaults_.end(), t); };
    if (label >= 0 && std::all_of(bucket.begin(), bucket.end(), in_defaults)) return defaults_state();
    if (const std::uint64_t d = defaults_key();
        label >= 0 && bucket.size() == 1 && d != kUnknown && bucket.front() != kNoState) {
      return cached_pair_target(d, bucket);
    }
    if (label < 0) return state_of(bucket);
    targets_.clear();
    std::set_union(bucket.begin(), bucket.end(), defaults_.begin(), defaults_.end(), std::back_inserter(targets_));
    return state_of(targets_);
  }

  // Every label >= 0 of a subset takes the subset's defaults D, so a label
  // whose own targets are one state t outside D reaches {t} + D, which
  // depends on t and D's state alone. A small direct-mapped cache of those
  // pairs answers most such labels with one read instead of a lookup of the
  // whole set (whose probes miss the cache three times over). Only lookups
  // are skipped: states are created, numbered and counted as without it.
  // Sized by the input's edges, so that small templates do not pay for it.
  StateId cached_pair_target(std::uint64_t d, const std::vector<StateId>& bucket) {
    const std::uint64_t key = (d << 32) | bucket.front();
    PairEntry& entry = pair_cache_[(key * 0x9E3779B97F4A7C15ULL) >> (64 - cache_bits_)];
    if (entry.key != key) {
      targets_.clear();
      std::merge(bucket.begin(), bucket.end(), defaults_.begin(), defaults_.end(), std::back_inserter(targets_));
      entry = {key, state_of(targets_)};
    }
    return entry.target;
  }

  const DFA& dfa_;
  const SpecializeBudget* shared_;
  const std::uint64_t max_states_;
  const std::uint64_t max_entries_;
  finite_automata::SubsetIndex subsets_;
  std::uint64_t transitions_ = 0;
  std::uint64_t charged_ = 0;
  // Rows are written flat while the subsets are built and become the
  // DFA's ordered maps only once the whole construction fits its bounds: a
  // refusal then never pays for the maps, and while the construction runs
  // the flat form is all it holds of them.
  FlatRows rows_;
  StateId state_count_ = 0;
  std::vector<Label> label_of_;
  std::vector<std::size_t> edge_start_;
  std::vector<std::pair<std::uint32_t, StateId>> ranked_edges_;
  std::vector<std::pair<std::size_t, std::size_t>> default_edges_;
  std::vector<StateId> default_targets_;
  // Targets per label rank of the subset being processed; buckets keep
  // their storage between subsets.
  std::vector<std::vector<StateId>> buckets_;
  std::vector<std::uint32_t> ranks_;
  std::vector<StateId> defaults_, targets_;
  int cache_bits_ = 4;
  std::vector<PairEntry> pair_cache_;
  // D's state: found on the first need or made where D first is a label's
  // target set; the cache never makes it, so that states keep their numbers.
  // Plain integers with a sentinel rather than optionals: these are read
  // once per label, right after being written.
  std::uint64_t defaults_target_ = kUnknown;
  bool defaults_looked_up_ = false;
};

}  // namespace

DFA specialize_template_dfa_defaults_for_commit_determinized(const DFA& dfa, const SpecializeBudget* shared) {
  return specialize_template_dfa_defaults_for_commit_determinized(dfa, Settings::read(), shared);
}

DFA specialize_template_dfa_defaults_for_commit_determinized(const DFA& dfa, const Settings& settings,
                                                             const SpecializeBudget* shared) {
  DFA out({}, 0);
  if (dfa.start_state < dfa.states.size() && template_has_scalar_default_semantics(dfa.states) &&
      targets_inside(dfa)) {
    out = reachable_copy(dfa);
  } else {
    out = DefaultSubsetConstruction(dfa, shared, settings.specialize_max_entries).run();
  }
  if (settings.template_validation_enabled) {
    if (const auto witness = find_default_specialization_mismatch(dfa, out)) {
      fail_internal_invariant("commit DEFAULT specialization changed concrete action semantics; witness: " +
                              label_word_text(*witness));
    }
  }
  return out;
}

}  // namespace quenlor::parser_dwa::templates
