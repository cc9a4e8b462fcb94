// The fused road from a characterization to a commit program: a hash-consed
// NFA, a budgeted subset construction with override defaults, a reduction
// aware of defaults, and the dense split.
#include "quenlor/parser_dwa/templates/native_program.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <iterator>
#include <limits>
#include <map>
#include <numeric>
#include <span>
#include <tuple>
#include <unordered_map>

#include <absl/container/flat_hash_map.h>
#include <oneapi/tbb/parallel_for.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/finite_automata/determinize.h"
#include "quenlor/finite_automata/minimize_acyclic.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/switches.h"
#include "quenlor/parser_dwa/templates/compile_dfa.h"

namespace quenlor::parser_dwa::templates {

namespace {

constexpr std::uint32_t kMaxStackSymbol = 0x7FFFFFFD;

Unexpected<std::string> reserved(std::uint32_t symbol) {
  return Unexpected("template stack symbol " + std::to_string(symbol) + " uses a reserved coordinate");
}

class Builder {
 public:
  explicit Builder(const TerminalCharacterization& c) : c_(c) {}

  Expected<NFA, std::string> build() {
    // Nonterminal i of `all_nts` is state i + 1.
    QUENLOR_INVARIANT(std::adjacent_find(c_.all_nts.begin(), c_.all_nts.end(), std::greater_equal<>()) ==
                          c_.all_nts.end(),
                      "template characterization nonterminals must be ascending and distinct");
    for (std::size_t i = 0; i < c_.all_nts.size(); ++i) {
      if (auto s = add_state(); !s) return Unexpected(s.error());
    }
    auto accept = add_state();
    if (!accept) return Unexpected(accept.error());
    accept_ = *accept;
    nfa_.states[accept_].is_accepting = true;
    for (const InitialEscape& e : c_.escapes) {
      if (auto r = escape(0, e.pop, e.pushes); !r) return Unexpected(r.error());
    }
    for (const InitialReduce& r : c_.reduces) {
      const auto to = state_of(r.nonterminal);
      if (!to) continue;
      if (auto done = pop_path(0, r.pop, *to); !done) return Unexpected(done.error());
    }
    for (const NtEscape& e : c_.nt_escapes) {
      const auto from = state_of(e.source_nonterminal);
      if (!from) continue;
      if (auto r = escape(*from, e.pop, e.pushes); !r) return Unexpected(r.error());
    }
    for (const NtRereduce& r : c_.nt_rereduces) {
      const auto from = state_of(r.source_nonterminal), to = state_of(r.target_nonterminal);
      if (!from || !to) continue;
      if (auto done = pop_path(*from, r.pop, *to); !done) return Unexpected(done.error());
    }
    return std::move(nfa_);
  }

 private:
  std::optional<StateId> state_of(std::uint32_t nonterminal) const {
    const auto& nts = c_.all_nts;
    const auto it = std::lower_bound(nts.begin(), nts.end(), nonterminal);
    if (it == nts.end() || *it != nonterminal) return std::nullopt;
    return static_cast<StateId>(it - nts.begin() + 1);
  }

  Expected<StateId, std::string> add_state() {
    if (nfa_.states.size() > 0xFFFFFFFEu) {
      return Unexpected(std::string("native template NFA exceeds its state coordinate"));
    }
    return nfa_.add_state();
  }

  // Pushes the symbols in listed order, ending in the accepting state.
  Expected<void, std::string> escape(StateId from, const PopPattern& pop, const std::vector<std::uint32_t>& pushes) {
    StateId cursor = accept_;
    for (auto s = pushes.rbegin(); s != pushes.rend(); ++s) {
      if (*s > kMaxStackSymbol) return reserved(*s);
      if (const auto it = push_states_.find({cursor, *s}); it != push_states_.end()) {
        cursor = it->second;
        continue;
      }
      auto n = add_state();
      if (!n) return Unexpected(n.error());
      nfa_.add_transition(*n, push_label(*s), cursor);
      push_states_.emplace(std::pair{cursor, *s}, *n);
      cursor = *n;
    }
    return pop_path(from, pop, cursor);
  }

  Expected<void, std::string> pop_path(StateId from, const PopPattern& pop, StateId to) {
    if (pop.empty()) {
      nfa_.add_epsilon(from, to);
      return {};
    }
    StateId cursor = to;
    for (std::size_t j = pop.size() - 1; j >= 1; --j) {
      if (const auto it = pop_states_.find({cursor, pop[j]}); it != pop_states_.end()) {
        cursor = it->second;
        continue;
      }
      auto n = add_state();
      if (!n) return Unexpected(n.error());
      if (auto r = matcher_edges(*n, pop[j], cursor); !r) return r;
      pop_states_.emplace(std::pair{cursor, pop[j]}, *n);
      cursor = *n;
    }
    return matcher_edges(from, pop[0], cursor);
  }

  Expected<void, std::string> matcher_edges(StateId from, const StackMatcher& m, StateId to) {
    if (m.kind == StackMatcher::kAny) {
      nfa_.add_transition(from, kAnyStateLabel, to);
      return {};
    }
    for (std::uint32_t s : m.states) {
      if (s > kMaxStackSymbol) return reserved(s);
      nfa_.add_transition(from, static_cast<Label>(s), to);
    }
    return {};
  }

  struct PopKeyHash {
    std::size_t operator()(const std::pair<StateId, StackMatcher>& key) const {
      return stack_matcher_hash(absl::HashOf(key.first), key.second);
    }
  };

  // Lookups only: states are numbered in the records' order, never the
  // tables'.
  const TerminalCharacterization& c_;
  NFA nfa_;
  StateId accept_ = 0;
  absl::flat_hash_map<std::pair<StateId, std::uint32_t>, StateId> push_states_;
  absl::flat_hash_map<std::pair<StateId, StackMatcher>, StateId, PopKeyHash> pop_states_;
};

// Epsilon closures under the shared budget; stamps avoid clearing. A
// closure's cost is its start list (repeats included) and each member's
// epsilons, so it is spent the same whatever the start list's order.
struct Closure {
  std::vector<std::uint32_t> stamps;
  std::uint32_t generation = 0;
  std::vector<StateId> members;  // the last closure, ascending

  template <typename Starts>
  bool close(const NFA& nfa, const Starts& start, std::uint64_t& budget) {
    if (++generation == 0) {
      std::fill(stamps.begin(), stamps.end(), 0);
      generation = 1;
    }
    members.clear();
    if (budget < start.size()) return false;
    budget -= start.size();
    auto visit = [&](StateId s) {
      if (s < stamps.size() && stamps[s] != generation) {
        stamps[s] = generation;
        members.push_back(s);
      }
    };
    for (StateId s : start) visit(s);
    for (std::size_t i = 0; i < members.size(); ++i) {
      const auto& eps = nfa.states[members[i]].epsilons;
      if (eps.size() >= budget) return false;
      budget -= eps.size() + 1;
      for (StateId t : eps) visit(t);
    }
    std::sort(members.begin(), members.end());
    return true;
  }
};

// The subsets met so far, numbered in order of first appearance. Node-based,
// so a key stays where it is while the table grows, and a failed growth
// leaves the table whole.
struct SubsetHash {
  using is_transparent = void;
  std::size_t operator()(std::span<const StateId> subset) const {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ subset.size();
    for (StateId s : subset) h = (h ^ s) * 0xFF51AFD7ED558CCDull, h ^= h >> 32;
    return static_cast<std::size_t>(h);
  }
};
struct SubsetEqual {
  using is_transparent = void;
  bool operator()(std::span<const StateId> a, std::span<const StateId> b) const {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
};
using SubsetTable = std::unordered_map<std::vector<StateId>, StateId, SubsetHash, SubsetEqual>;

}  // namespace

Expected<NFA, std::string> build_native_template_nfa(const TerminalCharacterization& characterization) {
  return Builder(characterization).build();
}

Expected<void, std::string> validate_native_template_nfa(const NFA& nfa) {
  const std::size_t n = nfa.states.size();
  bool inside = std::all_of(nfa.start_states.begin(), nfa.start_states.end(), [&](StateId s) { return s < n; });
  for (const auto& state : nfa.states) {
    for (StateId t : state.epsilons) inside = inside && t < n;
    for (const auto& [label, targets] : state.transitions) {
      for (StateId t : targets) inside = inside && t < n;
    }
  }
  if (!inside) return Unexpected(std::string("native template NFA contains an invalid state reference"));
  if (!nfa.compute_is_acyclic()) return Unexpected(std::string("native template NFA is cyclic"));
  return {};
}

std::uint64_t native_compile_budget(const NFA& nfa) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t size = nfa.states.size();
  for (const auto& state : nfa.states) {
    size = std::min(kMax - state.epsilons.size(), size) + state.epsilons.size();
    for (const auto& [label, targets] : state.transitions) {
      size = std::min(kMax - targets.size(), size) + targets.size();
    }
  }
  return std::max<std::uint64_t>(4096, size > kMax / 32 ? kMax : 32 * size);
}

std::optional<DFA> native_subset_construction(const NFA& nfa, std::uint64_t budget) {
  Closure closure;
  closure.stamps.assign(nfa.states.size(), 0);
  SubsetTable table;
  // One-state subsets, nearly all of a template's, are found by a dense
  // index and read from `members`; the table holds the larger ones.
  constexpr StateId kNoState = std::numeric_limits<StateId>::max();
  std::vector<StateId> single(nfa.states.size(), kNoState), members(nfa.states.size());
  std::iota(members.begin(), members.end(), StateId{0});
  std::vector<std::span<const StateId>> queue;
  DFA dfa({}, 0);
  auto intern = [&](std::span<const StateId> subset) -> std::optional<StateId> {
    if (subset.size() >= budget) return std::nullopt;
    budget -= subset.size() + 1;
    const bool one = subset.size() == 1;
    if (one) {
      if (single[subset[0]] != kNoState) return single[subset[0]];
    } else if (const auto it = table.find(subset); it != table.end()) {
      return it->second;
    }
    if (dfa.states.size() >= 0xFFFFFFFFu) return std::nullopt;
    const StateId s = dfa.add_state();
    if (one) {
      single[subset[0]] = s;
      queue.emplace_back(&members[subset[0]], 1);
    } else {
      queue.emplace_back(table.emplace(std::vector<StateId>(subset.begin(), subset.end()), s).first->first);
    }
    return s;
  };
  if (!closure.close(nfa, nfa.start_states, budget)) return std::nullopt;
  auto start_state = intern(closure.members);
  if (!start_state) return std::nullopt;
  dfa.start_state = *start_state;

  // A subset's moves as (label, target) pairs, sorted: each label's targets
  // are then one run, met in ascending label order.
  std::vector<StateId> defaults, dset, merged;
  std::vector<std::pair<Label, StateId>> moves;
  std::vector<StateId> bucket;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const std::span<const StateId> subset = queue[i];
    defaults.clear();
    moves.clear();
    for (StateId m : subset) {
      if (budget < 1) return std::nullopt;
      budget -= 1;
      dfa.states[i].is_accepting = dfa.states[i].is_accepting || nfa.states[m].is_accepting;
      for (const auto& [label, targets] : nfa.states[m].transitions) {
        if (targets.size() >= budget) return std::nullopt;
        budget -= targets.size() + 1;
        if (label == kAnyStateLabel) {
          defaults.insert(defaults.end(), targets.begin(), targets.end());
        } else {
          for (StateId t : targets) moves.emplace_back(label, t);
        }
      }
    }
    std::sort(moves.begin(), moves.end());
    if (!closure.close(nfa, defaults, budget)) return std::nullopt;
    dset.assign(closure.members.begin(), closure.members.end());
    auto add_edge = [&](Label label, std::span<const StateId> targets) {
      if (targets.empty()) return true;
      const auto s = intern(targets);
      if (!s) return false;
      dfa.add_transition(static_cast<StateId>(i), label, *s);
      return true;
    };
    for (std::size_t first = 0; first < moves.size();) {
      const Label label = moves[first].first;
      bucket.clear();
      std::size_t last = first;
      for (; last < moves.size() && moves[last].first == label; ++last) bucket.push_back(moves[last].second);
      first = last;
      if (!closure.close(nfa, bucket, budget)) return std::nullopt;
      std::span<const StateId> targets = closure.members;
      if (label >= 0 && !dset.empty()) {
        if (budget < targets.size() + dset.size()) return std::nullopt;
        budget -= targets.size() + dset.size();
        merged.clear();
        std::set_union(targets.begin(), targets.end(), dset.begin(), dset.end(), std::back_inserter(merged));
        targets = merged;
      }
      if (!add_edge(label, targets)) return std::nullopt;
    }
    if (!add_edge(kAnyStateLabel, dset)) return std::nullopt;
  }
  return dfa;
}

Expected<DFA, std::string> reduce_fallback_acyclic(const DFA& dfa) {
  auto order = topological(dfa);
  if (!order) return Unexpected(order.error());
  if (dfa.states.empty()) return DFA();
  struct Signature {
    std::vector<std::pair<Label, std::uint64_t>> edges;
    bool accepting = false;
    std::uint64_t fallback = 0;
    bool operator==(const Signature&) const = default;
  };
  struct SignatureHash {
    std::size_t operator()(const Signature& s) const {
      return absl::HashOf(absl::MakeConstSpan(s.edges), s.accepting, s.fallback);
    }
  };
  std::vector<std::uint64_t> cls(dfa.states.size(), 0);
  // Classes are numbered in the order first met; the table only finds them.
  absl::flat_hash_map<Signature, std::uint64_t, SignatureHash> classes{{Signature{}, 0}};
  std::vector<Signature> representatives{Signature{}};
  for (auto q = order->rbegin(); q != order->rend(); ++q) {
    const auto& edges = dfa.states[*q].transitions;
    Signature sig;
    if (const auto d = edges.find(kAnyStateLabel); d != edges.end()) sig.fallback = cls[d->second];
    for (const auto& [label, t] : edges) {
      if (label == kAnyStateLabel) continue;
      if (cls[t] != 0 || (label >= 0 && sig.fallback != 0)) sig.edges.emplace_back(label, cls[t]);
    }
    sig.accepting = dfa.states[*q].is_accepting;
    auto [it, fresh] = classes.try_emplace(sig, representatives.size());
    if (fresh) {
      if (representatives.size() > 0xFFFFFFFFu) {
        return Unexpected(std::string("native template class coordinate overflow"));
      }
      representatives.push_back(std::move(sig));
    }
    cls[*q] = it->second;
  }
  const std::uint64_t start = cls[dfa.start_state];
  if (start == 0) return DFA();
  const std::uint64_t live = representatives.size() - 1;
  if (live > 0xFFFFFFFFu) return Unexpected(std::string("native template state coordinate overflow"));
  bool needs_sink = false;
  for (std::uint64_t c = 1; c <= live; ++c) {
    for (const auto& [label, k] : representatives[c].edges) needs_sink = needs_sink || k == 0;
  }
  DFA out(std::vector<DFAState>(live + (needs_sink ? 1 : 0)), static_cast<StateId>(start - 1));
  const auto sink = static_cast<StateId>(live);
  for (std::uint64_t c = 1; c <= live; ++c) {
    const Signature& sig = representatives[c];
    DFAState& state = out.states[c - 1];
    state.is_accepting = sig.accepting;
    for (const auto& [label, k] : sig.edges) {
      state.transitions.emplace(label, k == 0 ? sink : static_cast<StateId>(k - 1));
    }
    if (sig.fallback != 0) state.transitions.emplace(kAnyStateLabel, static_cast<StateId>(sig.fallback - 1));
  }
  return out;
}

ProgramCompiler::ProgramCompiler() : ProgramCompiler(Settings::read()) {}

ProgramCompiler::ProgramCompiler(const Settings& settings)
    : ProgramCompiler(settings.template_validation_enabled, !settings.template_minimize_skipped, settings) {}

ProgramCompiler::ProgramCompiler(bool validate, bool minimize)
    : ProgramCompiler(validate, minimize, Settings::read()) {}

ProgramCompiler::ProgramCompiler(bool validate, bool minimize, const Settings& settings)
    : validate_(validate),
      minimize_(minimize),
      specialize_budget_(std::make_shared<const SpecializeBudget>(settings.specialize_max_parser_entries)),
      settings_(settings) {}

// Once the parser's specializations passed their shared bound, its refusal
// is the parser's answer whatever else runs: a program not yet begun is not
// built, so the terminals still queued stop at once instead of each
// determinizing its template first.
void ProgramCompiler::stop_if_budget_exhausted() const {
  if (specialize_budget_->exhausted()) specialize_budget_->fail();
}

Expected<CommitTemplateDfas, std::string> ProgramCompiler::compile(
    const TerminalCharacterization& characterization) const {
  auto compiled = compile_unsplit(characterization);
  if (!compiled) return Unexpected(std::move(compiled.error()));
  return split_program(compiled->dfa);
}

Expected<ProgramCompiler::Unsplit, std::string> ProgramCompiler::compile_unsplit(
    const TerminalCharacterization& characterization) const {
  stop_if_budget_exhausted();
  auto nfa = build_native_template_nfa(characterization);
  if (!nfa) return Unexpected(nfa.error());
  if (auto valid = validate_native_template_nfa(*nfa); !valid) return Unexpected(valid.error());
  DFA compiled;
  bool fused = false;
  if (auto subset = native_subset_construction(*nfa, native_compile_budget(*nfa))) {
    fused = !validate_;
    if (minimize_) {
      auto reduced = reduce_fallback_acyclic(*subset);
      if (!reduced) return Unexpected(reduced.error());
      if (validate_ && fallback_mismatch(*subset, *reduced)) {
        fail_internal_invariant("fallback-aware acyclic reduction changed the action language");
      }
      compiled = std::move(*reduced);
    } else {
      compiled = std::move(*subset);
    }
  } else {
    DFA general = finite_automata::determinize(*nfa, settings_.automata);
    if (minimize_) general = finite_automata::minimize_acyclic(general);
    compiled = specialize_template_dfa_defaults_for_commit_determinized(general, settings_, specialize_budget_.get());
  }
  if (validate_) {
    auto dfas = Templates::dfas_from_characterizations({{0, characterization}});
    const auto it = dfas.find(0);
    if (it == dfas.end()) fail_internal_invariant("reference singleton template");
    const DFA reference = specialize_template_dfa_defaults_for_commit_determinized(it->second, settings_);
    if (fallback_mismatch(reference, compiled)) {
      fail_internal_invariant("native fused compiler changed the complete concrete action language");
    }
  }
  return Unsplit{std::move(compiled), fused};
}

Expected<CommitTemplateDfas, std::string> ProgramCompiler::split_program(const DFA& compiled) const {
  auto split = dense_split(compiled);
  if (!split) return Unexpected(split.error());
  if (validate_) {
    const auto reference = try_split_commit_template_dfas(compiled, settings_);
    if (!reference) fail_internal_invariant("native split input must satisfy established phase discipline");
    assert_same_split(*split, *reference);
  }
  return split;
}

RetainedSpecializations specialize_retained_templates(std::span<const DFA* const> retained, const Settings& settings,
                                                      bool serial) {
  RetainedSpecializations out;
  out.by_terminal.resize(retained.size());
  // Validation compiles every retained DFA again and compares the roads.
  const bool split = !settings.template_validation_enabled;
  if (split) out.programs.resize(retained.size());
  const SpecializeBudget budget(settings.specialize_max_parser_entries);
  std::vector<std::exception_ptr> stops(retained.size());
  auto one = [&](std::size_t t) {
    const DFA* dfa = retained[t];
    // What compile_raw refuses before specializing is left to it.
    if (!dfa || !topological(*dfa)) return;
    const bool scalar = template_has_scalar_default_semantics(dfa->states);
    if (scalar && !split) return;
    try {
      std::optional<DFA> made;
      if (!scalar) made = specialize_template_dfa_defaults_for_commit_determinized(*dfa, settings, &budget);
      // A split that fails is compile_raw's to report.
      if (split && !budget.exhausted()) {
        if (auto program = dense_split(scalar ? *dfa : *made)) {
          out.programs[t] = std::make_shared<const CommitTemplateDfas>(std::move(*program));
          return;
        }
      }
      out.by_terminal[t] = std::move(made);
    } catch (...) {
      stops[t] = std::current_exception();
    }
  };
  if (serial) {
    for (std::size_t t = 0; t < retained.size(); ++t) one(t);
  } else {
    fork_safe::parallel_for(std::size_t{0}, retained.size(), one);
  }
  if (budget.exhausted()) budget.fail();
  for (const std::exception_ptr& stop : stops) {
    if (stop) std::rethrow_exception(stop);
  }
  out.entries = budget.used();
  return out;
}

void ProgramCompiler::adopt(const RetainedSpecializations& made) const {
  if (!validate_) specialize_budget_->charge(made.entries);
}

Expected<CommitTemplateDfas, std::string> ProgramCompiler::compile_raw(const DFA& dfa, const DFA* made) const {
  stop_if_budget_exhausted();
  if (auto order = topological(dfa); !order) return Unexpected(order.error());
  const bool scalar = template_has_scalar_default_semantics(dfa.states);
  const bool reuse = made != nullptr && !scalar && !validate_;
  std::optional<DFA> specialized;
  if (validate_ || (!scalar && !reuse)) {
    specialized = specialize_template_dfa_defaults_for_commit_determinized(dfa, settings_, specialize_budget_.get());
  }
  auto split = dense_split(scalar ? dfa : reuse ? *made : *specialized);
  if (!split) return Unexpected(split.error());
  if (validate_) {
    const auto reference = try_split_commit_template_dfas(*specialized, settings_);
    if (!reference) return Unexpected(std::string("retained template violates POP/READ/PUSH phase discipline"));
    assert_same_split(*split, *reference);
  }
  return split;
}

}  // namespace quenlor::parser_dwa::templates
