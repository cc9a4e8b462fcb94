// Terminal-projected quotients: steps, the dense-mapping form and its exact
// validation, the three builders and the containment candidates.
#include "quenlor/lexer/tokenizer/projected_quotient.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <memory>

#include <absl/container/inlined_vector.h>
#include <tbb/parallel_for.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/diagnostics.h"
#include "automata/lexer/byte_classes.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/tokenizer/residual_coordinates.h"
#include "quenlor/lexer/tokenizer/transition_rows.h"

namespace quenlor::lexer {
namespace {

bool dfa_state_live_for_group0(const DFA& dfa, std::uint32_t state) {
  if (state >= dfa.num_states()) return false;
  const DFAState& s = dfa.states()[state];
  return s.finalizers.contains(0) || s.possible_future_group_ids.contains(0);
}

template <typename Vec>
void sort_unique(Vec& v) {
  if (v.size() <= 20) {
    for (std::size_t i = 1; i < v.size(); ++i) {
      const auto x = v[i];
      std::size_t j = i;
      while (j > 0 && v[j - 1] > x) {
        v[j] = v[j - 1];
        --j;
      }
      v[j] = x;
    }
  } else {
    std::sort(v.begin(), v.end());
  }
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// A tokenizer this small makes each item a few microseconds of work, less
// than handing it to another thread costs.
constexpr std::uint32_t kSerialTokenizerStates = 2048;

// Runs f(i) for i < n on the calling thread's pool, or on the calling thread
// when `serial`; results stay in slots either way.
template <typename F>
void parallel_each(std::size_t n, bool serial, F&& f) {
  if (n <= 1 || serial) {
    for (std::size_t i = 0; i < n; ++i) f(i);
    return;
  }
  fork_safe::parallel_for(std::size_t{0}, n, std::size_t{1}, [&](std::size_t i) { f(i); });
}

}  // namespace

// ---- Quotient record.

TerminalProjectedQuotient TerminalProjectedQuotient::from_dense_mapping(DFA dfa, std::vector<std::uint32_t> mapping) {
  TerminalProjectedQuotient q;
  const std::size_t covered =
      static_cast<std::size_t>(std::count_if(mapping.begin(), mapping.end(), [](std::uint32_t v) {
        return v != NO_QUOTIENT_STATE;
      }));
  q.full_states.reserve(covered);
  q.projected_states.reserve(covered);
  for (std::size_t s = 0; s < mapping.size(); ++s) {
    if (mapping[s] == NO_QUOTIENT_STATE) continue;
    q.full_states.push_back(static_cast<std::uint32_t>(s));
    q.projected_states.push_back(mapping[s]);
  }
  mapping = {};
  const auto live_target = [&dfa](std::uint32_t state, std::uint8_t byte) -> std::uint32_t {
    const std::optional<std::uint32_t> t = dfa.step(state, byte);
    return t && dfa_state_live_for_group0(dfa, *t) ? *t : NO_QUOTIENT_STATE;
  };
  ByteClasses classes = refine_byte_classes(kAllBytes, dfa.num_states(), [&](std::size_t i, std::array<std::uint32_t, 256>& row) {
    row.fill(NO_QUOTIENT_STATE);
    for (const CharTransition& c : dfa.transitions(static_cast<std::uint32_t>(i))) {
      if (dfa_state_live_for_group0(dfa, c.target)) row[c.byte] = c.target;
    }
  });
  q.byte_to_class = std::move(classes.byte_to_class);
  q.class_representatives = std::move(classes.representatives);
  const std::size_t k = q.class_representatives.size();
  q.class_targets.assign(dfa.num_states() * k, NO_QUOTIENT_STATE);
  for (std::uint32_t s = 0; s < dfa.num_states(); ++s) {
    for (std::size_t c = 0; c < k; ++c) q.class_targets[s * k + c] = live_target(s, q.class_representatives[c]);
  }
  q.dfa = std::move(dfa);
  return q;
}

std::optional<std::uint32_t> TerminalProjectedQuotient::projected_state(std::uint32_t full_state) const {
  const auto it = std::lower_bound(full_states.begin(), full_states.end(), full_state);
  if (it == full_states.end() || *it != full_state) return std::nullopt;
  const auto index = static_cast<std::size_t>(it - full_states.begin());
  if (index >= projected_states.size()) return std::nullopt;
  return projected_states[index];
}

Expected<void, std::string> TerminalProjectedQuotient::validate_exact_projection(const Tokenizer& tokenizer,
                                                                                 std::uint32_t terminal) const {
  const auto fail = [](std::string text) -> Expected<void, std::string> { return Unexpected(std::move(text)); };
  if (terminal >= tokenizer.num_terminals()) {
    return fail("projected-terminal quotient references terminal " + std::to_string(terminal) + ", but tokenizer has " +
                std::to_string(tokenizer.num_terminals()) + " terminals");
  }
  if (dfa.has_epsilon_transitions()) return fail("projected-terminal quotient DFA has epsilon transitions");
  if (full_states.empty() || full_states.size() != projected_states.size()) {
    return fail("projected-terminal quotient has an invalid sparse state map");
  }
  for (std::size_t i = 1; i < full_states.size(); ++i) {
    if (full_states[i - 1] >= full_states[i]) {
      return fail("projected-terminal quotient full-state map is not strictly sorted");
    }
  }
  if (byte_to_class.size() != 256) {
    return fail("projected-terminal quotient has " + std::to_string(byte_to_class.size()) +
                " byte-class entries, expected 256");
  }
  const std::size_t k = class_representatives.size();
  if (k < 1 || k > 256) return fail("projected-terminal quotient has invalid byte-class count " + std::to_string(k));
  for (std::uint8_t c : byte_to_class) {
    if (c >= k) return fail("projected-terminal quotient byte-class map is out of bounds");
  }
  for (std::size_t c = 0; c < k; ++c) {
    if (byte_to_class[class_representatives[c]] != c) {
      return fail("projected-terminal quotient class representative does not map to its class");
    }
  }
  const std::size_t n = dfa.num_states();
  if (n != 0 && k > SIZE_MAX / n) return fail("projected-terminal quotient class-target size overflow");
  if (class_targets.size() != n * k) {
    return fail("projected-terminal quotient has " + std::to_string(class_targets.size()) +
                " class targets, expected " + std::to_string(n * k));
  }
  for (std::uint32_t t : class_targets) {
    if (t != NO_QUOTIENT_STATE && t >= n) return fail("projected-terminal quotient class target is out of bounds");
  }
  for (const DFAState& s : dfa.states()) {
    const auto nonzero = [](const base::BitSet& set) {
      for (std::uint64_t id : set.iter_ones()) {
        if (id != 0) return true;
      }
      return false;
    };
    if (nonzero(s.finalizers) || nonzero(s.possible_future_group_ids)) {
      return fail("projected-terminal quotient DFA contains a nonzero terminal group");
    }
  }
  const std::uint32_t states = tokenizer.num_states();
  for (std::size_t i = 0; i < full_states.size(); ++i) {
    const std::uint32_t u = full_states[i];
    const std::uint32_t v = projected_states[i];
    if (u >= states) {
      return fail("projected-terminal quotient references tokenizer state " + std::to_string(u) +
                  ", but tokenizer has " + std::to_string(states) + " states");
    }
    if (v >= n) {
      return fail("projected-terminal quotient references projected state " + std::to_string(v) + ", but DFA has " +
                  std::to_string(n) + " states");
    }
    const bool u_final = tokenizer.state_finalizers(u).contains(terminal);
    const bool u_future = tokenizer.state_futures(u).contains(terminal);
    const DFAState& qs = dfa.states()[v];
    if (u_final != qs.finalizers.contains(0) || u_future != qs.possible_future_group_ids.contains(0)) {
      return fail("projected-terminal quotient observation mismatch at tokenizer state " + std::to_string(u));
    }
    if (!u_final && !u_future) return fail("projected-terminal quotient maps dead tokenizer state " + std::to_string(u));
    for (std::size_t b = 0; b < 256; ++b) {
      const auto byte = static_cast<std::uint8_t>(b);
      const std::optional<std::uint32_t> s = terminal_projected_scalar_step(tokenizer, u, terminal, byte);
      const std::uint32_t e = step(v, byte);
      const bool ok = s ? (e != NO_QUOTIENT_STATE && projected_state(*s) == std::optional<std::uint32_t>(e))
                        : e == NO_QUOTIENT_STATE;
      if (!ok) {
        return fail("projected-terminal quotient transition mismatch at tokenizer state " + std::to_string(u) +
                    " on byte " + std::to_string(b));
      }
    }
  }
  return {};
}

// ---- Projected steps.

bool state_live_for_terminal(const Tokenizer& tokenizer, std::uint32_t state, std::uint32_t terminal) {
  return tokenizer.state_finalizers(state).contains(terminal) || tokenizer.state_futures(state).contains(terminal);
}

std::optional<std::uint32_t> terminal_projected_scalar_step(const Tokenizer& tokenizer, std::uint32_t state,
                                                            std::uint32_t terminal, std::uint8_t byte) {
  const std::optional<std::uint32_t> target = tokenizer.step(state, byte);
  if (!target || !state_live_for_terminal(tokenizer, *target, terminal)) return std::nullopt;
  return target;
}

std::vector<std::uint32_t> terminal_projected_epsilon_closure(const Tokenizer& tokenizer,
                                                              std::span<const std::uint32_t> states,
                                                              std::uint32_t terminal) {
  StateList closure = tokenizer.epsilon_closure_states(states);
  closure.erase(std::remove_if(closure.begin(), closure.end(),
                               [&](std::uint32_t s) { return !state_live_for_terminal(tokenizer, s, terminal); }),
                closure.end());
  sort_unique(closure);
  return std::vector<std::uint32_t>(closure.begin(), closure.end());
}

std::optional<std::vector<std::uint32_t>> terminal_projected_step(const Tokenizer& tokenizer,
                                                                  std::span<const std::uint32_t> states,
                                                                  std::uint32_t terminal, std::uint8_t byte,
                                                                  std::uint64_t& work, std::uint64_t work_budget) {
  absl::InlinedVector<std::uint32_t, 8> targets;
  for (std::uint32_t s : states) {
    if (work != UINT64_MAX) ++work;
    if (work > work_budget) return std::nullopt;
    if (std::optional<std::uint32_t> t = tokenizer.step(s, byte)) targets.push_back(*t);
  }
  if (targets.empty()) return std::vector<std::uint32_t>{};
  sort_unique(targets);
  return terminal_projected_epsilon_closure(tokenizer, targets, terminal);
}

// ---- Builders.

std::optional<TerminalProjectedQuotient> terminal_live_subautomaton_quotient_from_component(
    const Tokenizer& tokenizer, std::uint32_t terminal, std::span<const std::uint32_t> component_states) {
  std::vector<std::uint32_t> live;
  for (std::uint32_t s : component_states) {
    if (state_live_for_terminal(tokenizer, s, terminal)) live.push_back(s);
  }
  if (live.empty()) return std::nullopt;
  const std::uint32_t physical = tokenizer.num_states();
  std::vector<std::uint32_t> local(physical, NO_QUOTIENT_STATE);
  for (std::size_t i = 0; i < live.size(); ++i) {
    QUENLOR_INVARIANT(live[i] < physical, "component state outside the physical states");
    local[live[i]] = static_cast<std::uint32_t>(i);
  }
  const auto local_of = [&](std::uint32_t target) {
    return target < physical ? local[target] : NO_QUOTIENT_STATE;
  };
  const bool direct = direct_rows_apply(tokenizer);
  const auto fill_row = [&](std::size_t i, std::array<std::uint32_t, 256>& row) {
    row.fill(NO_QUOTIENT_STATE);
    visit_byte_transitions(tokenizer, direct, live[i],
                           [&](std::uint8_t byte, std::uint32_t target) { row[byte] = local_of(target); });
  };
  ByteClasses classes = refine_byte_classes(kAllBytes, live.size(), fill_row);
  const auto n = static_cast<std::uint32_t>(live.size());
  DFA dfa(n);
  dfa.ensure_group_capacity(1);
  if (terminal < tokenizer.num_terminals() && terminal < tokenizer.dfa().num_groups()) {
    dfa.set_group_u8set(0, tokenizer.dfa().group_id_to_u8set()[terminal]);
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    base::BitSet fin(1);
    base::BitSet fut(1);
    if (tokenizer.state_finalizers(live[i]).contains(terminal)) fin.set(0);
    if (tokenizer.state_futures(live[i]).contains(terminal)) fut.set(0);
    dfa.overwrite_state_metadata(i, std::move(fin), std::move(fut));
  }
  TerminalProjectedQuotient q;
  q.byte_to_class = std::move(classes.byte_to_class);
  q.class_representatives = std::move(classes.representatives);
  const std::size_t k = q.class_representatives.size();
  q.class_targets.assign(static_cast<std::size_t>(n) * k, NO_QUOTIENT_STATE);
  // The bytes of a class step every state alike, so one pass over a state's
  // transitions gives each class its target, where a step per class would
  // look the byte up again.
  std::array<std::uint32_t, 256> row;
  for (std::uint32_t i = 0; i < n; ++i) {
    fill_row(i, row);
    for (std::size_t c = 0; c < k; ++c) q.class_targets[i * k + c] = row[q.class_representatives[c]];
  }
  q.dfa = std::move(dfa);
  q.projected_states.resize(n);
  for (std::uint32_t i = 0; i < n; ++i) q.projected_states[i] = i;
  q.full_states = std::move(live);
  return q;
}

namespace {

std::optional<TerminalProjectedQuotient> residual_coordinate_quotient(const Tokenizer& tokenizer,
                                                                      std::uint32_t terminal) {
  const std::shared_ptr<const TerminalResidualCoordinates>& coords = tokenizer.terminal_residual_coordinates();
  if (!coords || !coords->terminal_dfas || !coords->terminal_groups) return std::nullopt;
  if (terminal >= coords->terminal_dfas->size() || terminal >= coords->terminal_groups->size()) return std::nullopt;
  const std::shared_ptr<const DFA>& source = (*coords->terminal_dfas)[terminal];
  // A coordinate DFA that holds t under another group is skipped: the
  // quotient's group 0 must stand for t alone.
  if (!source || (*coords->terminal_groups)[terminal] != 0) return std::nullopt;
  DFA dfa = *source;
  if (dfa.has_epsilon_transitions()) return std::nullopt;
  const std::uint32_t physical = tokenizer.num_states();
  std::vector<std::uint32_t> mapping(physical, NO_QUOTIENT_STATE);
  bool any = false;
  const std::size_t rows = std::min<std::size_t>(physical, coords->row_count());
  for (std::size_t i = 0; i < rows; ++i) {
    const auto row = coords->row(i);
    const auto it = std::lower_bound(row.begin(), row.end(), terminal,
                                     [](const auto& entry, std::uint32_t t) { return entry.first < t; });
    if (it == row.end() || it->first != terminal) continue;
    if (it->second >= dfa.num_states()) return std::nullopt;
    if (dfa_state_live_for_group0(dfa, it->second)) {
      mapping[i] = it->second;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return TerminalProjectedQuotient::from_dense_mapping(std::move(dfa), std::move(mapping));
}

}  // namespace

std::optional<TerminalProjectedQuotient> terminal_expr_projected_quotient_with_byte_classes(
    const Tokenizer& tokenizer, std::uint32_t root, std::uint32_t terminal) {
  const std::uint32_t physical = tokenizer.num_states();
  if (root >= physical || terminal >= tokenizer.num_terminals() || tokenizer.state_has_epsilon_transitions(root)) {
    return std::nullopt;
  }
  const std::shared_ptr<const std::vector<Expr>>& exprs = tokenizer.exprs();
  if (!exprs || terminal >= exprs->size()) return std::nullopt;
  Tokenizer e = Expr((*exprs)[terminal]).build().into_tokenizer(1, nullptr);
  if (e.has_epsilon_transitions() || e.has_virtual_runtime() || e.dfa().num_states() == 0) return std::nullopt;
  const std::optional<std::uint32_t> start = tokenizer.terminal_scalar_dispatch_root(terminal);
  if (!start) return std::nullopt;
  const DFA& edfa = e.dfa();
  std::vector<std::uint32_t> mapping(tokenizer.num_states(), NO_QUOTIENT_STATE);
  if (*start >= mapping.size()) return std::nullopt;
  mapping[*start] = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> queue{{*start, 0}};
  std::vector<CharTransition> a_edges;
  std::vector<CharTransition> b_edges;
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const auto [a, b] = queue[head];
    const DFAState& bs = edfa.states()[b];
    if (tokenizer.state_finalizers(a).contains(terminal) != bs.finalizers.contains(0) ||
        tokenizer.state_futures(a).contains(terminal) != bs.possible_future_group_ids.contains(0)) {
      return std::nullopt;
    }
    a_edges.clear();
    b_edges.clear();
    TokenizerTransitionsIter it = tokenizer.transitions_from(a);
    while (std::optional<CharTransition> c = it.next()) {
      if (state_live_for_terminal(tokenizer, c->target, terminal)) a_edges.push_back(*c);
    }
    for (const CharTransition& c : edfa.transitions(b)) {
      if (dfa_state_live_for_group0(edfa, c.target)) b_edges.push_back(c);
    }
    const auto by_byte = [](const CharTransition& x, const CharTransition& y) { return x.byte < y.byte; };
    std::sort(a_edges.begin(), a_edges.end(), by_byte);
    std::sort(b_edges.begin(), b_edges.end(), by_byte);
    if (a_edges.size() != b_edges.size()) return std::nullopt;
    for (std::size_t i = 0; i < a_edges.size(); ++i) {
      if (a_edges[i].byte != b_edges[i].byte) return std::nullopt;
      const std::uint32_t a2 = a_edges[i].target;
      const std::uint32_t b2 = b_edges[i].target;
      if (a2 >= mapping.size()) return std::nullopt;
      if (mapping[a2] == NO_QUOTIENT_STATE) {
        mapping[a2] = b2;
        queue.emplace_back(a2, b2);
      } else if (mapping[a2] != b2) {
        return std::nullopt;
      }
    }
  }
  if (mapping[root] == NO_QUOTIENT_STATE) return std::nullopt;
  return TerminalProjectedQuotient::from_dense_mapping(std::move(e).take_dfa(), std::move(mapping));
}

std::optional<TerminalProjectedQuotient> terminal_expr_projected_quotient_from_root(const Tokenizer& tokenizer,
                                                                                    std::uint32_t terminal) {
  if (std::optional<std::uint32_t> root = tokenizer.terminal_dispatch_root_candidate(terminal)) {
    if (std::optional<std::vector<std::uint32_t>> component = tokenizer.scalar_physical_component_states(*root)) {
      if (auto q = terminal_live_subautomaton_quotient_from_component(tokenizer, terminal, *component)) return q;
    }
  }
  if (auto q = residual_coordinate_quotient(tokenizer, terminal)) return q;
  if (std::optional<std::uint32_t> root = tokenizer.terminal_scalar_dispatch_root(terminal)) {
    return terminal_expr_projected_quotient_with_byte_classes(tokenizer, *root, terminal);
  }
  return std::nullopt;
}

TerminalQuotientList build_shared_component_terminal_projected_quotients(const Tokenizer& tokenizer,
                                                                        std::size_t min_component_states) {
  if (min_component_states == 0) return {};
  const TokenizerSettings settings = TokenizerSettings::read();
  const std::optional<std::span<const std::uint32_t>> roots = tokenizer.deterministic_dispatch_roots();
  const auto shared = tokenizer.shared_disjoint_dispatch_components();
  const std::optional<std::vector<std::vector<std::uint32_t>>>& components = *shared;
  if (!roots || !components || roots->size() != components->size()) return {};
  std::vector<std::uint32_t> items;
  for (std::size_t c = 0; c < components->size(); ++c) {
    if ((*components)[c].size() < min_component_states) continue;
    std::vector<std::uint32_t> sharing;
    for (std::uint32_t t = 0; t < tokenizer.num_terminals(); ++t) {
      if (tokenizer.terminal_scalar_dispatch_root(t, settings) == std::optional<std::uint32_t>((*roots)[c])) {
        sharing.push_back(t);
      }
    }
    if (sharing.size() >= 2) items.insert(items.end(), sharing.begin(), sharing.end());
  }
  sort_unique(items);
  const bool profile = settings.profile_projected_quotient_build;
  std::vector<std::optional<TerminalProjectedQuotient>> built(items.size());
  parallel_each(items.size(), tokenizer.num_states() <= kSerialTokenizerStates, [&](std::size_t i) {
    const std::uint32_t t = items[i];
    const std::optional<std::uint32_t> s = tokenizer.terminal_scalar_dispatch_root(t, settings);
    if (!s) return;
    std::optional<TerminalProjectedQuotient> q = terminal_expr_projected_quotient_with_byte_classes(tokenizer, *s, t);
    if (!q) return;
    const std::size_t mapped = q->full_states.size();
    const std::size_t projected = q->dfa.num_states();
    const bool retained = projected < mapped;
    if (profile) {
      diag::line("[quenlor/profile][dynamic_projected_quotient_build] terminal=%u mapped=%zu projected=%zu retained=%s",
                 t, mapped, projected, retained ? "true" : "false");
    }
    if (retained) built[i] = std::move(q);
  });
  TerminalQuotientList out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (built[i]) out.emplace_back(items[i], std::move(*built[i]));
  }
  if (profile) diag::line("[quenlor/profile][dynamic_projected_quotient_build_summary] retained=%zu", out.size());
  return out;
}

// ---- Containment candidates.

TerminalQuotientList build_containment_candidates_with_limits(const Tokenizer& tokenizer,
                                                              std::span<const std::uint32_t> terminals,
                                                              std::optional<QuotientLimits> limits) {
  const bool profile = TokenizerSettings::read().profile_projected_quotient_build;
  std::vector<std::uint32_t> valid;
  for (std::uint32_t t : terminals) {
    if (t < tokenizer.num_terminals()) valid.push_back(t);
  }
  sort_unique(valid);
  std::map<std::uint32_t, std::vector<std::uint32_t>> by_root;
  std::vector<std::uint32_t> rootless;
  for (std::uint32_t t : valid) {
    if (std::optional<std::uint32_t> root = tokenizer.terminal_dispatch_root_candidate(t)) {
      by_root[*root].push_back(t);
    } else {
      rootless.push_back(t);
    }
  }
  std::vector<std::pair<std::uint32_t, const std::vector<std::uint32_t>*>> groups;
  for (const auto& [root, ts] : by_root) groups.emplace_back(root, &ts);
  std::vector<std::shared_ptr<const std::vector<std::uint32_t>>> components(groups.size());
  const bool serial = tokenizer.num_states() <= kSerialTokenizerStates;
  parallel_each(groups.size(), serial, [&](std::size_t i) {
    std::optional<std::vector<std::uint32_t>> states =
        limits ? tokenizer.scalar_physical_component_states_bounded(groups[i].first, limits->max_states,
                                                                    limits->max_transitions)
               : tokenizer.scalar_physical_component_states(groups[i].first);
    if (states) components[i] = std::make_shared<const std::vector<std::uint32_t>>(std::move(*states));
  });
  std::vector<std::pair<std::uint32_t, std::shared_ptr<const std::vector<std::uint32_t>>>> work;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (!components[i]) continue;
    for (std::uint32_t t : *groups[i].second) work.emplace_back(t, components[i]);
  }
  std::vector<std::optional<TerminalProjectedQuotient>> built(work.size());
  parallel_each(work.size(), serial, [&](std::size_t i) {
    built[i] = terminal_live_subautomaton_quotient_from_component(tokenizer, work[i].first, *work[i].second);
    if (built[i] && profile) {
      diag::line("[quenlor/profile][containment_quotient_build] terminal=%u mapped=%zu projected=%zu", work[i].first,
                 built[i]->full_states.size(), built[i]->dfa.num_states());
    }
  });
  TerminalQuotientList out;
  for (std::size_t i = 0; i < work.size(); ++i) {
    if (built[i]) out.emplace_back(work[i].first, std::move(*built[i]));
  }
  if (!limits) {
    std::vector<std::optional<TerminalProjectedQuotient>> expr_built(rootless.size());
    parallel_each(rootless.size(), serial, [&](std::size_t i) {
      expr_built[i] = terminal_expr_projected_quotient_from_root(tokenizer, rootless[i]);
    });
    for (std::size_t i = 0; i < rootless.size(); ++i) {
      if (expr_built[i]) out.emplace_back(rootless[i], std::move(*expr_built[i]));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (profile) diag::line("[quenlor/profile][containment_quotient_build_summary] retained=%zu", out.size());
  return out;
}

std::optional<TerminalProjectedQuotient> build_terminal_projected_quotient_for_containment_bounded(
    const Tokenizer& tokenizer, std::uint32_t terminal, std::uint64_t max_states, std::uint64_t max_transitions) {
  if (max_states == 0 || terminal >= tokenizer.num_terminals()) return std::nullopt;
  if (tokenizer.num_states() > (std::uint32_t{1} << 20)) return std::nullopt;
  const std::optional<std::uint32_t> root = tokenizer.terminal_dispatch_root_candidate(terminal);
  if (!root) return std::nullopt;
  const std::optional<std::vector<std::uint32_t>> component =
      tokenizer.scalar_physical_component_states_bounded(*root, max_states, max_transitions);
  if (!component) return std::nullopt;
  return terminal_live_subautomaton_quotient_from_component(tokenizer, terminal, *component);
}

}  // namespace quenlor::lexer
